// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import type { ProtocolInspection, ProtocolState } from '../../api/protocol';
import type { SessionSnapshot } from '../../api/types';
import { defaultConfig } from '../../api/types';
import { normalizeProtocolState } from '../../logic/protocolHistory';
import { ImportForm } from './ImportForm';
import { LibraryDialog } from './LibraryDialog';
import { ProtocolComposer } from './ProtocolComposer';
import type { ProtocolController } from './useProtocolState';
import { button, click, FakeBridge, flush, inputLabelled, mount, type Mounted, type } from './testkit';

const HASH = 'a'.repeat(64);
const ID = 'c'.repeat(64);
const PKG = JSON.stringify({ id: 'independent-binary', version: '0.1.0', provenance: 'sim', capabilities: ['framing.length'], sequence: { min: 0, max: 255 }, commands: [{ id: 'TEMP', args: [] }] });

function summary() {
  return { id: ID, packageHash: HASH, reportHash: 'b'.repeat(64), packageID: 'independent-binary', version: '0.1.0', engineVersion: '0.1.0', fixtureHash: 'd'.repeat(64), oracle: 'independent', provenance: 'vectors' };
}

function inspection(status = 'passed'): ProtocolInspection {
  return {
    summary: summary(),
    artifact: { packageHash: HASH, fixtureHash: 'd'.repeat(64), engineVersion: '0.1.0', oracle: 'independent', provenance: 'vectors', expectations: {}, report: { status, observerState: '', engineVersion: '0.1.0', packageHash: HASH, oracle: 'independent', results: [], metrics: [], diagnostics: [], usage: {} } },
    pkgJSON: PKG,
    diagnostics: [],
  };
}

function session(generation: number): SessionSnapshot {
  return { recordsRevision: 1, capturedSequence: 0, recordsFull: true, oldestSequence: 1, id: 's1', config: { ...defaultConfig(), name: 'Bench', kind: 'sim-binary' }, state: 'connected', generation, error: '', rx: 0, tx: 0, jobRunning: false, dropped: 0, records: [] };
}

function controller(bridge: FakeBridge, generation: number): ProtocolController {
  const state = normalizeProtocolState({ sessionID: 's1', generation, status: 'disabled', enabled: false } as ProtocolState);
  return {
    sessionID: 's1',
    state,
    error: '',
    busy: false,
    refresh: async () => undefined,
    apply: () => undefined,
    act: async (fn) => {
      try {
        return { ok: true, value: await fn() };
      } catch (e) {
        return { ok: false, error: (e as Error).message };
      }
    },
  };
}

function libraryBridge(status: string): FakeBridge {
  const bridge = new FakeBridge();
  bridge.answers.ProtocolCandidates = () => ({ items: [summary()] });
  bridge.answers.ProtocolPreference = () => ({ sessionID: 's1', candidateID: ID, reviewedHash: HASH, status: 'selected', summary: summary(), message: '', persisted: true });
  bridge.answers.InspectProtocolCandidate = () => inspection(status);
  return bridge;
}

let m: Mounted | undefined;
afterEach(() => m?.unmount());

function composer(bridge: FakeBridge, generation: number) {
  return (
    <ProtocolComposer
      bridge={bridge}
      session={session(generation)}
      proto={controller(bridge, generation)}
      row={undefined}
      setRow={() => undefined}
      catalogVersion={0}
      onFillRaw={() => undefined}
      onMode={() => undefined}
    />
  );
}

const CHECK = 'I reviewed the content, capabilities and provenance';

describe('review and enable in the composer', () => {
  it('lets an unverified candidate be reviewed but not enabled', async () => {
    const bridge = libraryBridge('unverified');
    m = await mount(composer(bridge, 2));
    await flush();
    expect(m.el.textContent).toContain('Candidate review');
    await click(inputLabelled(m.el, CHECK));
    expect(button(m.el, 'Enable for this session').disabled).toBe(true);
    expect(m.el.textContent).toContain('Only a candidate whose stored report passed can be enabled.');
  });

  it('enables only after the explicit tick, and a reconnect clears the tick', async () => {
    const bridge = libraryBridge('passed');
    m = await mount(composer(bridge, 2));
    await flush();
    const enable = () => button(m!.el, 'Enable for this session');
    expect(enable().disabled).toBe(true);
    await click(inputLabelled(m.el, CHECK));
    expect(enable().disabled).toBe(false);
    await m.render(composer(bridge, 3));
    await flush();
    expect(inputLabelled(m.el, CHECK).checked).toBe(false);
    expect(enable().disabled).toBe(true);
    expect(bridge.of('EnableProtocol')).toHaveLength(0);
    await click(inputLabelled(m.el, CHECK));
    bridge.answers.EnableProtocol = () => ({ sessionID: 's1', generation: 3, enabled: true, status: 'observing' });
    await click(enable());
    await flush();
    expect(bridge.of('EnableProtocol').map((c) => c.args)).toEqual([['s1', ID, 3, HASH]]);
  });

  it('ignores an inspection whose hash is not the reviewed one', async () => {
    const bridge = libraryBridge('passed');
    bridge.answers.InspectProtocolCandidate = () => ({ ...inspection(), summary: { ...summary(), packageHash: 'e'.repeat(64) } });
    m = await mount(composer(bridge, 2));
    await flush();
    expect(m.el.textContent).not.toContain('Candidate review');
  });
});

describe('import and verify', () => {
  it('refuses a package file one byte over the limit before any call, and a pasted one disables staging', async () => {
    const bridge = new FakeBridge();
    let ran = 0;
    m = await mount(<ImportForm bridge={bridge} busy={false} run={async (fn) => { ran++; return fn(); }} onStaged={() => undefined} />);
    const file = new File(['x'.repeat(262145)], 'big.json', { type: 'application/json' });
    const input = m.el.querySelector('input[type=file]') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    await click(input);
    input.dispatchEvent(new Event('change', { bubbles: true }));
    await flush();
    expect(m.el.textContent).toContain('File exceeds the size limit.');
    const [pkg, fixtures] = [...m.el.querySelectorAll('textarea')] as HTMLTextAreaElement[];
    await type(fixtures, '{}');
    await type(pkg, 'é'.repeat(131073));
    expect(button(m.el, 'Validate, test and stage').disabled).toBe(true);
    await type(pkg, '{}');
    expect(button(m.el, 'Validate, test and stage').disabled).toBe(false);
    expect(bridge.calls).toHaveLength(0);
    expect(ran).toBe(0);
  });

  it('shows the message of a refused import with its diagnostics', async () => {
    const bridge = new FakeBridge();
    bridge.answers.ImportProtocolCandidate = () => ({ status: 'TEST_FAILED', summary: {}, diagnostics: [{ severity: 'error', code: 'EXPECTATION_MISMATCH', path: '/expect', message: 'metric value mismatch' }], message: 'fixtures failed' });
    const staged: unknown[] = [];
    m = await mount(<ImportForm bridge={bridge} busy={false} run={(fn) => fn()} onStaged={(s) => staged.push(s)} />);
    const [pkg, fixtures] = [...m.el.querySelectorAll('textarea')] as HTMLTextAreaElement[];
    await type(pkg, '{}');
    await type(fixtures, '{}');
    await click(button(m.el, 'Validate, test and stage'));
    await flush();
    expect(m.el.textContent).toContain('fixtures failed');
    expect(m.el.textContent).toContain('EXPECTATION_MISMATCH');
    expect(staged).toEqual([]);
  });
});

describe('library dialog', () => {
  it('names the sessions that still use a candidate it was asked to delete', async () => {
    const bridge = libraryBridge('passed');
    bridge.answers.DeleteProtocolCandidate = () => ({ status: 'active', summary: summary(), activeSessions: [{ sessionID: 's1' }], message: 'disable first' });
    m = await mount(<LibraryDialog bridge={bridge} sessions={[session(2)]} enabledCandidates={new Set()} onClose={() => undefined} />);
    await flush();
    await click(m.el.querySelector('.candidate-item') as HTMLElement);
    await flush();
    await click(button(m.el, 'Delete'));
    expect(m.el.textContent).toContain('Remove independent-binary from the candidate list?');
    await click([...m.el.querySelectorAll('.delete-confirm button')].pop() as HTMLElement);
    await flush();
    expect(bridge.of('DeleteProtocolCandidate').map((c) => c.args)).toEqual([[ID, HASH]]);
    expect(m.el.textContent).toContain('Candidate is used by these active sessions; disable them first: Bench');
  });

  it('ignores a list answer for the view the user already left', async () => {
    const bridge = new FakeBridge();
    m = await mount(<LibraryDialog bridge={bridge} sessions={[]} enabledCandidates={new Set()} onClose={() => undefined} />);
    await click(inputLabelled(m.el, 'Show deleted candidates'));
    bridge.answers.DeletedProtocolCandidates = () => ({ items: [] });
    await flush();
    bridge.of('ProtocolCandidates')[0].resolve({ items: [summary()] });
    await flush();
    expect(m.el.querySelector('.candidate-item')).toBeNull();
  });
});
