// Black-box test of the browser bridge: starts `brelmont --serve`, drives bound methods
// through /api/call and checks the bridge's refusals and its shut-down on SIGTERM.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { call as bridgeCall, callOk as bridgeCallOk, startServer, stopServer } from './serve.mjs';

// A raw HTTP request through node:http, which, unlike fetch, lets us set Host freely.
function rawRequest(server, { method = 'GET', path: p = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: server.port, method, path: p,
      headers: { Host: `127.0.0.1:${server.port}`, Connection: 'close', ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({
        status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8'),
      }));
      res.on('error', reject);
    });
    // The server may answer (413) and close before an upload finishes; the answer counts.
    req.on('error', (e) => { if (!req.res) reject(e); });
    if (body !== undefined) req.end(body); else req.end();
  });
}

let server;

const call = (method, ...args) => bridgeCall(server, method, ...args);
const callOk = (method, ...args) => bridgeCallOk(server, method, ...args);

before(async () => { server = await startServer(); });
after(async () => { if (server) await stopServer(server); });

test('loopback session: create, connect, send text and hex, snapshot', async () => {
  assert.equal(await callOk('CreateSession', { kind: 'loopback', name: 'e2e' }), 'session-1');
  assert.equal(await callOk('Connect', 'session-1'), null);
  assert.equal(await callOk('Send', 'session-1',
    { text: 'hello', format: 'text', encoding: 'utf8', lineEnding: 'crlf' }), null);
  assert.equal(await callOk('Send', 'session-1', { text: '41 42', format: 'hex' }), null);

  const snap = await callOk('Snapshot');
  assert.equal(snap.sessions.length, 1);
  const s = snap.sessions[0];
  assert.equal(s.id, 'session-1');
  assert.equal(s.config.name, 'e2e');
  assert.equal(s.config.kind, 'loopback');
  assert.equal(s.state, 'connected');
  assert.equal(s.generation, 1);
  assert.equal(s.error, '');
  assert.equal(s.rx, 9);
  assert.equal(s.tx, 9);
  assert.equal(s.recordsRevision, 1);
  assert.equal(s.capturedSequence, 4);
  assert.equal(s.oldestSequence, 1);
  assert.equal(s.recordsFull, false);
  assert.equal(s.jobRunning, false);
  assert.equal(s.dropped, 0);

  // The loopback echo is recorded during the write, the TX record after it.
  const expected = [
    ['rx', '68656C6C6F0D0A', 'hello\r\n'],
    ['tx', '68656C6C6F0D0A', 'hello\r\n'],
    ['rx', '4142', 'AB'],
    ['tx', '4142', 'AB'],
  ];
  assert.equal(s.records.length, expected.length);
  s.records.forEach((r, i) => {
    const [direction, hex, text] = expected[i];
    assert.deepEqual(Object.keys(r),
      ['sequence', 'generation', 'time', 'direction', 'hex', 'text', 'gbk', 'ascii']);
    assert.equal(r.sequence, i + 1);
    assert.equal(r.generation, 1);
    assert.equal(r.direction, direction);
    assert.equal(r.hex, hex);
    assert.equal(r.text, text);
    assert.equal(r.gbk, text);
    assert.equal(r.ascii, text);
    assert.match(r.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$/);
  });
});

test('bound-method errors arrive as {"error": text}', async () => {
  assert.deepEqual(await call('NoSuchMethod'), { error: 'unknown method NoSuchMethod' });
  assert.deepEqual(await call('Connect', 'session-99'), { error: 'session not found' });
  assert.deepEqual(await call('ScanBLE', 31), { error: 'scan duration must be 1..30 seconds' });
  const missing = await call('Connect');
  assert.equal(typeof missing.error, 'string');
  assert.ok(missing.error.length > 0);
});

test('GET /api/methods lists the bound methods', async () => {
  const res = await fetch(`${server.origin}/api/methods`, {
    headers: { Authorization: `Bearer ${server.token}` },
  });
  assert.equal(res.status, 200);
  const { methods } = await res.json();
  for (const m of ['CreateSession', 'Connect', 'Send', 'Snapshot', 'SnapshotSince']) {
    assert.ok(methods.includes(m), `missing ${m}`);
  }
});

test('the front end is served without a token and holds no secret', async () => {
  const res = await fetch(`${server.origin}/`);
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-type'), /^text\/html/);
  const html = await res.text();
  assert.match(html, /<title>Tarnwick<\/title>/);
  assert.ok(!html.includes(server.token));
  const mark = await fetch(`${server.origin}/brand-mark.svg`);
  assert.equal(mark.status, 200);
  assert.match(mark.headers.get('content-type'), /^image\/svg\+xml/);
});

test('malformed request bodies give 200 with an error', async () => {
  const cases = [
    ['{"method": "Snapshot", ', /^invalid request body: /],
    ['[1, 2]', /^invalid request body: expected a JSON object$/],
    ['{"args": []}', /^invalid request body: "method" must be a string$/],
    ['{"method": 7}', /^invalid request body: "method" must be a string$/],
    ['{"method": "Snapshot", "args": {}}', /^invalid request body: "args" must be an array$/],
    ['', /^invalid request body: /],
  ];
  for (const [body, want] of cases) {
    const res = await rawRequest(server, {
      method: 'POST', path: '/api/call', body,
      headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' },
    });
    assert.equal(res.status, 200, body);
    const answer = JSON.parse(res.body);
    assert.deepEqual(Object.keys(answer), ['error'], body);
    assert.match(answer.error, want, body);
  }
});

test('refusals: token, Host, Origin, path, method', async () => {
  const { port, token } = server;
  const auth = { Authorization: `Bearer ${token}` };
  const snapshotBody = JSON.stringify({ method: 'Snapshot', args: [] });
  const post = (headers) => ({ method: 'POST', path: '/api/call', body: snapshotBody, headers });
  const cases = [
    ['no token', post({}), 401],
    ['wrong token', post({ Authorization: `Bearer ${'A'.repeat(43)}` }), 401],
    ['token prefix only', post({ Authorization: `Bearer ${token.slice(0, 42)}` }), 401],
    ['token without scheme', post({ Authorization: token }), 401],
    ['methods without token', { path: '/api/methods' }, 401],
    ['foreign Host', post({ ...auth, Host: `evil.example:${port}` }), 403],
    ['Host with another port', post({ ...auth, Host: `127.0.0.1:${port + 1}` }), 403],
    ['Host without port', post({ ...auth, Host: '127.0.0.1' }), 403],
    ['foreign Host for the front end', { path: '/', headers: { Host: `evil.example:${port}` } }, 403],
    ['foreign Origin', post({ ...auth, Origin: 'http://evil.example' }), 403],
    ['Origin on another port', post({ ...auth, Origin: `http://127.0.0.1:${port + 1}` }), 403],
    ['null Origin', post({ ...auth, Origin: 'null' }), 403],
    ['own Origin', post({ ...auth, Origin: `http://127.0.0.1:${port}` }), 200],
    ['localhost Host and Origin',
      post({ ...auth, Host: `localhost:${port}`, Origin: `http://localhost:${port}` }), 200],
    ['unknown path', { path: '/nope.js' }, 404],
    ['unknown api path', { path: '/api/nope', headers: auth }, 404],
    ['GET /api/call', { path: '/api/call', headers: auth }, 405],
    ['POST /', { method: 'POST', path: '/', body: 'x' }, 405],
    ['POST /api/methods', { method: 'POST', path: '/api/methods', headers: auth, body: '{}' }, 405],
  ];
  for (const [name, req, status] of cases) {
    const res = await rawRequest(server, req);
    assert.equal(res.status, status, name);
  }
});

test('a body over 10 MiB gets 413; exactly 10 MiB is served', async () => {
  const limit = 10 * 1024 * 1024;
  const headers = { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' };
  const over = await rawRequest(server, {
    method: 'POST', path: '/api/call', headers, body: Buffer.alloc(limit + 1, 0x20),
  });
  assert.equal(over.status, 413);

  const head = '{"method":"Snapshot","args":[],"pad":"';
  const tail = '"}';
  const exact = head + 'x'.repeat(limit - head.length - tail.length) + tail;
  assert.equal(Buffer.byteLength(exact), limit);
  const ok = await rawRequest(server, { method: 'POST', path: '/api/call', headers, body: exact });
  assert.equal(ok.status, 200);
  assert.ok('result' in JSON.parse(ok.body));
});

test('every start has its own token; --port picks the port', async () => {
  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: p } = probe.address();
      probe.close(() => resolve(p));
    });
  });
  const second = await startServer(['--port', String(port)]);
  try {
    assert.equal(second.port, port);
    assert.notEqual(second.token, server.token);
    second.child.kill('SIGINT');
    assert.deepEqual(await second.exited, { code: 0, signal: null });
  } finally {
    await stopServer(second);
  }
});

test('SIGTERM shuts down and exits 0, after exactly one line of output', async () => {
  server.child.kill('SIGTERM');
  assert.deepEqual(await server.exited, { code: 0, signal: null });
  assert.equal(server.stdout.split('\n').filter((l) => l !== '').length, 1);
  assert.ok(server.stdout.endsWith('\n'));
});
