// Browser test of the protocol screens against `brelmont --serve`: the binary example is imported
// with its fixtures, reviewed and enabled on a simulated binary session, TEMP is previewed and
// sent once and in a loop, and a result's bytes are located in the Text + HEX view.
// Screenshots go to <build>/screenshots/ for inspection.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { launchPersistent, newPage } from './browser.mjs';
import { boundMethods, buildDir, callOk, startServer, stopServer } from './serve.mjs';

const shots = path.join(buildDir, 'screenshots');
const examples = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../examples');
const NEEDED = ['ImportProtocolCandidate', 'ProtocolCandidates', 'InspectProtocolCandidate', 'EnableProtocol', 'ProtocolPreference', 'SetProtocolPreference'];

let server;
let browser;
let context;
let page;
let methods = [];
let sessionID = '';

const call = (method, ...args) => callOk(server, method, ...args);

function missing() {
  const absent = NEEDED.filter((m) => !methods.includes(m));
  return absent.length ? `the program lacks ${absent.join(', ')}` : false;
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

test('the binary example is imported with its fixtures and reviewed in the library', async (t) => {
  if (missing()) return t.skip(missing());
  sessionID = await call('CreateDemo', 'sim-binary');
  await call('Connect', sessionID);
  page = await newPage(context);
  await page.goto(`${server.origin}/#token=${server.token}`);
  await page.getByRole('button', { name: 'Disconnect' }).waitFor();

  await page.locator('.sidebar').getByRole('button', { name: 'Protocol library' }).click();
  const dialog = page.getByRole('dialog', { name: 'Protocol library' });
  await dialog.getByText('No candidates. Import a package with independent tests, or stage one through an external Agent and MCP.').waitFor();
  await dialog.getByRole('button', { name: 'Import and verify' }).click();
  const stage = dialog.getByRole('button', { name: 'Validate, test and stage' });
  assert.equal(await stage.isDisabled(), true);
  await dialog.getByLabel('Package JSON file').setInputFiles(path.join(examples, 'binary.json'));
  await dialog.getByLabel('Fixture JSON file').setInputFiles(path.join(examples, 'binary.fixtures.json'));
  await stage.click();
  await dialog.getByText("Candidate staged; no session's active package was changed.").waitFor();
  await dialog.locator('.candidate-item').filter({ hasText: 'independent-binary · 0.1.0' }).waitFor();
  const review = dialog.getByRole('region', { name: 'Candidate review' });
  await review.getByText('framing.length · fields.binary · checksum.crc16-modbus · sequence · fsm').waitFor();
  await review.getByText('Select another candidate to compare').waitFor();
  await review.locator('summary').filter({ hasText: 'Test evidence' }).click();
  await review.locator('.report-status.passed').waitFor();
  await review.locator('svg.curve circle').first().waitFor();
  await dialog.locator('.library-detail').evaluate((el) => el.scrollTo(0, 0));
  await page.screenshot({ path: path.join(shots, 'protocol-library-review.png') });
  await dialog.getByRole('button', { name: 'Close' }).click();
});

test('the candidate is chosen, reviewed and enabled explicitly on the session', async (t) => {
  if (missing()) return t.skip(missing());
  const composer = page.locator('.composer');
  await composer.getByRole('button', { name: 'Protocol', exact: true }).click();
  const select = composer.getByLabel('Connection protocol');
  await page.waitForFunction(() => document.querySelectorAll('.protocol-composer option').length === 2);
  await select.selectOption({ label: 'independent-binary · 0.1.0' });
  await composer.locator('summary').filter({ hasText: 'Review and enable' }).click();
  const enable = composer.getByRole('button', { name: 'Enable for this session' });
  assert.equal(await enable.isDisabled(), true);
  // Choosing a preference enables nothing.
  assert.equal((await call('ProtocolState', sessionID)).enabled, false);
  await composer.getByLabel('I reviewed the content, capabilities and provenance; enable passive decoding for this session only.').check();
  await enable.click();
  await composer.locator('.proto-badge').filter({ hasText: 'Observing' }).waitFor();
  assert.equal((await call('ProtocolState', sessionID)).enabled, true);
});

test('TEMP is previewed and sent once; the result and its curve appear', async (t) => {
  if (missing()) return t.skip(missing());
  const composer = page.locator('.composer');
  await composer.getByText('Preview sequence: 0 (not reserved)').waitFor();
  await composer.locator('.preview-bytes').filter({ hasText: 'a5 5a 00 01 00 7b 51' }).waitFor();
  await composer.getByRole('button', { name: 'Send command once' }).click();
  await composer.getByText('Sequence 0: wrote 7 bytes; this does not imply a device ACK.').waitFor();
  await page.getByRole('tab', { name: 'Protocol' }).click();
  const summary = page.locator('.proto-summary');
  await summary.locator('.summary-counts dd').first().filter({ hasText: '1' }).waitFor();
  await summary.locator('.latest-value').filter({ hasText: '°C' }).waitFor();
  await summary.locator('svg.curve circle').first().waitFor();
});

test('a loop of 3 runs to completion', async (t) => {
  if (missing()) return t.skip(missing());
  const composer = page.locator('.composer');
  await composer.getByLabel('Loop command').check();
  await composer.getByLabel('Interval ms').fill('5');
  assert.equal(await composer.getByRole('button', { name: 'Start loop' }).isDisabled(), true);
  await composer.getByLabel('Interval ms').fill('100');
  await composer.getByLabel('Count (0 continuous)').fill('3');
  const start = composer.getByRole('button', { name: 'Start loop' });
  await page.waitForFunction(() => {
    const b = [...document.querySelectorAll('.composer button')].find((x) => x.textContent === 'Start loop');
    return b && !b.disabled;
  });
  await start.click();
  await composer.getByText('Transport accepted 3 / attempted 3 (not device ACKs)').waitFor({ timeout: 15000 });
  await composer.locator('.loop-status.completed').waitFor();
  const summary = page.locator('.proto-summary');
  await page.waitForFunction(() => Number(document.querySelector('.proto-summary .summary-counts dd')?.textContent) >= 4);
  assert.ok((await summary.locator('svg.curve circle').count()) >= 4);
  await page.screenshot({ path: path.join(shots, 'protocol-panel-curve.png') });
});

test("a result's bytes are located in the Text + HEX view", async (t) => {
  if (missing()) return t.skip(missing());
  await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: 'Text', exact: true }).click();
  await page.locator('.proto-summary').getByRole('button', { name: 'Details' }).click();
  const dialog = page.getByRole('dialog', { name: 'Protocol details' });
  await dialog.getByText('Identity & state').waitFor();
  await dialog.locator('svg.curve').first().waitFor();
  await dialog.getByText('Peak pending requests').waitFor();
  const first = dialog.locator('.entry').filter({ hasText: 'TEMP #0' }).first();
  await first.getByRole('button', { name: 'Locate raw bytes' }).first().click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('Evidence: 7/7 bytes visible in this window').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Text + HEX' }).getAttribute('aria-pressed'), 'true');
  assert.equal(await page.getByRole('button', { name: 'Auto scroll' }).getAttribute('aria-pressed'), 'false');
  const selected = await page.locator('.linked-scroll .byte.sel, .linked-scroll .byte.ev').allTextContents();
  assert.ok(selected.join(' ').startsWith('A5 5A 00 01 00 7B 51'), selected.join(' '));
});

test('an enabled candidate cannot be deleted; after an explicit disable it moves to the trash and back', async (t) => {
  if (missing()) return t.skip(missing());
  const composer = page.locator('.composer');
  const library = async () => {
    await page.locator('.sidebar').getByRole('button', { name: 'Protocol library' }).click();
    const dialog = page.getByRole('dialog', { name: 'Protocol library' });
    await dialog.locator('.candidate-item').first().click();
    await dialog.getByRole('region', { name: 'Candidate review' }).waitFor();
    return dialog;
  };
  let dialog = await library();
  await dialog.getByText('This session is using the candidate. Explicitly disable its decoder first.').waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Delete', exact: true }).isDisabled(), true);
  await dialog.getByRole('button', { name: 'Close' }).click();

  await composer.getByRole('button', { name: 'Manage' }).click();
  await composer.getByRole('button', { name: 'Disable passive decoding' }).click();
  await composer.locator('.proto-badge').filter({ hasText: 'Disabled' }).waitFor();
  assert.equal((await call('ProtocolState', sessionID)).enabled, false);

  dialog = await library();
  await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
  await dialog.getByText('Remove independent-binary from the candidate list?').waitFor();
  await dialog.locator('.delete-confirm').getByRole('button', { name: 'Delete', exact: true }).click();
  await dialog.getByText('Moved to recoverable trash. Immutable package/report content remains; this is not secure erasure.').waitFor();
  await dialog.getByText('No candidates. Import a package with independent tests, or stage one through an external Agent and MCP.').waitFor();
  await dialog.getByLabel('Show deleted candidates').check();
  await dialog.locator('.candidate-item').first().click();
  await dialog.getByRole('button', { name: 'Restore' }).click();
  await dialog.getByText('Restored candidate visibility only; no observer enabled and no bytes sent').waitFor();
  await dialog.getByText('No deleted candidates.').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  assert.equal((await call('ProtocolState', sessionID)).enabled, false);
});
