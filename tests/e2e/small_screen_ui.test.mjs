// Browser tests of the layout at the window sizes the desktop program must serve: 1024 × 640
// with the tools panel open, and a 4K screen. Screenshots of the main screens at 1024 × 640 go
// to <build>/screenshots/ for inspection.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { launch } from './browser.mjs';
import { boundMethods, buildDir, callOk, startServer, stopServer } from './serve.mjs';

const shots = path.join(buildDir, 'screenshots');
const examples = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../examples');

let server;
let browser;
let methods = [];
let sessionID = '';

const call = (method, ...args) => callOk(server, method, ...args);

before(async () => {
  mkdirSync(shots, { recursive: true });
  server = await startServer();
  browser = await launch();
  methods = await boundMethods(server);
  sessionID = await call('CreateSession', { kind: 'loopback', name: 'Small screen' });
  await call('Connect', sessionID);
  for (let i = 0; i < 40; i++) {
    await call('Send', sessionID, { text: `line ${i} hello world 0123456789abcdef`, format: 'text', encoding: 'utf8', lineEnding: 'crlf', delayMS: 0 });
  }
});

after(async () => {
  await browser?.close();
  if (server) await stopServer(server);
});

async function open(width, height, language = '') {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'en-US' });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  if (language) await page.addInitScript((l) => localStorage.setItem('serial-locale-v1', l), language);
  await page.goto(`${server.origin}/#token=${server.token}`);
  await page.locator('.linked-scroll .lrow').first().waitFor();
  // Let the column measurements settle.
  await page.waitForTimeout(500);
  return { page, close: () => context.close() };
}

// Geometry of the last full 16-byte row in view: the boxes of its bytes and of its
// characters' glyphs, the scroll area's visible box, and its sideways scroll.
function lastFullRow(page) {
  return page.evaluate(() => {
    const scroll = document.querySelector('.linked-scroll');
    const view = scroll.getBoundingClientRect();
    const rows = [...scroll.querySelectorAll('.lrow')].filter((r) => r.querySelector('.c-hex').textContent.split(' ').length === 16);
    const row = rows[rows.length - 1];
    const glyphs = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const r = range.getBoundingClientRect();
      return { left: r.left, right: r.right, text: el.textContent };
    };
    const off = row.querySelector('.c-off');
    return {
      view: { left: view.left, right: view.left + scroll.clientWidth },
      hex: glyphs(row.querySelector('.c-hex')),
      text: glyphs(row.querySelector('.c-text')),
      offsetShown: off.getBoundingClientRect().width > 0,
      scrollLeft: scroll.scrollLeft,
      sideways: scroll.scrollWidth - scroll.clientWidth,
      headLeft: document.querySelector('.linked-head').scrollLeft,
      window: window.innerWidth,
    };
  });
}

function assertWhole(g) {
  const inside = (box) => box.left >= g.view.left - 0.5 && box.right <= Math.min(g.view.right, g.window) + 0.5;
  assert.ok(inside(g.hex), `HEX cut: ${JSON.stringify(g)}`);
  assert.ok(inside(g.text), `TEXT cut: ${JSON.stringify(g)}`);
  assert.equal(g.hex.text.split(' ').length, 16);
}

// The vertical extents of the controls in a bar, and the element's own height.
function controlRows(page, selector) {
  return page.evaluate((sel) => {
    const bar = document.querySelector(sel);
    const boxes = [...bar.querySelectorAll('button, select, input, label')]
      .map((el) => el.getBoundingClientRect())
      .filter((r) => r.width > 0);
    return { tops: boxes.map((r) => Math.round(r.top)), bottoms: boxes.map((r) => Math.round(r.bottom)), height: bar.getBoundingClientRect().height };
  }, selector);
}

// Every control of the bar lies on one line: each one starts above where any other ends.
function assertOneLine(rows, what) {
  assert.ok(Math.max(...rows.tops) < Math.min(...rows.bottoms), `${what} wraps: ${JSON.stringify(rows)}`);
}

test('at 1024 × 640 with the tools panel open a whole row of 16 bytes and its text are in view', async () => {
  const { page, close } = await open(1024, 640);
  try {
    await page.getByRole('tablist', { name: 'Tools' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Tools panel' }).getAttribute('aria-pressed'), 'true');
    const g = await lastFullRow(page);
    assertWhole(g);
    assert.equal(g.scrollLeft, 0);
    // The log toolbar and the composer's bar keep to one line each; the composer (bar, a
    // two-line text box, and the line for HEX messages and repeat sending) stays compact.
    assertOneLine(await controlRows(page, '.log-toolbar[role=toolbar]'), 'the log toolbar');
    assertOneLine(await controlRows(page, '.composer .composer-bar'), 'the composer bar');
    const composer = await controlRows(page, '.composer');
    assert.ok(composer.height <= 120, `composer ${composer.height} px tall`);
    await page.getByLabel('Repeat send').check();
    assert.ok((await controlRows(page, '.composer')).height <= 120);
    await page.getByLabel('Repeat send').uncheck();
    await page.screenshot({ path: path.join(shots, 'small-text-hex.png') });

    // The user expands the session list: the row no longer fits beside both panels, so the log
    // keeps every column and scrolls sideways; the column heads follow.
    await page.getByRole('button', { name: 'Expand sidebar' }).click();
    await page.locator('.sidebar').waitFor();
    await page.waitForTimeout(300);
    const narrow = await lastFullRow(page);
    assert.ok(narrow.sideways > 0, JSON.stringify(narrow));
    assert.ok(narrow.offsetShown);
    await page.locator('.linked-scroll').evaluate((el) => {
      el.scrollLeft = el.scrollWidth;
      el.dispatchEvent(new Event('scroll'));
    });
    await page.waitForTimeout(100);
    const scrolled = await lastFullRow(page);
    assert.ok(scrolled.scrollLeft > 0);
    assert.equal(scrolled.headLeft, scrolled.scrollLeft);
    assertWhole({ ...scrolled, hex: { ...scrolled.hex, left: Math.max(scrolled.hex.left, scrolled.view.left) } });
    assert.ok(scrolled.text.right <= scrolled.view.right + 0.5, JSON.stringify(scrolled));
    await page.screenshot({ path: path.join(shots, 'small-sidebar-scrolled.png') });
  } finally {
    await close();
  }
});

test('a larger log font needs a wider window: at 1280 × 800 a 16 px font starts the rail, and the whole row stays in view', async () => {
  const { page, close } = await open(1280, 800);
  try {
    await page.locator('.sidebar').waitFor();
    assertWhole(await lastFullRow(page));
    await page.getByRole('switch', { name: 'More options' }).check();
    for (let i = 0; i < 3; i++) await page.getByRole('button', { name: 'Larger log font' }).click();
    await page.getByText('16px').waitFor();
    // The session list and a 330 px panel leave less than a 16 px row needs: the list becomes
    // the rail and the panel takes its narrowest width, as on a small screen.
    await page.locator('.rail').waitFor();
    await page.waitForTimeout(300);
    const g = await lastFullRow(page);
    assertWhole(g);
    assert.equal(g.scrollLeft, 0);
    // The user's own choice wins over the font: an expanded list stays expanded.
    await page.getByRole('button', { name: 'Expand sidebar' }).click();
    await page.getByRole('button', { name: 'Larger log font' }).click();
    await page.getByText('17px').waitFor();
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.sidebar').count(), 1);
  } finally {
    await close();
  }
});

test('on a 4K screen TEXT sits beside the 16 bytes, and the splitter still moves', async () => {
  const { page, close } = await open(3840, 2160);
  try {
    const g = await lastFullRow(page);
    assertWhole(g);
    // The gap between the last byte and the first character: the splitter and a little margin,
    // not the window's spare width.
    assert.ok(g.text.left - g.hex.right < 40, JSON.stringify(g));

    const splitter = page.getByRole('separator', { name: 'Resize TEXT and HEX columns' });
    const hexWidth = () => page.locator('.linked-head .c-hex').evaluate((el) => el.getBoundingClientRect().width);
    const whole = await hexWidth();
    // Towards HEX: HEX gives way at once (no dead travel), and the ratio is stored.
    await splitter.focus();
    await page.keyboard.press('ArrowLeft');
    assert.ok((await hexWidth()) < whole);
    const stored = Number(await page.evaluate(() => localStorage.getItem('serial-text-hex-ratio-v1')));
    assert.ok(stored > 0.28 && stored <= 0.9, String(stored));
    // Back to a whole HEX column: the default ratio is stored, not this screen's threshold.
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    assert.equal(await hexWidth(), whole);
    assert.equal(await page.evaluate(() => localStorage.getItem('serial-text-hex-ratio-v1')), '0.28');
  } finally {
    await close();
  }
});

// Every control of a panel or dialog lies inside it (within its padding) and inside the
// window, and nothing in it scrolls sideways.
async function assertContained(page, selector) {
  const bad = await page.evaluate((sel) => {
    const box = document.querySelector(sel);
    if (!box) return [`${sel} missing`];
    const r = box.getBoundingClientRect();
    const cs = getComputedStyle(box);
    const b = { left: r.left + parseFloat(cs.paddingLeft), right: r.right - parseFloat(cs.paddingRight), bottom: r.bottom };
    const out = [];
    if (b.right > window.innerWidth + 0.5 || b.bottom > window.innerHeight + 0.5) out.push(`${sel} leaves the window`);
    for (const el of box.querySelectorAll('*')) {
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'visible' && el.tagName !== 'SELECT' && el.tagName !== 'INPUT') {
        out.push(`${el.className || el.tagName} scrolls sideways`);
      }
    }
    for (const el of box.querySelectorAll('button, input, select, textarea, label, summary, [role=tab]')) {
      if (el.closest('.tools-edge')) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0) continue;
      if (r.left < b.left - 0.5 || r.right > b.right + 0.5) out.push(`${el.tagName} “${(el.textContent || el.getAttribute('aria-label') || '').trim()}” is cut`);
    }
    return out;
  }, selector);
  assert.deepEqual(bad, []);
}

test('the main screens at 1024 × 640 show their controls whole', async () => {
  const { page, close } = await open(1024, 640);
  try {
    // The connection editor of a new serial connection, with a validation error.
    await page.getByRole('button', { name: 'New connection' }).click();
    await page.getByRole('combobox', { name: 'Baud rate' }).fill('96x0');
    await page.getByText('Enter a positive whole-number baud rate.').waitFor();
    await assertContained(page, '.tools');
    await page.screenshot({ path: path.join(shots, 'small-connection-editor.png') });
    await page.getByLabel('Interface').selectOption('ble');
    await page.locator('.advanced summary').click();
    await assertContained(page, '.tools');
    await page.screenshot({ path: path.join(shots, 'small-connection-ble.png') });

    // The command sequence of the busy session.
    await page.getByRole('button', { name: /^Small screen/ }).click();
    await page.getByRole('tab', { name: 'Command sequence' }).click();
    await page.getByRole('button', { name: 'Add command' }).click();
    await page.getByRole('button', { name: 'Add command' }).click();
    await page.getByRole('textbox', { name: 'Command 1' }).fill('AT+TEMP?');
    await assertContained(page, '.tools');
    await page.screenshot({ path: path.join(shots, 'small-sequence.png') });

    // The protocol panel and the protocol composer.
    await page.getByRole('tab', { name: 'Protocol' }).click();
    await page.locator('.composer').getByRole('button', { name: 'Protocol', exact: true }).click();
    await assertContained(page, '.tools');
    await assertContained(page, '.composer');
    await page.screenshot({ path: path.join(shots, 'small-protocol.png') });
    await page.locator('.composer').getByRole('button', { name: 'Raw', exact: true }).click();

    // The protocol library with a reviewed candidate.
    if (methods.includes('ImportProtocolCandidate')) {
      await page.getByRole('button', { name: 'Protocol library' }).click();
      const dialog = page.getByRole('dialog', { name: 'Protocol library' });
      await dialog.getByRole('button', { name: 'Import and verify' }).click();
      await dialog.getByLabel('Package JSON file').setInputFiles(path.join(examples, 'binary.json'));
      await dialog.getByLabel('Fixture JSON file').setInputFiles(path.join(examples, 'binary.fixtures.json'));
      await dialog.getByRole('button', { name: 'Validate, test and stage' }).click();
      await dialog.locator('.candidate-item').first().waitFor();
      await assertContained(page, '[role=dialog]');
      await page.screenshot({ path: path.join(shots, 'small-protocol-library.png') });
      await dialog.getByRole('button', { name: 'Close' }).click();

      // The protocol composer of a session with the package enabled: the command fields, the
      // preview beside its buttons and the loop settings, with the log keeping most of the height.
      const demo = await call('CreateDemo', 'sim-binary');
      await call('Connect', demo);
      const [candidate] = (await call('ProtocolCandidates', '', 20)).items;
      const { generation } = await call('ProtocolState', demo);
      await call('EnableProtocol', demo, candidate.id, generation, candidate.packageHash);
      await page.getByRole('button', { name: /^Binary/ }).click();
      const composer = page.locator('.composer');
      await composer.getByRole('button', { name: 'Protocol', exact: true }).click();
      await composer.locator('.preview-bytes').filter({ hasText: 'a5 5a' }).waitFor();
      await assertContained(page, '.composer');
      assertOneLine(await controlRows(page, '.composer .composer-bar'), 'the protocol composer bar');
      const height = (await controlRows(page, '.composer')).height;
      assert.ok(height <= 170, `protocol composer ${height} px tall`);
      await page.screenshot({ path: path.join(shots, 'small-protocol-composer.png') });
      await composer.getByRole('button', { name: 'Raw', exact: true }).click();
    }

    // Settings, on each tab.
    await page.getByRole('button', { name: 'Settings' }).first().click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    for (const tab of ['General', 'Colors', 'Typography', 'MCP']) {
      await settings.getByRole('tab', { name: tab }).click();
      await assertContained(page, '[role=dialog]');
      if (tab === 'General' || tab === 'Colors') await page.screenshot({ path: path.join(shots, `small-settings-${tab.toLowerCase()}.png`) });
    }
  } finally {
    await close();
  }
});

// The same panels in the other languages, whose labels are longer or shorter: found by their
// place rather than their English names.
for (const locale of ['zh-CN', 'zh-TW', 'ja']) {
  test(`in ${locale} at 1024 × 640 the tools panel and the settings show their controls whole`, async () => {
    const { page, close } = await open(1024, 640, locale);
    try {
      const tabs = page.locator('.tabs [role=tab]');
      await page.locator('.rail > button').nth(1).click(); // New connection
      await page.locator('.tools-body [role=combobox]').fill('96x0');
      await page.locator('.tools-body .field-error').waitFor();
      await assertContained(page, '.tools-body');
      // Data bits, parity and stop bits stay in line when a label wraps.
      const tops = await page.locator('.field-row select').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().top)));
      assert.equal(new Set(tops).size, 1, JSON.stringify(tops));
      await page.locator('.tools-body select').first().selectOption('ble');
      await page.locator('.advanced summary').click();
      await assertContained(page, '.tools-body');
      await page.screenshot({ path: path.join(shots, `small-${locale}-connection-ble.png`) });

      await page.locator('.rail-sessions button').first().click();
      await tabs.nth(1).click();
      await page.locator('.empty-panel button').first().click();
      await page.locator('.seq-list input').first().fill('AT+TEMP?');
      await assertContained(page, '.tools-body');
      // The format of a command shows its whole name.
      const cut = await page.locator('.seq-item select').first().evaluate((el) => el.scrollWidth > el.clientWidth);
      assert.equal(cut, false);
      await page.screenshot({ path: path.join(shots, `small-${locale}-sequence.png`) });
      await tabs.nth(2).click();
      await assertContained(page, '.tools');

      await page.locator('.rail > button').last().click(); // Settings
      const settingsTabs = page.locator('[role=dialog] [role=tab]');
      for (let i = 0; i < (await settingsTabs.count()); i++) {
        await settingsTabs.nth(i).click();
        await assertContained(page, '[role=dialog]');
      }
    } finally {
      await close();
    }
  });
}
