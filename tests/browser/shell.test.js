// The page shell against a mimic console: skeleton and navigation per role,
// the local API helper's error rules, one action at a time, the timers and
// the layout breakpoints.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startMimic, json, webDir } from './mimic.js';
import { launch, watch, assertClean, waitText, navState } from './support.js';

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
    assert.deepEqual(await navState(page), {
      labels: ['设备', '远程操作', 'DeepSeek 助手', '测试报告'],
      active: ['设备'],
    });
    // Signed out, the control center shows its sign-in form whatever the tab.
    await page.waitForSelector('#loginForm');
    assert.equal(await page.textContent('#heading'), '控制中心');
    assert.equal(await page.textContent('#connection'), '尚未登录');

    const { mimic } = t;
    mimic.routes.set('GET /api/cloud/session', (req, res) => json(res, 200, { email: 'a@example.com' }));
    mimic.routes.set('GET /api/cloud/test-control/monitor', (req, res) => json(res, 200, { devices: [] }));
    mimic.routes.set('GET /api/cloud/test-control/runs', (req, res) => json(res, 200, { runs: [] }));
    await page.click('#refresh');
    await waitText(page, 'heading', '设备');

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
    await waitText(page, 'notice', '插件目录暂时不可用：catalog unavailable');
    assert.ok(mimic.requests.some((r) => r.path === '/api/catalog'));
    await page.click('#nav button:has-text("执行记录")');
    await waitText(page, 'heading', '执行记录');
    t.done();
  });

  test('install: missing installer, failure text, success text', async (ctx) => {
    const t = await open(ctx, context, { role: 'center' });
    const { page, mimic } = t;
    await page.click('#installApp');
    await waitText(page, 'notice', '请求失败 (404)');

    mimic.routes.set('POST /api/local/install', (req, res) => json(res, 400, { error: 'create shortcut: denied' }));
    await page.click('#installApp');
    await waitText(page, 'notice', 'create shortcut: denied');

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
    await waitText(page, 'notice', '请求失败 (500)');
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
    const { page } = t;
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
    await waitText(page, 'notice', 'portal unreachable');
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
