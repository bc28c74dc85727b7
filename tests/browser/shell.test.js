// The page shell against a mimic console: skeleton and navigation per role,
// the local API helper's error rules, one action at a time, the timers and
// the layout breakpoints.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startMimic, json, webDir } from './mimic.js';
import { launch, watch, assertClean, waitText, waitNotice, navState } from './support.js';

// Opens the page of a fresh mimic console through its start link; both go
// away when the test ends, whatever its outcome.
async function open(t, context, options = {}) {
  const mimic = await startMimic(options);
  t.after(() => mimic.close());
  const page = await context.newPage();
  t.after(() => page.close());
  if (options.viewport) await page.setViewportSize(options.viewport);
  if (options.clock) await page.clock.install();
  const seen = await watch(page);
  await page.goto(mimic.startLink);
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  return {
    mimic,
    page,
    seen,
    done() {
      assertClean(assert, seen);
    },
  };
}

describe('page shell', () => {
  let context;
  before(async () => {
    context = await launch();
  });
  after(async () => {
    await context?.close();
  });

  test('control center: skeleton, navigation and tabs', async (ctx) => {
    const t = await open(ctx, context, { role: 'center' });
    const { page } = t;
    assert.equal(await page.title(), 'Ostrel');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    assert.equal(await page.getAttribute('html', 'data-platform'), 'linux');
    assert.equal(await page.textContent('#roleName'), '控制中心');
    assert.equal(await page.textContent('#version'), 'v0.1.0');
    assert.equal(await page.textContent('#mobileVersion'), 'v0.1.0');
    // The badge starts as "就绪"; the control center's first session read replaces it at once.
    assert.match(fs.readFileSync(path.join(webDir, 'index.html'), 'utf8'), /<span id="connection" class="badge">就绪<\/span>/);
    assert.equal(await page.textContent('#eyebrow'), 'OSTREL PLATFORM');
    assert.equal(await page.isHidden('#notice'), true);
    assert.equal(await page.getAttribute('#notice', 'role'), 'status');
    assert.equal(await page.isVisible('#confirm'), false);
    // Signed out, the sign-in form is the only screen: the tabs are inert
    // and none is marked as shown.
    await page.waitForSelector('#loginForm');
    assert.deepEqual(await navState(page), {
      labels: ['设备', '远程操作', 'DeepSeek 助手', '测试报告'],
      active: [],
    });
    assert.deepEqual(await page.$$eval('#nav button', (b) => b.map((x) => x.disabled)), [true, true, true, true]);
    assert.equal(await page.textContent('#heading'), '控制中心');
    assert.equal(await page.textContent('#connection'), '尚未登录');
    await page.evaluate(() => document.querySelector('#nav button[data-tab="remote"]').click());
    assert.deepEqual((await navState(page)).active, []);
    assert.ok(await page.$('#loginForm'), 'still the sign-in form');

    // After sign-in the operator lands on the device list, whatever was
    // clicked before.
    const { mimic } = t;
    mimic.routes.set('POST /api/cloud/login/verify', (req, res) => json(res, 200, { email: 'a@example.com' }));
    mimic.routes.set('GET /api/cloud/test-control/monitor', (req, res) => json(res, 200, { devices: [] }));
    mimic.routes.set('GET /api/cloud/test-control/runs', (req, res) => json(res, 200, { runs: [] }));
    await page.fill('#email', 'a@example.com');
    await page.fill('#code', '123456');
    await page.click('#login');
    await waitText(page, 'heading', '设备');
    assert.deepEqual(await navState(page), {
      labels: ['设备', '远程操作', 'DeepSeek 助手', '测试报告'],
      active: ['设备'],
    });
    assert.deepEqual(await page.$$eval('#nav button', (b) => b.map((x) => x.disabled)), [false, false, false, false]);

    await page.click('#nav button:has-text("测试报告")');
    await waitText(page, 'heading', '测试报告');
    assert.deepEqual((await navState(page)).active, ['测试报告']);
    assert.equal(await page.evaluate(() => state.tab), 'reports');
    // Navigation is not an action: it works while one is running.
    await page.evaluate(() => {
      state.busy = true;
    });
    await page.click('#nav button:has-text("远程操作")');
    await waitText(page, 'heading', '远程操作');
    t.done();
  });

  test('plugin base: navigation and the catalog read at start', async (ctx) => {
    const t = await open(ctx, context, { role: 'base' });
    const { page, mimic } = t;
    assert.equal(await page.textContent('#roleName'), '插件底座');
    assert.deepEqual(await navState(page), {
      labels: ['底座状态', '插件管理', '执行记录'],
      active: ['底座状态'],
    });
    assert.equal(await page.evaluate(() => state.tab), 'overview');
    // A failed catalog read is reported and the page goes on.
    await waitNotice(page, '插件目录暂时不可用：出现了未能识别的错误。', 'catalog unavailable');
    assert.ok(mimic.requests.some((r) => r.path === '/api/catalog'));
    await page.click('#nav button:has-text("执行记录")');
    await waitText(page, 'heading', '执行记录');
    t.done();
  });

  test('install: missing installer, failure text, success text', async (ctx) => {
    const t = await open(ctx, context, { role: 'center' });
    const { page, mimic } = t;
    await page.click('#installApp');
    await waitNotice(page, '安装到本机未完成：请求失败 (404)');

    mimic.routes.set('POST /api/local/install', (req, res) => json(res, 400, { error: 'create shortcut: denied' }));
    await page.click('#installApp');
    await waitNotice(page, '安装到本机未完成：无法创建桌面快捷方式', 'create shortcut: denied');

    mimic.routes.set('POST /api/local/install', (req, res) => json(res, 200, { ok: true }));
    await page.click('#installApp');
    await waitText(page, 'notice', '已安装，并创建桌面快捷方式。底座会在当前用户登录后自动运行。');
    const posts = mimic.requests.filter((r) => r.path === '/api/local/install');
    assert.equal(posts.length, 3);
    for (const r of posts) assert.deepEqual([r.method, r.body], ['POST', '{}']);
    t.done();
  });

  test('api: requests, error texts and status, raw captures', async (ctx) => {
    const t = await open(ctx, context, { role: 'center' });
    const { page, mimic } = t;
    const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xd9]);
    const replies = {
      'GET /api/e500': (req, res) => {
        res.writeHead(500);
        res.end();
      },
      'GET /api/e401': (req, res) => json(res, 401, { error: '未登录' }),
      'GET /api/e502': (req, res) => json(res, 502, { detail: 'no error member' }),
      'GET /api/ok': (req, res) => json(res, 200, { value: '<&>' }),
      'POST /api/echo': (req, res, body) =>
        json(res, 200, { type: req.headers['content-type'], token: req.headers['x-ostrel-token'], body }),
      'GET /api/echo': (req, res) =>
        json(res, 200, { type: req.headers['content-type'], token: req.headers['x-ostrel-token'] }),
      'GET /api/jpeg': (req, res) => {
        res.writeHead(200, { 'Content-Type': 'image/jpeg' });
        res.end(jpeg);
      },
      'GET /api/empty-jpeg': (req, res) => {
        res.writeHead(200, { 'Content-Type': 'image/jpeg' });
        res.end();
      },
      'GET /api/png': (req, res) => {
        res.writeHead(200, { 'Content-Type': 'image/png' });
        res.end(jpeg);
      },
      'GET /api/jpeg-param': (req, res) => {
        res.writeHead(200, { 'Content-Type': 'image/jpeg; q=1' });
        res.end(jpeg);
      },
    };
    for (const [key, handler] of Object.entries(replies)) mimic.routes.set(key, handler);

    const call = (path, body, raw) =>
      page.evaluate(
        async ([path, body, raw]) => {
          try {
            const value = await api(path, body === '(none)' ? undefined : body, raw);
            return { ok: value instanceof Blob ? { blob: value.size, type: value.type } : value };
          } catch (error) {
            return error.status === undefined ? { message: error.message } : { message: error.message, status: error.status };
          }
        },
        [path, body, raw],
      );

    const invalid = '收到的截图无效，请重新采集。';
    const cases = [
      ['e500', '(none)', false, { message: '请求失败 (500)', status: 500 }],
      ['e401', '(none)', false, { message: '未登录', status: 401 }],
      ['e502', '(none)', false, { message: '请求失败 (502)', status: 502 }],
      ['missing', '(none)', false, { message: '请求失败 (404)', status: 404 }],
      ['ok', '(none)', false, { ok: { value: '<&>' } }],
      ['echo', '(none)', false, { ok: { type: 'application/json', token: mimic.token } }],
      ['echo', { a: [1, '中'] }, false, { ok: { type: 'application/json', token: mimic.token, body: '{"a":[1,"中"]}' } }],
      ['jpeg', '(none)', true, { ok: { blob: 4, type: 'image/jpeg' } }],
      ['empty-jpeg', '(none)', true, { message: invalid }],
      ['png', '(none)', true, { message: invalid }],
      ['jpeg-param', '(none)', true, { message: invalid }],
      ['e500', '(none)', true, { message: '请求失败 (500)', status: 500 }],
    ];
    for (const [path, body, raw, want] of cases) {
      assert.deepEqual(await call(path, body, raw), want, `api(${path}, ${JSON.stringify(body)}, ${raw})`);
    }
    // The console checks the header only; the page must send it on every call.
    const unguarded = await page.evaluate(async () => (await fetch('/api/meta')).status);
    assert.equal(unguarded, 403);
    t.done();
  });

  test('a button pressed while an action runs does nothing', async (ctx) => {
    const t = await open(ctx, context, { role: 'center' });
    const { page, mimic } = t;
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    let arrived;
    const first = new Promise((resolve) => {
      arrived = resolve;
    });
    mimic.routes.set('POST /api/local/install', async (req, res) => {
      arrived();
      await held;
      res.writeHead(500);
      res.end();
    });
    await page.click('#installApp');
    await first;
    assert.equal(await page.evaluate(() => state.busy), true);
    await page.click('#installApp');
    await page.click('#quitApp');
    await page.click('#refresh');
    release();
    await waitNotice(page, '安装到本机未完成：请求失败 (500)');
    await page.waitForFunction(() => state.busy === false);
    const calls = mimic.requests.filter((r) => r.path.startsWith('/api/local/'));
    assert.deepEqual(calls.map((r) => r.path), ['/api/local/install']);

    // After a failure the next action runs again.
    mimic.routes.set('POST /api/local/install', (req, res) => json(res, 200, { ok: true }));
    await page.click('#installApp');
    await waitText(page, 'notice', '已安装，并创建桌面快捷方式。底座会在当前用户登录后自动运行。');
    t.done();
  });

  test('esc and fmt', async (ctx) => {
    const t = await open(ctx, context, { role: 'center' });
    const got = await t.page.evaluate(() => ({
      none: [esc(undefined), esc(null)],
      text: esc(`<a href="x" title='y'>&amp;</a>`),
      number: esc(0),
      badge: badge('<b>', 'green'),
      plainBadge: badge('在线'),
      noTime: [fmt(undefined), fmt(null), fmt(0)],
      time: fmt(Date.UTC(2026, 10, 29, 12, 55, 46)),
    }));
    assert.deepEqual(got.none, ['', '']);
    assert.equal(got.text, '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;');
    assert.equal(got.number, '0');
    assert.equal(got.badge, '<span class="badge green">&lt;b&gt;</span>');
    assert.equal(got.plainBadge, '<span class="badge">在线</span>');
    assert.deepEqual(got.noTime, ['—', '—', '—']);
    assert.match(got.time, /2026/);
    assert.match(got.time, /\d{1,2}:\d{2}:\d{2}/);
    t.done();
  });

  test('quit posts the local quit request', async (ctx) => {
    const t = await open(ctx, context, { role: 'base' });
    const { page, mimic } = t;
    let quit;
    const quitting = new Promise((resolve) => {
      quit = resolve;
    });
    mimic.onQuit = quit;
    await page.click('#quitApp');
    await quitting;
    const calls = mimic.requests.filter((r) => r.path === '/api/local/quit');
    assert.deepEqual(calls.map((r) => [r.method, r.body]), [['POST', '{}']]);
    t.done();
  });

  test('layout: sidebar widths, top bar and the android label', async (ctx) => {
    const t = await open(ctx, context, { role: 'center', viewport: { width: 1280, height: 800 } });
    const { page, mimic } = t;
    mimic.routes.set('GET /api/cloud/session', (req, res) => json(res, 200, { email: 'a@example.com' }));
    mimic.routes.set('GET /api/cloud/test-control/monitor', (req, res) => json(res, 200, { devices: [] }));
    await page.click('#refresh');
    await waitText(page, 'heading', '设备');
    const layout = () =>
      page.evaluate(() => {
        const side = document.querySelector('.sidebar').getBoundingClientRect();
        const main = document.querySelector('.main').getBoundingClientRect();
        const tops = [...document.querySelectorAll('#nav button')].map((b) => b.getBoundingClientRect().top);
        return {
          sidebar: side.width,
          mainLeft: main.left,
          position: getComputedStyle(document.querySelector('.sidebar')).position,
          navRows: new Set(tops).size,
          footer: getComputedStyle(document.querySelector('.sidebar-footer')).display,
          compact: getComputedStyle(document.getElementById('mobileVersion')).display,
          fontSize: getComputedStyle(document.body).fontSize,
          activeBg: getComputedStyle(document.querySelector('#nav button.active')).backgroundColor,
        };
      });
    let got = await layout();
    assert.equal(got.sidebar, 224);
    assert.equal(got.mainLeft, 224);
    assert.equal(got.position, 'fixed');
    assert.equal(got.navRows, 4);
    assert.notEqual(got.footer, 'none');
    assert.equal(got.compact, 'none');
    assert.equal(got.fontSize, '14px');
    assert.equal(got.activeBg, 'rgb(40, 65, 94)');

    await page.setViewportSize({ width: 900, height: 800 });
    got = await layout();
    assert.equal(got.sidebar, 178);
    assert.equal(got.mainLeft, 178);

    await page.setViewportSize({ width: 700, height: 800 });
    got = await layout();
    assert.equal(got.position, 'sticky');
    assert.equal(got.mainLeft, 0);
    assert.ok(got.navRows < 4, 'navigation buttons share rows');
    t.done();

    const android = await open(ctx, context, { role: 'center', platform: 'android' });
    const shown = await android.page.evaluate(() => ({
      footer: getComputedStyle(document.querySelector('.sidebar-footer')).display,
      compact: getComputedStyle(document.getElementById('mobileVersion')).display,
    }));
    assert.equal(shown.footer, 'none');
    assert.notEqual(shown.compact, 'none');
    android.done();
  });
});

describe('page timers', () => {
  let context;
  before(async () => {
    context = await launch();
  });
  after(async () => {
    await context?.close();
  });

  test('the 6-second refresh: skipped while signed out, busy or still running', async (ctx) => {
    const t = await open(ctx, context, { role: 'center', clock: true });
    const { page } = t;
    // Count the timed refreshes; the pending one stays open until released.
    await page.evaluate(() => {
      window.calls = [];
      window.refreshCenter = (force) => {
        window.calls.push(force);
        return new Promise((resolve, reject) => {
          window.finish = (error) => (error ? reject(new Error(error)) : resolve());
        });
      };
    });
    const calls = () => page.evaluate(() => window.calls);

    await page.clock.runFor(13_000);
    assert.deepEqual(await calls(), [], 'no refresh while signed out');

    await page.evaluate(() => {
      state.session = { email: 'a@example.com' };
      state.busy = true;
    });
    await page.clock.runFor(6_000);
    assert.deepEqual(await calls(), [], 'no refresh while an action runs');

    await page.evaluate(() => {
      state.busy = false;
    });
    await page.clock.runFor(6_000);
    assert.deepEqual(await calls(), [false], 'a timed refresh is not forced');
    await page.clock.runFor(12_000);
    assert.deepEqual(await calls(), [false], 'no second refresh while the first still runs');

    await page.evaluate(() => window.finish('portal unreachable'));
    await waitNotice(page, '自动刷新未完成：出现了未能识别的错误。', 'portal unreachable');
    await page.clock.runFor(6_000);
    assert.deepEqual(await calls(), [false, false]);
    await page.evaluate(() => window.finish());
    t.done();
  });

  test('the 500-millisecond timer expires a held capture', async (ctx) => {
    const t = await open(ctx, context, { role: 'center', clock: true });
    const { page } = t;
    await page.evaluate(() => {
      $('content').innerHTML =
        '<p id="frameHint">点击图像操作。</p><button id="typeText" data-input>输入文字</button>' +
        '<button id="sendKey" data-input>按键</button><button id="other">其他</button>';
      state.frame = { id: 'f', received: Date.now() };
    });
    const controls = () =>
      page.evaluate(() => ({
        disabled: [...document.querySelectorAll('#content button')].map((b) => b.disabled),
        hint: $('frameHint').textContent,
      }));
    await page.clock.runFor(8_500);
    assert.deepEqual(await controls(), { disabled: [false, false, false], hint: '点击图像操作。' });
    await page.clock.runFor(1_000);
    assert.deepEqual(await controls(), { disabled: [true, true, false], hint: '截图已过期，请重新采集。' });
    t.done();
  });
});

describe('one language, honest notices', () => {
  let context;
  before(async () => {
    context = await launch();
  });
  after(async () => {
    await context?.close();
  });

  // Every fixed English text and code of the console, the agent, the plugin
  // manager, the first-party plugins, the command rules and the reference
  // portal, read from their sources.
  function sourceTexts() {
    const root = path.resolve(webDir, '../../..');
    const walk = (dir, out = []) => {
      for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name);
        if (e.isDirectory()) walk(p, out);
        else if (/\.(h|cpp)$/.test(e.name) && !/_test\.cpp$/.test(e.name)) out.push(p);
      }
      return out;
    };
    const read = (f) => fs.readFileSync(f, 'utf8');
    const texts = new Set();
    for (const f of [...walk(path.join(root, 'foundation')), ...walk(path.join(root, 'plugins')), ...walk(path.join(root, 'core/modules'))]) {
      for (const m of read(f).matchAll(/\bk(?:Err|Code)\w*\s*=\s*"((?:[^"\\]|\\.)*)"/g)) texts.add(JSON.parse(`"${m[1]}"`));
    }
    for (const f of ['validate.cpp', 'computer.cpp']) {
      const text = read(path.join(root, 'core/modules/testcontrolwire', f));
      for (const m of text.matchAll(/(?:fail\(|nullptr : |return )"((?:[^"\\]|\\.)+)"/g)) texts.add(m[1]);
    }
    for (const f of walk(path.join(root, 'cloud/portal'))) {
      for (const m of read(f).matchAll(/JSONError\(\s*\d+,\s*"((?:[^"\\]|\\.)+)"/g)) texts.add(JSON.parse(`"${m[1]}"`));
    }
    return [...texts];
  }

  test('a table of codes, statuses and permissions: Chinese labels, the raw text kept', async (ctx) => {
    const t = await open(ctx, context, { role: 'center' });
    const { page } = t;
    const cases = [
      // [raw text, label]
      ['wrong or expired code', '验证码错误或已过期'],
      ['Install and enable the required plugin locally', '请先在底座上安装并启用所需插件'],
      ['bounded program, arguments and timeout required', '请填写程序路径（最多 1024 字节）、不超过 64 个参数和 0–1800 秒的超时'],
      ['Unexpected end of JSON input', '内容不是有效的 JSON'],
      ['control centre unavailable', '暂时无法连接控制中心'],
      ['control centre HTTP 503', '控制中心返回了错误'],
      ['Get "https://127.0.0.1:9/catalog.json": download redirect refused', '下载时的重定向已被拒绝'],
      ['unknown or forgotten task 0123', '任务已结束或已被遗忘'],
      ['plan must be "platform" or "diagnostic"', '测试计划无效'],
      ['Failed to fetch', '无法连接本机控制台'],
      ['ok', '完成'],
      ['running', '执行中'],
      ['queued', '排队中'],
      ['failed', '失败'],
      ['expired', '已过期'],
      ['complete', '已完成'],
      ['connecting', '正在连接'],
      ['permission_denied', '权限不足'],
      ['plugin_disabled', '所需插件未安装或未启用'],
      ['system.read', '读取系统信息'],
      ['desktop.capture', '采集桌面画面'],
    ];
    const got = await page.evaluate((cases) => cases.map(([raw]) => labelOf(raw)), cases);
    assert.deepEqual(got, cases.map(([raw, text]) => ({ text, raw })));

    // Unknown texts: a generic sentence and the raw text; Chinese texts and
    // the page's own errors as they are.
    const unknown = await page.evaluate(() => ({
      state: labelOf('weird_state'),
      permission: labelOf('x.y', '未识别的权限'),
      empty: labelOf(''),
      html: labelHTML('<b>', '未知状态', 'muted'),
      error: explain(new Error('something odd happened')),
      known: explain(new Error('wrong or expired code')),
      chinese: explain(new Error('无法连接 DeepSeek：超时')),
      own: explain(pageError('参数必须是字符串数组')),
      ownWithRaw: explain(pageError('参数（JSON 数组）不是有效的 JSON', 'Unexpected token')),
    }));
    assert.deepEqual(unknown, {
      state: { text: '未知状态（weird_state）', raw: 'weird_state' },
      permission: { text: '未识别的权限（x.y）', raw: 'x.y' },
      empty: { text: '未知状态', raw: '' },
      html: '<span class="muted" title="&lt;b&gt;">未知状态（&lt;b&gt;）</span>',
      error: { text: '出现了未能识别的错误。', detail: 'something odd happened' },
      known: { text: '验证码错误或已过期', detail: 'wrong or expired code' },
      chinese: { text: '无法连接 DeepSeek：超时', detail: '' },
      own: { text: '参数必须是字符串数组', detail: '' },
      ownWithRaw: { text: '参数（JSON 数组）不是有效的 JSON', detail: 'Unexpected token' },
    });

    // Every fixed text of the sources has a label, and every label is Chinese.
    const texts = sourceTexts();
    assert.ok(texts.length > 100, `read ${texts.length} texts`);
    const missing = await page.evaluate((texts) => texts.filter((x) => knownLabel(x) === undefined), texts);
    assert.deepEqual(missing, [], 'texts without a label');
    assert.deepEqual(await page.evaluate(() => Object.values(LABELS).filter((v) => !HAN.test(v))), []);
    t.done();
  });

  test('a new action clears the last notice; a notice names its action; a refresh that works takes its failure away', async (ctx) => {
    const t = await open(ctx, context, { role: 'base', clock: true });
    const { page, mimic } = t;
    await waitNotice(page, '插件目录暂时不可用：出现了未能识别的错误。', 'catalog unavailable');
    // A failed action says which action failed, with the raw text below.
    mimic.routes.set('POST /api/local/install', (req, res) => json(res, 400, { error: 'enable logon startup: exit status 1 (denied)' }));
    await page.click('#installApp');
    await waitNotice(page, '安装到本机未完成：无法设置登录后自动运行', 'enable logon startup: exit status 1 (denied)');
    // The next action that works leaves no old failure above it.
    await page.click('#refresh');
    await page.waitForFunction(() => document.getElementById('notice').hidden && !state.busy);

    // A failed timed refresh shows until a timed refresh works again.
    const status = mimic.routes.get('GET /api/status');
    mimic.routes.set('GET /api/status', (req, res) => {
      res.writeHead(500);
      res.end();
    });
    await page.clock.runFor(6_000);
    await waitNotice(page, '自动刷新未完成：请求失败 (500)');
    mimic.routes.set('GET /api/status', status);
    await page.clock.runFor(6_000);
    await page.waitForFunction(() => document.getElementById('notice').hidden);

    // The agent's error shows while it lasts, by its label, and goes with it.
    mimic.routes.set('GET /api/status', (req, res) =>
      json(res, 200, { peer: 'p', config: { name: 'm' }, state: 'reconnecting', error: 'control centre HTTP 502', events: [], plugins: [] }),
    );
    await page.clock.runFor(6_000);
    await waitNotice(page, '云端控制未完成：控制中心返回了错误', 'control centre HTTP 502');
    assert.equal(await page.textContent('#connection'), '正在重连');
    mimic.routes.set('GET /api/status', (req, res) =>
      json(res, 200, { peer: 'p', config: { name: 'm' }, state: 'connecting', events: [], plugins: [] }),
    );
    await page.clock.runFor(6_000);
    await page.waitForFunction(() => document.getElementById('notice').hidden);
    assert.equal(await page.textContent('#connection'), '正在连接');
    assert.equal(await page.getAttribute('#connection', 'title'), 'connecting');
    // An unknown state: a generic sentence with the state itself.
    mimic.routes.set('GET /api/status', (req, res) =>
      json(res, 200, { peer: 'p', config: { name: 'm' }, state: 'sleeping', events: [], plugins: [] }),
    );
    await page.clock.runFor(6_000);
    await waitText(page, 'connection', '未知状态（sleeping）');
    t.done();
  });
});
