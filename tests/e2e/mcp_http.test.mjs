// Black-box test of the in-app MCP endpoint: `brelmont --serve` switches it on through the
// bound methods, and the official MCP SDK client lists and calls the tools over its
// streamable-HTTP transport with the bearer token.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { call as bridgeCall, callOk as bridgeCallOk, startServer, stopServer } from './serve.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const example = (name) => readFileSync(path.join(root, 'examples', name), 'utf8');

let server;

const call = (method, ...args) => bridgeCall(server, method, ...args);
const callOk = (method, ...args) => bridgeCallOk(server, method, ...args);

// A port nobody listens on right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function connect(url, token) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'tarnwick-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

before(async () => { server = await startServer(); });
after(async () => { if (server) await stopServer(server); });

test('the endpoint is off by default and has no connection details', async () => {
  const state = await callOk('MCPSettings');
  assert.deepEqual(state, {
    configuredEnabled: false, port: 8765, running: false, actualURL: '', error: '',
    status: 'stopped', transport: 'streamable-http', tokenAvailable: false,
  });
  assert.deepEqual(await call('MCPConnectionInfo'),
    { error: 'App-owned MCP HTTP service is not running' });
  assert.deepEqual(await call('UpdateMCPSettings', { enabled: true, port: 0 }),
    { error: 'MCP port must be1..65535' });
});

test('the SDK client lists and calls the tools with the bearer token', async () => {
  const port = await freePort();
  const state = await callOk('UpdateMCPSettings', { enabled: true, port });
  assert.equal(state.status, 'running');
  assert.equal(state.running, true);
  assert.equal(state.actualURL, `http://127.0.0.1:${port}/mcp`);
  const info = await callOk('MCPConnectionInfo');
  assert.equal(info.url, state.actualURL);
  assert.equal(info.transport, 'streamable-http');
  assert.match(info.token, /^[A-Za-z0-9_-]{43}$/);
  const dir = path.join(server.configDir, 'mcp-http');
  assert.equal(statSync(dir).mode & 0o777, 0o700);
  assert.equal(statSync(path.join(dir, 'bearer.token')).mode & 0o777, 0o600);
  assert.equal(readFileSync(path.join(dir, 'bearer.token'), 'utf8'), info.token);
  assert.equal(readFileSync(path.join(dir, 'settings.json'), 'utf8'),
    `{"version":1,"enabled":true,"port":${port}}\n`);

  const client = await connect(info.url, info.token);
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'tarnwick-mcp', version: '0.1.1' });
    assert.match(client.getInstructions(), /over authenticated App-owned loopback HTTP/);
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [
      'get_development_contract', 'validate_plugin', 'test_plugin',
      'stage_plugin', 'list_candidates', 'inspect_candidate',
    ]);

    const contract = await client.callTool({ name: 'get_development_contract', arguments: {} });
    assert.ok(contract.structuredContent.text.startsWith('MCP limits: 10MiB HTTP request body'));

    const valid = await client.callTool({
      name: 'validate_plugin', arguments: { pkgJSON: example('binary.json') },
    });
    assert.ok(!valid.isError);
    assert.equal(valid.structuredContent.status, 'valid');

    // Staging goes into the desktop's own candidate store.
    const staged = await client.callTool({
      name: 'stage_plugin',
      arguments: { pkgJSON: example('binary.json'), fixturesJSON: example('binary.fixtures.json') },
    });
    assert.ok(!staged.isError, JSON.stringify(staged.structuredContent));
    const id = staged.structuredContent.id;
    assert.match(id, /^[0-9a-f]{64}$/);
    const listed = await client.callTool({ name: 'list_candidates', arguments: {} });
    assert.deepEqual(listed.structuredContent.items.map((c) => c.id), [id]);
    const { resources } = await client.listResources();
    assert.equal(resources.length, 8);
  } finally {
    await client.close();
  }
});

test('without the token the SDK client is refused', async () => {
  const info = await callOk('MCPConnectionInfo');
  await assert.rejects(connect(info.url, 'x'.repeat(43)), /401|Bearer authentication required/);
  const res = await fetch(info.url, { method: 'POST', body: '{}' });
  assert.equal(res.status, 401);
  assert.equal(res.headers.get('cache-control'), 'no-store');
  assert.equal(await res.text(), 'Bearer authentication required\n');
});

test('a taken port keeps the running endpoint; disabling stops it', async () => {
  const before = await callOk('MCPConnectionInfo');
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  const takenPort = taken.address().port;
  try {
    assert.deepEqual(await call('UpdateMCPSettings', { enabled: true, port: takenPort }), {
      error: `Cannot bind requested127.0.0.1:${takenPort}; previous listener remains at ${before.url}`,
    });
    const state = await callOk('MCPSettings');
    assert.equal(state.status, 'error');
    assert.equal(state.running, true);
    assert.equal(state.actualURL, before.url);
    const client = await connect(before.url, before.token);
    assert.equal((await client.listTools()).tools.length, 6);
    await client.close();
  } finally {
    taken.close();
  }
  const off = await callOk('UpdateMCPSettings', { enabled: false, port: takenPort });
  assert.equal(off.status, 'stopped');
  assert.equal(off.running, false);
  await assert.rejects(fetch(before.url, { method: 'POST' }));
});

test('SIGTERM shuts the endpoint down with the program', async () => {
  const port = await freePort();
  await callOk('UpdateMCPSettings', { enabled: true, port });
  const info = await callOk('MCPConnectionInfo');
  const client = await connect(info.url, info.token);
  await client.close();
  server.child.kill('SIGTERM');
  const { code } = await server.exited;
  assert.equal(code, 0);
  await assert.rejects(fetch(info.url, { method: 'POST' }));
});
