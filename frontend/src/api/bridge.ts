// The one way to the program: the native window's message handler, or the browser bridge's
// /api/call with the token handed over in the URL fragment. Without either the page runs as a
// preview and makes no calls.

export type BridgeKind = 'native' | 'http' | 'none';

export interface Bridge {
  readonly kind: BridgeKind;
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
}

interface NativeHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

export const TOKEN_KEY = 'brelmont-bridge-token';

export class UnavailableError extends Error {}

let unavailableText = (method: string) => `Desktop interface ${method} is unavailable`;

// Lets the language layer supply the translated text of the missing-method message.
export function setUnavailableText(format: (method: string) => string): void {
  unavailableText = format;
}

function unavailable(method: string): Error {
  return new UnavailableError(unavailableText(method));
}

// Unwraps {result} / {error}; anything else is a broken answer, not a result.
export function unwrapAnswer(method: string, answer: unknown): unknown {
  if (typeof answer === 'string') {
    try {
      answer = JSON.parse(answer);
    } catch {
      throw new Error(`invalid answer from ${method}`);
    }
  }
  if (answer !== null && typeof answer === 'object') {
    const a = answer as { result?: unknown; error?: unknown };
    if (typeof a.error === 'string' && a.error !== '') {
      if (a.error === `unknown method ${method}`) throw unavailable(method);
      throw new Error(a.error);
    }
    if ('result' in a) return a.result ?? null;
  }
  throw new Error(`invalid answer from ${method}`);
}

function nativeHandler(win: Window): NativeHandler | null {
  const w = win as unknown as { webkit?: { messageHandlers?: Record<string, NativeHandler> } };
  const h = w.webkit?.messageHandlers?.brelmont;
  return h && typeof h.postMessage === 'function' ? h : null;
}

// Reads the token from "#token=…", keeps it for this tab and removes it from the address bar.
export function takeToken(win: Window): string | null {
  const hash = win.location.hash.replace(/^#/, '');
  const params = new URLSearchParams(hash);
  const fromUrl = params.get('token');
  let store: Storage | null = null;
  try {
    store = win.sessionStorage;
  } catch {
    store = null;
  }
  if (fromUrl) {
    try {
      store?.setItem(TOKEN_KEY, fromUrl);
    } catch {
      // A tab without session storage keeps the token in memory only.
    }
    params.delete('token');
    const rest = params.toString();
    const url = win.location.pathname + win.location.search + (rest ? `#${rest}` : '');
    try {
      win.history.replaceState(win.history.state, '', url);
    } catch {
      // Nothing more we can do; the token stays in the address bar.
    }
    return fromUrl;
  }
  try {
    return store?.getItem(TOKEN_KEY) ?? null;
  } catch {
    return null;
  }
}

class NativeBridge implements Bridge {
  readonly kind = 'native' as const;
  constructor(private readonly handler: NativeHandler) {}
  async call<T>(method: string, ...args: unknown[]): Promise<T> {
    const answer = await this.handler.postMessage({ method, args });
    return unwrapAnswer(method, answer) as T;
  }
}

// The text of a refused call: the bridge answers an oversized body, a malformed request or a
// full house with a status and {"error": text}; the status alone when the body holds no text.
async function refusalText(res: Response): Promise<string> {
  try {
    const body = (await res.json()) as { error?: unknown };
    if (typeof body?.error === 'string' && body.error !== '') return body.error;
  } catch {
    // Not JSON: the status is all there is.
  }
  return `HTTP ${res.status}`;
}

class HttpBridge implements Bridge {
  readonly kind = 'http' as const;
  private methods: Promise<Set<string> | null>;
  constructor(
    private readonly token: string,
    private readonly fetcher: typeof fetch,
  ) {
    this.methods = this.loadMethods();
  }

  private async loadMethods(): Promise<Set<string> | null> {
    try {
      const res = await this.fetcher('/api/methods', {
        headers: { Authorization: `Bearer ${this.token}` },
      });
      if (!res.ok) return null;
      const body = (await res.json()) as { methods?: unknown };
      if (!Array.isArray(body.methods)) return null;
      return new Set(body.methods.filter((m): m is string => typeof m === 'string'));
    } catch {
      return null;
    }
  }

  async call<T>(method: string, ...args: unknown[]): Promise<T> {
    const known = await this.methods;
    if (known === null) this.methods = this.loadMethods();
    else if (!known.has(method)) throw unavailable(method);
    const res = await this.fetcher('/api/call', {
      method: 'POST',
      headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ method, args }),
    });
    if (res.status === 401) throw new Error('The browser bridge refused the access token; open the address the program printed.');
    if (!res.ok) throw new Error(await refusalText(res));
    return unwrapAnswer(method, await res.json()) as T;
  }
}

class NoBridge implements Bridge {
  readonly kind = 'none' as const;
  call<T>(method: string): Promise<T> {
    return Promise.reject(unavailable(method));
  }
}

export function createBridge(win: Window): Bridge {
  const handler = nativeHandler(win);
  if (handler) return new NativeBridge(handler);
  const token = takeToken(win);
  if (token) return new HttpBridge(token, win.fetch.bind(win));
  return new NoBridge();
}
