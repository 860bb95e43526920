// Debian's Chromium, headless, for the browser tests (driven by playwright-core).
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = {
  executablePath: '/usr/bin/chromium',
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
};

// A browser context on a fresh profile directory; close() also removes the profile.
export async function launchPersistent() {
  const profileDir = mkdtempSync(path.join(os.tmpdir(), 'brelmont-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profileDir, {
      ...CHROMIUM,
      viewport: { width: 1280, height: 800 },
      locale: 'en-US',
    });
  } catch (e) {
    rmSync(profileDir, { recursive: true, force: true });
    throw e;
  }
  return {
    context,
    async close() {
      await context.close();
      rmSync(profileDir, { recursive: true, force: true });
    },
  };
}

// A browser without a profile, for tests that make their own contexts.
export function launch() {
  return chromium.launch(CHROMIUM);
}

// A new page whose uncaught errors are logged.
export async function newPage(context) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  return page;
}
