// Black-box tests of tarnwick-mcp: the official MCP SDK client drives the program over stdio,
// raw JSON-RPC lines cover what no SDK sends, and the command line is checked from outside.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, statSync, existsSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { buildDir } from './serve.mjs';

const bin = path.join(buildDir, 'bin', 'tarnwick-mcp');
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const example = (name) => readFileSync(path.join(root, 'examples', name), 'utf8');
const sha256 = (text) => createHash('sha256').update(text).digest('hex');

const tmp = mkdtempSync(path.join(os.tmpdir(), 'tarnwick-mcp-e2e-'));
after(() => rmSync(tmp, { recursive: true, force: true }));

let client;
let transport;
let stagedID;

before(async () => {
  transport = new StdioClientTransport({
    command: bin,
    args: ['-workspace', path.join(tmp, 'store')],
    stderr: 'pipe',
  });
  client = new Client({ name: 'tarnwick-e2e', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
});

// Calls a tool and returns its structured content, checking that the text copy agrees.
async function call(name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, 'text');
  assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
  return { isError: r.isError, value: r.structuredContent };
}

test('initialize reports the identity, instructions and capabilities', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'tarnwick-mcp', version: '0.1.1' });
  assert.match(client.getInstructions(), /^Offline protocol development only\. Start with get_development_contract\./);
  const caps = client.getServerCapabilities();
  assert.deepEqual(caps.tools, { listChanged: true });
  assert.deepEqual(caps.resources, { listChanged: true });
  assert.deepEqual(caps.prompts, { listChanged: true });
  assert.ok(caps.logging);
});

test('lists the six tools, eight resources and the prompt', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    'get_development_contract', 'validate_plugin', 'test_plugin',
    'stage_plugin', 'list_candidates', 'inspect_candidate',
  ]);
  for (const t of tools) {
    assert.ok(t.description.endsWith(' Contract: tarnwick://development/contract'), t.name);
    assert.equal(t.inputSchema.type, 'object');
    assert.equal(t.inputSchema.additionalProperties, false);
    assert.equal(t.annotations.readOnlyHint, t.name !== 'stage_plugin');
    assert.equal(t.annotations.destructiveHint, false);
  }
  assert.deepEqual(tools[5].inputSchema.required, ['id']);

  const { resources } = await client.listResources();
  assert.deepEqual(resources.map((r) => r.name), [
    'contract', 'schema', 'fixture-schema', 'capabilities', 'examples/zolva',
    'examples/zolva/fixtures', 'examples/binary', 'examples/binary/fixtures',
  ]);
  const files = {
    'examples/zolva': 'zolva.json', 'examples/zolva/fixtures': 'zolva.fixtures.json',
    'examples/binary': 'binary.json', 'examples/binary/fixtures': 'binary.fixtures.json',
  };
  for (const r of resources) {
    assert.equal(r.uri, `tarnwick://development/${r.name}`);
    const { contents } = await client.readResource({ uri: r.uri });
    assert.equal(contents.length, 1);
    assert.equal(contents[0].uri, r.uri);
    assert.equal(contents[0].mimeType, r.mimeType);
    if (files[r.name]) assert.equal(contents[0].text, example(files[r.name]));
    if (r.name.includes('schema') || r.name === 'capabilities') JSON.parse(contents[0].text);
  }
  const contract = await client.readResource({ uri: 'tarnwick://development/contract' });
  assert.match(contract.contents[0].text, /^MCP limits: 10MiB JSON-RPC line, 9MiB tool arguments/);
  assert.equal(contract.contents[0].mimeType, 'text/markdown');
  await assert.rejects(client.readResource({ uri: 'tarnwick://development/../etc' }), McpError);

  const { prompts } = await client.listPrompts();
  assert.deepEqual(prompts.map((p) => p.name), ['create_protocol_package']);
  const p = await client.getPrompt({ name: 'create_protocol_package' });
  assert.equal(p.description, 'Offline protocol package authoring');
  assert.equal(p.messages[0].role, 'user');
  assert.match(p.messages[0].content.text, /^Read get_development_contract/);
  await assert.rejects(client.getPrompt({ name: 'create_protocol_package', arguments: { a: 'b' } }),
    /this prompt takes no arguments/);
});

test('validates and tests both examples, then stages, lists and inspects one', async () => {
  for (const name of ['zolva', 'binary']) {
    const pkgJSON = example(`${name}.json`);
    const fixturesJSON = example(`${name}.fixtures.json`);
    const v = await call('validate_plugin', { pkgJSON });
    assert.equal(v.isError, false);
    assert.deepEqual(v.value, {
      diagnostics: [], engineVersion: '0.1.0', packageHash: sha256(pkgJSON), status: 'valid',
    });
    const t = await call('test_plugin', { pkgJSON, fixturesJSON });
    assert.equal(t.isError, false);
    assert.equal(t.value.status, 'passed');
    assert.equal(t.value.packageHash, sha256(pkgJSON));
  }
  const args = { pkgJSON: example('zolva.json'), fixturesJSON: example('zolva.fixtures.json') };
  const staged = await call('stage_plugin', args);
  assert.equal(staged.isError, false, JSON.stringify(staged.value));
  assert.equal(staged.value.packageID, 'zolva-readonly');
  assert.equal(staged.value.fixtureHash, sha256(args.fixturesJSON));
  stagedID = staged.value.id;
  const again = await call('stage_plugin', args);
  assert.equal(again.value.id, stagedID);

  const list = await call('list_candidates', {});
  assert.deepEqual(list.value, { items: [staged.value] });

  const summary = await call('inspect_candidate', { id: stagedID });
  assert.deepEqual(summary.value, staged.value);
  const pkg = await call('inspect_candidate', { id: stagedID, section: 'package' });
  assert.deepEqual(pkg.value, { id: stagedID, packageHash: staged.value.packageHash, pkgJSON: args.pkgJSON });
  const report = await call('inspect_candidate', { id: stagedID, section: 'report', offset: 1, limit: 2 });
  assert.equal(Object.keys(report.value).length, 12);
  assert.equal(report.value.report.status, 'passed');
  assert.equal(report.value.report.results.length, 2);
  assert.equal(report.value.report.results[0].command, 'VERSION');
  assert.equal(report.value.totals.results, 4);
  assert.equal(report.value.nextOffset, 3);
  assert.equal(report.value.expectations.outcomeCount, 4);
});

test('error results and argument errors', async () => {
  const bad = await call('validate_plugin', { pkgJSON: '{"schemaVersion":"9"}' });
  assert.equal(bad.isError, true);
  assert.equal(bad.value.status, 'compile_error');
  assert.equal(bad.value.diagnostics.length, 1);

  const failing = await call('test_plugin', {
    pkgJSON: example('binary.json'),
    fixturesJSON: example('binary.fixtures.json').replace('"resultCount": 1', '"resultCount": 3'),
  });
  assert.equal(failing.isError, true);
  assert.equal(failing.value.status, 'expectation_failed');

  const unstageable = await call('stage_plugin', {
    pkgJSON: example('binary.json'),
    fixturesJSON: example('binary.fixtures.json').replace('"independent"', '"none"'),
  });
  assert.equal(unstageable.isError, true);
  assert.equal(unstageable.value.status, 'error');
  assert.equal(unstageable.value.code, 'MISSING_ORACLE');

  const missing = await call('inspect_candidate', { id: 'a'.repeat(64) });
  assert.equal(missing.isError, true);
  assert.equal(missing.value.diagnostics[0].code, 'STORE_ERROR');

  const cases = [
    ['inspect_candidate', { id: 'A'.repeat(64) }, 'id must be lowercase64hex candidate ID'],
    ['inspect_candidate', { id: 'a'.repeat(64), offset: 1 }, 'pagination applies only to report section'],
    ['list_candidates', { limit: 21 }, 'limit must be integer 1..20'],
    ['list_candidates', { other: 1 }, 'unknown argument other'],
    ['get_development_contract', { section: 'file:///etc/passwd' }, 'section is not in the development resource whitelist'],
    ['validate_plugin', { pkgJSON: 'x'.repeat(262145) }, 'pkgJSON must be a bounded string'],
    ['validate_plugin', {}, 'missing argument pkgJSON'],
    ['no_such_tool', {}, 'unknown tool "no_such_tool"'],
  ];
  for (const [name, args, message] of cases) {
    await assert.rejects(client.callTool({ name, arguments: args }), (e) => {
      assert.ok(e instanceof McpError, String(e));
      assert.equal(e.code, -32602);
      assert.ok(e.message.includes(message), `${e.message} / ${message}`);
      return true;
    });
  }
});

// Starts the program for raw JSON-RPC lines; responses arrive through next().
function rawServer(args = ['-workspace', path.join(tmp, 'raw-store')], env = process.env) {
  const child = spawn(bin, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let buffered = '';
  const waiting = [];
  const lines = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    buffered += d;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      if (waiting.length) waiting.shift()(line);
      else lines.push(line);
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  return {
    child,
    exited,
    stderr: () => stderr,
    send: (text) => child.stdin.write(text),
    next: () => new Promise((resolve, reject) => {
      if (lines.length) return resolve(JSON.parse(lines.shift()));
      const timer = setTimeout(() => reject(new Error('no response within 10 s')), 10000);
      waiting.push((line) => { clearTimeout(timer); resolve(JSON.parse(line)); });
    }),
  };
}

const toolCall = (id, name, rawArgs) =>
  `{"jsonrpc":"2.0","id":${id},"method":"tools/call","params":{"name":"${name}","arguments":${rawArgs}}}\n`;

test('raw JSON-RPC: duplicate and null arguments, batches, over-long lines', async () => {
  const s = rawServer();
  s.send(toolCall(1, 'validate_plugin', '{"pkgJSON":"{}","pkgJSON":"{}"}'));
  let r = await s.next();
  assert.deepEqual(r.error, { code: -32602, message: 'duplicate argument pkgJSON' });
  s.send(toolCall(2, 'test_plugin', '{"pkgJSON":"{}","fixturesJSON":null}'));
  r = await s.next();
  assert.deepEqual(r.error, { code: -32602, message: 'invalid/null argument fixturesJSON' });
  s.send(`{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_candidates"}}\n`);
  r = await s.next();
  assert.equal(r.error.message, 'arguments must be an object');
  s.send('[{"jsonrpc":"2.0","id":4,"method":"ping"}]\n');
  r = await s.next();
  assert.equal(r.error.code, -32600);
  assert.equal(r.id, null);
  s.send('{"jsonrpc":"2.0","id":5,"method":\n');
  r = await s.next();
  assert.equal(r.error.code, -32700);
  // One byte over the line limit: refused, skipped, and the next line is served.
  s.send('x'.repeat(10485761));
  r = await s.next();
  assert.equal(r.error.code, -32600);
  assert.equal(r.id, null);
  s.send('yyyy\n{"jsonrpc":"2.0","id":6,"method":"ping"}\n');
  r = await s.next();
  assert.deepEqual(r, { jsonrpc: '2.0', id: 6, result: {} });
  s.send('{"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}\n');
  r = await s.next();
  assert.equal(r.result.protocolVersion, '2024-11-05');
  s.child.stdin.end();
  assert.deepEqual(await s.exited, { code: 0, signal: null });
});

test('a client that leaves mid-call gets its answer and the program ends', async () => {
  const s = rawServer();
  const pkg = JSON.stringify(example('zolva.json'));
  const fixtures = JSON.stringify(example('zolva.fixtures.json'));
  s.send(toolCall(1, 'test_plugin', `{"pkgJSON":${pkg},"fixturesJSON":${fixtures}}`));
  s.child.stdin.end();
  const r = await s.next();
  assert.equal(r.result.structuredContent.status, 'passed');
  assert.deepEqual(await s.exited, { code: 0, signal: null });
});

test('command line: version, refusals, workspace default and signals', async () => {
  const home = mkdtempSync(path.join(tmp, 'home-'));
  const env = { ...process.env, XDG_CONFIG_HOME: path.join(home, 'config') };
  const version = spawnSync(bin, ['-version'], { env, encoding: 'utf8' });
  assert.equal(version.status, 0);
  assert.equal(version.stdout, 'tarnwick-mcp 0.1.1 (offline protocol packages)\n');
  assert.equal(existsSync(path.join(home, 'config')), false);

  const extra = spawnSync(bin, ['extra'], { env, encoding: 'utf8' });
  assert.equal(extra.status, 1);
  assert.equal(extra.stderr, 'positional arguments are not supported\n');

  const unknown = spawnSync(bin, ['-nope'], { env, encoding: 'utf8' });
  assert.equal(unknown.status, 1);
  assert.match(unknown.stderr, /flag provided but not defined: -nope/);
  assert.match(unknown.stderr, /-workspace string/);
  assert.equal(unknown.stdout, '');

  const blocker = path.join(home, 'file');
  writeFileSync(blocker, 'x');
  const broken = spawnSync(bin, ['-workspace', blocker], { env, encoding: 'utf8', input: '' });
  assert.equal(broken.status, 1);
  assert.ok(broken.stderr.length > 0);
  assert.equal(broken.stdout, '');

  for (const signal of ['SIGINT', 'SIGTERM']) {
    const s = rawServer([], env);
    s.send('{"jsonrpc":"2.0","id":1,"method":"ping"}\n');
    await s.next();
    s.child.kill(signal);
    assert.deepEqual(await s.exited, { code: 0, signal: null });
    assert.equal(s.stderr(), '');
  }
  // The default workspace, under the user configuration directory.
  const d = spawn(bin, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const done = new Promise((resolve) => d.on('exit', (code) => resolve(code)));
  d.stdin.end();
  assert.equal(await done, 0);
  const ws = path.join(home, 'config', 'brelmont', 'protocol-packages');
  assert.equal(statSync(ws).mode & 0o777, 0o700);
});
