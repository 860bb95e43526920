// Browser tests of the front end: Debian's Chromium, driven by playwright-core, against
// `brelmont --serve`. Screenshots go to <build>/screenshots/ for inspection.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchPersistent, newPage } from './browser.mjs';
import { boundMethods, buildDir, callOk, startServer, stopServer } from './serve.mjs';

const shots = path.join(buildDir, 'screenshots');

let server;
let browser;
let context;
let page;
let methods = [];

const call = (method, ...args) => callOk(server, method, ...args);

// Clicks the glyph at `index` (a byte in the HEX column, a character in TEXT) of a log row
// drawn as plain text.
async function clickGlyph(row, column, index) {
  const box = await row.locator(column === 'hex' ? '.c-hex' : '.c-text').evaluate((el, [col, i]) => {
    const node = el.firstChild;
    const start = col === 'hex' ? i * 3 : [...node.textContent].slice(0, i).join('').length;
    const len = col === 'hex' ? 2 : [...node.textContent][i].length;
    const range = document.createRange();
    range.setStart(node, start);
    range.setEnd(node, start + len);
    const r = range.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, [column, index]);
  await page.mouse.click(box.x, box.y);
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  server = await startServer();
  browser = await launchPersistent();
  context = browser.context;
  methods = await boundMethods(server);
});

after(async () => {
  await browser?.close();
  if (server) await stopServer(server);
});

test('without a token the page is a preview and makes no calls', async () => {
  const p = await newPage(context);
  const calls = [];
  p.on('request', (r) => {
    if (r.url().includes('/api/')) calls.push(r.url());
  });
  await p.goto(`${server.origin}/`);
  await p.getByText('Browser preview · Devices require the desktop app').waitFor();
  await p.getByText('Browser preview', { exact: true }).waitFor();
  await p.waitForTimeout(600);
  assert.deepEqual(calls, []);
  await p.close();
});

test('the token moves from the address bar into the tab; empty start', async () => {
  page = await newPage(context);
  await page.goto(`${server.origin}/#token=${server.token}`);
  await page.getByRole('heading', { name: 'Ready to start debugging?' }).waitFor();
  assert.equal(new URL(page.url()).hash, '');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('brelmont-bridge-token')), server.token);
  // Still connected to the program after a reload without the fragment.
  await page.reload();
  await page.getByRole('heading', { name: 'Ready to start debugging?' }).waitFor();
  await page.getByText('Local workspace').waitFor();
  await page.screenshot({ path: path.join(shots, 'empty-start.png') });
});

test('the connection editor refuses a bad baud rate before any call', async () => {
  const baud = page.getByRole('combobox', { name: 'Baud rate' });
  await baud.fill('96x0');
  await page.getByText('Enter a positive whole-number baud rate.').waitFor();
  await page.screenshot({ path: path.join(shots, 'connection-editor-error.png') });
  await page.getByRole('button', { name: 'Save connection', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: 'INVALID_BAUD_RATE' }).waitFor();
  assert.deepEqual((await call('Snapshot')).sessions, []);
  // The drop-down opens with the arrow keys, wraps, and Enter picks.
  await baud.fill('');
  await baud.press('ArrowUp');
  await baud.press('Enter');
  assert.equal(await baud.inputValue(), '2000000');
});

test('a loopback session shows sent text and hex as RX and TX in Text + HEX', async () => {
  await page.getByLabel('Session name').fill('Bench loop');
  await page.getByLabel('Interface').selectOption('loopback');
  await page.getByRole('button', { name: 'Connect device' }).click();
  await page.getByRole('button', { name: 'Disconnect' }).waitFor();
  await page.getByRole('listitem').filter({ hasText: 'Bench loop' }).waitFor();

  const draft = page.getByLabel('Message to send');
  await draft.fill('hé中');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.composer').getByRole('button', { name: 'HEX', exact: true }).click();
  await draft.fill('0A 1');
  await page.getByText('HEX has 3 digits; the digit at position 4 has no pair. Each byte needs two digits.').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Send', exact: true }).isDisabled(), true);
  await draft.fill('41 42 ff');
  await draft.press('Control+Enter');

  // "hé中" + CRLF = 68 C3 A9 E4 B8 AD 0D 0A; the hex send adds CRLF as well.
  const rows = page.locator('.linked-scroll .lrow');
  await page.waitForFunction(
    () => [...document.querySelectorAll('.linked-scroll .lrow .c-hex')].filter((e) => e.textContent === '41 42 FF 0D 0A').length === 2,
  );
  const texts = await rows.evaluateAll((els) => els.map((e) => [e.querySelector('.c-dir').textContent, e.querySelector('.c-hex').textContent.replace(/ /g, '')]));
  const dirs = texts.map(([d]) => d).sort();
  assert.deepEqual(dirs, ['RX', 'RX', 'TX', 'TX']);
  assert.ok(texts.some(([d, h]) => d === 'RX' && h === '68C3A9E4B8AD0D0A'), JSON.stringify(texts));
  assert.ok(texts.some(([d, h]) => d === 'TX' && h === '4142FF0D0A'), JSON.stringify(texts));
});

test('selecting a character selects its bytes, and the reverse', async () => {
  const rx = page.locator('.linked-scroll .lrow.rx').first();
  // Row text: h é 中 ␍ ␊
  await clickGlyph(rx, 'text', 2);
  await page.getByText('Selected 3 bytes').waitFor();
  assert.deepEqual(await rx.locator('.byte.sel').allTextContents(), ['E4', 'B8', 'AD']);
  // Keyboard: the right arrow moves to the next character (CR) and selects it alone.
  await page.keyboard.press('ArrowRight');
  await page.getByText('Selected 1 bytes').waitFor();
  assert.deepEqual(await rx.locator('.byte.sel').allTextContents(), ['0D']);
  // A byte of é selects that byte only in the HEX column, and the whole character in TEXT.
  await rx.locator('.byte').nth(2).click();
  await page.waitForFunction(() => {
    const sel = [...document.querySelectorAll('.linked-scroll .lrow.rx')][0].querySelectorAll('.byte.sel');
    return sel.length === 1 && sel[0].textContent === 'A9';
  });
  assert.equal(await rx.locator('.tok.sel').textContent(), 'é');
  await page.keyboard.press('Escape');
  await page.getByText('Click a byte or character to select it; Shift extends, arrow keys move.').waitFor();
});

test('selected records are deleted after confirmation', async () => {
  const before = (await call('Snapshot')).sessions[0].records.length;
  await page.getByRole('button', { name: 'Select', exact: true }).click();
  const boxes = page.locator('.select-list input[type=checkbox]');
  await boxes.nth(0).check();
  await boxes.nth(1).check();
  await page.getByText('2 selected').waitFor();
  await page.getByRole('button', { name: 'Delete selected' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Delete selected log records? (2)').waitFor();
  await dialog.getByRole('button', { name: 'Delete selected' }).click();
  await page.getByText('0 selected').waitFor();
  await page.waitForFunction((n) => document.querySelectorAll('.select-list li').length === n, before - 2);
  assert.equal((await call('Snapshot')).sessions[0].records.length, before - 2);
  await page.getByRole('button', { name: 'Done' }).click();
});

test('a command sequence runs', async () => {
  await page.getByRole('tab', { name: 'Command sequence' }).click();
  await page.getByText('Build a command sequence').waitFor();
  await page.getByRole('button', { name: 'Add command' }).click();
  await page.getByLabel('Command 1', { exact: true }).fill('SEQ-ONE');
  await page.getByRole('button', { name: 'Add command' }).click();
  await page.getByLabel('Command 2', { exact: true }).fill('SEQ-TWO');
  await page.getByLabel('Delay (ms)').nth(1).fill('50');
  await page.getByRole('button', { name: 'Run sequence' }).click();
  const deadline = Date.now() + 10000;
  let texts = [];
  while (Date.now() < deadline) {
    texts = (await call('Snapshot')).sessions[0].records.map((r) => r.text);
    if (texts.includes('SEQ-TWO\r\n')) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(texts.indexOf('SEQ-ONE\r\n') >= 0 && texts.indexOf('SEQ-ONE\r\n') < texts.indexOf('SEQ-TWO\r\n'), JSON.stringify(texts));
  await page.getByRole('button', { name: 'Run sequence' }).waitFor();

  // Export writes the list; import (a file picker in the browser) replaces it.
  await page.getByRole('button', { name: 'Export', exact: true }).click();
  const notice = page.getByText(/^Sequence saved: /);
  await notice.waitFor();
  const saved = (await notice.textContent()).replace('Sequence saved: ', '');
  assert.deepEqual(JSON.parse(readFileSync(saved, 'utf8')).instructions.map((i) => [i.text, i.delayMS]), [
    ['SEQ-ONE', 500],
    ['SEQ-TWO', 50],
  ]);
  const file = JSON.stringify({ version: 1, instructions: [{ text: '01 02', format: 'hex', encoding: 'utf8', lineEnding: 'none', delayMS: 0 }] });
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await (await chooser).setFiles({ name: 'seq.json', mimeType: 'application/json', buffer: Buffer.from(file) });
  await page.waitForFunction(() => document.querySelectorAll('.seq-item').length === 1);
  assert.equal(await page.getByLabel('Command 1', { exact: true }).inputValue(), '01 02');
  // A bad file leaves the list as it was and shows the program's message.
  const bad = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await (await bad).setFiles({ name: 'bad.json', mimeType: 'application/json', buffer: Buffer.from('{"version": 2, "instructions": []}') });
  await page.getByRole('alert').filter({ hasText: 'Expected version=1 and 1–1000 instructions' }).waitFor();
  assert.equal(await page.locator('.seq-item').count(), 1);
});

test('the log is saved', async () => {
  await page.getByRole('button', { name: 'Save log' }).click();
  if (methods.includes('SaveLog')) {
    const notice = page.getByText(/^Current retained cache saved: /);
    await notice.waitFor();
    const saved = (await notice.textContent()).replace('Current retained cache saved: ', '');
    assert.ok(existsSync(saved), saved);
  } else {
    await page.getByRole('alert').filter({ hasText: 'Desktop interface SaveLog is unavailable' }).waitFor();
  }
});

test('a busy session: polling cadence and Text + HEX render time', async () => {
  const id = (await call('Snapshot')).sessions[0].id;
  await page.getByRole('tab', { name: 'Connection' }).click();
  // The page records when each poll starts and settles, and each update's render time.
  await page.evaluate(() => {
    window.__twPerf = true;
    window.__twPolls = [];
  });
  // Five sends a round and a 10 ms pause give about 1,000 records a second on loopback
  // (each send is a TX record and its RX echo).
  const lines = ['$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M*47', 'temp=21.4 hum=40.2', 'OK', 'AT+STATUS?', 'ERR 0x1F'];
  await call('StartJob', id, {
    instructions: lines.map((text, i) => ({ text, format: i === 4 ? 'text' : 'text', encoding: 'utf8', lineEnding: 'crlf', delayMS: 0 })),
    repeat: 0,
    intervalMS: 10,
  });
  try {
    const first = (await call('Snapshot')).sessions[0];
    const t0 = Date.now();
    await page.waitForTimeout(4000);
    await page.screenshot({ path: path.join(shots, 'busy-text-hex.png') });
    // At 1280 × 800 with both side panels open, a full row of 16 bytes fits in both columns.
    const cut = await page.evaluate(() =>
      [...document.querySelectorAll('.linked-scroll .lrow')]
        .flatMap((row) => [row.querySelector('.c-hex'), row.querySelector('.c-text')])
        .filter((el) => el.scrollWidth > el.clientWidth + 1)
        .map((el) => el.textContent),
    );
    assert.deepEqual(cut, []);
    await page.evaluate(() => {
      performance.clearMeasures('tw-render');
      window.__twPolls.length = 0;
    });
    await page.waitForTimeout(5000);
    const last = (await call('Snapshot')).sessions[0];
    const rate = ((last.capturedSequence - first.capturedSequence) * 1000) / (Date.now() - t0);
    const renders = await page.evaluate(() => performance.getEntriesByName('tw-render').map((e) => e.duration));
    const retained = last.records.length;
    const done = await page.evaluate(() => window.__twPolls);
    const gaps = [];
    const periods = [];
    for (let i = 1; i < done.length; i++) {
      gaps.push(done[i].start - done[i - 1].end);
      periods.push(done[i].start - done[i - 1].start);
    }
    const stat = (xs) => {
      const s = [...xs].sort((a, b) => a - b);
      const q = (f) => s[Math.min(s.length - 1, Math.floor(f * s.length))];
      return s.length ? `median ${q(0.5).toFixed(1)} ms, p95 ${q(0.95).toFixed(1)} ms, max ${s[s.length - 1].toFixed(1)} ms (n=${s.length})` : 'none';
    };
    console.log(`# records per second: ${rate.toFixed(0)}; retained: ${retained}`);
    console.log(`# poll answer-to-next-call gap: ${stat(gaps)}`);
    console.log(`# poll period: ${stat(periods)}`);
    console.log(`# Text + HEX update (state to committed layout): ${stat(renders)}`);
    // Figures only: these machines are shared, so no wall-clock limit is asserted.
    assert.ok(renders.length > 0, 'no render measured');
    assert.ok(done.length > 1, 'polling stopped');

    // A keyboard user on the newest byte keeps the focus while rows stream past, and the stop
    // moves on with the newest data.
    const focused = () =>
      page.evaluate(() => ({ inLog: !!document.activeElement?.closest('.linked-scroll'), k: document.activeElement?.dataset.k ?? '' }));
    await page.evaluate(() => [...document.querySelectorAll('.linked-scroll .lrow')].at(-1).querySelector('.c-hex [tabindex="0"]').focus());
    const before = await focused();
    assert.ok(before.inLog && before.k, JSON.stringify(before));
    await page.waitForTimeout(1000);
    const after = await focused();
    assert.ok(after.inLog, `focus left the log: ${JSON.stringify(after)}`);
    assert.notEqual(after.k, before.k);
  } finally {
    await call('StopJob', id);
  }
});

test('deleting the selected session returns to a new connection', async () => {
  const item = page.getByRole('listitem').filter({ hasText: 'Bench loop' });
  await item.getByRole('button', { name: 'Delete session “Bench loop”' }).click();
  await page.getByText('Delete session “Bench loop”? Its connection will close.').waitFor();
  await page.keyboard.press('Escape');
  await page.getByText('Delete session “Bench loop”? Its connection will close.').waitFor({ state: 'detached' });
  await item.getByRole('button', { name: 'Delete session “Bench loop”' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Delete session' }).click();
  await page.getByRole('heading', { name: 'Ready to start debugging?' }).waitFor();
  // The heading follows the poll that no longer lists the session; the editor is reset just
  // after it, so wait for the reset rather than reading the field at once.
  const name = page.getByLabel('Session name');
  for (const deadline = Date.now() + 5000; (await name.inputValue()) !== 'Connection 1' && Date.now() < deadline; ) await page.waitForTimeout(50);
  assert.equal(await name.inputValue(), 'Connection 1');
  assert.deepEqual((await call('Snapshot')).sessions, []);
});

test('the stored language wins and the document language follows it', async () => {
  const p = await newPage(context);
  await p.goto(`${server.origin}/`);
  await p.evaluate(() => localStorage.setItem('serial-locale-v1', 'ja'));
  await p.reload();
  await p.getByText('ブラウザープレビュー · デバイスにはデスクトップアプリが必要です').waitFor();
  assert.equal(await p.evaluate(() => document.documentElement.lang), 'ja');
  await p.evaluate(() => localStorage.removeItem('serial-locale-v1'));
  await p.close();
});
