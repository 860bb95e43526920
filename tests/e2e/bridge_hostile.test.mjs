// Black-box tests of the browser bridge under hostile and unlucky clients: a device that takes
// no data, clients that give up at once, clients that hold sockets, request framings the
// bridge does not read. Each starts its own `brelmont --serve`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { startServer, stopServer } from './serve.mjs';

// A hang fails the test instead of stalling the run.
async function callWithin(ms, server, method, ...args) {
  const res = await fetch(`${server.origin}/api/call`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${server.token}` },
    body: JSON.stringify({ method, args }),
    signal: AbortSignal.timeout(ms),
  }).catch((e) => {
    // undici says only "fetch failed"; the cause tells a reset from a refusal or a timeout.
    throw new Error(`${method}: ${e.message}: ${e.cause?.code || ''} ${e.cause?.message || ''}`);
  });
  assert.equal(res.status, 200);
  return res.json();
}

const call = (server, method, ...args) => callWithin(20000, server, method, ...args);

async function callOk(server, method, ...args) {
  const answer = await call(server, method, ...args);
  assert.ok(!('error' in answer), `${method} failed: ${answer.error}`);
  return answer.result;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rssMiB = (pid) =>
  Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const openFiles = (pid) => readdirSync(`/proc/${pid}/fd`).length;

// Writes raw bytes on a fresh connection and collects everything until the server closes.
function rawExchange(server, bytes) {
  return new Promise((resolve, reject) => {
    const s = net.connect(server.port, '127.0.0.1');
    const chunks = [];
    s.setTimeout(10000, () => { s.destroy(); reject(new Error('no close within 10 s')); });
    s.on('connect', () => s.write(bytes));
    s.on('data', (d) => chunks.push(d));
    s.on('error', () => {}); // a reset after the answer still ends the exchange below
    s.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
  });
}

const statusLines = (text) => text.match(/^HTTP\/1\.1 \d{3}/gm) || [];

// A pseudo-terminal whose other side never reads: a serial device that takes no data.
const PTY_HELPER = `
import os, sys, tty
master, slave = os.openpty()
tty.setraw(slave)
print(os.ttyname(slave), flush=True)
os.close(slave)
sys.stdin.read()
`;

function stuckDevice() {
  const child = spawn('/usr/bin/python3', ['-c', PTY_HELPER], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ path: out.trim(), close: () => child.stdin.end() });
    });
    child.on('error', reject);
  });
}

test('a device that takes no data holds a few calls; the way out and other sessions answer', async () => {
  const server = await startServer();
  const device = await stuckDevice();
  try {
    const stuck = await callOk(server, 'CreateSession', {
      kind: 'serial', name: 'stuck', port: device.path, baud: 9600, dataBits: 8, parity: 'none',
      stopBits: '1',
    });
    await callOk(server, 'Connect', stuck);
    const text = 'x'.repeat(64 * 1024);
    // The sends that wait on the device are answered only after Disconnect below, however
    // long a loaded machine takes to get there.
    const sends = Array.from({ length: 70 }, () =>
      callWithin(120000, server, 'Send', stuck, { text, format: 'text' }));
    const answers = sends.map(() => null);
    sends.forEach((p, i) => p.then((a) => { answers[i] = { a }; }, (e) => { answers[i] = { e }; }));
    // Every send beyond the session's bound is refused as soon as the bridge has read it. On a
    // loaded machine reading 70 bodies of 64 KiB takes a while: wait for the answers (at most
    // 8 may stay open), then check nothing more than the bound is waiting.
    const open = () => answers.filter((r) => r === null).length;
    for (const end = Date.now() + 15000; open() > 8 && Date.now() < end;) await sleep(20);
    const early = [...answers];
    assert.deepEqual(early.filter((r) => r && r.e).map((r) => String(r.e)), []);
    const refused = early.filter((r) => r && /calls waiting for its device/.test(r.a.error || ''));
    const waiting = early.filter((r) => r === null).length;
    assert.ok(refused.length >= 50, `only ${refused.length} of 70 refused`);
    assert.ok(waiting >= 1 && waiting <= 8, `${waiting} sends still waiting`);
    assert.match(refused[0].a.error, new RegExp(`^session ${stuck} already has 8 calls waiting`));

    // The way out, and another session, while the sends still wait.
    const snap = await callOk(server, 'Snapshot');
    assert.equal(snap.sessions.find((s) => s.id === stuck).state, 'connected');
    await callOk(server, 'SnapshotAfter', {});
    await callOk(server, 'StopJob', stuck);
    const other = await callOk(server, 'CreateSession', { kind: 'loopback', name: 'other' });
    await callOk(server, 'Connect', other);
    await callOk(server, 'Send', other, { text: 'hi', format: 'text' });
    await callOk(server, 'Disconnect', stuck);
    // Disconnecting releases the waiting sends.
    const all = await Promise.all(sends);
    assert.equal(all.length, 70);
    await callOk(server, 'RemoveSession', stuck);
    assert.equal((await callOk(server, 'Snapshot')).sessions.length, 1);
  } finally {
    device.close();
    await stopServer(server);
  }
});

test('a burst of snapshot calls whose clients reset at once: other calls answer, memory goes back', async () => {
  const server = await startServer();
  try {
    const id = await callOk(server, 'CreateSession', { kind: 'loopback', name: 'big' });
    await callOk(server, 'Connect', id);
    const payload = Array.from({ length: 1000000 }, (_, i) => String.fromCharCode(65 + (i % 26)))
      .join('');
    for (let i = 0; i < 3; i++) await callOk(server, 'Send', id, { text: payload, format: 'text' });
    await callOk(server, 'Snapshot'); // once, so that the start figure includes a snapshot's trace
    await sleep(500);
    const pid = server.child.pid;
    const start = rssMiB(pid);
    let peak = start;
    const sampler = setInterval(() => { peak = Math.max(peak, rssMiB(pid)); }, 20);

    const body = JSON.stringify({ method: 'Snapshot', args: [] });
    const request = `POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n` +
      `Authorization: Bearer ${server.token}\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
    await Promise.all(Array.from({ length: 200 }, () => new Promise((resolve) => {
      const s = net.connect(server.port, '127.0.0.1', () => {
        s.write(request, () => { s.resetAndDestroy(); resolve(); });
      });
      s.on('error', resolve);
    })));
    const t = Date.now();
    await callOk(server, 'SnapshotAfter', {});
    const probeMs = Date.now() - t;

    // Settles once the calls already running are done.
    let after = rssMiB(pid);
    for (let i = 0; i < 100 && after > 2 * start; i++) {
      await sleep(100);
      after = rssMiB(pid);
    }
    clearInterval(sampler);
    console.log(`burst: RSS start ${start.toFixed(1)} MiB, peak ${peak.toFixed(1)} MiB, ` +
      `after ${after.toFixed(1)} MiB (${(after / start).toFixed(2)}x); a call during it took ${probeMs} ms`);
    assert.ok(after <= 2 * start, `RSS ${after} MiB after the burst, ${start} MiB before`);
    // Still serving normally.
    const snap = await callOk(server, 'Snapshot');
    assert.equal(snap.sessions[0].id, id);
  } finally {
    await stopServer(server);
  }
});

test('sockets held open or trickling a header cannot use up the bridge', async () => {
  const server = await startServer();
  const sockets = [];
  try {
    const pid = server.child.pid;
    const base = openFiles(pid);
    // Far more idle connections than the bridge keeps.
    await Promise.all(Array.from({ length: 1000 }, () => new Promise((resolve) => {
      const s = net.connect(server.port, '127.0.0.1', resolve);
      s.on('error', () => {});
      sockets.push(s);
    })));
    await sleep(300);
    const held = openFiles(pid) - base;
    assert.ok(held <= 520, `${held} connections held`);
    // The page still gets through.
    assert.equal((await callOk(server, 'Snapshot')).sessions.length, 0);

    // Headers that never end are cut off after a few seconds.
    const slow = await Promise.all(Array.from({ length: 20 }, () => new Promise((resolve) => {
      const s = net.connect(server.port, '127.0.0.1', () => {
        s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n`);
        resolve(s);
      });
      s.on('error', () => {});
    })));
    const closed = slow.map((s) => new Promise((resolve) => s.on('close', resolve)));
    const timer = setInterval(() => slow.forEach((s) => s.writable && s.write('X-Slow: 1\r\n')), 500);
    const outcome = await Promise.race([
      Promise.all(closed).then(() => 'closed'), sleep(12000).then(() => 'open')]);
    clearInterval(timer);
    assert.equal(outcome, 'closed');
    slow.forEach((s) => s.destroy());
    assert.equal((await callOk(server, 'Snapshot')).sessions.length, 0);
  } finally {
    sockets.forEach((s) => s.destroy());
    await stopServer(server);
  }
});

test('transfer codings other than chunked alone, and bad chunks: 400 and the connection closes', async () => {
  const server = await startServer();
  try {
    const head = `POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n` +
      `Authorization: Bearer ${server.token}\r\n`;
    const body = JSON.stringify({ method: 'Snapshot', args: [] });
    const chunks = `${body.length.toString(16)}\r\n${body}\r\n0\r\n\r\n`;
    // What a server reading the body wrongly would take for a second request.
    const smuggled = `GET /api/methods HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n` +
      `Authorization: Bearer ${server.token}\r\n\r\n`;
    for (const coding of ['chunked, identity', 'identity, chunked', 'gzip, chunked', 'gzip', 'identity']) {
      const out = await rawExchange(server, `${head}Transfer-Encoding: ${coding}\r\n\r\n${chunks}${smuggled}`);
      assert.deepEqual(statusLines(out), ['HTTP/1.1 400'], `${coding}: ${out}`);
    }
    for (const bad of ['zz', '-1', '1x', 'ffffffffffffffffffff']) {
      const out = await rawExchange(server, `${head}Transfer-Encoding: chunked\r\n\r\n${bad}\r\n${body}\r\n0\r\n\r\n`);
      assert.deepEqual(statusLines(out), ['HTTP/1.1 400'], `${bad}: ${out}`);
    }
    const ok = await rawExchange(server,
      `${head}Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n${chunks}`);
    assert.deepEqual(statusLines(ok), ['HTTP/1.1 200']);
  } finally {
    await stopServer(server);
  }
});
