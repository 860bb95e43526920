// Starts and stops `brelmont --serve` for the black-box tests.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const buildDir = process.env.TW_BUILD_DIR || '/work/main/build';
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
