// The real program, headless, in both roles: a browser opens its start link,
// sees the page, and the quit button ends the program cleanly.
//
// OSTREL_BIN and OSTREL_BASE_BIN name the programs; by default they are taken
// from OSTREL_BIN_DIR (<dir>/ostrel-<role>/ostrel-<role>), else from the
// default build tree.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, watch, assertClean, until, waitText, navState } from './support.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binDir = process.env.OSTREL_BIN_DIR || path.join(root, 'build/default/foundation/cmd');
const programs = {
  center: process.env.OSTREL_BIN || path.join(binDir, 'ostrel-center/ostrel-center'),
  base: process.env.OSTREL_BASE_BIN || path.join(binDir, 'ostrel-base/ostrel-base'),
};

const tabs = {
  center: ['设备', '远程操作', 'DeepSeek 助手', '测试报告'],
  base: ['底座状态', '插件管理', '执行记录'],
};

// Stands in for every outside service the program may call (portal, agent
// queue, catalog), so that no test traffic leaves the machine.
async function startOutside() {
  const server = http.createServer((req, res) => {
    res.writeHead(503, { 'Content-Type': 'application/json' });
    res.end('{"error":"unavailable in tests"}\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, server };
}

function startProgram(binary, dir, outside) {
  const state = path.join(dir, 'state');
  const home = path.join(dir, 'home');
  const child = spawn(
    binary,
    [
      '--headless',
      '--state', state,
      '--portal', outside,
      // The agent queue must be HTTPS; with cloud control off it is never called.
      '--cloud', outside.replace(/^http:/, 'https:'),
      '--catalog', `${outside}/platform/catalog.json`,
    ],
    {
      stdio: ['ignore', 'pipe', 'pipe'],
      // Keep per-user files (install, autostart, desktop) inside the test's directory.
      env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config') },
    },
  );
  const run = { child, output: '', exit: null };
  child.stdout.on('data', (d) => (run.output += d));
  child.stderr.on('data', (d) => (run.output += d));
  run.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      run.exit = { code, signal };
      resolve(run.exit);
    });
    child.on('error', (error) => {
      run.exit = { code: null, signal: null, error: String(error) };
      resolve(run.exit);
    });
  });
  return run;
}

function readEndpoint(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null; // not there yet
  }
}

describe('console program', () => {
  let context;
  let outside;
  before(async () => {
    context = await launch();
    outside = await startOutside();
  });
  after(async () => {
    await context?.close();
    outside?.server.close();
  });

  for (const role of ['center', 'base']) {
    test(`${role}: page, navigation, version and quit`, async () => {
      const binary = programs[role];
      assert.ok(fs.existsSync(binary), `program not built: ${binary} (build it, or set OSTREL_BIN / OSTREL_BASE_BIN)`);
      const dir = await fsp.mkdtemp(path.join(os.tmpdir(), `ostrel-${role}-`));
      await fsp.mkdir(path.join(dir, 'home'));
      const endpointFile = path.join(dir, 'state', `${role}-endpoint.json`);
      const run = startProgram(binary, dir, outside.url);
      try {
        const endpoint = await until(
          () => {
            if (run.exit) throw new Error(`program ended early ${JSON.stringify(run.exit)}: ${run.output}`);
            return readEndpoint(endpointFile);
          },
          `${endpointFile}`,
        );
        assert.deepEqual(Object.keys(endpoint), ['url', 'token']);
        assert.match(endpoint.url, /^http:\/\/127\.0\.0\.1:\d+$/);
        assert.match(endpoint.token, /^[0-9a-f]{64}$/);
        assert.equal(fs.readFileSync(endpointFile, 'utf8'), JSON.stringify(endpoint), 'compact JSON');

        const page = await context.newPage();
        const seen = await watch(page);
        await page.goto(`${endpoint.url}/?token=${endpoint.token}`);
        assert.equal(new URL(page.url()).pathname, '/');
        assert.equal(new URL(page.url()).search, '', 'the start link drops the token from the address');

        await page.waitForFunction((n) => document.querySelectorAll('#nav button').length === n, tabs[role].length);
        const nav = await navState(page);
        assert.deepEqual(nav.labels, tabs[role]);
        // Signed out, the control center's tabs are inert and none is shown.
        assert.deepEqual(nav.active, role === 'base' ? [tabs[role][0]] : []);
        await page.waitForFunction(() => document.getElementById('version').textContent.startsWith('v0.1.'));
        assert.equal(await page.textContent('#roleName'), role === 'base' ? '插件底座' : '控制中心');
        assert.equal(await page.getAttribute('html', 'data-platform'), 'linux');
        assert.equal(await page.getAttribute('meta[name="ostrel-role"]', 'content'), role);
        assert.equal(await page.getAttribute('meta[name="ostrel-token"]', 'content'), endpoint.token);

        // The installer runs for real, inside the test's own home directory.
        await page.click('#installApp');
        await waitText(page, 'notice', '已安装，并创建桌面快捷方式。底座会在当前用户登录后自动运行。');
        assert.ok(fs.existsSync(path.join(dir, 'home', 'Desktop', `Ostrel ${role}.desktop`)), 'desktop entry made');

        await page.click('#quitApp');
        const exit = await until(() => run.exit, 'the program to end');
        assert.deepEqual(exit, { code: 0, signal: null }, run.output);
        assert.equal(fs.existsSync(endpointFile), false, 'endpoint file removed');
        assertClean(assert, seen);
        await page.close();
      } finally {
        if (!run.exit) run.child.kill('SIGKILL');
        await fsp.rm(dir, { recursive: true, force: true });
      }
    });
  }
});
