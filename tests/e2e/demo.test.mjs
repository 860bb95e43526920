// Black-box test of the demo sessions through the browser bridge: a ready-made binary demo
// session sampled periodically, read back through DemoState.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { call as bridgeCall, callOk as bridgeCallOk, startServer, stopServer } from './serve.mjs';

let server;

const call = (method, ...args) => bridgeCall(server, method, ...args);
const callOk = (method, ...args) => bridgeCallOk(server, method, ...args);

// Polls with a generous bound so a loaded machine does not fail the test.
async function eventually(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => { server = await startServer(); });
after(async () => {
  if (!server) return;
  server.child.kill('SIGTERM');
  await server.exited;
  await stopServer(server);
});

test('binary demo: periodic sampling gives 23.1, 23.2, ... and no events', async () => {
  const profiles = await callOk('DemoProfiles');
  assert.deepEqual(profiles.map((p) => p.id), ['sim-at', 'sim-binary']);
  assert.deepEqual(Object.keys(profiles[1]), ['id', 'name', 'description', 'manual', 'commands']);

  const id = await callOk('CreateDemo', 'sim-binary');
  const snap = await callOk('Snapshot');
  const session = snap.sessions.find((s) => s.id === id);
  assert.equal(session.config.name, 'Binary 温度实验');
  assert.equal(session.config.kind, 'sim-binary');
  assert.equal(session.state, 'connected');

  assert.equal(await callOk('StartDemo', id, 100, 10), null);
  const state = await eventually(async () => {
    const s = await callOk('DemoState', id);
    return s.samples.length >= 10 ? s : null;
  }, '10 samples');

  assert.deepEqual(Object.keys(state), ['thresholdC', 'samples', 'events', 'nextSequence',
    'requests', 'responses', 'crcErrors', 'timeouts', 'fault']);
  assert.deepEqual(state.samples.map((s) => s.value),
    [23.1, 23.2, 23.3, 23.4, 23.5, 23.6, 23.7, 23.8, 23.9, 24]);
  assert.deepEqual(state.samples.map((s) => s.sequence), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
  for (const s of state.samples) {
    assert.deepEqual(Object.keys(s), ['sequence', 'time', 'value', 'unit', 'recordSequence']);
    assert.equal(s.unit, '°C');
    assert.match(s.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$/);
  }
  assert.deepEqual(state.events, []);
  assert.equal(state.thresholdC, 60);
  assert.equal(state.nextSequence, 10);
  assert.equal(state.requests, 10);
  assert.equal(state.responses, 10);
  assert.equal(state.crcErrors, 0);
  assert.equal(state.timeouts, 0);
  assert.deepEqual(state.fault, { mode: 'none', every: 3, split: false });

  await eventually(async () => {
    const s = (await callOk('Snapshot')).sessions.find((x) => x.id === id);
    return !s.jobRunning;
  }, 'the sampling job to end');
});

test('demo method errors arrive as {"error": text}', async () => {
  assert.deepEqual(await call('CreateDemo', 'nope'), { error: 'unknown demo profile' });
  const id = await callOk('CreateDemo', 'sim-at');
  assert.deepEqual(await call('StartDemo', id, 10, 1),
    { error: 'interval must be 50..60000ms; count 0..100000' });
  assert.deepEqual(await call('ConfigureDemo', id, { mode: 'crc', every: 2 }),
    { error: 'CRC corruption requires binary profile' });
  assert.deepEqual(await call('ConfigureDemo', id, { mode: 'drop' }),
    { error: 'fault frequency must be 1..100000' });
  assert.deepEqual(await call('SendDemo', id, 'AT+RATE=0'), { error: 'unsupported AT command' });
  assert.equal(await callOk('SendDemo', id, 'AT+VERSION?'), null);
  assert.equal(await callOk('ConfigureDemo', id, { mode: 'spike', every: 1, split: true }), null);
  assert.deepEqual((await callOk('DemoState', id)).fault, { mode: 'spike', every: 1, split: true });
});
