// Black-box test of tarnwick-mcp with a client that stops reading: a signal still ends it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir } from './serve.mjs';

const bin = path.join(buildDir, 'bin', 'tarnwick-mcp');

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} ends tarnwick-mcp with code 0 while its output is not read`, async () => {
    const tmp = mkdtempSync(path.join(os.tmpdir(), 'tarnwick-mcp-stalled-'));
    try {
      const child = spawn(bin, ['-workspace', path.join(tmp, 'ws')], {
        env: { ...process.env, HOME: tmp }, stdio: ['pipe', 'pipe', 'pipe'],
      });
      const exited = new Promise((resolve) => child.on('exit', (code, sig) => resolve({ code, sig })));
      // Nobody reads standard output: once the pipe is full every write would block.
      child.stdout.pause();
      let stderr = '';
      child.stderr.on('data', (d) => { stderr += d; });
      child.stdin.on('error', () => {});
      const lines = ['{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}'];
      for (let i = 1; i <= 100; i++) {
        lines.push(`{"jsonrpc":"2.0","id":${i},"method":"tools/list"}`);
        lines.push(`{"jsonrpc":"2.0","id":${1000 + i},"method":"resources/read","params":{"uri":"tarnwick://protocol-packages/contract"}}`);
      }
      child.stdin.write(lines.join('\n') + '\n');
      await new Promise((r) => setTimeout(r, 1000)); // the writer is stuck by now
      assert.equal(child.exitCode, null);
      child.kill(signal);
      const outcome = await Promise.race([
        exited, new Promise((r) => setTimeout(() => r('still running'), 10000))]);
      if (outcome === 'still running') child.kill('SIGKILL');
      assert.deepEqual(outcome, { code: 0, sig: null });
      assert.equal(stderr, '');
    } finally {
      rmSync(tmp, { recursive: true, force: true });
    }
  });
}
