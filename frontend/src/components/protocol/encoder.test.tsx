// @vitest-environment happy-dom
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ProtocolCommandPreview, ProtocolState } from '../../api/protocol';
import { normalizeProtocolState } from '../../logic/protocolHistory';
import { CommandEncoder } from './CommandEncoder';
import { newProtocolRow, type ProtocolRow } from './draft';
import { button, click, FakeBridge, flush, inputLabelled, mount, type Mounted, type } from './testkit';

const STATE = normalizeProtocolState({ sessionID: 's1', generation: 3, packageHash: 'p'.repeat(64), instanceID: 'i1', enabled: true, status: 'observing', reportGeneration: 3 } as ProtocolState);

function preview(over: Partial<ProtocolCommandPreview> = {}): ProtocolCommandPreview {
  return { previewToken: 'tok', sessionID: 's1', generation: 3, packageHash: 'p'.repeat(64), instanceID: 'i1', sequence: 7, hex: 'a55a0701', text: '', textAvailable: false, textReason: 'not UTF-8', preferredFormat: 'hex', diagnostics: [], ...over };
}

function Harness({ bridge, state = STATE, onRaw, format = 'hex' }: { bridge: FakeBridge; state?: ProtocolState; onRaw?: (r: unknown) => void; format?: 'text' | 'hex' }) {
  const [row, setRow] = useState<ProtocolRow>(() => ({ ...newProtocolRow(), draft: { ...newProtocolRow().draft, command: 'SET', args: { v: '0' }, format } }));
  const [busy, setBusy] = useState(false);
  return (
    <CommandEncoder
      bridge={bridge}
      state={state}
      connected
      jobRunning={false}
      commands={[{ id: 'SET', args: [{ name: 'v', min: 0, max: 10 }] }]}
      sequence={{ min: 0, max: 255 }}
      row={row}
      setRow={setRow}
      busy={busy}
      act={async (fn) => {
        setBusy(true);
        try {
          return { ok: true, value: await fn() };
        } catch (e) {
          return { ok: false, error: (e as Error).message };
        } finally {
          setBusy(false);
        }
      }}
      onFillRaw={(r) => onRaw?.(r)}
    />
  );
}

let m: Mounted | undefined;
afterEach(() => m?.unmount());

describe('command encoder', () => {
  it('ignores a preview answer that arrives after an argument changed and asks again', async () => {
    const bridge = new FakeBridge();
    m = await mount(<Harness bridge={bridge} />);
    await flush(260);
    expect(bridge.of('PreviewProtocolCommand')).toHaveLength(1);
    expect((bridge.of('PreviewProtocolCommand')[0].args[0] as { args: object }).args).toEqual({ v: 0 });
    await type(inputLabelled(m.el, 'v (0…10)'), '5');
    bridge.of('PreviewProtocolCommand')[0].resolve(preview({ hex: 'aaaa' }));
    await flush();
    expect(m.el.textContent).not.toContain('aa aa');
    await flush(260);
    const second = bridge.of('PreviewProtocolCommand');
    expect(second).toHaveLength(2);
    expect((second[1].args[0] as { args: object }).args).toEqual({ v: 5 });
    second[1].resolve(preview({ hex: 'bbbb' }));
    await flush();
    expect(m.el.textContent).toContain('bb bb');
  });

  it('asks for no preview while an argument is out of range, and refuses a preview of another identity', async () => {
    const bridge = new FakeBridge();
    m = await mount(<Harness bridge={bridge} />);
    await type(inputLabelled(m.el, 'v (0…10)'), '11');
    await flush(260);
    expect(bridge.of('PreviewProtocolCommand').length).toBeLessThanOrEqual(1);
    const before = bridge.of('PreviewProtocolCommand').length;
    await type(inputLabelled(m.el, 'v (0…10)'), '2');
    await flush(260);
    bridge.of('PreviewProtocolCommand')[before].resolve(preview({ instanceID: 'other' }));
    await flush();
    expect(m.el.textContent).toContain('No valid preview; check the arguments or decoder state.');
    expect(button(m.el, 'Send command once').disabled).toBe(true);
  });

  it('keeps "Start loop" disabled with an interval of 5 ms', async () => {
    const bridge = new FakeBridge();
    bridge.answers.PreviewProtocolCommand = () => preview();
    m = await mount(<Harness bridge={bridge} />);
    await flush(260);
    expect(button(m.el, 'Send command once').disabled).toBe(false);
    await click(inputLabelled(m.el, 'Loop command'));
    const interval = inputLabelled(m.el, 'Interval ms');
    await type(interval, '5');
    expect(button(m.el, 'Start loop').disabled).toBe(true);
    await type(interval, '10');
    expect(button(m.el, 'Start loop').disabled).toBe(false);
    await click(button(m.el, 'Start loop'));
    await flush();
    const start = bridge.of('StartProtocolLoop');
    expect(start).toHaveLength(1);
    expect(start[0].args.slice(1)).toEqual([10, 1]);
    expect((start[0].args[0] as { previewToken: string }).previewToken).toBe('tok');
  });

  it('reports a sent command, and a failed call as an unknown outcome', async () => {
    const bridge = new FakeBridge();
    bridge.answers.PreviewProtocolCommand = () => preview();
    bridge.answers.SendProtocolCommand = () => ({ preview: preview(), status: 'sent', writtenBytes: 4, requestedBytes: 4, attempted: true, message: '' });
    m = await mount(<Harness bridge={bridge} />);
    await flush(260);
    await click(button(m.el, 'Send command once'));
    await flush();
    expect(m.el.textContent).toContain('Sequence 7: wrote 4 bytes; this does not imply a device ACK.');
    bridge.answers.SendProtocolCommand = () => {
      throw new Error('bridge gone');
    };
    await flush(260);
    await click(button(m.el, 'Send command once'));
    await flush();
    expect(m.el.textContent).toContain('Write outcome cannot be confirmed; a write may have occurred. No automatic retry; inspect this connection’s log. bridge gone');
  });

  it('fills the raw draft only when the prepared bytes are the previewed ones', async () => {
    const bridge = new FakeBridge();
    const filled: unknown[] = [];
    bridge.answers.PreviewProtocolCommand = () => preview();
    bridge.answers.PrepareProtocolCommand = () => ({ preview: preview({ hex: 'a55a0801', sequence: 8 }), request: { text: 'a55a0801', format: 'hex', encoding: 'utf8', lineEnding: 'none', delayMS: 0 } });
    m = await mount(<Harness bridge={bridge} onRaw={(r) => filled.push(r)} />);
    await flush(260);
    await click(button(m.el, 'Edit as raw (do not send)'));
    await flush();
    expect(filled).toEqual([]);
    expect(m.el.textContent).toContain('Session, generation or package changed. Review or generate the preview again.');
    bridge.answers.PrepareProtocolCommand = () => ({ preview: preview(), request: { text: 'A5 5A 07 01', format: 'hex', encoding: 'utf8', lineEnding: 'none', delayMS: 0 } });
    await flush(260);
    await click(button(m.el, 'Edit as raw (do not send)'));
    await flush();
    expect(filled).toHaveLength(1);
  });

  it('switches to HEX when the bytes have no lossless text form', async () => {
    const bridge = new FakeBridge();
    bridge.answers.PreviewProtocolCommand = () => preview();
    m = await mount(<Harness bridge={bridge} format="text" />);
    await flush(260);
    await flush(260);
    const calls = bridge.of('PreviewProtocolCommand').map((c) => (c.args[0] as { format: string }).format);
    expect(calls).toEqual(['text', 'hex']);
    expect(m.el.textContent).toContain('These bytes cannot be represented safely and losslessly as TEXT; using HEX. not UTF-8');
    expect(m.el.textContent).toContain('a5 5a 07 01');
  });

  it('disables preview when the decoder is not observing', async () => {
    const bridge = new FakeBridge();
    m = await mount(<Harness bridge={bridge} state={{ ...STATE, status: 'paused' }} />);
    await flush(260);
    expect(bridge.of('PreviewProtocolCommand')).toHaveLength(0);
    expect(m.el.textContent).toContain('The decoder is not observing normally.');
  });
});
