// What the MCP panel accepts from the program and from the user, checked before it is shown,
// applied or copied.

export type MCPStatus = 'stopped' | 'running' | 'error' | 'shutdown' | 'stopping';

export interface MCPSettingsState {
  configuredEnabled: boolean;
  port: number;
  running: boolean;
  actualURL: string;
  error: string;
  status: MCPStatus;
  transport: 'streamable-http';
  tokenAvailable: boolean;
}

export interface MCPConnectionDetails {
  url: string;
  token: string;
  transport: 'streamable-http';
}

const STATUSES: readonly string[] = ['stopped', 'running', 'error', 'shutdown', 'stopping'];
const TOKEN_MAX = 4096;

function validPort(n: unknown): n is number {
  return typeof n === 'number' && Number.isInteger(n) && n >= 1 && n <= 65535;
}

// The port field: 1 to 5 digits naming 1..65535 ("080" is 80); null otherwise.
export function parsePort(text: string): number | null {
  if (!/^\d{1,5}$/.test(text)) return null;
  const n = Number(text);
  return validPort(n) ? n : null;
}

// An answer of MCPSettings or UpdateMCPSettings, or null when it is not one.
export function readSettingsState(answer: unknown): MCPSettingsState | null {
  if (answer === null || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  if (typeof a.configuredEnabled !== 'boolean' || typeof a.running !== 'boolean' || typeof a.tokenAvailable !== 'boolean') return null;
  if (!validPort(a.port) || typeof a.actualURL !== 'string' || typeof a.error !== 'string') return null;
  if (a.transport !== 'streamable-http' || typeof a.status !== 'string' || !STATUSES.includes(a.status)) return null;
  return {
    configuredEnabled: a.configuredEnabled,
    port: a.port,
    running: a.running,
    actualURL: a.actualURL,
    error: a.error,
    status: a.status as MCPStatus,
    transport: 'streamable-http',
    tokenAvailable: a.tokenAvailable,
  };
}

// The endpoint's address must be plain http on 127.0.0.1 at "/mcp": nothing else is handed to
// a client together with the token.
export function validEndpointURL(url: string): boolean {
  if (/[?#@\s]/.test(url)) return false;
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  return u.protocol === 'http:' && u.hostname === '127.0.0.1' && u.pathname === '/mcp' && u.username === '' && u.password === '';
}

export function readConnectionDetails(answer: unknown): MCPConnectionDetails | null {
  if (answer === null || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  if (a.transport !== 'streamable-http' || typeof a.url !== 'string' || typeof a.token !== 'string') return null;
  if (!validEndpointURL(a.url)) return null;
  if (a.token === '' || a.token.length > TOKEN_MAX || /[\r\n]/.test(a.token)) return null;
  return { url: a.url, token: a.token, transport: 'streamable-http' };
}

// What a user pastes into an MCP client's configuration.
export function connectionText(d: MCPConnectionDetails): string {
  return JSON.stringify({ url: d.url, transport: d.transport, headers: { Authorization: `Bearer ${d.token}` } }, null, 2);
}

export interface MCPForm {
  enabled: boolean;
  port: string;
}

export function formOf(state: MCPSettingsState): MCPForm {
  return { enabled: state.configuredEnabled, port: String(state.port) };
}

// The form says the same as the state when the switch matches and the port names the same number.
export function formMatches(form: MCPForm, state: MCPSettingsState): boolean {
  return form.enabled === state.configuredEnabled && parsePort(form.port) === state.port;
}
