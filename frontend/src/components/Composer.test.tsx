// @vitest-environment happy-dom
import { afterEach, expect, it } from 'vitest';
import { snap } from '../logic/fixtures';
import { newComposerRow } from '../state';
import { Composer } from './Composer';
import { FakeBridge, mount, type Mounted } from './protocol/testkit';

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

it('lists each history entry by its first 50 characters, never half a character', async () => {
  const long = `${'a'.repeat(49)}😀${'b'.repeat(10)}`;
  const row = { ...newComposerRow(), history: [long, 'short'] };
  m = await mount(
    <Composer bridge={new FakeBridge()} session={snap('s1', [])} row={row} update={() => undefined} runAction={async () => undefined} onNotice={() => undefined} connected legacy={false} />,
  );
  const options = [...m.el.querySelectorAll('select[aria-label="Send history"] option')].map((o) => o.textContent);
  expect(options.slice(1)).toEqual([`${'a'.repeat(49)}😀`, 'short']);
});
