// The demo chain as an operator feels it, Chromium driving both pages:
// tools/demo.sh starts ostrel-cloud, a plugin base on its own Xvfb screen
// and a headless control center; then, RUNS times each,
//
//   switch on      the base's page: cloud control off, then on and 保存设置 →
//                  the badge reads "云端已连接"
//   系统信息        click → the reply in the output area
//   采集桌面        click → the captured image has loaded
//   click → image  a click on the image → the new capture (操作后自动采集)
//                  has loaded
//
// Times are taken in the page (performance.now() of the click and of the
// change or load event). The center's rows run twice, side by side: "push"
// as shipped (the portal's held job read), and "poll" with the page told
// that the portal offers no held read (its 1.5 s polling, as against a
// portal that only speaks the plain wire). Each row prints p50 and p99 and,
// for push, p50 against its goal.
//
//   node tools/bench/demo_chain_bench.mjs [RUNS=50]
//
// Needs the default build (OSTREL_BUILD_DIR, default build/default), Xvfb
// and tests/browser's node modules (run tests/browser/run.sh once).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, until } from '../../tests/browser/support.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const buildDir = process.env.OSTREL_BUILD_DIR || path.join(root, 'build/default');
const runs = Number(process.argv[2] || 50);
const GOALS = { switchOn: 1000, info: 250, capture: 400, autoCapture: 600 };

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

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

function readJSON(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'ostrel-chain-bench-'));
const home = path.join(dir, 'home');
await fsp.mkdir(home);
let output = '';
const demo = spawn('bash', [path.join(root, 'tools/demo.sh'), '--dir', path.join(dir, 'demo'), '--no-build', '--headless', '--xvfb'], {
  stdio: ['ignore', 'pipe', 'pipe'],
  env: {
    ...process.env,
    OSTREL_BUILD_DIR: buildDir,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
  },
});
demo.stdout.on('data', (d) => (output += d));
demo.stderr.on('data', (d) => (output += d));
let exited = null;
demo.on('exit', (code, signal) => (exited = { code, signal }));

const context = await launch();
const results = {};
try {
  const ready = await until(
    () => {
      if (exited) throw new Error(`tools/demo.sh ended ${JSON.stringify(exited)}:\n${output}`);
      return readJSON(path.join(dir, 'demo', 'demo.json'));
    },
    'the demo chain',
    180_000,
  );

  // --- the base's page: off, on, connected -------------------------------------
  const base = await context.newPage();
  await base.goto(`${ready.base.url}/?token=${ready.base.token}`);
  await base.waitForSelector('#cloudOn');
  const badge = (text) => base.waitForFunction((t) => document.getElementById('connection').textContent === t, text, { timeout: 60_000 });
  await badge('云端已连接');
  results.switchOn = [];
  for (let i = 0; i < runs; i++) {
    await base.uncheck('#cloudOn');
    await base.click('#saveConfig');
    await badge('未开启云端控制');
    await base.waitForFunction(() => !state.busy);
    await base.check('#cloudOn');
    await base.evaluate(() => {
      window.__b = {};
      document.addEventListener('click', (e) => e.target.id === 'saveConfig' && (window.__b.click = performance.now()), { capture: true, once: true });
      const badge = document.getElementById('connection');
      new MutationObserver(() => {
        if (!window.__b.shown && badge.textContent === '云端已连接') window.__b.shown = performance.now();
      }).observe(badge, { childList: true, characterData: true, subtree: true });
    });
    await base.click('#saveConfig');
    await base.waitForFunction(() => window.__b.shown, null, { timeout: 60_000 });
    results.switchOn.push(await base.evaluate(() => window.__b.shown - window.__b.click));
  }
  await base.close();

  // --- the control center: sign in, the base's remote screen ---------------------
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${ready.center.url}/?token=${ready.center.token}`);
  await page.waitForSelector('#loginForm');
  await page.fill('#email', ready.email);
  await page.click('#sendCode');
  const code = await until(() => outboxCode(ready.outbox), 'a sign-in code');
  await page.fill('#code', code);
  await page.click('#login');
  const card = page.locator('#content article', { hasText: ready.base.peer });
  const enter = card.locator('button', { hasText: '进入设备' });
  await until(async () => (await card.count()) === 1 && (await enter.isEnabled()), 'the base online', 60_000);
  await enter.click();
  await page.waitForSelector('#sysInfo');
  const idle = () => page.waitForFunction(() => !state.busy);

  // One timed action: notes the click on clickTarget and the first moment
  // doneInPage() holds after it, both in page time.
  async function timed(click, doneInPage, clickTarget) {
    await page.evaluate(
      ({ target, done }) => {
        if (window.__bDone) window.__bDone();
        window.__b = {};
        const check = new Function('return (' + done + ')()');
        document.addEventListener(
          'click',
          (e) => {
            if (e.target.id === target) window.__b.click = performance.now();
          },
          { capture: true, once: true },
        );
        const look = () => {
          if (window.__b.click && !window.__b.shown && check()) window.__b.shown = performance.now();
        };
        const observer = new MutationObserver(look);
        observer.observe(document.getElementById('content'), { childList: true, characterData: true, subtree: true });
        document.addEventListener('load', look, true);
        window.__bDone = () => {
          observer.disconnect();
          document.removeEventListener('load', look, true);
        };
      },
      { target: clickTarget, done: doneInPage.toString() },
    );
    await click();
    await page.waitForFunction(() => window.__b.shown, null, { timeout: 130_000 });
    await idle();
    return page.evaluate(() => window.__b.shown - window.__b.click);
  }

  const infoShown = () => /"hostname"/.test(document.getElementById('output').textContent);
  const imageShown = () => {
    const img = document.getElementById('screen');
    return img && img.complete && img.naturalWidth > 0 && state.frameJob && img.dataset.job !== 'old';
  };
  for (const mode of ['push', 'poll']) {
    if (mode === 'poll') {
      // The page as against a portal without the held read.
      await page.evaluate(() => delete state.session.job_wait);
    }
    const info = (results[`info/${mode}`] = []);
    const cap = (results[`capture/${mode}`] = []);
    const auto = (results[`autoCapture/${mode}`] = []);
    for (let i = 0; i < runs; i++) {
      await page.evaluate(() => (document.getElementById('output').textContent = ''));
      info.push(await timed(() => page.click('#sysInfo'), infoShown, 'sysInfo'));
      cap.push(await timed(() => page.click('#capture'), imageShown, 'capture'));
      // The shown image is marked, so that only the new capture's counts.
      await page.evaluate(() => (document.getElementById('screen').dataset.job = 'old'));
      auto.push(
        await timed(
          async () => {
            const box = await page.locator('#screen').boundingBox();
            await page.mouse.click(box.x + box.width - 5, box.y + box.height - 5);
          },
          imageShown,
          'screen',
        ),
      );
    }
  }
} finally {
  await context.close();
  demo.kill('SIGINT');
  await new Promise((resolve) => {
    if (exited) return resolve();
    demo.on('exit', resolve);
    setTimeout(() => {
      demo.kill('SIGKILL');
      resolve();
    }, 60_000).unref();
  });
  await fsp.rm(dir, { recursive: true, force: true });
}

const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`demo chain, ${runs} runs each, ${os.cpus().length} cores, load average ${load}`);
console.log('row                    p50 ms   p99 ms   goal p50   p50/goal   poll p50   push/poll');
for (const row of ['switchOn', 'info', 'capture', 'autoCapture']) {
  const push = results[row] || results[`${row}/push`];
  const poll = results[`${row}/poll`];
  const p50 = percentile(push, 50);
  const cells = [
    row.padEnd(20),
    p50.toFixed(0).padStart(8),
    percentile(push, 99).toFixed(0).padStart(8),
    String(GOALS[row]).padStart(10),
    (p50 / GOALS[row]).toFixed(2).padStart(10),
    poll ? percentile(poll, 50).toFixed(0).padStart(10) : '         —',
    poll ? (p50 / percentile(poll, 50)).toFixed(2).padStart(11) : '          —',
  ];
  console.log(cells.join(' '));
}
