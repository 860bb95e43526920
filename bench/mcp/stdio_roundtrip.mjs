// Median round trip over stdio: one request line written to tarnwick-mcp, its response line
// read back, one request at a time.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const bin = process.argv[2];
const rounds = Number(process.argv[3] || 500);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const ws = mkdtempSync(path.join(os.tmpdir(), 'tarnwick-mcp-bench-'));
const child = spawn(bin, ['-workspace', path.join(ws, 'store')], { stdio: ['pipe', 'pipe', 'inherit'] });

let buffered = '';
let waiting = null;
child.stdout.setEncoding('utf8');
child.stdout.on('data', (d) => {
  buffered += d;
  const nl = buffered.indexOf('\n');
  if (nl >= 0 && waiting) {
    const line = buffered.slice(0, nl);
    buffered = buffered.slice(nl + 1);
    const w = waiting;
    waiting = null;
    w(line);
  }
});
const roundTrip = (line) => new Promise((resolve) => {
  const t0 = process.hrtime.bigint();
  waiting = (reply) => resolve([Number(process.hrtime.bigint() - t0) / 1e6, reply]);
  child.stdin.write(line);
});

async function measure(name, make) {
  const times = [];
  for (let i = 0; i < rounds + 20; i++) {
    const [ms, reply] = await roundTrip(make(i));
    if (!reply.includes('"result"') || reply.includes('"isError":true')) throw new Error(`${name}: ${reply.slice(0, 200)}`);
    if (i >= 20) times.push(ms);  // the first rounds warm up
  }
  times.sort((a, b) => a - b);
  const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))].toFixed(3);
  console.log(`${name.padEnd(32)} median ${q(0.5)} ms   p90 ${q(0.9)} ms   min ${q(0)} ms   (${rounds} rounds)`);
}

const pkgJSON = readFileSync(path.join(root, 'examples', 'zolva.json'), 'utf8');
await measure('tools/list', (i) => `{"jsonrpc":"2.0","id":${i},"method":"tools/list"}\n`);
await measure('validate_plugin (zolva)', (i) =>
  JSON.stringify({ jsonrpc: '2.0', id: i, method: 'tools/call', params: { name: 'validate_plugin', arguments: { pkgJSON } } }) + '\n');
child.stdin.end();
await new Promise((resolve) => child.on('exit', resolve));
rmSync(ws, { recursive: true, force: true });
