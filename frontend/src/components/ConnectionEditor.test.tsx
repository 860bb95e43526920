// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Config } from '../api/types';
import { defaultConfig } from '../api/types';
import { ConnectionEditor } from './ConnectionEditor';
import { button, click, FakeBridge, flush, mount, type Mounted } from './protocol/testkit';

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

const SERVICES = [{ uuid: '6e400001', characteristics: [], details: [], candidates: [] }];
const ble = (bleAddress: string): Config => ({ ...defaultConfig(), kind: 'ble', bleAddress });
const run = async <T,>(_label: string, fn: () => Promise<T>) => fn();

function editor(bridge: FakeBridge, config: Config) {
  return <ConnectionEditor bridge={bridge} session={undefined} config={config} setConfig={() => undefined} busy={null} connectionOp={run} onSave={() => undefined} />;
}

const listed = () => [...m!.el.querySelectorAll('button')].some((b) => b.textContent?.startsWith('Use service'));

describe('service discovery', () => {
  it('drops an answer for an address no longer being edited', async () => {
    const bridge = new FakeBridge();
    m = await mount(editor(bridge, ble('AA:AA:AA:AA:AA:AA')));
    await click(button(m.el, 'Discover services and characteristics'));
    expect(bridge.of('DiscoverBLE')[0].args).toEqual(['AA:AA:AA:AA:AA:AA']);
    await m.render(editor(bridge, ble('BB:BB:BB:BB:BB:BB')));
    await act(async () => bridge.of('DiscoverBLE')[0].resolve(SERVICES));
    await flush();
    expect(listed()).toBe(false);
  });

  it('lists the services of the address asked, until the address changes', async () => {
    const bridge = new FakeBridge();
    bridge.answers.DiscoverBLE = () => SERVICES;
    m = await mount(editor(bridge, ble('AA:AA:AA:AA:AA:AA')));
    await click(button(m.el, 'Discover services and characteristics'));
    await flush();
    expect(listed()).toBe(true);
    await m.render(editor(bridge, ble('BB:BB:BB:BB:BB:BB')));
    expect(listed()).toBe(false);
  });
});
