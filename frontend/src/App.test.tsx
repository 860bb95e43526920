// @vitest-environment happy-dom
// The shell against a fake program: malformed answers, the connection gate and unread counts.
import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from './App';
import type { SessionSnapshot } from './api/types';
import { textRec, snap } from './logic/fixtures';
import { button, click, FakeBridge, flush, mount, type Mounted } from './components/protocol/testkit';

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

const bench = (records = [textRec(1, 'one')], opts: Partial<SessionSnapshot> = {}) =>
  snap('s1', records, { config: { ...snap('s1', []).config, name: 'Bench', kind: 'loopback' }, ...opts });

// A program with one session; each poll answers with `held.session`.
function program(held: { session: SessionSnapshot }) {
  const bridge = new FakeBridge();
  bridge.answers.SnapshotSince = () => ({ sessions: [held.session] });
  bridge.answers.ConnectionStorageError = () => '';
  bridge.answers.SetLocale = () => null;
  return bridge;
}

async function start(bridge: FakeBridge) {
  m = await mount(<App bridge={bridge} initialLocale="en" />);
  await flush(20);
}

const heading = () => m!.el.querySelector('h1')?.textContent;
const badge = () => m!.el.querySelector('.session-item .badge')?.textContent ?? '';
// Waits past the next poll (200 ms after the last answer).
const nextPoll = () => flush(260);

describe('App', () => {
  it.each([
    ['a bare id', { id: 's1' }],
    ['fields of the wrong types', { id: 's1', records: 'x', config: 5, state: null, generation: '2' }],
    ['no snapshot', null],
  ])('keeps working when DeleteLogRecords answers %s', async (_name, answer) => {
    const held = { session: bench([textRec(1, 'one'), textRec(2, 'two')]) };
    const bridge = program(held);
    bridge.answers.DeleteLogRecords = () => answer;
    await start(bridge);
    await click(button(m!.el, 'Select'));
    await act(async () => (m!.el.querySelector('.select-list input[type=checkbox]') as HTMLInputElement).click());
    await click(button(m!.el, 'Delete selected'));
    await click(button(m!.el.querySelector('[role=dialog]') as HTMLElement, 'Delete selected'));
    await flush(20);
    expect(bridge.of('DeleteLogRecords')).toHaveLength(1);
    expect(heading()).toBe('Bench');
    expect(m!.el.querySelectorAll('.select-list li')).toHaveLength(2);
    // Polling goes on.
    const polls = bridge.of('SnapshotSince').length;
    await nextPoll();
    expect(bridge.of('SnapshotSince').length).toBeGreaterThan(polls);
  });

  it('shows a failed poll in the banner and goes on polling', async () => {
    const held = { session: bench() };
    const bridge = program(held);
    let fail = true;
    bridge.answers.SnapshotSince = () => {
      if (fail) throw new Error('snapshot failed');
      return { sessions: [held.session] };
    };
    await start(bridge);
    expect(m!.el.querySelector('.banner.error')?.textContent).toContain('snapshot failed');
    fail = false;
    await nextPoll();
    expect(heading()).toBe('Bench');
  });

  it.each([
    ['an empty id', ''],
    ['no id', null],
  ])('refuses a created session with %s', async (_name, id) => {
    const bridge = program({ session: bench() });
    bridge.answers.SnapshotSince = () => ({ sessions: [] });
    bridge.answers.CreateSession = () => id;
    await start(bridge);
    await click(button(m!.el, 'Save connection'));
    await flush(20);
    expect(m!.el.querySelector('.banner.error')?.textContent).toContain('INVALID_SESSION_ID');
    expect(heading()).toBe('Ready to start debugging?');
    expect(m!.el.querySelectorAll('.session-item')).toHaveLength(0);
  });

  it('refuses a second connection operation while one runs, making no call', async () => {
    const held = { session: bench([], { state: 'disconnected' }) };
    const bridge = program(held);
    bridge.answers.UpdateSession = () => null;
    await start(bridge);
    const connect = button(m!.el, 'Connect device');
    await click(connect);
    await flush(20);
    expect(bridge.of('Connect')).toHaveLength(1);
    expect(m!.el.textContent).toContain('Device operation in progress…');
    await click(m!.el.querySelector('.connect-btn') as HTMLElement);
    await flush(20);
    expect(bridge.of('Connect')).toHaveLength(1);
    expect(bridge.of('UpdateSession')).toHaveLength(1);
    await act(async () => bridge.of('Connect')[0].resolve(null));
    await flush(20);
    expect(m!.el.textContent).not.toContain('Device operation in progress…');
  });

  it('counts records that arrive while the protocol library is open as unread', async () => {
    const held = { session: bench([textRec(1, 'one')]) };
    const bridge = program(held);
    await start(bridge);
    expect(heading()).toBe('Bench');
    expect(badge()).toBe('');
    await click(button(m!.el, 'Protocol library'));
    expect(m!.el.querySelector('[role=dialog]')).not.toBeNull();
    held.session = bench([textRec(1, 'one'), textRec(2, 'two'), textRec(3, 'three')], { capturedSequence: 3 });
    await nextPoll();
    expect(badge()).toBe('2');
    // Closing the dialog shows the log again: the records are read.
    await click(m!.el.querySelector('[role=dialog] button[aria-label="Close"]') as HTMLElement);
    await flush(20);
    expect(badge()).toBe('');
  });
});
