import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UnavailableError, type Bridge, type BridgeKind } from '../api/bridge';
import { MCP_RUNNING as RUNNING } from './fixtures';
import { MCPPanelModel, MCP_POLL_MS } from './mcpPanel';

const STATE = {
  configuredEnabled: false,
  port: 8765,
  running: false,
  actualURL: '',
  error: '',
  status: 'stopped',
  transport: 'streamable-http',
  tokenAvailable: false,
};
const DETAILS = { url: 'http://127.0.0.1:8765/mcp', token: 'tok', transport: 'streamable-http' };

interface Pending {
  method: string;
  args: unknown[];
  resolve(v: unknown): void;
  reject(e: unknown): void;
}

// A bridge whose calls stay pending until the test answers them, in any order.
class FakeBridge implements Bridge {
  calls: Pending[] = [];
  constructor(readonly kind: BridgeKind = 'http') {}
  call<T>(method: string, ...args: unknown[]): Promise<T> {
    return new Promise<T>((resolve, reject) => this.calls.push({ method, args, resolve: resolve as (v: unknown) => void, reject }));
  }
  take(method: string): Pending {
    const i = this.calls.findIndex((c) => c.method === method);
    if (i < 0) throw new Error(`no pending ${method}; pending: ${this.calls.map((c) => c.method).join(', ')}`);
    return this.calls.splice(i, 1)[0];
  }
  count(method: string): number {
    return this.calls.filter((c) => c.method === method).length;
  }
}

async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

let bridge: FakeBridge;
let clipboard: ReturnType<typeof vi.fn>;
let model: MCPPanelModel;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = new FakeBridge();
  clipboard = vi.fn(async () => undefined);
  model = new MCPPanelModel(bridge, clipboard as unknown as (t: string) => Promise<void>);
});
afterEach(() => {
  model.stop();
  vi.useRealTimers();
});

async function answer(method: string, value: unknown) {
  bridge.take(method).resolve(value);
  await settle();
}

describe('MCP panel polling', () => {
  it('reads at once, then 1 s after each answer, never overlapping', async () => {
    model.start();
    expect(model.getView().phase).toBe('reading');
    expect(bridge.count('MCPSettings')).toBe(1);
    await vi.advanceTimersByTimeAsync(5 * MCP_POLL_MS);
    expect(bridge.count('MCPSettings')).toBe(1);
    await answer('MCPSettings', STATE);
    expect(model.getView().phase).toBe('ready');
    expect(model.getView().form).toEqual({ enabled: false, port: '8765' });
    await vi.advanceTimersByTimeAsync(MCP_POLL_MS - 1);
    expect(bridge.count('MCPSettings')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.count('MCPSettings')).toBe(1);
  });

  it('makes no calls without the desktop program', async () => {
    const none = new FakeBridge('none');
    const m = new MCPPanelModel(none, async () => undefined);
    m.start();
    await vi.advanceTimersByTimeAsync(3 * MCP_POLL_MS);
    expect(none.calls).toEqual([]);
    expect(m.getView().phase).toBe('preview');
  });

  it('treats failures and malformed answers as unavailable and keeps polling', async () => {
    model.start();
    await answer('MCPSettings', { ...STATE, transport: 'sse' });
    expect(model.getView().phase).toBe('unavailable');
    await vi.advanceTimersByTimeAsync(MCP_POLL_MS);
    bridge.take('MCPSettings').reject(new Error('boom'));
    await settle();
    expect(model.getView()).toMatchObject({ phase: 'unavailable', missing: '' });
    await vi.advanceTimersByTimeAsync(MCP_POLL_MS);
    bridge.take('MCPSettings').reject(new UnavailableError('Desktop interface MCPSettings is unavailable'));
    await settle();
    expect(model.getView().missing).toBe('Desktop interface MCPSettings is unavailable');
    await vi.advanceTimersByTimeAsync(MCP_POLL_MS);
    await answer('MCPSettings', STATE);
    expect(model.getView().phase).toBe('ready');
  });

  it('stops polling when closed and ignores the answer in flight', async () => {
    model.start();
    const pending = bridge.take('MCPSettings');
    model.stop();
    pending.resolve(RUNNING);
    await settle();
    await vi.advanceTimersByTimeAsync(3 * MCP_POLL_MS);
    expect(model.getView().state).toBeNull();
    expect(bridge.calls).toEqual([]);
  });
});

describe('MCP panel form and apply', () => {
  it('follows the state until the user edits it into something different', async () => {
    model.start();
    await answer('MCPSettings', STATE);
    model.setPort('9000');
    await vi.advanceTimersByTimeAsync(MCP_POLL_MS);
    await answer('MCPSettings', STATE);
    expect(model.getView().form.port).toBe('9000');
    // Edited back to what the program says: it follows again.
    model.setPort('08765');
    await vi.advanceTimersByTimeAsync(MCP_POLL_MS);
    await answer('MCPSettings', { ...STATE, port: 8766 });
    expect(model.getView().form.port).toBe('08765');
    await vi.advanceTimersByTimeAsync(MCP_POLL_MS);
    await answer('MCPSettings', STATE);
    expect(model.getView().form.port).toBe('8765');
    await vi.advanceTimersByTimeAsync(MCP_POLL_MS);
    await answer('MCPSettings', { ...STATE, port: 8766 });
    expect(model.getView().form.port).toBe('8766');
  });

  it('applies the form, skips polls meanwhile and drops a poll answer asked before', async () => {
    model.start();
    await answer('MCPSettings', STATE);
    await vi.advanceTimersByTimeAsync(MCP_POLL_MS);
    const early = bridge.take('MCPSettings');
    model.setEnabled(true);
    model.setPort('080');
    void model.apply();
    expect(model.getView().applying).toBe(true);
    const update = bridge.take('UpdateMCPSettings');
    expect(update.args).toEqual([{ enabled: true, port: 80 }]);
    early.resolve(STATE);
    await settle();
    await vi.advanceTimersByTimeAsync(3 * MCP_POLL_MS);
    expect(bridge.count('MCPSettings')).toBe(0);
    update.resolve({ ...RUNNING, port: 80, actualURL: 'http://127.0.0.1:80/mcp' });
    await settle();
    expect(model.getView()).toMatchObject({ applying: false, form: { enabled: true, port: '80' } });
    expect(model.getView().state?.running).toBe(true);
    await vi.advanceTimersByTimeAsync(MCP_POLL_MS);
    expect(bridge.count('MCPSettings')).toBe(1);
  });

  it('refuses an invalid port without a call and shows an apply error as given', async () => {
    model.start();
    await answer('MCPSettings', STATE);
    model.setPort('65536');
    expect(model.portValid()).toBe(false);
    await model.apply();
    expect(bridge.count('UpdateMCPSettings')).toBe(0);
    model.setPort('8770');
    void model.apply();
    bridge.take('UpdateMCPSettings').reject(new Error('Cannot bind requested127.0.0.1:8770'));
    await settle();
    expect(model.getView()).toMatchObject({ applyError: 'Cannot bind requested127.0.0.1:8770', applying: false, form: { port: '8770' } });
  });
});

describe('MCP panel copy', () => {
  async function running() {
    model.start();
    await answer('MCPSettings', RUNNING);
    expect(model.canCopy()).toBe(true);
  }

  it('is possible only while running with a token', async () => {
    model.start();
    await answer('MCPSettings', { ...RUNNING, tokenAvailable: false });
    expect(model.canCopy()).toBe(false);
    await model.copy();
    expect(bridge.count('MCPConnectionInfo')).toBe(0);
  });

  it('copies the client configuration to the clipboard', async () => {
    await running();
    void model.copy();
    await answer('MCPConnectionInfo', DETAILS);
    expect(clipboard).toHaveBeenCalledWith(
      JSON.stringify({ url: DETAILS.url, transport: 'streamable-http', headers: { Authorization: 'Bearer tok' } }, null, 2),
    );
    expect(model.getView()).toMatchObject({ copyResult: 'copied', held: null, copying: false });
  });

  it('holds the text hidden when the clipboard refuses, until the situation changes', async () => {
    clipboard.mockRejectedValue(new Error('denied'));
    await running();
    void model.copy();
    await answer('MCPConnectionInfo', DETAILS);
    expect(model.getView()).toMatchObject({ copyResult: '', revealed: false });
    expect(model.getView().held).toContain('Bearer tok');
    model.reveal(true);
    expect(model.getView().revealed).toBe(true);
    // The same state again keeps it; another address discards it.
    await vi.advanceTimersByTimeAsync(MCP_POLL_MS);
    await answer('MCPSettings', RUNNING);
    expect(model.getView().held).not.toBeNull();
    await vi.advanceTimersByTimeAsync(MCP_POLL_MS);
    await answer('MCPSettings', { ...RUNNING, actualURL: 'http://127.0.0.1:9000/mcp', port: 9000 });
    expect(model.getView()).toMatchObject({ held: null, revealed: false });
  });

  it.each([
    ['a form edit', () => model.setPort('1234')],
    ['the service stopping', async () => {
      await vi.advanceTimersByTimeAsync(MCP_POLL_MS);
      await answer('MCPSettings', { ...RUNNING, running: false, status: 'stopped', actualURL: '' });
    }],
    ['the token going', async () => {
      await vi.advanceTimersByTimeAsync(MCP_POLL_MS);
      await answer('MCPSettings', { ...RUNNING, tokenAvailable: false });
    }],
  ])('discards held text on %s', async (_name, change) => {
    clipboard.mockRejectedValue(new Error('denied'));
    await running();
    void model.copy();
    await answer('MCPConnectionInfo', DETAILS);
    expect(model.getView().held).not.toBeNull();
    await change();
    expect(model.getView().held).toBeNull();
  });

  it('reports a failed or invalid answer and ignores one outdated by a form edit', async () => {
    await running();
    void model.copy();
    await answer('MCPConnectionInfo', { ...DETAILS, url: 'http://127.0.0.1:8765/mcp?x' });
    expect(model.getView().copyResult).toBe('failed');
    void model.copy();
    bridge.take('MCPConnectionInfo').reject(new Error('App-owned MCP HTTP service is not running'));
    await settle();
    expect(model.getView().copyResult).toBe('failed');
    void model.copy();
    const late = bridge.take('MCPConnectionInfo');
    model.setPort('9999');
    late.resolve(DETAILS);
    await settle();
    expect(clipboard).not.toHaveBeenCalled();
    expect(model.getView()).toMatchObject({ copyResult: '', held: null, copying: false });
  });
});
