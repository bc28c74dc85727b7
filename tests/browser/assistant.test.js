// The DeepSeek assistant tab of the real control center against the fake
// operator portal: polling rules, the conversation, the context sent with a
// request, the device picker and stale answers after a sign-out.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, waitText, waitNotice, until } from './support.js';
import { startWorld, signedIn, openPage, screenshot, settle, BASE, OFFLINE, DESKTOP } from './center_fixture.js';

const TASKS = 'assistant/tasks';

function task(n, status, extra = {}) {
  return {
    id: String(n).padStart(32, '0'),
    peer: BASE.peer,
    device: BASE.name,
    request: `请求 ${n}`,
    message: status === 'running' ? `正在检查 ${n}` : `回答 ${n}`,
    status,
    steps: [],
    ...extra,
  };
}

const reply = (t) => ({ body: { task: t } });

async function polls(portal) {
  return (await portal.requests('GET', TASKS)).length;
}

// Opens the assistant tab and waits until the poll that opening starts has
// been answered and drawn.
async function openTab(page) {
  const polled = page.waitForResponse(
    (r) => r.url().endsWith('/api/cloud/assistant/tasks') && r.request().method() === 'GET',
  );
  await page.click('#nav button:has-text("DeepSeek 助手")');
  await page.waitForSelector('#assistantView');
  await polled;
  await page.waitForFunction(() => !assistant.checking);
  await settle(page);
}

// The conversation as shown: one [head, body] per message.
function conversation(page) {
  return page.$$eval('#assistantMessages .assistant-message', (els) =>
    els.map((el) => [el.querySelector('.assistant-head').textContent, el.querySelector('.assistant-body').textContent]),
  );
}

describe('assistant', () => {
  let context;
  let world;
  before(async () => {
    [context, world] = await Promise.all([launch(), startWorld()]);
  });
  after(async () => {
    await context?.close();
    await world?.close();
  });

  test('first open polls once; nothing to show ends the polling', async (t) => {
    await signedIn(world.portal);
    const p = await openPage(t, context, world, { clock: true });
    const { page } = p;
    await page.waitForSelector('.card');
    await openTab(page);
    assert.equal(await page.textContent('#heading'), 'DeepSeek 助手');
    assert.equal(await page.textContent('#subtitle'), '发送需求后，助手自动检查所选底座并返回结果。');
    assert.equal(await page.textContent('#assistantMessages'), '可查询系统信息、查看插件状态或进行底座诊断。');
    assert.equal(await page.getAttribute('#assistantMessages', 'role'), 'log');
    assert.equal(await page.isEnabled('#assistantSend'), true);
    // Only online plugin bases qualify ("linux / base"); the desktop computer does not.
    assert.deepEqual(await page.$$eval('#assistantPeer option', (o) => o.map((x) => [x.value, x.textContent])), [
      ['', '请选择底座'],
      [BASE.peer, BASE.name + ' · ' + BASE.peer.slice(-8)],
    ]);
    assert.equal(await page.textContent('#assistantHint'), '可直接对话。检查设备前请选择在线底座。');
    await page.selectOption('#assistantPeer', BASE.peer);
    await waitText(page, 'assistantHint', '发送后会自动完成所需的只读检查。');
    await page.clock.runFor(20_000);
    await settle(page);
    assert.equal(await polls(world.portal), 1);
    p.done();
  });

  test('a running task is polled every 1.8 seconds until it completes', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    const steps = [
      { op: 'computer.info', status: 'ok', data: { os: 'linux', note: '<b>' } },
      { op: 'plugin.list', status: 'permission_denied' },
      { op: 'desktop.look', status: 'weird' },
    ];
    await portal.script(
      'GET',
      TASKS,
      reply(task(1, 'running')),
      reply(task(1, 'running', { message: '正在读取系统信息', steps: steps.slice(0, 1) })),
      reply(task(1, 'complete', { message: '系统正常 <ok>', steps })),
    );
    const p = await openPage(t, context, world, { clock: true });
    const { page } = p;
    await page.waitForSelector('.card');
    await openTab(page);
    assert.equal(await polls(portal), 1);
    assert.equal(await page.textContent('#assistantStatus'), '正在检查 1');
    assert.equal(await page.isDisabled('#assistantSend'), true, 'busy while the task runs');
    assert.equal(await page.isDisabled('#assistantClear'), true);
    assert.equal(await page.isDisabled('#assistantPeer'), true);
    assert.equal(await page.getAttribute('#assistantText', 'readonly'), '');
    assert.equal(await page.textContent('#assistantHint'), `正在处理 ${BASE.name} 的任务。`);

    await page.clock.runFor(1_799);
    await settle(page);
    assert.equal(await polls(portal), 1, 'not before 1.8 s');
    await page.clock.runFor(1);
    await waitText(page, 'assistantStatus', '正在读取系统信息');
    assert.equal(await polls(portal), 2);
    await page.clock.runFor(1_800);
    await page.waitForFunction(() => assistant.latest.status === 'complete' && !assistant.checking);
    assert.equal(await polls(portal), 3);
    assert.deepEqual(await conversation(page), [
      ['管理员', '请求 1'],
      [`${BASE.name} · 检查回执`, '读取系统信息 · 完成' + JSON.stringify(steps[0].data, null, 2) + '检查底座插件 · 权限不足底座检查 · 失败'],
      ['DeepSeek · 已完成', '系统正常 <ok>'],
    ]);
    assert.equal(await page.locator('#assistantMessages details').count(), 1, 'only a step with data expands');
    assert.equal(await page.textContent('#assistantStatus'), '');
    await page.clock.runFor(20_000);
    await settle(page);
    assert.equal(await polls(portal), 3, 'no polling once complete');
    await page.click('#assistantMessages summary');
    await screenshot(page, 'assistant');
    // Narrower windows: the conversation keeps a readable width, the target
    // panel moves below it.
    for (const width of [900, 760]) {
      await page.setViewportSize({ width, height: 900 });
      const widths = await page.evaluate(() => ({
        chat: document.querySelector('.assistant-chat').getBoundingClientRect().width,
        target: document.querySelector('.assistant-target').getBoundingClientRect(),
        chatBox: document.querySelector('.assistant-chat').getBoundingClientRect(),
        content: document.getElementById('content').getBoundingClientRect().width,
      }));
      assert.ok(widths.chat >= widths.content - 1, `${width} px: the conversation has the full width (${widths.chat} of ${widths.content})`);
      assert.ok(widths.target.top >= widths.chatBox.bottom, `${width} px: the target panel is below`);
      await screenshot(page, `assistant-${width}`);
    }
    p.done();
  });

  test('a failing poll retries every 4 seconds and blocks sending', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    await portal.script('GET', TASKS, { status: 502, body: { error: 'down' } }, { status: 502, body: { error: 'down' } }, reply(null));
    const p = await openPage(t, context, world, { clock: true });
    const { page } = p;
    await page.waitForSelector('.card');
    await openTab(page);
    assert.equal(await page.textContent('#assistantStatus'), '暂时无法读取助手进度，正在重试…');
    assert.equal(await page.isDisabled('#assistantSend'), true);
    assert.equal(await page.isHidden('#notice'), true, 'a poll failure is not a notice');
    await page.clock.runFor(3_999);
    await settle(page);
    assert.equal(await polls(portal), 1);
    await page.clock.runFor(1);
    await until(async () => (await polls(portal)) === 2, 'the first retry');
    await page.waitForFunction(() => !assistant.checking);
    await page.clock.runFor(4_000);
    await waitText(page, 'assistantStatus', '');
    assert.equal(await polls(portal), 3);
    assert.equal(await page.isEnabled('#assistantSend'), true);
    p.done();
  });

  test('sending: one previous exchange as context, cut to 1,000 code points', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    // The earlier answer: a character outside the BMP, then 1,000 more.
    const long = '😀' + 'x'.repeat(1000);
    const older = task(1, 'complete', { request: '更早的请求' });
    const previous = task(2, 'complete', { request: '上一个请求', message: long });
    await portal.script('GET', TASKS, reply(older), reply(previous));
    const p = await openPage(t, context, world, { clock: true });
    const { page } = p;
    await page.waitForSelector('.card');
    await openTab(page);
    // The next poll brings the newer task (the tab is opened anew).
    await page.click('#nav button:has-text("设备")');
    await openTab(page);
    assert.equal(await page.inputValue('#assistantPeer'), BASE.peer, 'the reported base is chosen');

    await portal.script('POST', TASKS, {
      body: JSON.stringify({ task: { ...task(3, 'running'), id: '__ID__', request: '检查插件' } }),
      fill_id: true,
    });
    await page.fill('#assistantText', '  检查插件 ');
    await page.click('#assistantSend');
    await page.waitForFunction(() => assistant.tasks.length === 3);
    const [sent] = await portal.requests('POST', TASKS);
    assert.deepEqual(Object.keys(sent.body), ['id', 'peer', 'messages']);
    assert.match(sent.body.id, /^[0-9a-f]{32}$/);
    assert.equal(sent.body.peer, BASE.peer);
    const cut = '😀' + 'x'.repeat(999);
    assert.deepEqual(sent.body.messages, [
      { role: 'user', content: '上一个请求' },
      { role: 'assistant', content: cut },
      { role: 'user', content: '检查插件' },
    ]);
    assert.equal(Array.from(sent.body.messages[1].content).length, 1000);
    // The portal has the request: the field is cleared.
    assert.equal(await page.inputValue('#assistantText'), '');
    p.done();
  });

  test('with no base chosen, only a task without a peer member is the context', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    const bare = task(1, 'complete', { request: '没有设备的请求', message: '没有设备的回答' });
    delete bare.peer;
    delete bare.device;
    const emptyPeer = task(2, 'complete', { peer: '', request: '空设备的请求', message: '空设备的回答' });
    await portal.script('GET', TASKS, reply(bare), reply(emptyPeer));
    const p = await openPage(t, context, world, { clock: true });
    const { page } = p;
    await page.waitForSelector('.card');
    await openTab(page);
    await page.click('#nav button:has-text("设备")');
    await openTab(page);
    assert.equal(await page.evaluate(() => assistant.tasks.length), 2);
    assert.equal(await page.inputValue('#assistantPeer'), '', 'no base chosen');
    await portal.script('POST', TASKS, { body: JSON.stringify({ task: { ...bare, id: '__ID__', status: 'running' } }), fill_id: true });
    await page.fill('#assistantText', '继续');
    await page.click('#assistantSend');
    await until(async () => (await portal.requests('POST', TASKS)).length === 1, 'the submission');
    const [sent] = await portal.requests('POST', TASKS);
    assert.equal(sent.body.peer, '');
    assert.deepEqual(sent.body.messages, [
      { role: 'user', content: '没有设备的请求' },
      { role: 'assistant', content: '没有设备的回答' },
      { role: 'user', content: '继续' },
    ]);
    p.done();
  });

  test('a failed submission keeps the text unless the portal reports it', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    const p = await openPage(t, context, world, { clock: true });
    const { page } = p;
    await page.waitForSelector('.card');
    await openTab(page);
    await portal.script('POST', TASKS, { status: 502, body: { error: 'assistant unavailable' } });
    await page.fill('#assistantText', '你好');
    await page.click('#assistantSend');
    await waitNotice(page, '提交助手任务未完成：出现了未能识别的错误。', 'assistant unavailable');
    await until(async () => (await polls(portal)) === 2, 'the recovery poll');
    await page.waitForFunction(() => !assistant.checking && !assistant.sending);
    assert.equal(await page.inputValue('#assistantText'), '你好');
    // No device chosen: sent with an empty peer and no context.
    const [sent] = await portal.requests('POST', TASKS);
    assert.equal(sent.body.peer, '');
    assert.deepEqual(sent.body.messages, [{ role: 'user', content: '你好' }]);

    // The lost reply had made the task: the recovery poll finds it by its id.
    await portal.script('POST', TASKS, { status: 504, body: { error: 'timeout' }, hold: 'lost' });
    await page.click('#assistantSend');
    const lost = await until(async () => (await portal.requests('POST', TASKS))[1], 'the second submission');
    await portal.script('GET', TASKS, reply({ ...task(5, 'complete'), id: lost.body.id, peer: '' }));
    await portal.open('lost');
    await page.waitForFunction(() => assistant.tasks.length === 1 && !assistant.checking);
    // Found by its id: the request has arrived, so the field and the
    // submission's error notice are cleared.
    assert.equal(await page.inputValue('#assistantText'), '');
    assert.equal(await page.isHidden('#notice'), true);
    p.done();
  });

  test('清空对话 hides the shown task; a newer one comes back; 12 tasks at most', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    await portal.script('GET', TASKS, reply(task(1, 'complete')));
    const p = await openPage(t, context, world, { clock: true });
    const { page } = p;
    await page.waitForSelector('.card');
    await openTab(page);
    assert.equal((await conversation(page)).length, 2);
    await page.fill('#assistantText', '草稿');
    await page.click('#assistantClear');
    assert.equal(await page.textContent('#assistantMessages'), '可查询系统信息、查看插件状态或进行底座诊断。');
    assert.equal(await page.inputValue('#assistantText'), '');
    // Opening the tab again polls once: the same task stays hidden.
    await page.click('#nav button:has-text("设备")');
    await openTab(page);
    assert.equal(await polls(portal), 2);
    assert.equal(await page.textContent('#assistantMessages'), '可查询系统信息、查看插件状态或进行底座诊断。');

    // Thirteen running tasks reported one after another: the oldest goes.
    const replies = [];
    for (let n = 2; n <= 14; n++) replies.push(reply(task(n, n === 14 ? 'complete' : 'running')));
    await portal.script('GET', TASKS, ...replies);
    await page.click('#nav button:has-text("设备")');
    await openTab(page);
    for (let n = 3; n <= 14; n++) {
      await page.clock.runFor(1_800);
      await page.waitForFunction((id) => assistant.latest && assistant.latest.id === id && !assistant.checking, task(n).id);
    }
    const requests = (await conversation(page)).filter(([head]) => head === '管理员').map(([, body]) => body);
    assert.equal(requests.length, 12);
    assert.equal(requests[0], '请求 3');
    assert.equal(requests[11], '请求 14');
    p.done();
  });

  test('a chosen base that went offline blocks sending', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    const p = await openPage(t, context, world);
    const { page } = p;
    await page.waitForSelector('.card');
    await openTab(page);
    await page.selectOption('#assistantPeer', BASE.peer);
    // A redraw with the same options keeps the picker's elements (an open
    // picker is not disturbed); new options replace them.
    await page.evaluate(() => document.querySelectorAll('#assistantPeer option').forEach((o) => (o.dataset.mark = 'kept')));
    const refreshed = () => world.portal.requests('GET', 'test-control/monitor').then((r) => r.length);
    const before = await refreshed();
    await page.click('#refresh');
    await until(async () => (await refreshed()) > before, 'the refresh');
    await page.waitForFunction(() => !state.busy);
    assert.deepEqual(await page.$$eval('#assistantPeer option', (o) => o.map((x) => x.dataset.mark)), ['kept', 'kept']);
    assert.equal(await page.inputValue('#assistantPeer'), BASE.peer);

    await portal.script('GET', 'test-control/monitor', { body: { devices: [{ ...BASE, online: false }, OFFLINE, DESKTOP] } });
    await page.click('#refresh');
    await page.waitForFunction(() => document.querySelector('#assistantPeer option:last-child').textContent.startsWith('当前底座离线'));
    assert.deepEqual(await page.$$eval('#assistantPeer option', (o) => o.map((x) => x.dataset.mark)), [undefined, undefined]);
    assert.deepEqual(await page.$$eval('#assistantPeer option', (o) => o.map((x) => x.textContent)), [
      '请选择底座',
      '当前底座离线 · ' + BASE.peer.slice(-8),
    ]);
    assert.equal(await page.inputValue('#assistantPeer'), BASE.peer);
    await page.fill('#assistantText', '检查桌面');
    await page.click('#assistantSend');
    await waitText(page, 'notice', '所选底座当前离线，请重新选择。');
    assert.deepEqual(await portal.requests('POST', TASKS), []);
    // The request text survives a trip to another tab.
    await page.click('#nav button:has-text("设备")');
    await openTab(page);
    assert.equal(await page.inputValue('#assistantText'), '检查桌面');

    // No qualifying base at all once the choice is cleared.
    await page.selectOption('#assistantPeer', '');
    await page.waitForFunction(() => document.getElementById('assistantPeer').options.length === 1);
    assert.equal(await page.textContent('#assistantPeer option'), '暂无在线插件底座');
    assert.equal(await page.isDisabled('#assistantPeer'), true);
    p.done();
  });

  test('sign-out and expiry: late answers are dropped, 401 signs out', async (t) => {
    const { portal } = world;
    await signedIn(portal);
    await portal.script('GET', TASKS, { body: { task: task(1, 'complete') }, hold: 'late-task' });
    await portal.script('POST', 'logout', { body: { ok: true } });
    const p = await openPage(t, context, world);
    const { page } = p;
    await page.waitForSelector('.card');
    await page.click('#nav button:has-text("DeepSeek 助手")');
    await until(async () => (await polls(portal)) === 1, 'the held poll');
    const late = page.waitForResponse((r) => r.url().endsWith('/api/cloud/assistant/tasks'));
    await page.click('#nav button:has-text("设备")');
    await page.click('#logout');
    await page.waitForSelector('#loginForm');
    await portal.open('late-task');
    await late;
    await settle(page);
    assert.deepEqual(await page.evaluate(() => [assistant.loaded, assistant.tasks.length, assistant.latest]), [false, 0, null]);

    // A 401 from the assistant signs the operator out.
    await signedIn(portal);
    await portal.script('GET', TASKS, { status: 401, body: { error: 'session ended' } });
    await page.click('#refresh');
    await page.waitForSelector('.card');
    await page.click('#nav button:has-text("DeepSeek 助手")');
    await waitText(page, 'notice', '登录已过期，请重新获取验证码。');
    await page.waitForSelector('#loginForm');
    assert.equal(await page.textContent('#connection'), '尚未登录');
    p.done();
  });
});
