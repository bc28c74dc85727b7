// The plugin-base screens against the real program: ostrel-base --headless
// with the fake agent queue and the fake catalog (testing/fakes/control.py)
// over real TLS, signed packages of the test plugin, and Chromium.
//
// OSTREL_BUILD_DIR names the build tree (programs, ostrel-release and the
// test plugin); by default it is the one above OSTREL_BIN_DIR, else
// build/default of this repository.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launch, watch, assertClean, until, waitText, DEADLINE_MS } from './support.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir =
  process.env.OSTREL_BUILD_DIR ||
  (process.env.OSTREL_BIN_DIR ? path.resolve(process.env.OSTREL_BIN_DIR, '../..') : path.join(root, 'build/default'));
const baseBin = process.env.OSTREL_BASE_BIN || path.join(buildDir, 'foundation/cmd/ostrel-base/ostrel-base');
const shots = path.join(root, 'build/artifacts/screenshots');
const versionTable = JSON.parse(fs.readFileSync(path.join(root, 'testing/version_order.json'), 'utf8')).cases;

const CONSENT_TAIL = '。控制中心只有在你同时开启云端控制后才能调用。';

// The fake queue and catalog, driven over JSON lines.
async function startFakes() {
  const child = spawn('python3', [path.join(root, 'testing/fakes/control.py'), buildDir], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const ready = [];
  lines.on('line', (line) => {
    const reply = JSON.parse(line);
    if (waiting.length) waiting.shift()(reply);
    else ready.push(reply);
  });
  const next = () =>
    new Promise((resolve, reject) => {
      if (ready.length) return resolve(ready.shift());
      const timer = setTimeout(() => reject(new Error('the fakes did not answer')), 2 * DEADLINE_MS);
      waiting.push((reply) => {
        clearTimeout(timer);
        resolve(reply);
      });
    });
  const hello = await next();
  return {
    ...hello,
    async send(command) {
      child.stdin.write(JSON.stringify(command) + '\n');
      const reply = await next();
      if (reply.error) throw new Error(`fakes: ${reply.error}`);
      return reply;
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => child.on('exit', resolve));
    },
  };
}

// One plugin base on a fresh state directory; `prepare` may seed it first.
async function startBase(t, fakes, prepare) {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'ostrel-base-ui-'));
  const state = path.join(dir, 'state');
  await fsp.mkdir(state, { mode: 0o700, recursive: true });
  if (prepare) await prepare(state);
  const home = path.join(dir, 'home');
  const child = spawn(baseBin, ['--headless', '--state', state, '--cloud', fakes.queue, '--catalog', fakes.catalog], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      ...fakes.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/ostrel-test-bus',
    },
  });
  const run = { output: '', exit: null };
  child.stdout.on('data', (d) => (run.output += d));
  child.stderr.on('data', (d) => (run.output += d));
  child.on('exit', (code, signal) => (run.exit = { code, signal }));
  t.after(async () => {
    if (!run.exit) child.kill('SIGKILL');
    await fsp.rm(dir, { recursive: true, force: true });
  });
  const endpointFile = path.join(state, 'base-endpoint.json');
  const endpoint = await until(() => {
    if (run.exit) throw new Error(`ostrel-base ended early ${JSON.stringify(run.exit)}: ${run.output}`);
    try {
      return JSON.parse(fs.readFileSync(endpointFile, 'utf8'));
    } catch {
      return null;
    }
  }, endpointFile);
  const api = async (p, body) => {
    const res = await fetch(`${endpoint.url}/api/${p}`, {
      method: body ? 'POST' : 'GET',
      headers: { 'X-Ostrel-Token': endpoint.token, 'Content-Type': 'application/json' },
      body: body ? JSON.stringify(body) : undefined,
    });
    const reply = await res.json();
    assert.equal(res.status, 200, JSON.stringify(reply));
    return reply;
  };
  return { endpoint, state, api, status: () => api('status') };
}

// A page on the base's start link, recording the API calls it makes, console
// errors and policy violations. With `clock`, timers run only when the test
// advances them.
async function openPage(t, context, base, { clock = false } = {}) {
  const page = await context.newPage();
  t.after(() => page.close());
  if (clock) await page.clock.install();
  const seen = await watch(page);
  const consoleErrors = [];
  page.on('console', (m) => {
    // None at all: the page names its icon, so the browser asks for no
    // /favicon.ico (which the console does not serve).
    if (m.type() === 'error') consoleErrors.push(`${m.text()} (${m.location().url})`);
  });
  const calls = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/')) calls.push({ method: r.method(), path: url.pathname.slice(5), body: r.postData() });
  });
  await page.goto(`${base.endpoint.url}/?token=${base.endpoint.token}`);
  await page.waitForFunction(() => state.status !== null);
  return {
    page,
    calls,
    posts: (p) => calls.filter((c) => c.method === 'POST' && c.path === p).map((c) => JSON.parse(c.body)),
    done() {
      assertClean(assert, seen);
      assert.deepEqual(consoleErrors, [], 'no console error');
    },
  };
}

async function shot(page, name) {
  await fsp.mkdir(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, name), fullPage: true });
}

async function openTab(page, label, heading) {
  await page.click(`#nav button:text-is("${label}")`);
  await waitText(page, 'heading', heading);
}

// One plugin card as drawn.
function card(page, id) {
  return page.evaluate((id) => {
    const el = [...document.querySelectorAll('.plugin-card')].find((c) => c.dataset.plugin === id);
    if (!el) return null;
    return {
      name: el.querySelector('h3').textContent,
      badge: el.querySelector('.badge').textContent,
      version: el.querySelector('.version').textContent,
      error: el.querySelector('.plugin-error')?.textContent ?? '',
      errorTip: el.querySelector('.plugin-error')?.title ?? '',
      errorPast: el.querySelector('.plugin-error')?.classList.contains('past') ?? false,
      pills: [...el.querySelectorAll('.pill')].map((p) => p.textContent),
      pillTips: [...el.querySelectorAll('.pill')].map((p) => p.title),
      buttons: [...el.querySelectorAll('button')].map((b) => (b.disabled ? `(${b.textContent})` : b.textContent)),
    };
  }, id);
}

async function waitCard(page, id, want) {
  let last;
  try {
    return await until(async () => {
      last = await card(page, id);
      return last && Object.entries(want).every(([k, v]) => JSON.stringify(last[k]) === JSON.stringify(v)) && last;
    }, `card ${id} ${JSON.stringify(want)}`);
  } catch (error) {
    error.message += `; last drawn ${JSON.stringify(last)}`;
    throw error;
  }
}

function clickCard(page, id, text) {
  return page.click(`.plugin-card[data-plugin="${id}"] button:text-is("${text}")`);
}

describe('plugin-base screens', () => {
  let context;
  let fakes;
  before(async () => {
    assert.ok(fs.existsSync(baseBin), `program not built: ${baseBin}`);
    [context, fakes] = await Promise.all([launch(), startFakes()]);
    // A catalog to read at page start (the plugin test serves its own).
    await fakes.send({ cmd: 'catalog', packages: [{ id: 'demo', version: '1.0.0' }] });
  });
  after(async () => {
    if (fakes) {
      const { violations } = await fakes.send({ cmd: 'violations' });
      assert.deepEqual(violations, [], 'envelopes the fake queue refused');
      await fakes.close();
    }
    await context?.close();
  });

  test('the update offer follows the shared version table', async (t) => {
    const base = await startBase(t, fakes);
    const p = await openPage(t, context, base);
    const got = await p.page.evaluate(
      (cases) => cases.map(([a, b]) => [Math.sign(compareVersions(a, b)), Math.sign(compareVersions(b, a))]),
      versionTable,
    );
    versionTable.forEach(([a, b, want], i) => {
      assert.deepEqual(got[i].map((v) => v + 0), [want, -want + 0], `compare(${JSON.stringify(a)}, ${JSON.stringify(b)})`);
    });
    p.done();
  });

  test('overview: typing survives the periodic refresh; saving posts the config', async (t) => {
    const base = await startBase(t, fakes);
    const p = await openPage(t, context, base, { clock: true });
    const { page } = p;
    const status = await base.status();
    await waitText(page, 'heading', '插件底座');
    assert.equal(await page.textContent('#subtitle'), '独立运行，各项能力由本机授权的插件提供。');
    assert.equal(await page.textContent('#connection'), '未开启云端控制');
    const overview = await page.evaluate(() => ({
      name: document.querySelector('#content h2').textContent,
      badge: document.querySelector('#content .badge').textContent,
      badgeGreen: document.querySelector('#content .badge').classList.contains('green'),
      peer: document.querySelector('#content .mono').textContent,
      figures: [...document.querySelectorAll('.figure')].map((f) => f.textContent),
      field: document.getElementById('deviceName').value,
      max: document.getElementById('deviceName').maxLength,
      cloudOn: document.getElementById('cloudOn').checked,
      text: document.getElementById('content').textContent,
    }));
    assert.deepEqual(
      { ...overview, text: undefined },
      {
        name: status.config.name,
        badge: 'Linux',
        badgeGreen: true,
        peer: status.peer,
        figures: ['0已安装插件', '0已启用插件'],
        field: status.config.name,
        max: 128,
        cloudOn: false,
        text: undefined,
      },
    );
    for (const text of [
      '机器名称',
      '允许控制中心通过官网向本机发送命令',
      '此设置保存后持续有效。可随时关闭，停止插件及其运行中的任务。',
      '保存设置',
      '关闭窗口后底座继续运行。再次双击可打开管理界面；“退出程序”会停止底座和所有插件。',
    ]) {
      assert.ok(overview.text.includes(text), text);
    }

    // Half-typed name: two periodic refreshes read the status but leave the
    // field (the very same element) alone.
    await page.click('#deviceName');
    await page.fill('#deviceName', 'lab 7 typing');
    await page.evaluate(() => (document.getElementById('deviceName').dataset.marker = 'kept'));
    const reads = p.calls.filter((c) => c.path === 'status').length;
    for (let i = 1; i <= 2; i++) {
      await page.clock.runFor(6_000);
      await until(() => p.calls.filter((c) => c.path === 'status').length >= reads + i, `periodic status read ${i}`);
      await until(() => page.evaluate(() => !timedRefreshRunning), 'the periodic refresh to finish');
    }
    assert.deepEqual(
      await page.evaluate(() => {
        const el = document.getElementById('deviceName');
        return [el.value, el.dataset.marker, document.activeElement === el];
      }),
      ['lab 7 typing', 'kept', true],
    );

    await page.check('#cloudOn');
    await page.click('#saveConfig');
    await waitText(page, 'notice', '已保存');
    assert.deepEqual(p.posts('config'), [{ enabled: true, name: 'lab 7 typing' }]);
    const saved = await base.status();
    assert.deepEqual([saved.config.enabled, saved.config.name], [true, 'lab 7 typing']);
    // The agent reaches the fake queue; the periodic refresh updates the badge.
    await until(async () => {
      await page.clock.runFor(6_000);
      return (await page.textContent('#connection')) === '云端已连接';
    }, 'the connected badge');
    assert.ok(await page.evaluate(() => document.getElementById('connection').classList.contains('green')));
    assert.equal(await page.inputValue('#deviceName'), 'lab 7 typing');
    await shot(page, 'base-overview.png');
    p.done();
  });

  test('records: empty text, then 100 jobs newest first, redrawn by the periodic refresh', async (t) => {
    const base = await startBase(t, fakes);
    const p = await openPage(t, context, base, { clock: true });
    const { page } = p;
    await openTab(page, '执行记录', '执行记录');
    assert.equal(await page.textContent('#subtitle'), '仅记录命令名称和结果；参数、键盘输入和输出不显示在这里。');
    assert.deepEqual(await page.$$eval('table.events th', (th) => th.map((h) => h.textContent)), ['时间', '操作', '结果']);
    assert.equal(await page.$$eval('table.events tbody tr', (tr) => tr.length), 0);
    assert.equal(await page.textContent('#content .empty'), '暂无执行记录');

    await base.api('config', { enabled: true, name: 'records' });
    const connected = await until(async () => {
      const s = await base.status();
      return s.state === 'connected' && s;
    }, 'the agent to connect');
    // Every tenth job calls a plugin that is not installed: a failed event
    // with a code. The last job is one of them.
    const commands = Array.from({ length: 100 }, (_, i) =>
      i % 10 === 9 ? { op: 'plugin.call', plugin: { id: 'ghost', op: 'echo', data: { i } } } : { op: 'plugin.list' },
    );
    const { replies } = await fakes.send({
      cmd: 'jobs',
      peer: connected.peer,
      session: connected.config.session,
      commands,
    });
    assert.equal(replies.length, 100);
    const events = (await until(async () => {
      const s = await base.status();
      return s.events.length === 100 && s;
    }, '100 events')).events;
    assert.ok(events.some((e) => !e.ok && e.code), 'some failed events carry a code');

    await page.clock.runFor(6_000); // the periodic refresh redraws this tab
    await until(async () => (await page.$$eval('table.events tbody tr', (tr) => tr.length)) === 100, '100 rows');
    const rows = await page.$$eval('table.events tbody tr', (trs) =>
      trs.map((tr) => {
        const [time, op, result] = tr.querySelectorAll('td');
        const b = result.querySelector('.badge');
        return { time: time.textContent, op: op.textContent, mono: op.classList.contains('mono'), result: b.textContent, cls: b.className };
      }),
    );
    // A failed event's code shows by its label, the code as tooltip.
    const labels = await page.evaluate((codes) => codes.map((c) => labelOf(c, '未知结果').text), events.map((e) => e.code || ''));
    const want = events
      .slice()
      .reverse()
      .map((e, i, all) => ({
        op: e.op,
        mono: true,
        result: e.ok ? '完成' : e.code ? labels[events.length - 1 - i] : '失败',
        cls: e.ok ? 'badge green' : 'badge amber',
      }));
    assert.deepEqual(rows.map(({ time, ...r }) => r), want);
    assert.ok(!rows.some((r) => /[a-z]_[a-z]/.test(r.result)), 'no raw code is shown');
    assert.equal(rows[0].op, 'plugin.call', 'the last job first');
    assert.equal(rows[99].op, 'plugin.list');
    for (const r of rows) assert.notEqual(r.time, '—');
    assert.equal(await page.$('#content .empty'), null);
    await shot(page, 'base-events.png');
    p.done();
  });

  test('plugins: catalog cards, quarantine, consent (Esc and enable), update 1.10.0 over 1.9.0', async (t) => {
    await fakes.send({
      cmd: 'catalog',
      packages: [
        { id: 'demo', version: '1.9.0', permissions: ['desktop.input'] },
        { id: 'broken', version: '1.0.0' },
      ],
    });
    // An installation record that does not parse: quarantined at start.
    const base = await startBase(t, fakes, async (state) => {
      await fsp.mkdir(path.join(state, 'plugins/broken'), { recursive: true, mode: 0o700 });
      await fsp.writeFile(path.join(state, 'plugins/broken/installed.json'), '{"manifest":', { mode: 0o600 });
    });
    const p = await openPage(t, context, base);
    const { page } = p;
    await openTab(page, '插件管理', '插件管理');
    assert.equal(await page.textContent('#subtitle'), '安装、授权与启停都在本机完成。插件异常会停止该插件。');
    await waitCard(page, 'demo', {
      name: 'demo plugin',
      badge: '未安装',
      version: '1.9.0',
      buttons: ['安装'],
    });
    assert.deepEqual(await page.$$eval('.plugin-card', (c) => c.map((e) => e.dataset.plugin)), ['demo', 'broken']);
    // A quarantined copy has no version to trust, whatever the catalog
    // offers; the reinstall says which version it brings.
    await waitCard(page, 'broken', {
      name: '异常插件 broken',
      badge: '已停用',
      version: '版本未知（安装数据损坏）',
      error: '插件安装数据无效',
      errorTip: 'invalid plugin installation broken',
      errorPast: false,
      buttons: ['(启用)', '卸载', '重新安装 1.0.0'],
    });

    await clickCard(page, 'demo', '安装');
    await waitText(page, 'notice', '安装完成。启用前请确认插件权限。');
    await waitCard(page, 'demo', {
      badge: '已停用',
      version: '1.9.0',
      pills: ['控制鼠标与键盘'],
      pillTips: ['desktop.input'],
      buttons: ['启用', '卸载'],
    });

    // A permission without a label shows as unknown, with its name. The package format
    // admits only the four known permissions, so the status the page reads
    // gets one added on the way.
    await page.route('**/api/status', async (route) => {
      const response = await route.fetch();
      const status = await response.json();
      for (const plugin of status.plugins) if (plugin.manifest.id === 'demo') plugin.manifest.permissions.push('x.y');
      await route.fulfill({ response, json: status });
    });
    await page.click('#refresh');
    await waitCard(page, 'demo', { pills: ['控制鼠标与键盘', '未识别的权限（x.y）'] });

    await clickCard(page, 'demo', '启用');
    await page.waitForSelector('#confirm[open]');
    assert.equal(await page.textContent('#confirmTitle'), '启用 demo plugin');
    assert.equal(await page.textContent('#confirmText'), '该插件将获得：控制鼠标与键盘、未识别的权限（x.y）' + CONSENT_TAIL);
    await shot(page, 'base-consent.png');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#confirm:not([open])', { state: 'attached' });
    await until(() => page.evaluate(() => !state.busy), 'the action to end');
    assert.deepEqual(p.posts('plugin/enable'), [], 'Esc posts nothing');
    assert.equal((await base.status()).plugins.find((x) => x.manifest.id === 'demo').enabled, false);
    await waitCard(page, 'demo', { badge: '已停用', buttons: ['启用', '卸载'] });

    await clickCard(page, 'demo', '启用');
    await page.waitForSelector('#confirm[open]');
    await page.click('#confirmYes');
    await waitCard(page, 'demo', { badge: '已启用', buttons: ['停用', '卸载'] });
    assert.equal(await page.evaluate(() => document.getElementById('confirm').open), false);
    assert.deepEqual(p.posts('plugin/enable'), [{ id: 'demo', enabled: true }]);
    assert.equal((await base.status()).plugins.find((x) => x.manifest.id === 'demo').enabled, true);
    await page.unroute('**/api/status');

    // 1.10.0 sorts after 1.9.0: offered, but not while the plugin is enabled.
    await fakes.send({ cmd: 'catalog', packages: [{ id: 'demo', version: '1.10.0', permissions: ['desktop.input'] }, { id: 'broken' }] });
    await page.click('#loadCatalog');
    await waitCard(page, 'demo', { version: '1.9.0', buttons: ['停用', '卸载', '(更新到 1.10.0)'] });
    await clickCard(page, 'demo', '停用'); // disabling asks nothing
    await waitCard(page, 'demo', { badge: '已停用', buttons: ['启用', '卸载', '更新到 1.10.0'] });
    await shot(page, 'base-plugins.png'); // the update offer and the quarantined card
    assert.equal(await page.evaluate(() => document.getElementById('confirm').open), false);
    assert.deepEqual(p.posts('plugin/enable'), [{ id: 'demo', enabled: true }, { id: 'demo', enabled: false }]);
    await clickCard(page, 'demo', '更新到 1.10.0');
    await waitCard(page, 'demo', { badge: '已停用', version: '1.10.0', buttons: ['启用', '卸载'] });
    assert.equal((await base.status()).plugins.find((x) => x.manifest.id === 'demo').manifest.version, '1.10.0');

    // Reinstalling the quarantined plugin from the catalog heals it.
    await clickCard(page, 'broken', '重新安装 1.0.0');
    await waitCard(page, 'broken', { name: 'broken plugin', badge: '已停用', error: '', buttons: ['启用', '卸载'] });
    assert.deepEqual(p.posts('plugin/install'), [{ id: 'demo' }, { id: 'demo' }, { id: 'broken' }]);

    await clickCard(page, 'broken', '卸载');
    await waitCard(page, 'broken', { badge: '未安装', buttons: ['安装'] });
    assert.deepEqual(p.posts('plugin/remove'), [{ id: 'broken' }]);
    p.done();
  });

  test('plugin cards follow the status: a crash while it stands, then as history; changed cards redraw by themselves', async (t) => {
    await fakes.send({ cmd: 'catalog', packages: [{ id: 'demo', version: '1.0.0' }] });
    const base = await startBase(t, fakes);
    await base.api('plugin/install', { id: 'demo' });
    const p = await openPage(t, context, base, { clock: true });
    const { page } = p;
    // The status as the agent reports it, with the plugin's crash record
    // set by the test.
    let crash = {};
    await page.route('**/api/status', async (route) => {
      const response = await route.fetch();
      const status = await response.json();
      for (const plugin of status.plugins) Object.assign(plugin, crash);
      await route.fulfill({ response, json: status });
    });
    await openTab(page, '插件管理', '插件管理');
    await waitCard(page, 'demo', { version: '1.0.0', error: '', buttons: ['启用', '卸载'] });

    // A crash: red, by its label, the raw text as tooltip.
    crash = { error: 'Plugin exited or returned an invalid response', running: false };
    await page.clock.runFor(6_000);
    await waitCard(page, 'demo', {
      error: '插件异常退出或返回了无效结果',
      errorTip: 'Plugin exited or returned an invalid response',
      errorPast: false,
    });
    // The plugin runs again: the crash text is history, redrawn by the
    // periodic refresh alone.
    crash = { error: 'Plugin exited or returned an invalid response', running: true };
    await page.clock.runFor(6_000);
    await waitCard(page, 'demo', { error: '上次异常（插件已重新运行）：插件异常退出或返回了无效结果', errorPast: true });
    crash = { running: true };
    await page.clock.runFor(6_000);
    await waitCard(page, 'demo', { error: '' });
    // A status that does not change leaves the cards (and their buttons) alone.
    await page.evaluate(() => (document.querySelector('.plugin-card').dataset.kept = '1'));
    await page.clock.runFor(6_000);
    await until(() => page.evaluate(() => !timedRefreshRunning), 'the periodic refresh to finish');
    assert.equal(await page.evaluate(() => document.querySelector('.plugin-card').dataset.kept), '1');
    p.done();
  });
});
