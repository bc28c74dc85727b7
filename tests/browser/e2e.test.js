// The whole chain with real processes: tools/demo.sh starts ostrel-cloud, a
// plugin base on its own Xvfb screen (first-party plugins installed and
// enabled, cloud control on) and a headless control center; a browser then
// goes through the operator's screens against them: sign-in with the code
// from the outbox, the base online, system information, a desktop capture
// showing a test window on the base's screen, a click and text reaching that
// window, a long program with its progress and cancel, a "platform" test run
// with its report, and an assistant task answered offline. Beside it, the
// base's own page switches cloud control off and on and shows "云端已连接"
// without waiting for a held poll; the center waits for jobs with the
// portal's held read, and a click on the image brings a new capture by
// itself. Every screen is
// saved under build/artifacts/screenshots/ (e2e-*.png); no screen may log a
// console error or a content-security-policy violation.
//
// The programs come from the build tree above OSTREL_BIN_DIR (as for the
// other browser tests), or OSTREL_BUILD_DIR. Without the control-center
// screens in the page (placeholders), the steps after the start link skip.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, watch, until, waitText, assertClean, DEADLINE_MS } from './support.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const buildDir =
  process.env.OSTREL_BUILD_DIR ||
  (process.env.OSTREL_BIN_DIR ? path.resolve(process.env.OSTREL_BIN_DIR, '../..') : path.join(root, 'build/default'));
const shots = path.join(root, 'build/artifacts/screenshots');
// Debian's interpreter: python3-tk belongs to it.
const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
// The chain starts five processes and installs three plugins.
const START_MS = 180_000;

// A long program, recognisable in the process list.
const LONG_PROGRAM = ['/bin/sleep', '617'];
const TYPED = 'hello ostrel 你好';

function child(command, args, options) {
  const run = { output: '', exit: null };
  run.process = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  run.process.stdout.on('data', (d) => (run.output += d));
  run.process.stderr.on('data', (d) => (run.output += d));
  run.exited = new Promise((resolve) => {
    run.process.on('exit', (code, signal) => resolve((run.exit = { code, signal })));
    run.process.on('error', (error) => resolve((run.exit = { error: String(error) })));
  });
  return run;
}

// Resolves to null after `ms` without keeping the test process alive.
function timeout(ms) {
  return new Promise((resolve) => setTimeout(() => resolve(null), ms).unref());
}

function readJSON(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null; // not written yet
  }
}

function lines(file) {
  try {
    return fs
      .readFileSync(file, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

// The newest sign-in code in the development outbox.
function outboxCode(dir) {
  let files;
  try {
    files = fs.readdirSync(dir).filter((f) => f.endsWith('.eml'));
  } catch {
    return null;
  }
  files.sort((a, b) => fs.statSync(path.join(dir, a)).mtimeMs - fs.statSync(path.join(dir, b)).mtimeMs);
  for (const f of files.reverse()) {
    const m = /code is ([0-9]{6})/.exec(fs.readFileSync(path.join(dir, f), 'utf8'));
    if (m) return m[1];
  }
  return null;
}

// Events of the cloud's log ({"time", "event", …} per line) about one job.
function cloudEvents(logFile, job) {
  return fs
    .readFileSync(logFile, 'utf8')
    .split('\n')
    .filter((l) => l.includes(job))
    .map((l) => JSON.parse(l))
    .map((e) => ({ ...e, at: Date.parse(e.time) }));
}

function running(pattern) {
  const out = execFileSync('ps', ['-eo', 'args'], { encoding: 'utf8' });
  return out.split('\n').some((l) => l.trim() === pattern);
}

describe('end to end: cloud, plugin base and control center', { timeout: 15 * 60_000 }, () => {
  let dir;
  let demo;
  let ready;
  let testWindow;
  let events;
  let context;
  let page;
  let seen;
  const consoleErrors = [];
  let signedIn = false;
  let skipScreens = '';
  const timings = {};

  before(async () => {
    dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'ostrel-e2e-'));
    const home = path.join(dir, 'home');
    await fsp.mkdir(home);
    await fsp.mkdir(shots, { recursive: true });
    const started = Date.now();
    timings.startedAt = started;
    demo = child(
      'bash',
      [path.join(root, 'tools/demo.sh'), '--dir', path.join(dir, 'demo'), '--no-build', '--headless', '--xvfb'],
      {
        env: {
          ...process.env,
          OSTREL_BUILD_DIR: buildDir,
          // Per-user files of the programs stay inside the test's directory.
          HOME: home,
          XDG_DATA_HOME: path.join(home, 'data'),
          XDG_CONFIG_HOME: path.join(home, 'config'),
        },
      },
    );
    ready = await until(
      () => {
        if (demo.exit) throw new Error(`tools/demo.sh ended ${JSON.stringify(demo.exit)}:\n${demo.output}`);
        return readJSON(path.join(dir, 'demo', 'demo.json'));
      },
      'tools/demo.sh to start the chain',
      START_MS,
    );
    timings.chainStartMs = Date.now() - started;

    events = path.join(dir, 'window-events.jsonl');
    testWindow = child(python, [path.join(here, 'test_window.py'), events], {
      env: { ...process.env, DISPLAY: ready.display, XAUTHORITY: ready.xauthority },
    });
    await until(() => {
      if (testWindow.exit) throw new Error(`the test window ended ${JSON.stringify(testWindow.exit)}: ${testWindow.output}`);
      return lines(events).some((e) => e.event === 'ready');
    }, 'the test window');

    context = await launch();
    page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 900 });
    seen = await watch(page);
    page.on('console', (message) => {
      if (message.type() !== 'error') return;
      const where = message.location().url || '';
      // Signed out, the page asks for the session and the portal answers 401,
      // which Chromium logs for the request. That answer is the sign-in state.
      if (!signedIn && /status of 401/.test(message.text()) && where.endsWith('/api/cloud/session')) return;
      consoleErrors.push(`${message.text()} (${where})`);
    });
  });

  after(async () => {
    await context?.close();
    if (demo && !demo.exit) {
      demo.process.kill('SIGTERM');
      await Promise.race([demo.exited, timeout(60_000)]);
      if (!demo.exit) demo.process.kill('SIGKILL');
    }
    if (testWindow && !testWindow.exit) testWindow.process.kill('SIGKILL');
    if (dir) await fsp.rm(dir, { recursive: true, force: true });
    if (timings.startedAt) {
      timings.totalMs = Date.now() - timings.startedAt;
      delete timings.startedAt;
      const report = JSON.stringify(timings, null, 2);
      console.log(`e2e timings (ms):\n${report}`);
      await fsp.mkdir(path.join(root, 'build/artifacts'), { recursive: true });
      await fsp.writeFile(path.join(root, 'build/artifacts/e2e-timings.json'), report + '\n');
    }
  });

  async function shot(name) {
    await page.screenshot({ path: path.join(shots, `e2e-${name}.png`), fullPage: true });
  }

  // Every step ends with a clean page: no console error, no policy violation.
  // What a step saw is cleared, so that only the step that caused it fails.
  function clean() {
    const found = { csp: seen.csp.splice(0), errors: seen.errors.splice(0), console: consoleErrors.splice(0) };
    assert.deepEqual(found.csp, [], 'no content-security-policy violation');
    assert.deepEqual(found.errors, [], 'no uncaught script error');
    assert.deepEqual(found.console, [], 'no console error');
  }

  // The page's actions run one at a time; this waits for the current one.
  async function settled() {
    await page.waitForFunction(() => !state.busy);
  }

  async function notice() {
    return page.evaluate(() => {
      const n = document.getElementById('notice');
      return n.hidden ? '' : n.textContent;
    });
  }

  async function output() {
    return JSON.parse(await page.textContent('#output'));
  }

  // A status the portal answers for one of its paths, asked through the center.
  async function portalStatus(rest) {
    return page.evaluate(async (rest) => {
      const token = document.querySelector('meta[name="ostrel-token"]').content;
      const r = await fetch('/api/cloud/' + rest, { headers: { 'X-Ostrel-Token': token } });
      return r.status;
    }, rest);
  }

  // The steps after the start link need the control-center screens and,
  // after the sign-in, a signed-in operator; true when the step is skipped.
  function skipped(t, { signIn = true } = {}) {
    const why = skipScreens || (signIn && !signedIn ? 'the operator is not signed in' : '');
    if (why) t.skip(why);
    return Boolean(why);
  }

  test('the demo prints a working start link', async () => {
    assert.match(demo.output, new RegExp(`control center +${ready.center.url}/\\?token=${ready.center.token}`));
    assert.ok(demo.output.includes(ready.outbox), 'the outbox is named');
    assert.deepEqual(ready.base.plugins.slice().sort(), ['desktop', 'programs', 'system']);
    await page.goto(`${ready.center.url}/?token=${ready.center.token}`);
    assert.equal(new URL(page.url()).search, '', 'the start link drops the token from the address');
    await page.waitForFunction(() => document.getElementById('version').textContent !== '');
    assert.equal(await page.textContent('#roleName'), '控制中心');
    // The screens of the operator, not the shell's placeholders.
    const screens = await page.evaluate(
      () => typeof capture === 'function' && typeof send === 'function' && typeof renderAssistant === 'function',
    );
    if (!screens) {
      skipScreens = 'the page still shows placeholders for the control-center screens (no capture/send/renderAssistant)';
      await shot('00-placeholder');
    }
    clean();
  });

  // The base's page: off, then on again. The cloud answers a new consent
  // session's first poll at once, so the badge turns "云端已连接" long before
  // a held poll (25 s) would have ended.
  test('the base shows 云端已连接 right after cloud control is switched on', async (t) => {
    if (skipped(t, { signIn: false })) return;
    const base = await context.newPage();
    const baseSeen = await watch(base);
    try {
      await base.goto(`${ready.base.url}/?token=${ready.base.token}`);
      await base.waitForSelector('#cloudOn');
      await waitText(base, 'connection', '云端已连接');
      await base.uncheck('#cloudOn');
      await base.click('#saveConfig');
      await waitText(base, 'connection', '未开启云端控制');
      await base.waitForFunction(() => !state.busy);
      await base.check('#cloudOn');
      const switched = Date.now();
      await base.click('#saveConfig');
      await waitText(base, 'connection', '云端已连接');
      const ms = Date.now() - switched;
      timings.switchOnToConnectedMs = ms;
      t.diagnostic(`switch on → 云端已连接: ${ms} ms`);
      assert.ok(ms < 10_000, `connected after ${ms} ms: the first poll was held`);
      assertClean(assert, baseSeen);
    } finally {
      await base.close();
    }
  });

  test('sign-in with the code from the outbox', async (t) => {
    if (skipped(t, { signIn: false })) return;
    await page.waitForSelector('#loginForm');
    await shot('01-sign-in');
    await page.fill('#email', ready.email);
    await page.click('#sendCode');
    await waitText(page, 'notice', '请查收控制台验证码邮件。');
    const code = await until(() => outboxCode(ready.outbox), 'a sign-in code in the outbox');
    await page.fill('#code', code);
    signedIn = true; // from here on, a 401 is an error
    await page.click('#login');
    await waitText(page, 'connection', ready.email);
    await page.waitForSelector('#logout');
    clean();
  });

  test('the base appears online', async (t) => {
    if (skipped(t)) return;
    const card = page.locator('#content article', { hasText: ready.base.peer });
    const enter = card.locator('button', { hasText: '进入设备' });
    // The device list is refreshed every 6 s; the base is listed from its first
    // poll, and "进入设备" is enabled only while it is online.
    await until(async () => (await card.count()) === 1 && (await enter.isEnabled()), 'the base online', DEADLINE_MS);
    assert.equal(await card.locator('.badge').textContent(), '在线');
    const text = await card.textContent();
    assert.ok(text.includes('demo-base'), text);
    assert.ok(text.includes('linux / base'), text);
    assert.ok(text.includes('已授权远程能力'), text);
    assert.match(await page.textContent('#content'), /1 台在线 · 1 台已授权/);
    await shot('02-devices');
    await enter.click();
    await waitText(page, 'heading', 'demo-base');
    clean();
  });

  test('系统信息 shows the base\'s information', async (t) => {
    if (skipped(t)) return;
    // The portal offers the held read: the page asks with a wait and is
    // answered when the job ends, not polled every 1.5 s.
    assert.equal(await page.evaluate(() => state.session.job_wait), 25);
    const reads = [];
    const onRequest = (request) => {
      const url = new URL(request.url());
      if (/\/api\/cloud\/test-control\/job\/[0-9a-f]{32}$/.test(url.pathname)) reads.push(url.search);
    };
    page.on('request', onRequest);
    await page.click('#sysInfo');
    await until(async () => (await page.textContent('#output')) !== '等待操作', 'the reply');
    await settled();
    page.off('request', onRequest);
    assert.ok(reads.length >= 1 && reads.every((q) => q === '?wait=25'), JSON.stringify(reads));
    const reply = await output();
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.data.hostname, os.hostname());
    assert.ok(reply.data.kernel.startsWith('Linux'), reply.data.kernel);
    // The job's status by its label: the cloud's "ok" reads 完成.
    assert.match(await page.textContent('#tasks'), /computer\.info\s*完成/);
    await shot('03-system-info');
    clean();
  });

  // Captures the base's screen through the page and returns the frame shown.
  // Each capture is timed from the click on "采集桌面" to the image's load
  // event, and split by the job's life in the cloud's log and the page's job
  // polls (every 1.5 s): the wait between the job's result and the poll that
  // sees it is the polling's share.
  async function captureScreen() {
    const polls = [];
    const onResponse = async (response) => {
      const m = /\/api\/cloud\/test-control\/job\/([0-9a-f]{32})$/.exec(new URL(response.url()).pathname);
      if (!m) return;
      const at = Date.now();
      let status = null;
      try {
        status = (await response.json()).status;
      } catch {
        // not JSON: counted, without a status
      }
      polls.push({ job: m[1], at, status });
    };
    page.on('response', onResponse);
    await page.evaluate(() => {
      window.__capture = {};
      document.addEventListener('click', (e) => e.target.id === 'capture' && (window.__capture.click = performance.now()), {
        capture: true,
        once: true,
      });
      document.addEventListener('load', (e) => e.target.id === 'screen' && (window.__capture.shown = performance.now()), true);
    });
    await page.click('#capture');
    await page.waitForFunction(() => {
      const img = document.getElementById('screen');
      return img && img.complete && img.naturalWidth > 0 && window.__capture.shown;
    });
    // The image loaded: the input buttons are enabled for the frame's lifetime.
    await page.waitForFunction(() => !document.getElementById('typeText').disabled);
    await settled();
    page.off('response', onResponse);
    const frame = await page.evaluate(() => ({
      width: state.frame.width,
      height: state.frame.height,
      job: state.frameJob,
      ms: window.__capture.shown - window.__capture.click,
      clickedAt: performance.timeOrigin + window.__capture.click,
    }));

    const log = cloudEvents(path.join(ready.logs, 'cloud.log'), frame.job);
    const at = (name) => log.find((e) => e.event === name)?.at;
    const mine = polls.filter((p) => p.job === frame.job);
    const seenFinal = mine.find((p) => p.status !== 'queued' && p.status !== 'running');
    const timing = {
      clickToImageShown: Math.round(frame.ms),
      clickToQueued: at('job queued') - Math.round(frame.clickedAt),
      queuedToHandedOut: at('job handed out') - at('job queued'),
      handedOutToResult: at('job result') - at('job handed out'),
      resultToSeenByPoll: seenFinal ? seenFinal.at - at('job result') : null,
      seenToImageShown: seenFinal ? Math.round(frame.clickedAt + frame.ms) - seenFinal.at : null,
      polls: mine.length,
    };
    (timings.captures ||= []).push(timing);
    return frame;
  }

  test('采集桌面 shows the Xvfb screen, and how long it takes', async (t) => {
    if (skipped(t)) return;
    const frame = await captureScreen();
    assert.deepEqual([frame.width, frame.height], [1280, 800]);
    const shown = await page.evaluate(() => {
      const img = document.getElementById('screen');
      return [img.naturalWidth, img.naturalHeight];
    });
    assert.deepEqual(shown, [1280, 800]);
    // The test window fills the screen with its blue: the image shows it.
    const pixel = await page.evaluate(() => {
      const img = document.getElementById('screen');
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      return Array.from(g.getImageData(100, 700, 1, 1).data.slice(0, 3));
    });
    const blue = [0x1d, 0x4e, 0xd8];
    assert.ok(pixel.every((v, i) => Math.abs(v - blue[i]) < 24), `the test window's colour, got ${pixel}`);
    await shot('04-capture');
    // The first capture starts the desktop plugin's process.
    t.diagnostic(`capture (plugin started): ${JSON.stringify(timings.captures[0])}`);
    clean();
  });

  test('a click and text on the image reach the test window', async (t) => {
    if (skipped(t)) return;
    // The capture above is still fresh unless the machine is very slow.
    let frame = await page.evaluate(() => state.frame && { width: state.frame.width, height: state.frame.height });
    const fresh = await page.evaluate(() => state.frame && !document.getElementById('typeText').disabled);
    if (!fresh) frame = await captureScreen();
    const target = { x: 400, y: 500 };
    const box = await page.locator('#screen').boundingBox();
    // 操作后自动采集 is on by default: the click brings a new capture.
    assert.equal(await page.isChecked('#autoCapture'), true);
    const before = await page.evaluate(() => state.frameJob);
    await page.click('#screen', {
      position: { x: (target.x * box.width) / frame.width, y: (target.y * box.height) / frame.height },
    });
    await waitText(page, 'notice', '操作已执行；已重新采集。');
    await settled();
    const click = await until(() => lines(events).find((e) => e.event === 'click'), 'the click in the test window');
    assert.ok(Math.abs(click.x - target.x) <= 2 && Math.abs(click.y - target.y) <= 2, JSON.stringify(click));
    const after = await page.evaluate(() => state.frameJob);
    assert.ok(after && after !== before, 'a new capture after the click');
    await page.waitForFunction(() => {
      const img = document.getElementById('screen');
      return img && img.naturalWidth > 0 && !document.getElementById('typeText').disabled;
    });

    // The new capture takes the text at once; without 操作后自动采集 the
    // input only consumes it.
    await page.uncheck('#autoCapture');
    await page.fill('#inputText', TYPED);
    await page.click('#typeText');
    await waitText(page, 'notice', '操作已执行；重新采集可查看结果。');
    await settled();
    assert.equal(await page.evaluate(() => state.frame), null);
    await page.check('#autoCapture');
    try {
      await until(() => lines(events).some((e) => e.event === 'text' && e.text === TYPED), 'the text in the test window');
    } catch (error) {
      const seen = lines(events).filter((e) => e.event === 'text').slice(-5);
      throw new Error(`${error.message}; the window recorded ${JSON.stringify(seen)}`);
    }
    // The next capture shows the text in the window's field.
    await captureScreen();
    await shot('05-after-input');
    for (const c of timings.captures.slice(1)) t.diagnostic(`capture (plugin running): ${JSON.stringify(c)}`);
    clean();
  });

  test('运行程序 with a long command: 进度 and 取消', async (t) => {
    if (skipped(t)) return;
    const [program, ...args] = LONG_PROGRAM;
    await page.fill('#program', program);
    await page.fill('#args', JSON.stringify(args));
    await page.fill('#seconds', '120');
    await page.click('#exec');
    // The plugin answers a program that keeps running with its id.
    await page.waitForSelector('#tasks button:has-text("进度")', { timeout: 90_000 });
    await settled();
    let reply = await output();
    assert.equal(reply.data.state, 'running', JSON.stringify(reply));
    assert.ok(running(LONG_PROGRAM.join(' ')), 'the program runs on the base');
    await page.click('#tasks button:has-text("进度")');
    await settled();
    reply = await output();
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.data.state, 'running');
    await shot('06-program-running');

    await page.locator('#tasks button:has-text("取消")').first().click();
    await settled();
    assert.equal((await output()).ok, true);
    // Progress is asked while the program still runs; once it is killed the
    // tasks offer neither progress nor cancel any more.
    await until(async () => {
      if ((await output()).data.state === 'killed') return true;
      await page.locator('#tasks button:has-text("进度")').first().click();
      await settled();
      return (await output()).data.state === 'killed';
    }, 'the program killed');
    await page.waitForFunction(() => document.querySelectorAll('#tasks button').length === 0);
    assert.equal(running(LONG_PROGRAM.join(' ')), false, 'the program is gone');
    assert.equal(await notice(), '');
    await shot('07-program-cancelled');
    clean();
  });

  test('a "platform" run produces a report', async (t) => {
    if (skipped(t)) return;
    if ((await portalStatus('test-control/runs')) === 404) return t.skip('the portal does not serve test runs yet');
    await page.click('#diagnostic');
    await waitText(page, 'heading', '测试报告');
    const created = await notice();
    assert.match(created, /^已创建诊断计划 [0-9a-f]{32}$/);
    await settled();
    const line = page.locator('#reports > *', { hasText: 'platform' });
    await until(async () => {
      await page.click('#loadReports');
      await settled();
      return (await line.count()) === 1 && /已完成|失败/.test(await line.textContent());
    }, 'the run to end', 120_000);
    assert.match(await line.textContent(), /已完成/);
    await line.locator('button', { hasText: '查看报告' }).click();
    await page.waitForSelector('#reportText:not([hidden])');
    const report = JSON.parse(await page.textContent('#reportText'));
    assert.equal(report.plan, 'platform');
    assert.equal(report.status, 'complete');
    const ops = report.steps.map((s) => `${s.op}:${s.status}`);
    assert.deepEqual(ops, ['computer.info:ok', 'plugin.list:ok', 'computer.capture:ok'], JSON.stringify(report.steps));
    await shot('08-report');
    clean();
  });

  test('an assistant task completes offline', async (t) => {
    if (skipped(t)) return;
    if ((await portalStatus('assistant/tasks')) === 404) return t.skip('the portal does not serve assistant tasks yet');
    await page.click('#nav button:has-text("DeepSeek 助手")');
    await waitText(page, 'heading', 'DeepSeek 助手');
    const picker = page.getByLabel('选择在线插件底座');
    await until(async () => (await picker.locator(`option[value="${ready.base.peer}"]`).count()) === 1, 'the base in the picker');
    await picker.selectOption(ready.base.peer);
    await page.getByLabel('任务需求').fill('检查底座插件和桌面是否可用。');
    const sendButton = page.getByRole('button', { name: '发送给 DeepSeek' });
    await until(() => sendButton.isEnabled(), 'the send button');
    await sendButton.click();
    const answer = page.locator('#content', { hasText: 'DeepSeek · 已完成' });
    await answer.waitFor({ timeout: 120_000 });
    const text = await page.textContent('#content');
    assert.ok(text.includes('读取系统信息 · 完成'), text);
    assert.ok(text.includes('检查底座插件 · 完成'), text);
    await shot('09-assistant');
    clean();
  });

  test('Ctrl-C stops every process of the chain', async () => {
    const demoDir = path.join(dir, 'demo');
    const ours = () =>
      execFileSync('ps', ['-eo', 'pid,args'], { encoding: 'utf8' })
        .split('\n')
        .filter((l) => l.includes(demoDir) || l.includes(`Xvfb ${ready.display} `));
    assert.ok(ours().length >= 4, ours().join('\n'));
    demo.process.kill('SIGINT');
    const exit = await Promise.race([demo.exited, timeout(DEADLINE_MS)]);
    assert.deepEqual(exit, { code: 0, signal: null }, demo.output);
    assert.deepEqual(ours(), [], 'no process of the chain is left');
    assert.equal(fs.existsSync(path.join(demoDir, 'demo.json')), false);
    assert.match(demo.output, /demo: stopping/);
  });
});
