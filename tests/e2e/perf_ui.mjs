// Timed measurement of the log (Text + HEX; with --view the Text or HEX view) under a flood of
// records: a loopback session receiving about 1,000 records a second, 2,000 retained (text
// lines, or with --mixed mixed bytes). Prints figures only; it asserts no
// wall-clock limit (the machines are shared and noisy).
//
//   node tests/e2e/perf_ui.mjs [--seconds S] [--rounds N] [--dist DIR]... [--profile FILE] [--trace]
//                              [--trace-out FILE] [--view both|text|hex] [--encoding utf8|gbk|ascii]
//                              [--mixed]
//
// Without --dist the page runs the program's embedded front end. Each --dist names a
// `vite build` output whose assets/app.js and app.css replace the embedded ones, so two builds
// can be compared in alternating rounds against the same running program. --profile writes a
// CPU profile of the last round (Chrome DevTools format) and prints the heaviest functions.
// --trace records a DevTools trace in every round and reports the main thread's CPU time spent
// in the tasks that carry each update (independent of how busy the machine's other cores are),
// and how the time inside the updates splits into script, style and layout (self times of the
// trace's events, per update). --trace-out also writes the last round's trace events to FILE.
import { writeFileSync, readFileSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startServer, stopServer } from './serve.mjs';

const args = process.argv.slice(2);
const opt = { seconds: 6, rounds: 1, dists: [], profile: '', trace: false, traceOut: '', view: 'Text + HEX', encoding: '', mixed: false };
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (a === '--seconds') opt.seconds = Number(args[++i]);
  else if (a === '--rounds') opt.rounds = Number(args[++i]);
  else if (a === '--dist') opt.dists.push(path.resolve(args[++i]));
  else if (a === '--profile') opt.profile = path.resolve(args[++i]);
  else if (a === '--trace') opt.trace = true;
  else if (a === '--mixed') opt.mixed = true;
  else if (a === '--encoding') opt.encoding = args[++i];
  else if (a === '--view') opt.view = { both: 'Text + HEX', text: 'Text', hex: 'HEX' }[args[++i]] ?? 'Text + HEX';
  else if (a === '--trace-out') {
    opt.trace = true;
    opt.traceOut = path.resolve(args[++i]);
  }
  else {
    console.error(`unknown argument ${a}`);
    process.exit(2);
  }
}
const variants = opt.dists.length ? opt.dists : [''];

let server;
let call;

function quantiles(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const q = (f) => s[Math.min(s.length - 1, Math.floor(f * s.length))];
  return s.length ? { median: q(0.5), p95: q(0.95), max: s[s.length - 1], n: s.length } : null;
}
function fmt(st) {
  return st ? `median ${st.median.toFixed(1)} ms, p95 ${st.p95.toFixed(1)} ms, max ${st.max.toFixed(1)} ms (n=${st.n})` : 'none';
}

async function round(context, dist, sessionID, profileFile) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  if (dist) {
    await page.route('**/assets/app.js', (r) => r.fulfill({ contentType: 'text/javascript', body: readFileSync(path.join(dist, 'assets/app.js')) }));
    await page.route('**/assets/app.css', (r) => r.fulfill({ contentType: 'text/css', body: readFileSync(path.join(dist, 'assets/app.css')) }));
  }
  await page.addInitScript(() => {
    window.__twPerf = true;
    window.__twPolls = [];
  });
  await page.goto(`${server.origin}/#token=${server.token}`);
  await page.locator('.linked-scroll .lrow').first().waitFor();
  if (opt.encoding) await page.getByLabel('Receive encoding').selectOption(opt.encoding);
  if (opt.view !== 'Text + HEX') {
    await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: opt.view, exact: true }).click();
    await page.locator('.log-scroll.plain .log-row').first().waitFor();
  }
  await page.waitForTimeout(3000);

  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  if (profileFile) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  const events = [];
  let traced = null;
  if (opt.trace) {
    cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
    traced = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
    await cdp.send('Tracing.start', { categories: process.env.TW_TRACE_CATEGORIES || 'devtools.timeline,disabled-by-default-devtools.timeline,blink.user_timing', transferMode: 'ReportEvents' });
  }
  await page.evaluate(() => {
    performance.clearMeasures('tw-render');
    window.__twPolls.length = 0;
  });
  const before = await metrics();
  const first = (await call('Snapshot')).sessions.find((s) => s.id === sessionID);
  const t0 = Date.now();
  await page.waitForTimeout(opt.seconds * 1000);
  const after = await metrics();
  let updateCPU = [];
  let split = null;
  if (opt.trace) {
    await cdp.send('Tracing.end');
    await traced;
    if (opt.traceOut) writeFileSync(opt.traceOut, JSON.stringify(events));
    updateCPU = cpuPerUpdate(events);
    split = splitPerUpdate(events);
  }
  const last = (await call('Snapshot')).sessions.find((s) => s.id === sessionID);
  const rate = ((last.capturedSequence - first.capturedSequence) * 1000) / (Date.now() - t0);
  const renders = await page.evaluate(() => performance.getEntriesByName('tw-render').map((e) => e.duration));

  const polls = await page.evaluate(() => window.__twPolls);
  const nodes = await page.evaluate(() => document.querySelectorAll('.linked-scroll *').length);
  if (profileFile) {
    const { profile } = await cdp.send('Profiler.stop');
    writeFileSync(profileFile, JSON.stringify(profile));
    printProfile(profile);
  }
  await page.close();
  const periods = [];
  for (let i = 1; i < polls.length; i++) periods.push(polls[i].start - polls[i - 1].start);
  const n = Math.max(1, renders.length);
  const d = (k) => ((after[k] ?? 0) - (before[k] ?? 0)) * 1000;
  return {
    rate,
    retained: last.records.length,
    renders,
    updateCPU,
    split,
    periods,
    nodes,
    // Main-thread figures per update from DevTools' counters: CPU time of the renderer's main
    // thread (independent of how many cores are busy elsewhere), script and layout time.
    threadPerUpdate: d('ThreadTime') / n,
    scriptPerUpdate: d('ScriptDuration') / n,
    layoutPerUpdate: (d('LayoutDuration') + d('RecalcStyleDuration')) / n,
  };
}

// The "tw-render" spans of a trace, as [begin, end] in trace microseconds.
function renderSpans(events) {
  const begins = new Map();
  const spans = [];
  for (const e of events) {
    if (e.name !== 'tw-render') continue;
    const id = e.id2?.local ?? e.id;
    if (e.ph === 'b') begins.set(id, e.ts);
    else if (e.ph === 'e' && begins.has(id)) spans.push([begins.get(id), e.ts]);
  }
  return spans.sort((a, b) => a[0] - b[0]);
}

// Main-thread self time inside the "tw-render" spans by kind, per update, in ms: script
// (FunctionCall and what V8 runs under it, including garbage collection), style
// (UpdateLayoutTree) and layout.
function splitPerUpdate(events) {
  const main = new Set(events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
  const xs = events.filter((e) => e.ph === 'X' && e.dur !== undefined && main.has(`${e.pid}:${e.tid}`)).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const spans = renderSpans(events);
  const self = xs.map((e) => e.tdur ?? e.dur);
  const stack = [];
  for (let i = 0; i < xs.length; i++) {
    while (stack.length && xs[stack[stack.length - 1]].ts + xs[stack[stack.length - 1]].dur <= xs[i].ts) stack.pop();
    if (stack.length) self[stack[stack.length - 1]] -= xs[i].tdur ?? xs[i].dur;
    stack.push(i);
  }
  const sum = { script: 0, style: 0, layout: 0 };
  let s = 0;
  for (let i = 0; i < xs.length; i++) {
    const e = xs[i];
    while (s < spans.length && spans[s][1] <= e.ts) s++;
    if (s >= spans.length || e.ts < spans[s][0]) continue;
    const kind = e.name === 'Layout' ? 'layout' : e.name === 'UpdateLayoutTree' ? 'style' : e.name === 'RunTask' ? '' : 'script';
    if (kind) sum[kind] += self[i] / 1000;
  }
  const n = Math.max(1, spans.length);
  return { script: sum.script / n, style: sum.style / n, layout: sum.layout / n };
}

// For each "tw-render" measure in a trace: the main thread's CPU time (tdur) in the tasks that
// overlap it, from applying a poll to the laid-out view. A task that only partly overlaps (the
// one that also parsed the poll's answer) counts in proportion to the overlap.
function cpuPerUpdate(events) {
  const main = new Set(events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
  const tasks = events.filter((e) => e.ph === 'X' && e.name === 'RunTask' && main.has(`${e.pid}:${e.tid}`)).sort((a, b) => a.ts - b.ts);
  return renderSpans(events).map(([from, to]) =>
    tasks.reduce((sum, t) => {
      const overlap = Math.min(to, t.ts + (t.dur ?? 0)) - Math.max(from, t.ts);
      return overlap > 0 && t.dur > 0 ? sum + ((t.tdur ?? t.dur) * (overlap / t.dur)) / 1000 : sum;
    }, 0),
  );
}

// Self time per function, heaviest first.
function printProfile(profile) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const node = byId.get(profile.samples[i]);
    const f = node.callFrame;
    const key = `${f.functionName || '(anonymous)'} ${path.basename(f.url || '')}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  }
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  console.log(`# profile: ${total.toFixed(0)} ms sampled; heaviest self times:`);
  for (const [k, v] of [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`#   ${v.toFixed(1).padStart(8)} ms  ${k}`);
}

async function main() {
  server = await startServer();
  call = async (method, ...a) => {
    const res = await fetch(`${server.origin}/api/call`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ method, args: a }),
    });
    const body = await res.json();
    if (body.error) throw new Error(body.error);
    return body.result;
  };
  const profileDir = mkdtempSync(path.join(os.tmpdir(), 'brelmont-perf-'));
  let context;
  let id;
  try {
    id = await call('CreateSession', { name: 'Flood', kind: 'loopback', baud: 115200, dataBits: 8, stopBits: '1', parity: 'none' });
    await call('Connect', id);
    // Five sends a round and a 10 ms pause give about 1,000 records a second on loopback (each
    // send is a TX record and its RX echo).
    const lines = ['$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M*47', 'temp=21.4 hum=40.2', 'OK', 'AT+STATUS?', 'ERR 0x1F'];
    // --mixed: what a device of mixed bytes sends instead: UTF-8 Chinese and a character split
    // across two sends, GBK, invalid and control bytes, a binary frame.
    const mixed = [
      'E6 B8 A9 E5 BA A6 3D 32 31 2E 34 E2 84 83 0D 0A',
      '41 54 2B E4 B8',
      'AD E6 96 87 0D 0A',
      'D6 D0 CE C4 20 B2 E2 CA D4 FF FE 80 00 09 1B 7F 0A',
      'A5 5A 00 01 00 7B 51 C3 28 F0 9F 98 80 ED A0 80 12 34 56 78 9A BC DE F0 0D 0A',
    ];
    await call('StartJob', id, {
      instructions: opt.mixed
        ? mixed.map((text) => ({ text, format: 'hex', encoding: 'utf8', lineEnding: 'none', delayMS: 0 }))
        : lines.map((text) => ({ text, format: 'text', encoding: 'utf8', lineEnding: 'crlf', delayMS: 0 })),
      repeat: 0,
      intervalMS: 10,
    });
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 1280, height: 800 },
      locale: 'en-US',
    });
    const all = new Map(variants.map((v) => [v, { renders: [], updateCPU: [], periods: [], thread: [], script: [], layout: [], split: [] }]));
    for (let r = 0; r < opt.rounds; r++) {
      for (const v of variants) {
        const lastRound = r === opt.rounds - 1 && v === variants[variants.length - 1];
        const res = await round(context, v, id, lastRound ? opt.profile : '');
        const name = v ? path.basename(v) : 'embedded';
        const load = os.loadavg()[0].toFixed(1);
        console.log(`## ${name} round ${r + 1}: ${res.rate.toFixed(0)} records/s, ${res.retained} retained, ${res.nodes} log nodes, load ${load}`);
        console.log(`#   update (poll applied to laid-out view): ${fmt(quantiles(res.renders))}`);
        if (opt.trace) console.log(`#   update CPU (main-thread time of its tasks): ${fmt(quantiles(res.updateCPU))}`);
        if (res.split) console.log(`#   inside updates (trace self time per update): script ${res.split.script.toFixed(1)} ms, style ${res.split.style.toFixed(1)} ms, layout ${res.split.layout.toFixed(1)} ms`);
        console.log(`#   poll period: ${fmt(quantiles(res.periods))}`);
        console.log(`#   per update: main-thread CPU ${res.threadPerUpdate.toFixed(1)} ms, script ${res.scriptPerUpdate.toFixed(1)} ms, style+layout ${res.layoutPerUpdate.toFixed(1)} ms`);
        const acc = all.get(v);
        acc.renders.push(...res.renders);
        acc.updateCPU.push(...res.updateCPU);
        if (res.split) acc.split.push(res.split);
        acc.periods.push(...res.periods);
        acc.thread.push(res.threadPerUpdate);
        acc.script.push(res.scriptPerUpdate);
        acc.layout.push(res.layoutPerUpdate);
      }
    }
    const mean = (xs) => xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
    for (const [v, acc] of all) {
      console.log(`# ${v ? path.basename(v) : 'embedded'} overall: update ${fmt(quantiles(acc.renders))}`);
      if (opt.trace) console.log(`#   update CPU ${fmt(quantiles(acc.updateCPU))}`);
      if (acc.split.length) {
        const m = (k) => mean(acc.split.map((x) => x[k])).toFixed(1);
        console.log(`#   inside updates: script ${m('script')} ms, style ${m('style')} ms, layout ${m('layout')} ms`);
      }
      console.log(`#   poll period ${fmt(quantiles(acc.periods))}`);
      console.log(`#   per update: main-thread CPU ${mean(acc.thread).toFixed(1)} ms, script ${mean(acc.script).toFixed(1)} ms, style+layout ${mean(acc.layout).toFixed(1)} ms`);
    }
  } finally {
    if (id) await call('StopJob', id).catch(() => undefined);
    await context?.close();
    await stopServer(server);
    rmSync(profileDir, { recursive: true, force: true });
  }
}

await main();
