// The control-center screens of the real program against the fake operator
// portal: sign-in, session handling, devices, remote commands, captures and
// reports.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, waitText, waitNotice, until } from './support.js';
import {
  startWorld,
  signedIn,
  openPage,
  screenshot,
  settle,
  BASE,
  OFFLINE,
  DESKTOP,
  DEVICES,
  EMAIL,
} from './center_fixture.js';

const HEX32 = /^[0-9a-f]{32}$/;
const FRAME_ID = 'ab'.repeat(16);

// Signed in on the device list; enters the given device's remote screen.
async function enter(page, device) {
  await page.waitForSelector('[data-device]');
  const index = DEVICES.findIndex((d) => d.peer === device.peer);
  await page.click(`[data-device="${index}"]`);
  await page.waitForSelector('#sysInfo');
}

function jobReply(status, reply) {
  const job = { id: '__ID__', status };
  if (reply) job.reply = reply;
  return { body: JSON.stringify(job), fill_id: true };
}

describe('control center', () => {
  let context;
  let world;
  let jpeg;
  before(async () => {
    [context, world] = await Promise.all([launch(), startWorld()]);
    // A real JPEG of 1600 x 1000 pixels, made by the browser; the page shows
    // it scaled down.
    const page = await context.newPage();
    jpeg = await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.width = 1600;
      canvas.height = 1000;
      const g = canvas.getContext('2d');
      g.fillStyle = '#2b4f7a';
      g.fillRect(0, 0, 1600, 1000);
      g.fillStyle = '#f5f7fb';
      g.fillRect(100, 100, 700, 400);
      return canvas.toDataURL('image/jpeg').split(',')[1];
    });
    await page.close();
  });
  after(async () => {
    await context?.close();
    await world?.close();
  });

  test('sign-in: code rules, capitalised members, then the device list', async (t) => {
    const { portal } = world;
    await portal.reset();
    await portal.script('GET', 'session', { status: 401, body: { error: 'not signed in' } });
    await portal.script('POST', 'login/start', { body: { ok: true } });
    await portal.script('POST', 'login/verify', { body: { email: EMAIL } });
    const p = await openPage(t, context, world);
    const { page } = p;
    await waitText(page, 'connection', '尚未登录');
    assert.equal(await page.textContent('#heading'), '控制中心');
    assert.equal(await page.textContent('#subtitle'), '独立连接官网控制队列，无需先启动 OstrelX 客户端。');
    assert.equal(await page.isHidden('#notice'), true, 'a first 401 is not an error');
    await screenshot(page, 'sign-in');

    await page.fill('#email', ' ' + EMAIL + ' ');
    await page.click('#sendCode');
    await waitText(page, 'notice', '请查收控制台验证码邮件。');
    assert.deepEqual((await portal.requests('POST', 'login/start')).map((r) => r.body), [{ Email: EMAIL }]);

    for (const code of ['12345', '1234567', '12a456', '１２３４５６', '']) {
      await page.evaluate(() => ($('notice').hidden = true));
      await page.fill('#code', code);
      await page.click('#login');
      await waitText(page, 'notice', '请输入邮件中的 6 位验证码。');
    }
    assert.deepEqual(await portal.requests('POST', 'login/verify'), [], 'no portal call for a bad code');

    // Once signed in, the portal answers the device list.
    await portal.script('GET', 'test-control/monitor', { body: { devices: DEVICES } });
    await page.fill('#code', '  123456 ');
    await page.click('#login');
    await waitText(page, 'heading', '设备');
    assert.deepEqual((await portal.requests('POST', 'login/verify')).map((r) => r.body), [
      { Email: EMAIL, Code: '123456' },
    ]);
    await waitText(page, 'connection', EMAIL);
    assert.equal(await page.isHidden('#notice'), true);
    assert.equal(await page.textContent('.center-head span'), '2 台在线 · 3 台已授权');
    const cards = await page.$$eval('.card', (els) =>
      els.map((el) => ({
        name: el.querySelector('h3').textContent,
        badge: el.querySelector('.badge').textContent,
        enter: !el.querySelector('button').disabled,
        rights: el.children[5].textContent,
        peerTip: el.querySelector('.mono').title,
      })),
    );
    assert.deepEqual(cards, [
      { name: '测试机 <一号>', badge: '在线', enter: true, rights: '已授权远程能力', peerTip: BASE.peer },
      { name: '离线机', badge: '离线', enter: false, rights: '仅应用测试权限', peerTip: OFFLINE.peer },
      { name: '办公电脑', badge: '在线', enter: true, rights: '已授权远程能力', peerTip: DESKTOP.peer },
    ]);
    await screenshot(page, 'devices');

    // Sign-out returns to the form, pre-filled with the operator's email.
    await portal.script('POST', 'logout', { status: 500, body: { error: 'logout failed' } });
    await page.click('#logout');
    await page.waitForSelector('#loginForm');
    await waitNotice(page, '退出登录未完成：出现了未能识别的错误。', 'logout failed');
    assert.equal(await page.inputValue('#email'), EMAIL);
    assert.equal(await page.textContent('#connection'), '尚未登录');
    p.done();
  });

  test('a session read that fails: 401 quietly, anything else with its error', async (t) => {
    const cases = [
      [{ status: 401, body: { error: 'not signed in' } }, '尚未登录', null],
      [{ status: 502, body: { error: 'portal unreachable' } }, '暂时无法连接', ['连接控制中心未完成：出现了未能识别的错误。', 'portal unreachable']],
      [{ status: 502, body: { error: 'control centre unavailable' } }, '暂时无法连接', ['连接控制中心未完成：暂时无法连接控制中心', 'control centre unavailable']],
      [{ status: 500, body: '' , content_type: 'text/plain' }, '暂时无法连接', ['连接控制中心未完成：请求失败 (500)', '']],
    ];
    for (const [reply, connection, notice] of cases) {
      await world.portal.reset();
      await world.portal.script('GET', 'session', reply);
      const p = await openPage(t, context, world);
      await waitText(p.page, 'connection', connection);
      if (notice) await waitNotice(p.page, ...notice);
      else assert.equal(await p.page.isHidden('#notice'), true);
      assert.ok(await p.page.$('#loginForm'));
      p.done();
      await p.page.close();
    }
  });

  test('an expired session during the device list returns to sign-in', async (t) => {
    await signedIn(world.portal);
    await world.portal.script('GET', 'test-control/monitor', { status: 401, body: { error: 'session ended' } });
    const p = await openPage(t, context, world);
    await waitText(p.page, 'notice', '登录已过期，请重新获取验证码。');
    await p.page.waitForSelector('#loginForm');
    assert.equal(await p.page.textContent('#connection'), '尚未登录');
    assert.equal(await p.page.evaluate(() => state.session), null);

    // Other failures keep the last list and say so in the badge.
    await signedIn(world.portal);
    await p.page.click('#refresh');
    await p.page.waitForSelector('.card');
    await world.portal.script('GET', 'test-control/monitor', { status: 502, body: { error: 'down' } });
    await p.page.click('#refresh');
    await waitText(p.page, 'connection', '设备列表暂不可用');
    assert.equal(await p.page.locator('.card').count(), 3);
    p.done();
  });

  test('a device list that arrives after sign-out is dropped', async (t) => {
    await signedIn(world.portal);
    const p = await openPage(t, context, world, { clock: true });
    const { page } = p;
    await page.waitForSelector('.card');
    // The next list is held until the operator has signed out.
    await world.portal.script('GET', 'test-control/monitor', { body: { devices: [OFFLINE] }, hold: 'late-list' });
    await world.portal.script('POST', 'logout', { body: { ok: true } });
    const late = page.waitForResponse((r) => r.url().endsWith('/api/cloud/test-control/monitor'));
    const before = (await world.portal.requests('GET', 'test-control/monitor')).length;
    await page.clock.runFor(6_000);
    await until(async () => (await world.portal.requests('GET', 'test-control/monitor')).length > before, 'the timed list read');
    await page.click('#logout');
    await page.waitForSelector('#loginForm');
    await world.portal.open('late-list');
    await late;
    await settle(page);
    assert.deepEqual(await page.evaluate(() => [state.session, state.monitor]), [null, null]);
    assert.equal(await page.textContent('#connection'), '尚未登录');
    assert.ok(await page.$('#loginForm'));
    p.done();
  });

  test('remote commands: jobs, replies, failures and the task list', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    const p = await openPage(t, context, world);
    const { page } = p;
    await enter(page, BASE);
    assert.equal(await page.textContent('#heading'), BASE.name);
    assert.equal(await page.textContent('#subtitle'), '各项操作仍由目标机器本地授权决定。');
    assert.equal(await page.getAttribute('#program', 'placeholder'), '/usr/bin/env');
    assert.equal(await page.getAttribute('#args', 'placeholder'), '["uname","-a"]');
    assert.equal(await page.textContent('#output'), '等待操作');

    await portal.script('POST', 'test-control/jobs', { body: { ok: true } });
    await portal.script(
      'GET',
      'test-control/job/*',
      jobReply('queued'),
      jobReply('running'),
      jobReply('succeeded', { ok: true, data: { os: 'linux', note: '<b>' } }),
    );
    await page.click('#sysInfo');
    await page.waitForFunction(() => document.getElementById('output').textContent.includes('"os": "linux"'));
    const [post] = await portal.requests('POST', 'test-control/jobs');
    assert.equal(post.body.peer, BASE.peer);
    assert.deepEqual(Object.keys(post.body.command), ['id', 'op']);
    assert.match(post.body.command.id, HEX32);
    assert.equal(post.body.command.op, 'computer.info');
    const polls = await portal.requests('GET', `test-control/job/${post.body.command.id}`);
    assert.equal(polls.length, 3, 'polled until final');
    assert.equal(await page.textContent('#tasks .task-line'), 'computer.info 成功');
    assert.equal(await page.getAttribute('#tasks .task-line span', 'title'), 'succeeded');

    // Failures, each shown in the notice bar; none is sent twice.
    const cases = [
      ['final status, no reply', '#sysInfo', null, jobReply('expired'), ['系统信息未完成：任务状态：已过期；操作不会自动重试', 'expired']],
      ['refused with an unknown error', '#pluginsInfo', null, jobReply('failed', { ok: false, error: 'plugin missing', code: 'x' }), ['插件列表未完成：出现了未能识别的错误。', 'plugin missing']],
      ['refused with a known error', '#pluginsInfo', null, jobReply('failed', { ok: false, error: 'Install and enable the required plugin locally', code: 'plugin_disabled' }), ['插件列表未完成：请先在底座上安装并启用所需插件', 'Install and enable the required plugin locally']],
      ['refused with a code', '#pluginsInfo', null, jobReply('failed', { ok: false, code: 'permission_denied' }), ['插件列表未完成：权限不足', 'permission_denied']],
      ['refused bare', '#pluginsInfo', null, jobReply('failed', { ok: false }), ['插件列表未完成：操作失败', '']],
      ['arguments not texts', '#exec', '[1]', null, ['运行程序未完成：参数必须是字符串数组', '']],
      ['arguments not a list', '#exec', '{"a":"b"}', null, ['运行程序未完成：参数必须是字符串数组', '']],
      ['arguments not JSON', '#exec', '["a",', null, ['运行程序未完成：参数（JSON 数组）不是有效的 JSON', /^(Unexpected|Expected)/]],
    ];
    for (const [what, button, args, reply, [message, detail]] of cases) {
      await portal.reset();
      await signedIn(portal);
      await portal.script('POST', 'test-control/jobs', { body: { ok: true } });
      if (reply) await portal.script('GET', 'test-control/job/*', reply);
      if (args !== null) await page.fill('#args', args);
      await page.evaluate(() => ($('notice').hidden = true));
      await page.click(button);
      if (detail instanceof RegExp) {
        await page.waitForFunction(() => !state.busy);
        assert.equal(await page.textContent('#notice .notice-text'), message);
        assert.match((await page.textContent('#notice .notice-detail')).replace('原始信息：', ''), detail);
      } else {
        await waitNotice(page, message, detail);
      }
      await page.waitForFunction(() => !state.busy);
      assert.equal((await portal.requests('POST', 'test-control/jobs')).length, reply ? 1 : 0, what);
    }

    // A program run: fields as typed; one that keeps running offers progress and cancel.
    await portal.reset();
    await signedIn(portal);
    await portal.script('POST', 'test-control/jobs', { body: { ok: true } });
    await portal.script('GET', 'test-control/job/*', jobReply('succeeded', { ok: true, data: { state: 'running', id: 'n-7' } }));
    await page.fill('#program', '/usr/bin/env');
    await page.fill('#args', '');
    await page.fill('#directory', '/tmp');
    await page.fill('#seconds', '30');
    await page.click('#exec');
    await page.waitForSelector('#tasks button:has-text("进度")');
    let [run] = await portal.requests('POST', 'test-control/jobs');
    assert.deepEqual(run.body.command.computer, { program: '/usr/bin/env', args: [], directory: '/tmp', timeout_seconds: 30 });
    await portal.script('GET', 'test-control/job/*', jobReply('succeeded', { ok: true, data: { state: 'done' } }));
    await page.click('#tasks button:has-text("取消")');
    await page.waitForFunction(() => state.tasks[0].op === 'computer.cancel' && state.tasks[0].status === 'succeeded');
    run = (await portal.requests('POST', 'test-control/jobs'))[1];
    assert.deepEqual({ op: run.body.command.op, job: run.body.command.job }, { op: 'computer.cancel', job: 'n-7' });
    // The program is no longer running: no progress or cancel is offered.
    await page.waitForFunction(() => document.querySelectorAll('#tasks button').length === 0);

    // A plugin call carries its data as JSON.
    await page.fill('#pluginId', 'my-plugin');
    await page.fill('#pluginOp', 'example.operation');
    await page.fill('#pluginData', '{"n":[1,"二"]}');
    await page.click('#pluginCall');
    await page.waitForFunction(() => state.tasks[0].op === 'plugin.call' && !state.busy);
    run = (await portal.requests('POST', 'test-control/jobs'))[2];
    assert.deepEqual(run.body.command.plugin, { id: 'my-plugin', op: 'example.operation', data: { n: [1, '二'] } });

    // Only the 30 newest commands stay; another device's tasks are hidden, not dropped.
    await page.evaluate(async () => {
      for (let i = 0; i < 30; i++) await send({ op: 'computer.info' });
    });
    const sent = await portal.requests('POST', 'test-control/jobs');
    const kept = await page.evaluate(() => state.tasks.map((task) => task.id));
    assert.equal(kept.length, 30);
    assert.deepEqual(kept, sent.slice(-30).reverse().map((r) => r.body.command.id));
    assert.equal(await page.locator('#tasks .task-line').count(), 30);
    await page.click('#nav button:has-text("设备")');
    await enter(page, DESKTOP);
    assert.equal(await page.locator('#tasks .task-line').count(), 0);
    await page.click('#nav button:has-text("设备")');
    await enter(page, BASE);
    assert.equal(await page.locator('#tasks .task-line').count(), 30);
    p.done();
  });

  test('a job that never ends: 125-second wait, last status kept, sent once', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    await portal.script('POST', 'test-control/jobs', { body: { ok: true } });
    await portal.script('GET', 'test-control/job/*', jobReply('queued'), jobReply('running'));
    const p = await openPage(t, context, world, { clock: true });
    const { page } = p;
    await enter(page, BASE);
    // Each poll's reply has been read by the page once its response has
    // finished and a few turns have passed; only then is the next wait set.
    const pollDone = async () => {
      const response = await page.waitForResponse((r) => /\/api\/cloud\/test-control\/job\/[0-9a-f]{32}$/.test(new URL(r.url()).pathname));
      await response.finished();
      await settle(page, 10);
    };
    const polls = async () => (await portal.requests('GET')).filter((r) => r.rest.startsWith('test-control/job/')).length;
    let done = pollDone();
    await page.click('#sysInfo');
    await done;
    done = pollDone();
    await page.clock.fastForward(1_500);
    await done;
    assert.equal(await page.evaluate(() => state.tasks[0].status), 'running');
    done = pollDone();
    await page.clock.fastForward(122_000);
    await done;
    assert.equal(await polls(), 3, 'one poll just before the deadline');
    const queries =
        (await portal.requests('GET')).filter((r) => r.rest.startsWith('test-control/job/')).map((r) => r.query);
    assert.deepEqual(queries, ['', '', ''], 'a portal that offers no held read is polled plainly');
    await page.clock.fastForward(2_000);
    await waitNotice(page, '系统信息未完成：等待超时。命令不会重复提交，可刷新查看结果。');
    assert.equal(await polls(), 3);
    assert.equal((await portal.requests('POST', 'test-control/jobs')).length, 1);
    assert.equal(await page.textContent('#tasks .task-line'), 'computer.info 执行中');
    assert.equal(await page.textContent('#output'), '未取得 computer.info 的结果。', 'no stale waiting text');
    p.done();
  });

  test('a portal that offers the held job read: the page waits on it; without the offer it polls', async (t) => {
    const {portal} = world;
    await signedIn(portal);
    await portal.script('GET', 'session', {body: {email: EMAIL, job_wait: 25}});
    await portal.script('POST', 'test-control/jobs', {body: {ok: true}});
    await portal.script(
        'GET',
        'test-control/job/*',
        {...jobReply('running'), hold: 'read-1'},
        {...jobReply('succeeded', {ok: true, data: {os: 'linux'}}), hold: 'read-2'},
    );
    // The page's clock stands still: nothing here waits for a timer but the
    // floor between two reads.
    const p = await openPage(t, context, world, {clock: true});
    const {page} = p;
    await enter(page, BASE);
    const reads = async () => (await portal.requests('GET')).filter((r) => r.rest.startsWith('test-control/job/'));
    await page.click('#sysInfo');
    await until(async () => (await reads()).length === 1, 'the first held read');
    const answered = page.waitForResponse((r) => /\/api\/cloud\/test-control\/job\//.test(r.url()));
    await portal.open('read-1');
    await (await answered).finished();
    await settle(page, 10);
    // A held read that came back pending at once: the next one waits for
    // the 1.5 s floor.
    assert.equal((await reads()).length, 1);
    await page.clock.fastForward(1_500);
    await until(async () => (await reads()).length === 2, 'the second held read');
    await portal.open('read-2');
    await page.waitForFunction(() => document.getElementById('output').textContent.includes('"os": "linux"'));
    await page.waitForFunction(() => !state.busy);
    const all = await reads();
    assert.deepEqual(all.map((r) => r.query), ['wait=25', 'wait=25']);
    assert.match(await page.textContent('#tasks .task-line'), /computer\.info\s*成功/);
    p.done();
  });

  test('capture: input within nine seconds, expiry after', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    await portal.script('POST', 'test-control/jobs', { body: { ok: true } });
    const captured = jobReply('succeeded', { ok: true, frame: { id: FRAME_ID, width: 1600, height: 1000 } });
    await portal.script('GET', 'test-control/job/*', captured);
    await portal.script('GET', 'test-control/job/*/image', { body_b64: jpeg, content_type: 'image/jpeg' });
    const p = await openPage(t, context, world, { clock: true });
    const { page } = p;
    await enter(page, BASE);

    const captureNow = async () => {
      await page.click('#capture');
      await page.waitForFunction(() => {
        const image = document.getElementById('screen');
        return image && image.naturalWidth > 0 && !document.getElementById('typeText').disabled;
      });
    };
    await captureNow();
    const [job] = await portal.requests('POST', 'test-control/jobs');
    assert.equal(job.body.command.op, 'computer.capture');
    const images = (await portal.requests('GET')).filter((r) => r.rest.endsWith('/image'));
    assert.deepEqual(images.map((r) => r.rest), [`test-control/job/${job.body.command.id}/image`]);
    assert.equal(await page.textContent('#frameHint'), '点击图像操作。截图仅在十秒内有效，失效后请重新采集。');
    assert.match(await page.getAttribute('#screen', 'src'), /^blob:/);
    assert.deepEqual(await page.$$eval('#keyCombo option', (o) => o.map((x) => x.value)), [
      'Enter', 'Tab', 'Escape', 'Ctrl+A', 'Ctrl+C', 'Ctrl+V', 'ArrowDown', 'ArrowUp',
    ]);
    await screenshot(page, 'remote');

    // Nine seconds later the capture is stale.
    await page.clock.fastForward(9_500);
    await waitText(page, 'frameHint', '截图已过期，请重新采集。');
    assert.deepEqual(await page.$$eval('[data-input]', (b) => b.map((x) => x.disabled)), [true, true]);
    await page.click('#screen', { position: { x: 10, y: 10 } });
    await waitNotice(page, '点击图像未完成：截图已过期，请重新采集');
    assert.equal((await portal.requests('POST', 'test-control/jobs')).length, 1, 'nothing sent');

    // A fresh capture: a click sends frame pixels and consumes the capture;
    // with 操作后自动采集 (on by default) a new capture follows at once.
    assert.equal(await page.isChecked('#autoCapture'), true);
    await captureNow();
    const box = await page.locator('#screen').boundingBox();
    await page.click('#screen', { position: { x: 100, y: 50 } });
    await waitText(page, 'notice', '操作已执行；已重新采集。');
    const sent = await portal.requests('POST', 'test-control/jobs');
    const click = sent[2].body.command;
    assert.deepEqual(Object.keys(click), ['id', 'op', 'x', 'y', 'action', 'frame']);
    assert.equal(click.op, 'computer.click');
    assert.equal(click.frame, FRAME_ID);
    assert.equal(click.action, 'left');
    // Frame pixels: the displayed offset scaled up, within one displayed pixel.
    assert.ok(box.width < 1600, 'the image is shown scaled down');
    const scale = 1600 / box.width;
    assert.ok(Math.abs(click.x - 100 * scale) <= scale, `x ${click.x}`);
    assert.ok(Math.abs(click.y - (50 * 1000) / box.height) <= scale, `y ${click.y}`);
    assert.deepEqual(sent.slice(3).map((r) => r.body.command.op), ['computer.capture'], 'one capture after the click');
    await page.waitForFunction(() => {
      const image = document.getElementById('screen');
      return image && image.naturalWidth > 0 && !document.getElementById('typeText').disabled;
    });
    assert.equal(await page.evaluate(() => state.frameJob), sent[3].body.command.id);
    assert.equal(await page.textContent('#frameHint'), '点击图像操作。截图仅在十秒内有效，失效后请重新采集。');

    // Switched off (and remembered across a reload), an input only consumes
    // the capture: text input goes the same way as the click.
    await page.uncheck('#autoCapture');
    assert.equal(await page.evaluate(() => localStorage.getItem('ostrel.autoCapture')), 'off');
    await page.goto(world.center.startLink);
    await enter(page, BASE);
    assert.equal(await page.isChecked('#autoCapture'), false);
    await captureNow();
    await page.fill('#inputText', '你好 <x>');
    await page.selectOption('#keyCombo', 'Ctrl+C');
    await page.click('#typeText');
    await waitText(page, 'notice', '操作已执行；重新采集可查看结果。');
    const typed = (await portal.requests('POST', 'test-control/jobs')).at(-1).body.command;
    assert.deepEqual({ op: typed.op, text: typed.text, frame: typed.frame }, { op: 'computer.text', text: '你好 <x>', frame: FRAME_ID });
    assert.equal(await page.evaluate(() => state.frame), null);
    assert.equal(await page.$('#screen'), null);
    assert.equal(await page.textContent('#screenArea'), '采集桌面后可点击图像操作；需要目标桌面已解锁。');
    p.done();
  });

  test('capture failures: no frame, no JPEG', async (t) => {
    const { portal } = world;
    const cases = [
      [jobReply('succeeded', { ok: true, data: {} }), null, '采集桌面未完成：客户端没有返回截图'],
      [jobReply('succeeded', { ok: true, frame: { id: FRAME_ID, width: 1, height: 1 } }), { body: 'x', content_type: 'image/png' }, '采集桌面未完成：收到的截图无效，请重新采集。'],
      [jobReply('succeeded', { ok: true, frame: { id: FRAME_ID, width: 1, height: 1 } }), { body: '', content_type: 'image/jpeg' }, '采集桌面未完成：收到的截图无效，请重新采集。'],
    ];
    await signedIn(portal);
    const p = await openPage(t, context, world);
    await enter(p.page, BASE);
    for (const [job, image, message] of cases) {
      await portal.script('POST', 'test-control/jobs', { body: { ok: true } });
      await portal.script('GET', 'test-control/job/*', job);
      if (image) await portal.script('GET', 'test-control/job/*/image', image);
      await p.page.click('#capture');
      await waitNotice(p.page, message);
      await p.page.waitForFunction(() => !state.busy);
      assert.equal(await p.page.evaluate(() => state.frame), null);
    }
    p.done();
  });

  test('diagnostics plan by device, then the reports', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    await portal.script('POST', 'test-control/runs', { body: { id: 'run-1' } });
    await portal.script('GET', 'test-control/runs', {
      body: { runs: [{ id: 'run-1', plan: 'platform', created: Date.UTC(2026, 11, 14, 10), status: '<done>' }] },
    });
    await portal.script('GET', 'test-control/run/run-1', { body: { id: 'run-1', steps: [{ ok: true }] } });
    const p = await openPage(t, context, world);
    const { page } = p;
    for (const [device, plan] of [[BASE, 'platform'], [DESKTOP, 'diagnostic']]) {
      await page.click('#nav button:has-text("设备")');
      await enter(page, device);
      await page.click('#diagnostic');
      await waitText(page, 'notice', '已创建诊断计划 run-1');
      await waitText(page, 'heading', '测试报告');
      const posted = (await portal.requests('POST', 'test-control/runs')).at(-1).body;
      assert.deepEqual(posted, { plan, peers: [device.peer] });
    }
    await page.waitForSelector('.report-line');
    assert.match(await page.textContent('.report-line strong'), /^platform · .*2026/);
    assert.equal(await page.textContent('.report-line .muted'), '未知状态（<done>）');
    await page.click('.report-line button');
    await page.waitForFunction(() => !document.getElementById('reportText').hidden);
    assert.deepEqual(JSON.parse(await page.textContent('#reportText')), { id: 'run-1', steps: [{ ok: true }] });
    await screenshot(page, 'reports');

    await portal.script('GET', 'test-control/runs', { body: {} });
    await page.click('#loadReports');
    await page.waitForSelector('#reports:has-text("暂无测试报告")');
    p.done();
  });

  test('the last action owns the notice and the output; typed fields and output survive redraws, per device', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    await portal.script('POST', 'test-control/jobs', { body: { ok: true } });
    await portal.script('GET', 'test-control/job/*', jobReply('succeeded', { ok: true, data: { state: 'exited', stdout: 'Linux lab' } }));
    const p = await openPage(t, context, world);
    const { page } = p;
    await enter(page, BASE);

    // A failure, then the corrected run: the old failure does not stay above it.
    await page.fill('#args', '[1]');
    await page.click('#exec');
    await waitNotice(page, '运行程序未完成：参数必须是字符串数组');
    await page.fill('#program', '/usr/bin/uname');
    await page.fill('#args', '["-a"]');
    await page.click('#exec');
    await page.waitForFunction(() => document.getElementById('output').textContent.includes('Linux lab'));
    await page.waitForFunction(() => !state.busy);
    assert.equal(await page.isHidden('#notice'), true, 'the old failure is gone');

    // While the next command runs, the output says so, not what ran before.
    await portal.script('GET', 'test-control/job/*', { ...jobReply('succeeded', { ok: true, data: { os: 'linux' } }), hold: 'info-held' });
    await page.click('#sysInfo');
    await waitText(page, 'output', '正在等待 computer.info 的结果…');
    await world.portal.open('info-held');
    await page.waitForFunction(() => document.getElementById('output').textContent.includes('"os": "linux"'));
    await page.waitForFunction(() => !state.busy);

    // What was typed and the last output survive a tab switch and 刷新.
    const ids = ['program', 'args', 'directory', 'seconds', 'pluginId', 'pluginOp', 'pluginData'];
    const typed = ['/bin/echo', '["半", "typed"]', '/srv', '45', 'my-plugin', 'example.op', '{"k":1}'];
    for (const [i, id] of ids.entries()) await page.fill('#' + id, typed[i]);
    const shown = () =>
      page.evaluate((ids) => [...ids.map((id) => document.getElementById(id).value), document.getElementById('output').textContent], ids);
    const output = await page.textContent('#output');
    await page.click('#nav button:has-text("测试报告")');
    await waitText(page, 'heading', '测试报告');
    await page.click('#nav button:has-text("远程操作")');
    await page.waitForSelector('#sysInfo');
    assert.deepEqual(await shown(), [...typed, output]);
    await page.evaluate(() => (document.getElementById('program').dataset.old = '1'));
    await page.click('#refresh');
    await page.waitForFunction(() => document.getElementById('program') && !document.getElementById('program').dataset.old);
    assert.deepEqual(await shown(), [...typed, output], 'kept through 刷新');

    // Another device has fields and an output of its own.
    await page.click('#nav button:has-text("设备")');
    await enter(page, DESKTOP);
    assert.deepEqual(await shown(), ['', '', '', '120', '', '', '{}', '等待操作']);
    await page.click('#nav button:has-text("设备")');
    await enter(page, BASE);
    assert.deepEqual(await shown(), [...typed, output]);
    p.done();
  });

  test('lists follow the truth: a finished program loses 进度 and 取消; the report list follows a finished run', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    await portal.script('POST', 'test-control/jobs', { body: { ok: true } });
    await portal.script('GET', 'test-control/job/*', jobReply('succeeded', { ok: true, data: { state: 'running', id: 'n-9' } }));
    const created = Date.UTC(2026, 11, 14, 10);
    await portal.script('GET', 'test-control/runs', { body: { runs: [{ id: 'run-2', plan: 'platform', created, status: 'running' }] } });
    await portal.script('GET', 'test-control/run/run-2', { body: { id: 'run-2', status: 'complete', steps: [] } });
    const p = await openPage(t, context, world, { clock: true });
    const { page } = p;
    await enter(page, BASE);
    await page.click('#exec');
    await page.waitForSelector('#tasks button:has-text("进度")');
    // Progress while it runs keeps the offer; once it ended, the offer goes.
    await page.click('#tasks button:has-text("进度")');
    await page.waitForFunction(() => state.tasks[0].op === 'computer.job' && state.tasks[0].status === 'succeeded' && !state.busy);
    assert.ok(await page.$('#tasks button:has-text("取消")'));
    await portal.script('GET', 'test-control/job/*', jobReply('succeeded', { ok: true, data: { state: 'exited', id: 'n-9', exit_code: 0 } }));
    await page.click('#tasks button:has-text("进度")');
    await page.waitForFunction(() => state.tasks[0].status === 'succeeded' && !state.busy && state.tasks.length === 3);
    assert.equal(await page.locator('#tasks button').count(), 0, 'no progress or cancel for an ended program');
    // A program the device no longer knows ends the offer as well.
    await portal.script('GET', 'test-control/job/*', jobReply('succeeded', { ok: true, data: { state: 'running', id: 'n-10' } }));
    await page.click('#exec');
    await page.waitForSelector('#tasks button:has-text("取消")');
    await portal.script('GET', 'test-control/job/*', jobReply('failed', { ok: false, code: 'unknown_task', error: 'unknown or forgotten task n-10' }));
    await page.click('#tasks button:has-text("取消")');
    await waitNotice(page, '取消任务未完成：任务已结束或已被遗忘', 'unknown or forgotten task n-10');
    assert.equal(await page.locator('#tasks button').count(), 0);

    // The report list: a report that says "complete" updates its line at once.
    await page.click('#nav button:has-text("测试报告")');
    await page.waitForSelector('.report-line');
    assert.equal(await page.textContent('.report-line .run-status'), '执行中');
    await page.click('.report-line button');
    await page.waitForFunction(() => !document.getElementById('reportText').hidden);
    await waitText(page, 'reports', 'platform · ' + (await page.evaluate((c) => fmt(c), created)) + ' 已完成查看报告');
    // And the timed refresh reads the list again while it is shown.
    await portal.script('GET', 'test-control/runs', {
      body: { runs: [{ id: 'run-3', plan: 'diagnostic', created, status: 'running' }, { id: 'run-2', plan: 'platform', created, status: 'complete' }] },
    });
    await page.clock.runFor(6_000);
    await page.waitForFunction(() => document.querySelectorAll('.report-line').length === 2);
    assert.deepEqual(await page.$$eval('.report-line .run-status', (s) => s.map((x) => [x.textContent, x.title])), [
      ['执行中', 'running'],
      ['已完成', 'complete'],
    ]);
    assert.equal(await page.isHidden('#reportText'), false, 'the open report stays');
    p.done();
  });

  test('odd portal data: a device without a name, a time that is not a number', async (t) => {
    const { portal } = world;
    const nameless = { ...DESKTOP, name: '', seen: 'yesterday' };
    await signedIn(portal, [nameless]);
    const p = await openPage(t, context, world);
    const { page } = p;
    await page.waitForSelector('.card');
    assert.equal(await page.textContent('.card h3'), DESKTOP.peer);
    assert.equal(await page.textContent('.card .small.muted'), '最后在线 —');
    await page.click('[data-device="0"]');
    await waitText(page, 'heading', DESKTOP.peer);
    p.done();
  });
});
