// Browser tests of the settings dialog: languages, themes, scale, colours and the MCP panel,
// in Debian's Chromium against `brelmont --serve`.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, newPage } from './browser.mjs';
import { boundMethods, buildDir, callOk, startServer, stopServer } from './serve.mjs';

const shots = path.join(buildDir, 'screenshots');

let server;
let browser;
let context;
let page;
let methods = [];

const call = (method, ...args) => callOk(server, method, ...args);

// A port nobody listens on right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function rootVar(name) {
  return page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
}

function dialog() {
  return page.getByRole('dialog', { name: /Settings|設定|设置/ });
}

async function openSettings() {
  // The header's button: under a UI scale the window may be narrow enough for the session
  // list to start as the rail.
  await page.locator('.header-actions button').last().click();
  await dialog().waitFor();
}

async function closeSettings() {
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'detached' });
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  server = await startServer();
  browser = await launch();
  context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US', colorScheme: 'dark' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  page = await newPage(context);
  methods = await boundMethods(server);
  await page.goto(`${server.origin}/#token=${server.token}`);
  await page.getByRole('heading', { name: 'Ready to start debugging?' }).waitFor();
});

after(async () => {
  await browser?.close();
  if (server) await stopServer(server);
});

test('the tab list moves with Up/Down (wrapping), Home and End; Tab stays inside; Escape returns focus', async () => {
  const opener = page.locator('.sidebar-foot').getByRole('button').nth(1);
  await opener.focus();
  await opener.press('Enter');
  const tabs = dialog().getByRole('tab');
  const selected = () => dialog().getByRole('tab', { selected: true }).textContent();
  assert.equal(await selected(), 'General');
  await page.keyboard.press('ArrowUp');
  assert.equal(await selected(), 'MCP');
  await page.keyboard.press('ArrowDown');
  assert.equal(await selected(), 'General');
  await page.keyboard.press('End');
  assert.equal(await selected(), 'MCP');
  await page.keyboard.press('Home');
  assert.equal(await selected(), 'General');
  assert.equal(await tabs.nth(0).evaluate((el) => el === document.activeElement), true);
  // Twenty presses of Tab either way never leave the dialog.
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press(key);
      assert.equal(await dialog().evaluate((d) => d.contains(document.activeElement)), true, `${key} ${i}`);
    }
  }
  await closeSettings();
  assert.equal(await opener.evaluate((el) => el === document.activeElement), true);
});

test('switching the language to 日本語 and back', async () => {
  await openSettings();
  await dialog().getByLabel('Language').selectOption('ja');
  await page.getByRole('dialog', { name: '設定' }).getByRole('tab', { name: '一般' }).waitFor();
  await page.getByRole('button', { name: '新しい接続' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja');
  assert.equal(await page.evaluate(() => localStorage.getItem('serial-locale-v1')), 'ja');
  // The choice survives a reload.
  await page.reload();
  await page.getByRole('heading', { name: 'デバッグを始めましょうか？' }).waitFor();
  await openSettings();
  await dialog().getByLabel('言語').selectOption('en');
  await page.getByRole('button', { name: 'New connection' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('serial-locale-v1')), 'en');
  await closeSettings();
  // The new connection's untouched default name follows the language.
  assert.equal(await page.getByLabel('Session name').inputValue(), 'Connection 1');
});

test('themes, System following the OS live, and the UI scale', async () => {
  await openSettings();
  await dialog().getByRole('tab', { name: 'Colors' }).click();
  const theme = dialog().getByLabel('Theme');
  await theme.selectOption('light');
  assert.equal(await rootVar('--bg'), '#f6f3ec');
  assert.equal(await page.evaluate(() => localStorage.getItem('serial-theme')), 'light');
  await theme.selectOption('system');
  assert.equal(await rootVar('--bg'), '#1c201f');
  await dialog().getByText('Base theme in use: Graphite (dark)').waitFor();
  await page.emulateMedia({ colorScheme: 'light' });
  await dialog().getByText('Base theme in use: Warm paper (light)').waitFor();
  assert.equal(await rootVar('--bg'), '#f6f3ec');
  await page.emulateMedia({ colorScheme: 'dark' });
  await dialog().getByText('Base theme in use: Graphite (dark)').waitFor();

  await dialog().getByRole('tab', { name: 'General' }).click();
  await dialog().getByLabel('UI scale').selectOption('125');
  assert.equal(await page.evaluate(() => localStorage.getItem('serial-zoom')), '125');
  assert.equal(await page.evaluate(() => document.documentElement.style.zoom), '1.25');
  // The scaled shell still fits the window exactly: no page scroll, footer on screen.
  const fit = await page.evaluate(() => ({
    scroll: document.documentElement.scrollHeight <= innerHeight + 1,
    footer: document.querySelector('.footer').getBoundingClientRect().bottom,
  }));
  assert.equal(fit.scroll, true);
  assert.ok(Math.abs(fit.footer - 800) <= 2, JSON.stringify(fit));
  // Dragging the tools panel's edge follows the pointer under the zoom.
  await closeSettings();
  const tools = page.locator('.tools');
  const before = (await tools.boundingBox()).width;
  const edge = await page.locator('.tools-edge').boundingBox();
  await page.mouse.move(edge.x + edge.width / 2, edge.y + 200);
  await page.mouse.down();
  await page.mouse.move(edge.x + edge.width / 2 - 40, edge.y + 200, { steps: 4 });
  await page.mouse.up();
  assert.ok(Math.abs((await tools.boundingBox()).width - before - 40) <= 1);
  await openSettings();
  await dialog().getByLabel('UI scale').selectOption('100');
  await closeSettings();
});

test('custom colours: invalid text is refused, low contrast is named, reset restores', async () => {
  await openSettings();
  await dialog().getByRole('tab', { name: 'Colors' }).click();
  await dialog().getByLabel('Use custom colors').check();
  const text = dialog().getByLabel('Text', { exact: true });
  await text.fill('#12345');
  await dialog().getByText('Enter a six-digit HEX color, for example #89C6AC.').waitFor();
  assert.equal(await rootVar('--text'), '#d4d6d2');
  await text.fill('#1C201F');
  assert.equal(await rootVar('--text'), '#1C201F');
  await dialog().getByText(/^Low contrast; some text or direction indicators may be hard to read: Text$/).waitFor();
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('serial-appearance-v1')));
  assert.deepEqual(stored.custom, { enabled: true, colors: { ...stored.custom.colors, text: '#1C201F' } });
  await dialog().getByRole('button', { name: 'Reset colors and fonts' }).click();
  assert.equal(await rootVar('--text'), '#d4d6d2');
  assert.equal(await dialog().getByLabel('Use custom colors').isChecked(), false);
  await closeSettings();
});

test('fonts: a bad name or size is refused; the output size is the log font size', async () => {
  await openSettings();
  await dialog().getByRole('tab', { name: 'Typography' }).click();
  const output = dialog().getByRole('group', { name: 'Output font' });
  await output.getByLabel('Size (10–32 px)').fill('33');
  await output.getByText('Enter a size from 10 to 32.').waitFor();
  await output.getByLabel('Size (10–32 px)').fill('16');
  await output.getByLabel('Local font').selectOption({ label: 'Custom local font name' });
  await output.getByRole('textbox', { name: 'Custom local font name' }).fill('Bad;Font');
  await output.getByText('Use a local font name (letters, numbers, spaces, dot, hyphen or underscore; up to 80 characters).').waitFor();
  await output.getByRole('textbox', { name: 'Custom local font name' }).fill('DejaVu Sans Mono');
  await closeSettings();
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.shell')).getPropertyValue('--log-font-size').trim()), '16px');
  assert.match(await rootVar('--log-mono'), /^"DejaVu Sans Mono", /);
  await openSettings();
  await dialog().getByRole('tab', { name: 'Typography' }).click();
  await dialog().getByRole('button', { name: 'Reset fonts' }).click();
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('serial-appearance-v1'))).output.size, 13);
  await closeSettings();
});

test('the MCP panel enables the endpoint and copies its connection information', async (t) => {
  if (!methods.includes('MCPSettings')) {
    t.skip('this build has no MCP endpoint methods');
    return;
  }
  await openSettings();
  await dialog().getByRole('tab', { name: 'MCP' }).click();
  const panel = dialog().getByRole('tabpanel');
  await panel.getByText('Actual service').waitFor();
  const port = await freePort();
  await panel.getByLabel('Port').fill('65536');
  await panel.getByText('Port must be an integer from 1 to 65535.').waitFor();
  assert.equal(await panel.getByRole('button', { name: 'Apply' }).isDisabled(), true);

  // A port that is taken: the failure is shown in the panel, and nothing runs.
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
  const taken = blocker.address().port;
  await panel.getByLabel('Enable local HTTP MCP').check();
  await panel.getByLabel('Port').fill(String(taken));
  await panel.getByRole('button', { name: 'Apply' }).click();
  await panel.getByText(`Cannot bind requested127.0.0.1:${taken}`).first().waitFor();
  blocker.close();

  await panel.getByLabel('Port').fill(String(port));
  await panel.getByRole('button', { name: 'Apply' }).click();
  const url = `http://127.0.0.1:${port}/mcp`;
  await panel.locator('dd', { hasText: url }).waitFor();
  await panel.getByText('Running', { exact: true }).waitFor();
  assert.equal((await call('MCPSettings')).running, true);

  // Clipboard path.
  await panel.getByRole('button', { name: 'Copy connection information' }).click();
  await panel.getByText('Connection information copied. It contains an access token; paste only into a trusted client.').waitFor();
  const copied = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
  assert.equal(copied.url, url);
  assert.equal(copied.transport, 'streamable-http');
  assert.match(copied.headers.Authorization, /^Bearer [A-Za-z0-9_-]{43}$/);
  // What was copied really opens the endpoint.
  const init = await fetch(url, {
    method: 'POST',
    headers: { ...copied.headers, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } } }),
  });
  assert.equal(init.status, 200);

  // Clipboard refused: the text is held in a box that shows no secret until revealed.
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
  });
  await panel.getByRole('button', { name: 'Copy connection information' }).click();
  const box = panel.getByRole('textbox', { name: 'Connection information' });
  await box.waitFor();
  const token = copied.headers.Authorization.slice('Bearer '.length);
  assert.equal((await box.inputValue()).includes(token), false);
  assert.equal(await page.evaluate((tk) => document.body.innerHTML.includes(tk), token), false);
  await panel.getByRole('button', { name: 'Reveal configuration' }).click();
  assert.equal(JSON.parse(await box.inputValue()).headers.Authorization, `Bearer ${token}`);
  await page.screenshot({ path: path.join(shots, 'settings-mcp-held.png') });
  await panel.getByRole('button', { name: 'Hide configuration' }).click();
  assert.equal((await box.inputValue()).includes(token), false);
  // Editing the form discards the held text.
  await panel.getByLabel('Enable local HTTP MCP').uncheck();
  await box.waitFor({ state: 'detached' });

  // The screenshot in 日本語 with the service running.
  await dialog().getByRole('tab', { name: 'General' }).click();
  await dialog().getByLabel('Language').selectOption('ja');
  await dialog().getByRole('tab', { name: 'MCP' }).click();
  await dialog().getByText('実行中', { exact: true }).waitFor();
  await page.screenshot({ path: path.join(shots, 'settings-ja.png') });
  const overflow = await dialog().evaluate((d) =>
    [...d.querySelectorAll('button, label, dt, dd, h2, h3, p, summary, [role=tab]')]
      .filter((el) => el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflow !== 'visible')
      .map((el) => el.textContent),
  );
  assert.deepEqual(overflow, []);
  // The panel's form starts again from the service's state when its tab is shown again.
  await panel.getByLabel('ローカル HTTP MCP を有効にする').uncheck();
  await panel.getByRole('button', { name: '適用' }).click();
  await dialog().getByText('停止', { exact: true }).waitFor();
  assert.equal((await call('MCPSettings')).running, false);
  await dialog().getByRole('tab', { name: '一般' }).click();
  await dialog().getByLabel('言語').selectOption('en');
  await closeSettings();
});

test('the settings dialog in 日本語 (Colors) for inspection', async () => {
  await openSettings();
  await dialog().getByLabel('Language').selectOption('ja');
  await dialog().getByRole('tab', { name: 'カラー' }).click();
  await page.screenshot({ path: path.join(shots, 'settings-ja-colors.png') });
  await dialog().getByRole('tab', { name: '一般' }).click();
  await dialog().getByLabel('言語').selectOption('en');
  await closeSettings();
});
