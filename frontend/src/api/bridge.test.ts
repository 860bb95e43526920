import { describe, expect, it } from 'vitest';
import { createBridge, TOKEN_KEY } from './bridge';

function fakeWindow(hash: string, extra: Record<string, unknown> = {}) {
  const store = new Map<string, string>();
  const calls: { url: string; init?: RequestInit }[] = [];
  const win = {
    location: { hash, pathname: '/', search: '' },
    history: { state: null, replaceState: (_s: unknown, _t: string, url: string) => (win.location.hash = url.includes('#') ? url.slice(url.indexOf('#')) : '') },
    sessionStorage: { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => store.set(k, v) },
    fetch: async (url: string, init?: RequestInit) => {
      calls.push({ url, init });
      if (url === '/api/methods') return new Response(JSON.stringify({ methods: ['Snapshot', 'Fail', 'Big', 'Busy'] }));
      const body = JSON.parse(String(init?.body));
      if (body.method === 'Fail') return new Response(JSON.stringify({ error: 'session not found' }));
      if (body.method === 'Big') return new Response(JSON.stringify({ error: 'request body exceeds 10 MiB' }), { status: 413 });
      if (body.method === 'Busy') return new Response('<html>busy</html>', { status: 503 });
      return new Response(JSON.stringify({ result: { sessions: [] } }));
    },
    ...extra,
  };
  return { win: win as unknown as Window, store, calls };
}

describe('bridge', () => {
  it('takes the token from the fragment, keeps it for the tab and clears the address bar', async () => {
    const { win, store, calls } = fakeWindow('#token=abc&x=1');
    const bridge = createBridge(win);
    expect(bridge.kind).toBe('http');
    expect(store.get(TOKEN_KEY)).toBe('abc');
    expect(win.location.hash).toBe('#x=1');
    await expect(bridge.call('Snapshot')).resolves.toEqual({ sessions: [] });
    const call = calls.find((c) => c.url === '/api/call')!;
    expect(new Headers(call.init?.headers).get('Authorization')).toBe('Bearer abc');
    expect(JSON.parse(String(call.init?.body))).toEqual({ method: 'Snapshot', args: [] });
  });

  it('reports errors with their text and missing methods without calling them', async () => {
    const { win, calls } = fakeWindow('#token=abc');
    const bridge = createBridge(win);
    await expect(bridge.call('Fail', 'x')).rejects.toThrow('session not found');
    await expect(bridge.call('SaveLog', 'x')).rejects.toThrow('Desktop interface SaveLog is unavailable');
    expect(calls.filter((c) => c.url === '/api/call')).toHaveLength(1);
  });

  it('keeps the text of a call the bridge refuses with an error status', async () => {
    const bridge = createBridge(fakeWindow('#token=abc').win);
    await expect(bridge.call('Big', 'x')).rejects.toThrow(/^request body exceeds 10 MiB$/);
    await expect(bridge.call('Busy')).rejects.toThrow(/^HTTP 503$/);
  });

  it('uses the stored token after a reload, and is a preview without one', async () => {
    const first = fakeWindow('');
    expect(createBridge(first.win).kind).toBe('none');
    await expect(createBridge(first.win).call('Snapshot')).rejects.toThrow('Desktop interface Snapshot is unavailable');
    expect(first.calls).toEqual([]);
    first.store.set(TOKEN_KEY, 'kept');
    expect(createBridge(first.win).kind).toBe('http');
  });

  it('prefers the native message handler and maps an unknown method', async () => {
    const posted: unknown[] = [];
    const handler = {
      postMessage: async (m: { method: string }) => {
        posted.push(m);
        if (m.method === 'Gone') return { error: 'unknown method Gone' };
        return m.method === 'Text' ? JSON.stringify({ result: 'ok' }) : { result: null };
      },
    };
    const { win } = fakeWindow('#token=abc', { webkit: { messageHandlers: { brelmont: handler } } });
    const bridge = createBridge(win);
    expect(bridge.kind).toBe('native');
    await expect(bridge.call('Connect', 'session-1')).resolves.toBeNull();
    await expect(bridge.call('Text')).resolves.toBe('ok');
    await expect(bridge.call('Gone')).rejects.toThrow('Desktop interface Gone is unavailable');
    expect(posted[0]).toEqual({ method: 'Connect', args: ['session-1'] });
  });
});
