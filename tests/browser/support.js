// Shared pieces of the browser tests: Debian's Chromium driven by
// playwright-core, a watch for policy violations and script errors, and
// waiting on conditions.

import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.OSTREL_CHROMIUM || '/usr/bin/chromium';

// Generous: the machine is shared and slow at times.
export const DEADLINE_MS = 60_000;

const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A browser with a fresh profile directory, removed again on close.
export async function launch() {
  const profile = await fs.mkdtemp(path.join(os.tmpdir(), 'ostrel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    timeout: DEADLINE_MS,
  });
  context.setDefaultTimeout(DEADLINE_MS);
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    await fs.rm(profile, { recursive: true, force: true });
  };
  return context;
}

// Records what the page reports about content-security-policy violations
// and uncaught script errors. Violations are caught twice: Chromium's console
// message and the page's own securitypolicyviolation event.
export async function watch(page) {
  const seen = { csp: [], errors: [] };
  page.on('console', (message) => {
    const text = message.text();
    if (/Content Security Policy|Refused to (apply|execute|load|connect)/i.test(text)) seen.csp.push(text);
  });
  page.on('pageerror', (error) => seen.errors.push(String(error && error.stack ? error.stack : error)));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`Content Security Policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return seen;
}

export function assertClean(assert, seen) {
  assert.deepEqual(seen.csp, [], 'no content-security-policy violation');
  assert.deepEqual(seen.errors, [], 'no uncaught script error');
}

// Polls `check` until it returns a truthy value; fails with `what` at the deadline.
export async function until(check, what, deadline = DEADLINE_MS) {
  const end = Date.now() + deadline;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Waits until the element with the given id shows exactly `text`.
export async function waitText(page, id, text) {
  await page.waitForFunction(
    ([id, text]) => {
      const el = document.getElementById(id);
      return el && !el.hidden && el.textContent === text;
    },
    [id, text],
  );
}

// Waits until the notice bar shows `text` and, below it, `detail` as the raw
// text kept for support (none when `detail` is empty).
export async function waitNotice(page, text, detail = '') {
  try {
    await page.waitForFunction(
      ([text, detail]) => {
        const bar = document.getElementById('notice');
        if (!bar || bar.hidden) return false;
        const line = bar.querySelector('.notice-text');
        const raw = bar.querySelector('.notice-detail');
        return line && line.textContent === text && (detail ? raw && raw.textContent === '原始信息：' + detail : !raw);
      },
      [text, detail],
    );
  } catch (error) {
    const shown = await page.evaluate(() => {
      const bar = document.getElementById('notice');
      return bar ? (bar.hidden ? '(hidden) ' : '') + bar.textContent : '(none)';
    });
    error.message += `; the notice shows ${JSON.stringify(shown)}`;
    throw error;
  }
}

// The navigation as the page shows it: labels in order and the active one.
export function navState(page) {
  return page.evaluate(() => ({
    labels: [...document.querySelectorAll('#nav button')].map((b) => b.textContent),
    active: [...document.querySelectorAll('#nav button.active')].map((b) => b.textContent),
  }));
}
