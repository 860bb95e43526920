// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MCP_RUNNING as RUNNING } from '../../logic/fixtures';
import { McpPanel } from './McpPanel';
import { button, click, FakeBridge, flush, inputLabelled, mount, type, type Mounted } from '../protocol/testkit';

const TOKEN = 'Zm9vYmFyYmF6cXV4LXNlY3JldC10b2tlbi12YWx1ZTE';

let m: Mounted | undefined;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  bridge.answers.MCPSettings = () => RUNNING;
  bridge.answers.MCPConnectionInfo = () => ({ url: RUNNING.actualURL, token: TOKEN, transport: 'streamable-http' });
});
afterEach(() => {
  m?.unmount();
  m = undefined;
  vi.unstubAllGlobals();
});

function setClipboard(writeText: (text: string) => Promise<void>) {
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
}

describe('MCP panel', () => {
  it('shows the facts of the running service', async () => {
    m = await mount(<McpPanel bridge={bridge} />);
    await flush();
    const facts = m.el.querySelector('.mcp-facts')!.textContent!;
    expect(facts).toContain('Enabled · Port 8765');
    expect(facts).toContain('Running');
    expect(facts).toContain('http://127.0.0.1:8765/mcp');
    expect(inputLabelled(m.el, 'Enable local HTTP MCP').checked).toBe(true);
    expect(inputLabelled(m.el, 'Port').value).toBe('8765');
  });

  it('shows a failed apply inside the panel, with the note when the old service still runs', async () => {
    m = await mount(<McpPanel bridge={bridge} />);
    await flush();
    await type(inputLabelled(m.el, 'Port'), '9000');
    bridge.answers.UpdateMCPSettings = () => {
      throw new Error('Cannot bind requested127.0.0.1:9000; previous listener remains at http://127.0.0.1:8765/mcp');
    };
    await click(button(m.el, 'Apply'));
    await flush();
    expect(bridge.of('UpdateMCPSettings')[0].args).toEqual([{ enabled: true, port: 9000 }]);
    expect(m.el.textContent).toContain('Cannot bind requested127.0.0.1:9000; previous listener remains at');
    // The program's own state says the same on the next poll.
    bridge.answers.MCPSettings = () => ({ ...RUNNING, status: 'error', error: 'Cannot bind requested127.0.0.1:9000' });
    await flush(1100);
    expect(m.el.querySelector('.mcp-error')!.textContent).toContain(
      'The new configuration did not start; the previous service is still running at the actual URL above.',
    );
    expect(inputLabelled(m.el, 'Port').value).toBe('9000');
  });

  it('copies to the clipboard, or holds the text hidden until revealed', async () => {
    const written: string[] = [];
    setClipboard(async (text) => {
      written.push(text);
    });
    m = await mount(<McpPanel bridge={bridge} />);
    await flush();
    await click(button(m.el, 'Copy connection information'));
    await flush();
    expect(JSON.parse(written[0]).headers.Authorization).toBe(`Bearer ${TOKEN}`);
    expect(m.el.textContent).toContain('Connection information copied.');
    expect(document.body.innerHTML).not.toContain(TOKEN);

    setClipboard(() => Promise.reject(new Error('denied')));
    await click(button(m.el, 'Copy connection information'));
    await flush();
    const box = () => m!.el.querySelector('textarea')!;
    expect(box().value).not.toContain(TOKEN);
    expect(document.body.innerHTML).not.toContain(TOKEN);
    await click(button(m.el, 'Reveal configuration'));
    expect(box().value).toContain(`"Authorization": "Bearer ${TOKEN}"`);
    await click(button(m.el, 'Hide configuration'));
    expect(box().value).not.toContain(TOKEN);
  });

  it('refuses a bad port with its message and no call', async () => {
    m = await mount(<McpPanel bridge={bridge} />);
    await flush();
    await type(inputLabelled(m.el, 'Port'), '1.5');
    expect(m.el.textContent).toContain('Port must be an integer from 1 to 65535.');
    expect(button(m.el, 'Apply').disabled).toBe(true);
    expect(bridge.of('UpdateMCPSettings')).toHaveLength(0);
  });

  it('says the desktop app is needed in a plain browser, and calls nothing', async () => {
    const none = { kind: 'none' as const, call: vi.fn() };
    m = await mount(<McpPanel bridge={none} />);
    await flush(50);
    expect(m.el.textContent).toContain('Service settings require the desktop app.');
    expect(none.call).not.toHaveBeenCalled();
  });
});
