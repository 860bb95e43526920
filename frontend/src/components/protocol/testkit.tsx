// Test helpers: a fake bridge that records calls and lets a test answer them later, and a
// small renderer around react-dom for happy-dom.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import type { Bridge } from '../../api/bridge';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Call {
  method: string;
  args: unknown[];
  resolve(v: unknown): void;
  reject(e: Error): void;
}

export class FakeBridge implements Bridge {
  readonly kind = 'http' as const;
  calls: Call[] = [];
  // Answers given at once; methods without one wait for the test.
  answers: Record<string, (...args: unknown[]) => unknown> = {};
  call<T>(method: string, ...args: unknown[]): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const c: Call = { method, args, resolve: resolve as (v: unknown) => void, reject };
      this.calls.push(c);
      const a = this.answers[method];
      if (a) {
        try {
          resolve(a(...args) as T);
        } catch (e) {
          reject(e as Error);
        }
      }
    });
  }
  of(method: string): Call[] {
    return this.calls.filter((c) => c.method === method);
  }
}

export interface Mounted {
  root: Root;
  el: HTMLElement;
  render(node: ReactNode): Promise<void>;
  unmount(): void;
}

export async function mount(node: ReactNode): Promise<Mounted> {
  const el = document.createElement('div');
  document.body.appendChild(el);
  const root = createRoot(el);
  await act(async () => root.render(node));
  return {
    root,
    el,
    render: (n) => act(async () => root.render(n)),
    unmount: () => {
      act(() => root.unmount());
      el.remove();
    },
  };
}

export async function flush(ms = 0): Promise<void> {
  await act(async () => {
    if (ms > 0) await new Promise((r) => setTimeout(r, ms));
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

export function button(el: HTMLElement, name: string): HTMLButtonElement {
  const b = [...el.querySelectorAll('button')].find((x) => x.textContent?.trim() === name);
  if (!b) throw new Error(`no button ${name}`);
  return b as HTMLButtonElement;
}

export async function click(target: HTMLElement): Promise<void> {
  await act(async () => {
    target.click();
  });
}

export async function type(input: HTMLInputElement | HTMLTextAreaElement, value: string): Promise<void> {
  await act(async () => {
    const proto = Object.getPrototypeOf(input);
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export function inputLabelled(el: HTMLElement, text: string): HTMLInputElement {
  const label = [...el.querySelectorAll('label')].find((l) => l.textContent?.includes(text));
  const input = label?.querySelector('input');
  if (!input) throw new Error(`no input ${text}`);
  return input as HTMLInputElement;
}
