// The real control center, headless, against the scriptable fake operator
// portal (testing/fakes/portal.py over HTTPS with its own test CA), and the
// pieces the control-center and assistant tests share.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launch, until, watch, assertClean } from './support.js';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binDir = process.env.OSTREL_BIN_DIR || path.join(root, 'build/default/foundation/cmd');
const centerBinary = process.env.OSTREL_BIN || path.join(binDir, 'ostrel-center/ostrel-center');
export const screenshots = path.join(root, 'build/artifacts/screenshots');

export const ADMIN = '/api/admin/';
export const EMAIL = 'operator@example.com';

// Devices as the portal lists them: an online Linux base, an offline one and
// an online computer that is not a plugin base.
export const BASE = {
  peer: '0123456789abcdef0123456789abcdef01234567',
  name: '测试机 <一号>',
  os: 'linux / base',
  version: 'v0.1.0',
  online: true,
  seen: Date.UTC(2026, 11, 14, 9, 30),
  computer_control: true,
};
export const OFFLINE = {
  peer: 'fedcba9876543210fedcba9876543210fedcba98',
  name: '离线机',
  os: 'linux / base',
  version: 'v0.0.9',
  online: false,
  seen: Date.UTC(2026, 11, 13, 9, 30),
  computer_control: false,
};
export const DESKTOP = {
  peer: '00112233445566778899aabbccddeeff00112233',
  name: '办公电脑',
  os: 'windows 11',
  version: 'v0.1.0',
  online: true,
  seen: Date.UTC(2026, 11, 14, 9, 31),
  computer_control: true,
};
export const DEVICES = [BASE, OFFLINE, DESKTOP];

// Starts testing/fakes/portal.py in its control mode.
export async function startPortal(dir) {
  const child = spawn('python3', [path.join(root, 'testing/fakes/portal.py'), '--control', dir], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`fake portal ended early (${code})`)));
  });
  const info = JSON.parse(line);
  const control = async (method, where, body) => {
    const response = await fetch(info.control + where, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = await response.json();
    if (!response.ok) throw new Error(`portal control ${where}: ${value.error}`);
    return value;
  };
  return {
    url: info.url,
    caFile: info.ca_file,
    // Scripts the replies to method and path below /api/admin/; several
    // replies are answered in order, the last one repeating.
    script(method, rest, ...replies) {
      return control('POST', '/script', { method, path: ADMIN + rest, replies: replies.length ? replies : [{}] });
    },
    reset() {
      return control('POST', '/clear', { scripts: true });
    },
    open(gate) {
      return control('POST', '/open', { gate });
    },
    // Requests seen below /api/admin/, as {method, rest, body (parsed JSON or text)}.
    async requests(method, rest) {
      const all = await control('GET', '/requests');
      return all
        .map((r) => {
          let body = r.body;
          try {
            body = r.body ? JSON.parse(r.body) : undefined;
          } catch {
            // not JSON: keep the text
          }
          return {method: r.method, rest: r.path.slice(ADMIN.length), query: r.query, body};
        })
        .filter((r) => (!method || r.method === method) && (!rest || r.rest === rest));
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => {
        if (child.exitCode !== null) resolve();
        else child.once('exit', resolve);
      });
    },
  };
}

function readEndpoint(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null; // not there yet
  }
}

// Starts the real control center, headless, trusting the portal's test CA.
export async function startCenter(dir, portal) {
  assert.ok(fs.existsSync(centerBinary), `program not built: ${centerBinary} (build it, or set OSTREL_BIN)`);
  const home = path.join(dir, 'home');
  await fsp.mkdir(home, { recursive: true });
  const state = path.join(dir, 'state');
  const child = spawn(centerBinary, ['--headless', '--state', state, '--portal', portal.url], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      SSL_CERT_FILE: portal.caFile,
      SSL_CERT_DIR: '',
      CURL_CA_BUNDLE: portal.caFile,
    },
  });
  const run = { output: '', exit: null };
  child.stdout.on('data', (d) => (run.output += d));
  child.stderr.on('data', (d) => (run.output += d));
  child.on('exit', (code, signal) => (run.exit = { code, signal }));
  const endpoint = await until(() => {
    if (run.exit) throw new Error(`program ended early ${JSON.stringify(run.exit)}: ${run.output}`);
    return readEndpoint(path.join(state, 'center-endpoint.json'));
  }, 'the control center endpoint file');
  return {
    startLink: `${endpoint.url}/?token=${endpoint.token}`,
    close() {
      if (run.exit) return Promise.resolve();
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      return ended;
    },
  };
}

// One portal and one program for a whole test file.
export async function startWorld() {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'ostrel-center-ui-'));
  const portal = await startPortal(path.join(dir, 'ca'));
  let center;
  try {
    center = await startCenter(dir, portal);
  } catch (error) {
    await portal.close();
    throw error;
  }
  return {
    portal,
    center,
    async close() {
      await center.close();
      await portal.close();
      await fsp.rm(dir, { recursive: true, force: true });
    },
  };
}

// Scripts a signed-in operator with the given devices and an idle assistant.
export async function signedIn(portal, devices = DEVICES) {
  await portal.reset();
  await portal.script('GET', 'session', { body: { email: EMAIL } });
  await portal.script('GET', 'test-control/monitor', { body: { devices } });
  await portal.script('GET', 'assistant/tasks', { body: { task: null } });
  await portal.script('GET', 'test-control/runs', { body: { runs: [] } });
}

// Opens the page in a new tab (with a paused fake clock when asked) and waits
// until its first refresh has drawn something; checks the page stayed clean at the end.
export async function openPage(t, context, world, options = {}) {
  // A fake clock belongs to the whole browser context and stays installed:
  // such a page gets a context of its own.
  if (options.clock) {
    context = await launch();
    t.after(() => context.close());
  }
  const page = await context.newPage();
  t.after(() => page.close());
  await page.setViewportSize({ width: 1280, height: 860 });
  if (options.clock) await page.clock.install();
  const seen = await watch(page);
  // Console errors of the page's own making; the browser's note on every
  // non-2xx API reply ("Failed to load resource") is expected here (401, 502, ...).
  const consoleErrors = [];
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    // Only the API's own refusals are expected; any other resource (the
    // favicon included) must load.
    const where = message.location().url || '';
    const api = where && new URL(where, world.center.startLink).pathname.startsWith('/api/');
    if (/^Failed to load resource/.test(message.text()) && api) return;
    consoleErrors.push(`${message.text()} (${where})`);
  });
  await page.goto(world.center.startLink);
  await page.waitForFunction(() => document.getElementById('content').childElementCount > 0);
  // Installed, the fake clock still runs with real time; the tests move it.
  if (options.clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  return {
    page,
    seen,
    done() {
      assertClean(assert, seen);
      assert.deepEqual(consoleErrors, [], 'no console error');
    },
  };
}

export async function screenshot(page, name) {
  await fsp.mkdir(screenshots, { recursive: true });
  await page.screenshot({ path: path.join(screenshots, name + '.png'), fullPage: true });
}

// Lets the page finish what a reply it has just received set off.
export async function settle(page, turns = 3) {
  // A message-channel turn: the fake clock leaves it alone.
  for (let i = 0; i < turns; i++) {
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(0);
        }),
    );
  }
}
