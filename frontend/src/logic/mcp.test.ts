import { describe, expect, it } from 'vitest';
import { MCP_RUNNING as STATE } from './fixtures';
import { connectionText, formMatches, parsePort, readConnectionDetails, readSettingsState } from './mcp';

describe('port field', () => {
  it.each([
    ['080', 80],
    ['1', 1],
    ['65535', 65535],
    ['00001', 1],
    ['65536', null],
    ['0', null],
    ['1.5', null],
    ['', null],
    ['123456', null],
    [' 80', null],
    ['-1', null],
    ['8e3', null],
  ])('%j gives %s', (text, want) => {
    expect(parsePort(text)).toBe(want);
  });

  it('compares the form with the state by number', () => {
    const s = readSettingsState(STATE)!;
    expect(formMatches({ enabled: true, port: '08765' }, s)).toBe(true);
    expect(formMatches({ enabled: false, port: '8765' }, s)).toBe(false);
    expect(formMatches({ enabled: true, port: '8766' }, s)).toBe(false);
  });
});

describe('settings answers', () => {
  it('accepts a well-formed state', () => {
    expect(readSettingsState(STATE)).toEqual(STATE);
    expect(readSettingsState({ ...STATE, status: 'shutdown', running: false, actualURL: '' })?.status).toBe('shutdown');
  });

  it.each([
    ['transport sse', { transport: 'sse' }],
    ['unknown status', { status: 'starting' }],
    ['port 0', { port: 0 }],
    ['port 70000', { port: 70000 }],
    ['port 1.5', { port: 1.5 }],
    ['port as text', { port: '8765' }],
    ['running as text', { running: 'true' }],
    ['missing token flag', { tokenAvailable: undefined }],
    ['error null', { error: null }],
    ['URL absent', { actualURL: undefined }],
  ])('refuses %s', (_name, patch) => {
    expect(readSettingsState({ ...STATE, ...patch })).toBeNull();
  });

  it('refuses non-objects', () => {
    for (const v of [null, undefined, 'running', 3, []]) expect(readSettingsState(v)).toBeNull();
  });
});

describe('connection information', () => {
  const good = { url: 'http://127.0.0.1:8765/mcp', token: 'abc-_123', transport: 'streamable-http' };

  it('accepts the endpoint and writes the client configuration', () => {
    const d = readConnectionDetails(good)!;
    expect(connectionText(d)).toBe(
      '{\n  "url": "http://127.0.0.1:8765/mcp",\n  "transport": "streamable-http",\n  "headers": {\n    "Authorization": "Bearer abc-_123"\n  }\n}',
    );
  });

  it.each([
    ['https', { url: 'https://127.0.0.1:8765/mcp' }],
    ['another host', { url: 'http://localhost:8765/mcp' }],
    ['a look-alike host', { url: 'http://127.0.0.1.evil.example:8765/mcp' }],
    ['a user', { url: 'http://u:p@127.0.0.1:8765/mcp' }],
    ['a query', { url: 'http://127.0.0.1:8765/mcp?x=1' }],
    ['an empty query', { url: 'http://127.0.0.1:8765/mcp?' }],
    ['a fragment', { url: 'http://127.0.0.1:8765/mcp#' }],
    ['another path', { url: 'http://127.0.0.1:8765/mcp/' }],
    ['not a URL', { url: 'nonsense' }],
    ['other transport', { transport: 'sse' }],
    ['empty token', { token: '' }],
    ['token with LF', { token: 'abc\ndef' }],
    ['token with CR', { token: 'abc\r' }],
    ['token too long', { token: 'a'.repeat(4097) }],
  ])('refuses %s', (_name, patch) => {
    expect(readConnectionDetails({ ...good, ...patch })).toBeNull();
  });

  it('takes a token of 4096 characters', () => {
    expect(readConnectionDetails({ ...good, token: 'a'.repeat(4096) })).not.toBeNull();
  });
});
