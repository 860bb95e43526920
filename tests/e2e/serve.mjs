// Starts and stops `brelmont --serve` for the black-box tests.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The build under test: TW_BUILD_DIR, else this checkout's build/.
export const buildDir = process.env.TW_BUILD_DIR
  || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build');
const bin = path.join(buildDir, 'bin', 'brelmont');
const URL_LINE = /^Tarnwick serving at (http:\/\/127\.0\.0\.1:(\d+))\/#token=([A-Za-z0-9_-]{43})$/;

// Starts the program and waits for its URL line.
// A given configDir is reused (a restart on the same configuration).
export function startServer(extraArgs = [], { configDir } = {}) {
  configDir = configDir || mkdtempSync(path.join(os.tmpdir(), 'brelmont-e2e-'));
  const child = spawn(bin, ['--serve', ...extraArgs], {
    env: { ...process.env, BRELMONT_CONFIG_DIR: configDir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = { child, configDir, stdout: '', stderr: '' };
  server.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  child.stderr.on('data', (d) => { server.stderr += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no URL line within 15 s; stderr: ${server.stderr}`));
    }, 15000);
    child.stdout.on('data', (d) => {
      server.stdout += d;
      const nl = server.stdout.indexOf('\n');
      if (nl < 0 || server.origin) return;
      clearTimeout(timer);
      const m = URL_LINE.exec(server.stdout.slice(0, nl));
      if (!m) {
        child.kill('SIGKILL');
        reject(new Error(`unexpected first line: ${JSON.stringify(server.stdout)}`));
        return;
      }
      server.origin = m[1];
      server.port = Number(m[2]);
      server.token = m[3];
      resolve(server);
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (!server.origin) reject(new Error(`exited with ${code} before listening: ${server.stderr}`));
    });
  });
}

export async function stopServer(server) {
  if (server.child.exitCode === null && server.child.signalCode === null) {
    server.child.kill('SIGKILL');
    await server.exited;
  }
  rmSync(server.configDir, { recursive: true, force: true });
}

// One bound-method call through /api/call; the whole answer, {result} or {error}.
export async function call(server, method, ...args) {
  const res = await fetch(`${server.origin}/api/call`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ method, args }),
  });
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-type'), /^application\/json/);
  return res.json();
}

// The result of a call that must succeed.
export async function callOk(server, method, ...args) {
  const answer = await call(server, method, ...args);
  assert.ok(!('error' in answer), `${method} failed: ${answer.error}`);
  assert.deepEqual(Object.keys(answer), ['result']);
  return answer.result;
}

// The names of the bound methods the program offers.
export async function boundMethods(server) {
  const res = await fetch(`${server.origin}/api/methods`, { headers: { Authorization: `Bearer ${server.token}` } });
  return (await res.json()).methods;
}
