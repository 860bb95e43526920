// Black-box test of the desktop candidate workflow through the browser bridge: import the
// binary example, enable it on a simulated binary session with the reviewed hash and the
// current generation, send a command by preview, remember the candidate, and read the
// preference back after a restart on the same configuration directory.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { call as bridgeCall, callOk as bridgeCallOk, startServer, stopServer } from './serve.mjs';

const examples = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'examples');
const pkg = readFileSync(path.join(examples, 'binary.json'), 'utf8');
const fixtures = readFileSync(path.join(examples, 'binary.fixtures.json'), 'utf8');

let server;
after(async () => { if (server) await stopServer(server); });

const call = (method, ...args) => bridgeCall(server, method, ...args);
const callOk = (method, ...args) => bridgeCallOk(server, method, ...args);

async function until(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('import, enable, send by preview, remember, restart, read the preference', async () => {
  server = await startServer();

  const imported = await callOk('ImportProtocolCandidate', pkg, fixtures);
  assert.equal(imported.status, 'staged', imported.message);
  assert.deepEqual(imported.diagnostics, []);
  const { id, packageHash } = imported.summary;
  assert.match(id, /^[0-9a-f]{64}$/);
  const page = await callOk('ProtocolCandidates', '', 0);
  assert.deepEqual(page.items.map((s) => s.id), [id]);
  const inspection = await callOk('InspectProtocolCandidate', id);
  assert.equal(inspection.pkgJSON, pkg);

  const sid = await callOk('CreateSession', { kind: 'sim-binary', name: 'binary' });
  assert.equal(await callOk('Connect', sid), null);
  const snap = await callOk('Snapshot');
  const generation = snap.sessions.find((s) => s.id === sid).generation;

  // A stale generation or another hash is refused and enables nothing.
  assert.equal((await call('EnableProtocol', sid, id, generation, '0'.repeat(64))).error,
    'reviewed package hash changed');
  assert.equal((await call('EnableProtocol', sid, id, generation + 1, packageHash)).error,
    'session generation changed; review again');
  assert.equal((await callOk('ProtocolState', sid)).enabled, false);

  const state = await callOk('EnableProtocol', sid, id, generation, packageHash);
  assert.equal(state.enabled, true);
  assert.equal(state.candidateID, id);
  assert.ok(!state.message.includes('Audit not saved'), state.message);

  const request = {
    sessionID: sid, generation, packageHash, instanceID: state.instanceID,
    command: 'TEMP', args: {}, seqMode: 'auto', format: 'hex',
  };
  const preview = await callOk('PreviewProtocolCommand', request);
  assert.equal(preview.hex, 'a55a0001007b51');
  const sent = await callOk('SendProtocolCommand', { ...request, previewToken: preview.previewToken });
  assert.equal(sent.status, 'sent', sent.message);
  await until('a success result', async () => {
    const st = await callOk('ProtocolState', sid);
    return st.history.find((r) => r.command === 'TEMP' && r.outcome === 'success');
  });

  const pref = await callOk('SetProtocolPreference', sid, id, packageHash);
  assert.equal(pref.status, 'selected');
  assert.equal(pref.persisted, true);

  // SIGTERM performs the orderly shut-down; the configuration directory stays.
  const { configDir } = server;
  server.child.kill('SIGTERM');
  assert.deepEqual(await server.exited, { code: 0, signal: null });
  server = await startServer([], { configDir });

  const restored = await callOk('ProtocolPreference', 'session-1');
  assert.equal(restored.status, 'selected');
  assert.equal(restored.candidateID, id);
  assert.equal(restored.reviewedHash, packageHash);
  assert.equal(restored.summary.packageHash, packageHash);
  assert.equal(restored.message,
    'Selection restored only; connect and explicitly review/enable before protocol commands');
  // Remembering never activates anything by itself.
  assert.equal((await callOk('ProtocolState', 'session-1')).enabled, false);
});
