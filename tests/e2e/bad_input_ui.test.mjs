// Browser test of the page against answers a healthy program never gives: failures, empty and
// broken snapshots, a 1 MiB record, evicted records and refused calls. The page's own assets
// come from `brelmont --serve`; /api/call answers are made up here.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchPersistent, newPage } from './browser.mjs';
import { startServer, stopServer } from './serve.mjs';

let server;
let browser;
let page;
const pageErrors = [];
// What the made-up program answers: SnapshotSince from `poll`, other methods from `answers`.
let poll = () => ({ result: { sessions: [] } });
const answers = {};

const CONFIG = { name: 'Odd', kind: 'loopback', port: '', baud: 115200, dataBits: 8, stopBits: '1', parity: 'none', bleAddress: '', serviceUUID: '', writeUUID: '', notifyUUID: '', writeWithoutResponse: false, protocol: '' };
const rec = (sequence, hex, text) => ({ sequence, generation: 1, time: '2026-12-15T10:00:00.123456789Z', direction: 'rx', hex, text, gbk: text, ascii: text });
const session = (over) => ({ id: 's1', config: CONFIG, state: 'connected', generation: 1, error: '', rx: 0, tx: 0, jobRunning: false, oldestSequence: 1, dropped: 0, records: [], recordsRevision: 1, capturedSequence: 0, recordsFull: true, ...over });

const banner = () => page.locator('.banner.error .banner-text');

before(async () => {
  server = await startServer();
  browser = await launchPersistent();
  page = await newPage(browser.context);
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.route('**/api/call', async (route) => {
    const { method } = JSON.parse(route.request().postData());
    const answer = method === 'SnapshotSince' ? poll() : answers[method]?.();
    if (answer === undefined) return route.continue();
    const { status = 200, body = JSON.stringify(answer) } = answer.raw ?? {};
    return route.fulfill({ status, contentType: 'application/json', body });
  });
  await page.goto(`${server.origin}/#token=${server.token}`);
  await page.getByRole('heading', { name: 'Ready to start debugging?' }).waitFor();
});

after(async () => {
  await browser?.close();
  if (server) await stopServer(server);
});

test('a failed or broken poll shows its text and polling goes on', async () => {
  poll = () => ({ error: 'snapshot failed' });
  await banner().filter({ hasText: 'snapshot failed' }).waitFor();
  for (const broken of [{ result: null }, { result: { sessions: null } }, { result: { sessions: [null, 7, { id: 's1', config: null, records: 'x', state: null }] } }]) {
    poll = () => broken;
    await page.waitForTimeout(450);
  }
  await page.locator('.session-main').filter({ hasText: 's1' }).waitFor();
  poll = () => ({ raw: { status: 503, body: JSON.stringify({ error: 'too many connections' }) } });
  await banner().filter({ hasText: 'too many connections' }).waitFor();
  assert.deepEqual(pageErrors, []);
});

test('a 1 MiB record of undecodable bytes stays within the 128-row window', async () => {
  const size = 1 << 20;
  const body = JSON.stringify({ result: { sessions: [session({ records: [rec(1, 'AB'.repeat(size), '\uFFFD'.repeat(size))], rx: size, capturedSequence: 1 })] } });
  poll = () => ({ raw: { body } });
  await page.locator('.session-main').first().click();
  await page.getByText('Rows 65409–65536 of 65536; at most 128 rows rendered.').waitFor();
  const last = page.locator('.linked-scroll .lrow').last();
  assert.equal(await last.locator('.c-off').textContent(), '000FFFF0');
  assert.equal(await last.locator('.c-hex').textContent(), Array(16).fill('AB').join(' '));
  assert.equal(await last.locator('.c-text').textContent(), '�'.repeat(16));
  assert.deepEqual(pageErrors, []);
});

test('evicted records: a count notice, and the bytes whose character began earlier marked', async () => {
  poll = () => ({
    result: {
      sessions: [session({ records: [rec(40, '80818241', '\uFFFDA'), rec(41, 'E4B8', '\uFFFD'), rec(42, 'AD', '\uFFFD')], oldestSequence: 40, dropped: 39, capturedSequence: 42, recordsRevision: 2 })],
    },
  });
  await page.getByText('39 records were evicted. Saved logs contain only the retained cache; older records cannot be recovered.').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.linked-scroll .lrow').length === 3);
  assert.deepEqual(await page.locator('.linked-scroll .c-text').allTextContents(), ['???A', '中', '↳']);
  assert.match(await page.locator('.linked-scroll .lrow').first().locator('.c-meta').textContent(), /#40\?/);
});

test('a refused action shows the program’s text and the page keeps working', async () => {
  poll = () => ({ result: { sessions: [session({ records: [rec(1, '41', 'A'), rec(2, '42', 'B')], capturedSequence: 2, recordsRevision: 3 })] } });
  answers.Clear = () => ({ raw: { status: 413, body: JSON.stringify({ error: 'request body exceeds 10 MiB' }) } });
  await page.getByRole('button', { name: 'Clear', exact: true }).click();
  await banner().filter({ hasText: 'request body exceeds 10 MiB' }).waitFor();
  // A delete answered with a snapshot that lacks everything but its id changes nothing.
  answers.DeleteLogRecords = () => ({ result: { id: 's1' } });
  await page.getByRole('button', { name: 'Select', exact: true }).click();
  await page.locator('.select-list input[type=checkbox]').first().check();
  await page.getByRole('button', { name: 'Delete selected' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete selected' }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  assert.equal(await page.locator('.select-list li').count(), 2);
  await page.getByRole('button', { name: 'Done', exact: true }).click();
  // Everything gone again: back to an empty start.
  poll = () => ({ result: { sessions: [] } });
  await page.getByRole('heading', { name: 'Ready to start debugging?' }).waitFor();
  assert.deepEqual(pageErrors, []);
});
