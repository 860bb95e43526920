// Runs the official MCP conformance suite (server scenarios) against the in-app endpoint of
// `brelmont --serve`. The suite cannot send our bearer token, so a small proxy in front of the
// endpoint adds it; a Host naming the proxy is rewritten to the endpoint's own, any other Host
// (and every Origin) goes through unchanged so that the endpoint's own refusals are what the
// suite sees.
//
// Usage: node run.mjs <build dir> [extra conformance arguments]
// Without --scenario the whole active suite runs against baseline.yml (the scenarios that fail
// by design), so the exit code reports regressions only.
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(process.argv[2] || path.join(here, '../../build'));
process.env.TW_BUILD_DIR = buildDir;
const { startServer, stopServer } = await import('../e2e/serve.mjs');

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

const server = await startServer();
let proxy;
let status = 1;
try {
  const call = async (method, ...args) => {
    const res = await fetch(`${server.origin}/api/call`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ method, args }),
    });
    const answer = await res.json();
    if ('error' in answer) throw new Error(`${method}: ${answer.error}`);
    return answer.result;
  };
  const port = await freePort();
  await call('UpdateMCPSettings', { enabled: true, port });
  const info = await call('MCPConnectionInfo');
  const endpointHost = `127.0.0.1:${port}`;

  proxy = http.createServer((req, res) => {
    const headers = { ...req.headers, authorization: `Bearer ${info.token}` };
    if (headers.host === `127.0.0.1:${proxy.address().port}`) headers.host = endpointHost;
    const up = http.request({ host: '127.0.0.1', port, method: req.method, path: req.url, headers },
      (upRes) => {
        res.writeHead(upRes.statusCode, upRes.headers);
        upRes.pipe(res);
      });
    up.on('error', () => { res.destroy(); });
    req.pipe(up);
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${proxy.address().port}/mcp`;

  const cli = path.join(here, 'node_modules', '@modelcontextprotocol', 'conformance', 'dist', 'index.js');
  const node = path.join(here, 'node_modules', '.bin', 'node');
  const args = process.argv.slice(3);
  if (!args.includes('--scenario') && !args.includes('--expected-failures'))
    args.push('--expected-failures', path.join(here, 'baseline.yml'));
  const suite = spawn(node, [cli, 'server', '--url', url, ...args], {
    stdio: 'inherit',
  });
  status = await new Promise((resolve) => suite.on('exit', (code) => resolve(code ?? 1)));
} finally {
  proxy?.close();
  await stopServer(server);
}
process.exit(status);
