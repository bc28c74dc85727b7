// Every screen of both roles at three window widths (1280, 900 and 390 px)
// against a mimic console with portal and agent data: a screenshot of each
// for the artifacts, no sideways scrolling, and no console error at all (the
// favicon included). The program form's examples follow the platform that
// the console writes into the page.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { startMimic, json, webDir } from './mimic.js';
import { launch, watch, assertClean, waitText } from './support.js';

const shots = path.resolve(webDir, '../../../build/artifacts/screenshots');
const WIDTHS = [1280, 900, 390];

const PEER = '0123456789abcdef0123456789abcdef01234567';
const DEVICES = [
  { peer: PEER, name: '测试机 一号', os: 'linux / base', version: 'v0.1.0', online: true, seen: Date.UTC(2026, 11, 14, 9, 30), computer_control: true },
  { peer: 'fedcba9876543210fedcba9876543210fedcba98', name: '', os: 'windows / base', version: 'v0.1.0', online: false, seen: 'n/a', computer_control: false },
];
const TASK = {
  id: '0'.repeat(32),
  peer: PEER,
  device: '测试机 一号',
  request: '检查底座插件和桌面是否可用。',
  message: '底座在线，插件 programs 已启用。',
  status: 'complete',
  steps: [{ op: 'computer.info', status: 'ok', data: { os: 'linux' } }, { op: 'plugin.list', status: 'permission_denied' }],
};
const RUNS = [
  { id: 'run-1', plan: 'platform', created: Date.UTC(2026, 11, 14, 10), status: 'complete' },
  { id: 'run-2', plan: 'diagnostic', created: Date.UTC(2026, 11, 14, 11), status: 'running' },
];
const MANIFEST = (id, version, extra = {}) => ({
  id,
  name: id + ' plugin',
  description: '第一方插件 ' + id,
  version,
  protocol: 1,
  operations: ['computer.info'],
  permissions: ['system.read', 'desktop.capture'],
  ...extra,
});
const STATUS = {
  peer: '12D3KooWScreens',
  version: 'v0.1.0',
  config: { enabled: true, name: 'lab-7', session: 's', consented: 1 },
  state: 'connected',
  operation: 'plugin.list',
  events: [
    { at: Date.UTC(2026, 11, 14, 9), op: 'computer.info', ok: true },
    { at: Date.UTC(2026, 11, 14, 9, 1), op: 'plugin.call', ok: false, code: 'plugin_disabled' },
  ],
  plugins: [
    { manifest: MANIFEST('system', '1.0.0'), build: {}, enabled: true, running: true, error: 'Plugin exited or returned an invalid response', quarantined: false },
    { manifest: MANIFEST('programs', '1.9.0'), build: {}, enabled: false, running: false, quarantined: false },
    { manifest: { id: 'broken', name: '异常插件 broken', description: '安装数据损坏，请重新安装', operations: [], permissions: [], protocol: 0 }, build: {}, enabled: false, running: false, error: 'invalid plugin installation broken', quarantined: true },
  ],
};
const CATALOG = {
  version: '1',
  packages: ['system', 'programs', 'broken', 'desktop'].map((id) => ({
    id,
    name: id + ' plugin',
    description: '目录中的 ' + id,
    build: { version: id === 'programs' ? '1.10.0' : '1.0.0' },
  })),
  downloads: null,
};

async function open(t, context, role, platform = 'linux') {
  const mimic = await startMimic({ role, platform });
  t.after(() => mimic.close());
  if (role === 'center') {
    mimic.routes.set('GET /api/cloud/session', (req, res) => json(res, 200, { email: 'operator@example.com' }));
    mimic.routes.set('GET /api/cloud/test-control/monitor', (req, res) => json(res, 200, { devices: DEVICES }));
    mimic.routes.set('GET /api/cloud/assistant/tasks', (req, res) => json(res, 200, { task: TASK }));
    mimic.routes.set('GET /api/cloud/test-control/runs', (req, res) => json(res, 200, { runs: RUNS }));
  } else {
    mimic.routes.set('GET /api/status', (req, res) => json(res, 200, STATUS));
    mimic.routes.set('GET /api/catalog', (req, res) => json(res, 200, CATALOG));
  }
  const page = await context.newPage();
  t.after(() => page.close());
  await page.setViewportSize({ width: 1280, height: 860 });
  const seen = await watch(page);
  const consoleErrors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(`${m.text()} (${m.location().url})`);
  });
  const requests = [];
  page.on('request', (r) => requests.push(new URL(r.url()).pathname));
  await page.goto(mimic.startLink);
  await page.waitForFunction(() => document.getElementById('content').childElementCount > 0);
  return {
    page,
    requests,
    done() {
      assertClean(assert, seen);
      assert.deepEqual(consoleErrors, [], 'no console error at all');
      assert.ok(!requests.includes('/favicon.ico'), 'the page names its own icon');
    },
  };
}

// Screenshots of the current screen at every width; nothing scrolls sideways.
async function shootAll(page, name) {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 860 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${name} at ${width} px scrolls sideways by ${overflow} px`);
    await fsp.mkdir(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, `screen-${name}-${width}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1280, height: 860 });
}

async function tab(page, label, heading) {
  await page.click(`#nav button:text-is("${label}")`);
  await waitText(page, 'heading', heading);
}

describe('every screen at 1280, 900 and 390 px', () => {
  let context;
  before(async () => {
    context = await launch();
  });
  after(async () => {
    await context?.close();
  });

  test('control center', async (t) => {
    const p = await open(t, context, 'center');
    const { page } = p;
    await waitText(page, 'heading', '设备');
    await page.waitForSelector('.card');
    await shootAll(page, 'center-devices');
    await page.click('[data-device="0"]');
    await page.waitForSelector('#sysInfo');
    assert.equal(await page.getAttribute('#program', 'placeholder'), '/usr/bin/env');
    assert.equal(await page.getAttribute('#args', 'placeholder'), '["uname","-a"]');
    await shootAll(page, 'center-remote');
    await tab(page, 'DeepSeek 助手', 'DeepSeek 助手');
    await page.waitForSelector('.assistant-message');
    await shootAll(page, 'center-assistant');
    await tab(page, '测试报告', '测试报告');
    await page.waitForSelector('.report-line');
    await shootAll(page, 'center-reports');
    p.done();
  });

  test('control center signed out', async (t) => {
    const mimic = await startMimic({ role: 'center' });
    t.after(() => mimic.close());
    const page = await context.newPage();
    t.after(() => page.close());
    const seen = await watch(page);
    const consoleErrors = [];
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      // The signed-out session read answers 401: the browser's own note on it
      // is the only error there is.
      const where = new URL(m.location().url || 'about:blank');
      if (/^Failed to load resource/.test(m.text()) && where.pathname === '/api/cloud/session') return;
      consoleErrors.push(`${m.text()} (${m.location().url})`);
    });
    await page.goto(mimic.startLink);
    await page.waitForSelector('#loginForm');
    await shootAll(page, 'center-sign-in');
    assertClean(assert, seen);
    assert.deepEqual(consoleErrors, []);
  });

  test('the program examples follow the platform', async (t) => {
    const p = await open(t, context, 'center', 'windows');
    const { page } = p;
    await page.waitForSelector('.card');
    await page.click('[data-device="0"]');
    await page.waitForSelector('#sysInfo');
    assert.equal(await page.getAttribute('#program', 'placeholder'), 'C:\\Windows\\System32\\cmd.exe');
    assert.equal(await page.getAttribute('#args', 'placeholder'), '["/c","ver"]');
    p.done();
  });

  test('plugin base', async (t) => {
    const p = await open(t, context, 'base');
    const { page } = p;
    await waitText(page, 'heading', '插件底座');
    await shootAll(page, 'base-overview');
    await tab(page, '插件管理', '插件管理');
    await page.waitForSelector('.plugin-card');
    await shootAll(page, 'base-plugins');
    await page.click('.plugin-card[data-plugin="programs"] button:text-is("启用")');
    await page.waitForSelector('#confirm[open]');
    await shootAll(page, 'base-consent');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !state.busy);
    await tab(page, '执行记录', '执行记录');
    await shootAll(page, 'base-events');
    p.done();
  });
});
