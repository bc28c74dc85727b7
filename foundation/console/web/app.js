'use strict';

// The shell shared by both roles: state, local API calls, notices,
// navigation, refresh and timers. The role screens plug in through
// renderBase/refreshBase (plugin base) and renderCenter/refreshCenter
// (control center).

function metaContent(name) {
  const el = document.querySelector('meta[name="' + name + '"]');
  return el ? el.getAttribute('content') || '' : '';
}

// Written into the page by the console when it serves it.
const token = metaContent('ostrel-token');
const role = metaContent('ostrel-role');
const isBase = role === 'base';

const TABS = isBase
  ? [['overview', '底座状态'], ['plugins', '插件管理'], ['events', '执行记录']]
  : [['devices', '设备'], ['remote', '远程操作'], ['assistant', 'DeepSeek 助手'], ['reports', '测试报告']];

const state = {
  tab: isBase ? 'overview' : 'devices',
  status: null,
  catalog: null,
  monitor: null,
  selected: null,
  frame: null,
  frameJob: null,
  tasks: [],
  session: null,
  lastEmail: '',
  busy: false,
};

// A frame may be used for input this long after it arrived.
const FRAME_LIFETIME_MS = 9000;

// Keeps timed refreshes from overlapping; `state.busy` is for user actions.
let timedRefreshRunning = false;

const $ = (id) => document.getElementById(id);

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function esc(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

function fmt(ms) {
  if (!ms) return '—';
  return new Date(Number(ms)).toLocaleString('zh-CN', { hour12: false });
}

function note(text) {
  const bar = $('notice');
  bar.textContent = text;
  bar.hidden = false;
}

// Calls the local API. A failed call throws an Error whose `status` holds the
// HTTP status; raw mode returns a screen capture as a Blob.
async function api(path, body, raw) {
  const init = {
    method: body === undefined || body === null ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Ostrel-Token': token },
  };
  if (init.method === 'POST') init.body = JSON.stringify(body);
  const response = await fetch('/api/' + path, init);
  if (!response.ok) {
    let message = '';
    try {
      const reply = await response.json();
      if (reply && typeof reply.error === 'string') message = reply.error;
    } catch (_) {
      // Not JSON (the console's plain-text 404, an empty 500): use the status.
    }
    const error = new Error(message || '请求失败 (' + response.status + ')');
    error.status = response.status;
    throw error;
  }
  if (raw) {
    const data = await response.blob();
    if (!data.size || response.headers.get('Content-Type') !== 'image/jpeg') {
      throw new Error('收到的截图无效，请重新采集。');
    }
    return data;
  }
  return response.json();
}

function errorText(error) {
  return error && error.message ? error.message : String(error);
}

// Runs one user action at a time: a click while another action is still
// running is ignored.
async function action(operation) {
  if (state.busy) return;
  state.busy = true;
  try {
    await operation();
  } catch (error) {
    note(errorText(error));
  } finally {
    state.busy = false;
  }
}

function bind(id, operation) {
  const el = $(id);
  if (el) el.onclick = (event) => action(() => operation(event));
}

function title(heading, subtitle) {
  $('heading').textContent = heading;
  $('subtitle').textContent = subtitle || '';
}

function badge(text, cls) {
  return '<span class="badge' + (cls ? ' ' + esc(cls) : '') + '">' + esc(text) + '</span>';
}

function tabLabel(tab) {
  const entry = TABS.find(([key]) => key === tab);
  return entry ? entry[1] : '';
}

function nav() {
  const box = $('nav');
  box.replaceChildren();
  for (const [key, label] of TABS) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = label;
    button.dataset.tab = key;
    if (key === state.tab) {
      button.classList.add('active');
      button.setAttribute('aria-current', 'page');
    }
    button.onclick = () => {
      state.tab = key;
      render();
    };
    box.append(button);
  }
}

function render() {
  nav();
  if (isBase) renderBase();
  else renderCenter();
}

function refresh(force = true) {
  return isBase ? refreshBase(force) : refreshCenter(force);
}

// Plugin-base screens: the overview with the consent switch, the plugin
// cards over the signed catalog, and the execution records. Everything shown
// comes from the agent's status (`state.status`) and the last catalog
// (`state.catalog`); the only page-side rule of weight is the version order
// of the update offer, which must match the plugin manager's downgrade rule.

const CONNECTION_LABELS = {
  off: '未开启云端控制',
  connecting: '正在连接',
  connected: '云端已连接',
  reconnecting: '正在重连',
  execution_error: '执行异常',
  storage_error: '存储异常',
};
const CONNECTION_CLASSES = {
  connecting: 'amber',
  connected: 'green',
  reconnecting: 'amber',
  execution_error: 'amber',
  storage_error: 'amber',
};

const PERMISSION_LABELS = {
  'system.read': '读取系统信息',
  'process.execute': '运行程序并读写当前用户可访问的文件',
  'desktop.capture': '采集桌面画面',
  'desktop.input': '控制鼠标与键盘',
};

// The overview's platform badge, by the platform the console writes into the
// page; an unknown platform shows as written.
const PLATFORM_NAMES = { windows: 'Windows', linux: 'Linux', android: 'Android' };

function lookup(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

function platformName() {
  const platform = document.documentElement.getAttribute('data-platform') || '';
  return lookup(PLATFORM_NAMES, platform) || platform;
}

// Version order, the twin of the plugin manager's CompareVersions (both are
// held to testing/version_order.json): parts split at ".", two all-digit
// parts compare as numbers of any length, other parts by UTF-8 byte order,
// and a missing part sorts before any present one (1.9 < 1.9.0 < 1.10).
// Returns a negative number, zero or a positive number.
const utf8 = new TextEncoder();

function compareBytes(a, b) {
  const x = utf8.encode(a);
  const y = utf8.encode(b);
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; i++) if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  return x.length === y.length ? 0 : x.length < y.length ? -1 : 1;
}

function compareVersions(a, b) {
  const pa = String(a ?? '').split('.');
  const pb = String(b ?? '').split('.');
  const digits = /^[0-9]+$/;
  for (let i = 0; i < Math.min(pa.length, pb.length); i++) {
    let c;
    if (digits.test(pa[i]) && digits.test(pb[i])) {
      // Without leading zeros, a longer number is larger; equal lengths
      // compare digit by digit (no precision limit).
      const x = pa[i].replace(/^0+(?=.)/, '');
      const y = pb[i].replace(/^0+(?=.)/, '');
      c = x.length !== y.length ? (x.length < y.length ? -1 : 1) : compareBytes(x, y);
    } else {
      c = compareBytes(pa[i], pb[i]);
    }
    if (c !== 0) return c;
  }
  return pa.length === pb.length ? 0 : pa.length < pb.length ? -1 : 1;
}

function permissionLabel(permission) {
  return lookup(PERMISSION_LABELS, permission) || permission;
}

// Asks the local user to allow a plugin's permissions. Resolves true for
// "启用", false for "取消" or Esc; the dialog is closed either way.
function consent(manifest) {
  const dialog = $('confirm');
  const permissions = (manifest && manifest.permissions) || [];
  $('confirmTitle').textContent = '启用 ' + ((manifest && manifest.name) || '');
  $('confirmText').textContent =
    '该插件将获得：' + permissions.map(permissionLabel).join('、') + '。控制中心只有在你同时开启云端控制后才能调用。';
  return new Promise((resolve) => {
    // Esc closes the dialog with the return value left empty, so only the
    // enable button answers yes.
    dialog.returnValue = '';
    $('confirmYes').onclick = () => dialog.close('yes');
    $('confirmNo').onclick = () => dialog.close('no');
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'yes'), { once: true });
    dialog.showModal();
  });
}

async function refreshBase(force = true) {
  const status = await api('status');
  state.status = status;
  const connection = $('connection');
  connection.textContent = lookup(CONNECTION_LABELS, status.state) || String(status.state ?? '');
  const cls = lookup(CONNECTION_CLASSES, status.state);
  connection.className = cls ? 'badge ' + cls : 'badge';
  if (status.error) note(status.error);
  // The periodic refresh leaves the overview's fields and the plugin cards
  // alone, so that nothing is redrawn under the user's hands.
  if (force || state.tab === 'events') render();
}

function renderBase() {
  const status = state.status;
  if (!status) return;
  if (state.tab === 'overview') renderOverview(status);
  else if (state.tab === 'plugins') renderPlugins(status);
  else renderEvents(status);
}

function renderOverview(status) {
  title('插件底座', '独立运行，各项能力由本机授权的插件提供。');
  const config = status.config || {};
  const plugins = status.plugins || [];
  const enabled = plugins.filter((p) => p.enabled).length;
  $('content').innerHTML =
    '<div class="panel">' +
    '<div class="row"><h2>' + esc(config.name) + '</h2>' + badge(platformName(), 'green') + '</div>' +
    '<div class="mono wrap muted small peer">' + esc(status.peer) + '</div>' +
    '<div class="figures">' +
    '<div class="figure"><strong>' + plugins.length + '</strong><span>已安装插件</span></div>' +
    '<div class="figure"><strong>' + enabled + '</strong><span>已启用插件</span></div>' +
    '</div>' +
    '<label for="deviceName">机器名称</label>' +
    '<input id="deviceName" type="text" maxlength="128" autocomplete="off" value="' + esc(config.name) + '">' +
    '<label class="check"><input id="cloudOn" type="checkbox"' + (config.enabled === true ? ' checked' : '') + '>' +
    '允许控制中心通过官网向本机发送命令</label>' +
    '<p class="muted small">此设置保存后持续有效。可随时关闭，停止插件及其运行中的任务。</p>' +
    '<div class="actions"><button id="saveConfig" type="button" class="primary">保存设置</button></div>' +
    (status.operation ? '<p class="operation">正在执行：' + esc(status.operation) + '</p>' : '') +
    '<hr>' +
    '<p class="muted small">关闭窗口后底座继续运行。再次双击可打开管理界面；“退出程序”会停止底座和所有插件。</p>' +
    '</div>';
  bind('saveConfig', async () => {
    await api('config', { enabled: $('cloudOn').checked, name: $('deviceName').value });
    note('已保存');
    await refresh(true);
  });
}

// One card per plugin id: the catalog's packages in catalog order (the first
// entry of an id, the one an install takes), then installed plugins that the
// catalog does not list, in the status's order.
function pluginCards(status) {
  const installed = new Map();
  for (const p of status.plugins || []) installed.set(p.manifest && p.manifest.id, p);
  const cards = [];
  const seen = new Set();
  for (const pkg of (state.catalog && state.catalog.packages) || []) {
    if (seen.has(pkg.id)) continue;
    seen.add(pkg.id);
    cards.push({ id: pkg.id, pkg, inst: installed.get(pkg.id) });
  }
  for (const [id, inst] of installed) {
    if (seen.has(id)) continue;
    seen.add(id);
    cards.push({ id, pkg: null, inst });
  }
  return cards;
}

function pluginCard(card) {
  const { id, pkg, inst } = card;
  const m = (inst && inst.manifest) || {};
  const build = (pkg && pkg.build) || {};
  const name = m.name || (pkg && pkg.name) || id;
  const description = m.description || (pkg && pkg.description) || '';
  const version = m.version || build.version || '';
  const shown = inst ? (inst.enabled ? badge('已启用', 'green') : badge('已停用')) : badge('未安装');
  const button = (act, text, primary, disabled) =>
    '<button type="button" data-act="' + act + '" data-id="' + esc(id) + '"' +
    (primary ? ' class="primary"' : '') + (disabled ? ' disabled' : '') + '>' + esc(text) + '</button>';
  let buttons;
  if (!inst) {
    buttons = button('install', '安装', true, false);
  } else {
    buttons = inst.enabled ? button('toggle', '停用', false, inst.quarantined) : button('toggle', '启用', true, inst.quarantined);
    buttons += button('remove', '卸载', false, false);
    if (pkg && (inst.quarantined || compareVersions(build.version, m.version) > 0)) {
      buttons += button('install', inst.quarantined ? '重新安装' : '更新', false, inst.enabled);
    }
  }
  return (
    '<div class="card plugin-card" data-plugin="' + esc(id) + '">' +
    '<div class="row spread"><h3>' + esc(name) + '</h3>' + shown + '</div>' +
    (description ? '<p>' + esc(description) + '</p>' : '') +
    (m.permissions && m.permissions.length
      ? '<div class="pills">' + m.permissions.map((p) => '<span class="pill">' + esc(p) + '</span>').join('') + '</div>'
      : '') +
    '<div class="muted small version">' + esc(version) + '</div>' +
    (inst && inst.error ? '<p class="error">' + esc(inst.error) + '</p>' : '') +
    '<div class="actions">' + buttons + '</div>' +
    '</div>'
  );
}

function renderPlugins(status) {
  title('插件管理', '安装、授权与启停都在本机完成。插件异常会停止该插件。');
  const cards = pluginCards(status);
  $('content').innerHTML =
    '<div class="actions toolbar"><button id="loadCatalog" type="button">刷新插件目录</button></div>' +
    (cards.length
      ? '<div class="grid">' + cards.map(pluginCard).join('') + '</div>'
      : '<p class="muted">正在读取插件目录；也可以稍后点击刷新。</p>');
  bind('loadCatalog', async () => {
    state.catalog = await api('catalog');
    render();
  });
  const byId = new Map(cards.map((c) => [c.id, c]));
  for (const el of $('content').querySelectorAll('button[data-act]')) {
    const card = byId.get(el.dataset.id);
    if (!card) continue;
    el.onclick = () => action(() => pluginAction(el, el.dataset.act, card));
  }
}

async function pluginAction(button, act, card) {
  const id = card.id;
  if (act === 'install') {
    button.disabled = true;
    try {
      await api('plugin/install', { id });
    } catch (error) {
      button.disabled = false; // the drawing stays; the user may try again
      throw error;
    }
    note('安装完成。启用前请确认插件权限。');
  } else if (act === 'toggle') {
    const enabled = !!card.inst.enabled;
    if (!enabled && !(await consent(card.inst.manifest))) return;
    await api('plugin/enable', { id, enabled: !enabled });
  } else if (act === 'remove') {
    await api('plugin/remove', { id });
  }
  await refresh(true);
}

function renderEvents(status) {
  title('执行记录', '仅记录命令名称和结果；参数、键盘输入和输出不显示在这里。');
  const events = (status.events || []).slice().reverse(); // newest first
  const rows = events.map(
    (e) =>
      '<tr><td>' + esc(fmt(e.at)) + '</td><td class="mono">' + esc(e.op) + '</td><td>' +
      (e.ok ? badge('完成', 'green') : badge(e.code || '失败', 'amber')) + '</td></tr>',
  );
  $('content').innerHTML =
    '<div class="panel">' +
    '<table class="events"><thead><tr><th>时间</th><th>操作</th><th>结果</th></tr></thead>' +
    '<tbody>' + rows.join('') + '</tbody></table>' +
    (events.length ? '' : '<p class="muted empty">暂无执行记录</p>') +
    '</div>';
}

// Control-center screens: sign-in, devices, remote operation of one device
// and the test reports. Every call goes to the portal through the console's
// "cloud/" proxy; every text that comes from the portal is escaped.

// A job is awaited this long, polled at this interval; a command is never
// sent twice, whatever the wait ends with.
const JOB_DEADLINE_MS = 125000;
const JOB_POLL_MS = 1500;
// Commands of this page kept in the task list.
const TASK_LIMIT = 30;
const KEY_COMBOS = ['Enter', 'Tab', 'Escape', 'Ctrl+A', 'Ctrl+C', 'Ctrl+V', 'ArrowDown', 'ArrowUp'];
const SESSION_EXPIRED = '登录已过期，请重新获取验证码。';

function setConnection(text) {
  $('connection').textContent = text;
}

function hideNote() {
  $('notice').hidden = true;
}

function devices() {
  const monitor = state.monitor;
  return monitor && Array.isArray(monitor.devices) ? monitor.devices : [];
}

// The selected device as the last list shows it, online or not.
function selectedDevice() {
  if (!state.selected) return null;
  return devices().find((d) => d && d.peer === state.selected) || null;
}

function clearCenterSession() {
  state.session = null;
  state.monitor = null;
  state.tab = 'devices';
  state.selected = null;
  state.tasks = [];
  resetAssistant();
  clearFrame();
  setConnection('尚未登录');
}

async function refreshCenter(force = true) {
  if (!state.session) {
    let session;
    try {
      session = await api('cloud/session');
    } catch (error) {
      if (state.session) return; // signed in meanwhile: that refresh draws
      if (error.status === 401) {
        setConnection('尚未登录');
      } else {
        setConnection('暂时无法连接');
        note(errorText(error));
      }
      render();
      return;
    }
    if (!state.session) {
      state.session = session && typeof session === 'object' ? session : {};
      if (state.session.email) state.lastEmail = String(state.session.email);
    }
  }

  // A reply that arrives after a sign-out or a new sign-in belongs to a
  // session that is gone: drop it.
  const session = state.session;
  try {
    const monitor = await api('cloud/test-control/monitor');
    if (state.session !== session) return;
    state.monitor = monitor;
    setConnection(session.email || '');
  } catch (error) {
    if (state.session !== session) return;
    if (error.status === 401) {
      clearCenterSession();
      note(SESSION_EXPIRED);
      render();
      return;
    }
    setConnection('设备列表暂不可用');
  }

  if (force || state.tab === 'devices') render();
  else if (state.tab === 'assistant') updateAssistantDevices();
}

function renderCenter() {
  if (!state.session) renderLogin();
  else if (state.tab === 'assistant') renderAssistant();
  else if (state.tab === 'remote') renderRemote();
  else if (state.tab === 'reports') renderReports();
  else renderDevices();
}

// The sign-in form survives the periodic redraws, so typed text is kept.
function renderLogin() {
  if ($('loginForm')) return;
  title('控制中心', '独立连接官网控制队列，无需先启动 OstrelX 客户端。');
  $('content').innerHTML =
    '<form id="loginForm" class="panel login-panel">' +
    '<h2>登录控制中心</h2>' +
    '<p class="muted">使用已获控制台权限的邮箱。</p>' +
    '<label for="email">邮箱</label>' +
    '<input id="email" type="email" required autocomplete="email" value="' + esc(state.lastEmail) + '">' +
    '<div class="actions"><button id="sendCode" type="button">发送验证码</button></div>' +
    '<label for="code">邮件验证码</label>' +
    '<input id="code" type="text" inputmode="numeric" autocomplete="one-time-code">' +
    '<div class="actions"><button id="login" type="submit" class="primary">登录</button></div>' +
    '</form>';
  bind('sendCode', async () => {
    const email = $('email');
    if (!email.checkValidity()) {
      email.reportValidity();
      return;
    }
    await api('cloud/login/start', { Email: email.value.trim() });
    note('请查收控制台验证码邮件。');
  });
  $('loginForm').onsubmit = (event) => {
    event.preventDefault();
    action(signIn);
  };
}

async function signIn() {
  const code = $('code').value.trim();
  if (!/^[0-9]{6}$/.test(code)) {
    note('请输入邮件中的 6 位验证码。');
    return;
  }
  const email = $('email').value.trim();
  const session = await api('cloud/login/verify', { Email: email, Code: code });
  state.session = session && typeof session === 'object' ? session : {};
  state.lastEmail = state.session.email ? String(state.session.email) : email;
  hideNote();
  await refresh();
}

function renderDevices() {
  title('设备', '在线状态来自心跳；查看列表不会向设备发送测试命令。');
  const list = devices();
  const summary = state.monitor
    ? list.filter((d) => d && d.online === true).length + ' 台在线 · ' + list.length + ' 台已授权'
    : state.session.email;
  let html =
    '<div class="panel row spread center-head"><span>' + esc(summary) + '</span>' +
    '<button id="logout" type="button">退出登录</button></div>';
  if (list.length === 0) {
    html +=
      '<div class="panel muted">' +
      (state.monitor ? '尚无已授权设备。在目标电脑安装底座并开启云端控制即可出现在这里。' : '设备列表暂不可用，可稍后刷新。') +
      '</div>';
  } else {
    html += '<div class="grid device-grid">';
    list.forEach((d, i) => {
      const online = d.online === true;
      html +=
        '<article class="card' + (d.peer === state.selected ? ' selected' : '') + '">' +
        '<h3>' + esc(d.name) + '</h3>' +
        badge(online ? '在线' : '离线', online ? 'green' : '') +
        '<div class="muted">' + esc(d.os) + ' · ' + esc(d.version) + '</div>' +
        '<div class="mono small wrap" title="' + esc(d.peer) + '">' + esc(d.peer) + '</div>' +
        '<div class="small muted">最后在线 ' + esc(fmt(d.seen)) + '</div>' +
        '<div class="small">' + (d.computer_control === true ? '已授权远程能力' : '仅应用测试权限') + '</div>' +
        '<div class="actions"><button type="button" class="primary" data-device="' + i + '"' +
        (online ? '' : ' disabled') + '>进入设备</button></div>' +
        '</article>';
    });
    html += '</div>';
  }
  $('content').innerHTML = html;
  bind('logout', async () => {
    try {
      await api('cloud/logout', {});
    } finally {
      clearCenterSession();
      hideNote();
      render();
    }
  });
  for (const button of $('content').querySelectorAll('[data-device]')) {
    const device = list[Number(button.dataset.device)];
    button.onclick = () => {
      state.selected = device.peer;
      state.tab = 'remote';
      clearFrame();
      render();
    };
  }
}

function renderRemote() {
  const device = selectedDevice();
  title(device ? device.name || '远程操作' : '远程操作', device ? '各项操作仍由目标机器本地授权决定。' : '请先从设备列表选择在线机器。');
  if (!device) {
    $('content').innerHTML = '<div class="panel muted">尚未选择设备</div>';
    return;
  }
  $('content').innerHTML =
    '<div class="panel">' +
    '<div class="row">' +
    '<button id="sysInfo" type="button">系统信息</button>' +
    '<button id="pluginsInfo" type="button">插件列表</button>' +
    '<button id="capture" type="button" class="primary">采集桌面</button>' +
    '<button id="diagnostic" type="button">运行诊断</button>' +
    '</div>' +
    '<div id="screenArea" class="screen-area"></div>' +
    '</div>' +
    '<div class="remote-forms">' +
    '<form id="execForm" class="panel">' +
    '<h3>运行程序</h3>' +
    '<label for="program">程序完整路径</label>' +
    '<input id="program" type="text" placeholder="/usr/bin/env">' +
    '<label for="args">参数（JSON 数组）</label>' +
    '<textarea id="args" placeholder="' + esc('["uname","-a"]') + '"></textarea>' +
    '<label for="directory">工作目录（可留空）</label>' +
    '<input id="directory" type="text">' +
    '<label for="seconds">超时（秒，最多 1800）</label>' +
    '<input id="seconds" type="number" value="120" min="1" max="1800">' +
    '<div class="actions"><button id="exec" type="button" class="primary">执行</button></div>' +
    '</form>' +
    '<form id="pluginForm" class="panel">' +
    '<h3>插件操作</h3>' +
    '<p class="muted">仅调用目标机器上已安装且已启用的插件。</p>' +
    '<label for="pluginId">插件 ID</label>' +
    '<input id="pluginId" type="text" placeholder="my-plugin">' +
    '<label for="pluginOp">操作名称</label>' +
    '<input id="pluginOp" type="text" placeholder="example.operation">' +
    '<label for="pluginData">参数（JSON）</label>' +
    '<textarea id="pluginData">{}</textarea>' +
    '<div class="actions"><button id="pluginCall" type="button">调用插件</button></div>' +
    '</form>' +
    '</div>' +
    '<div class="panel">' +
    '<h3>本次任务</h3>' +
    '<div id="tasks" class="task-list"></div>' +
    '<pre id="output" class="output">等待操作</pre>' +
    '</div>';
  // The forms only gather fields; Enter in a field must not reload the page.
  for (const form of $('content').querySelectorAll('form')) form.onsubmit = (event) => event.preventDefault();

  bind('sysInfo', () => send({ op: 'computer.info' }));
  bind('pluginsInfo', () => send({ op: 'plugin.list' }));
  bind('capture', capture);
  bind('exec', () => {
    const text = $('args').value;
    const args = text.trim() === '' ? [] : JSON.parse(text);
    if (!Array.isArray(args) || args.some((a) => typeof a !== 'string')) throw new Error('参数必须是字符串数组');
    return send({
      op: 'computer.exec',
      computer: {
        program: $('program').value,
        args,
        directory: $('directory').value,
        timeout_seconds: Number($('seconds').value),
      },
    });
  });
  bind('pluginCall', () =>
    send({
      op: 'plugin.call',
      plugin: { id: $('pluginId').value, op: $('pluginOp').value, data: JSON.parse($('pluginData').value) },
    }),
  );
  bind('diagnostic', async () => {
    const plan = String(device.os || '').includes('/ base') ? 'platform' : 'diagnostic';
    const run = await api('cloud/test-control/runs', { plan, peers: [state.selected] });
    note('已创建诊断计划 ' + (run && run.id !== undefined ? run.id : ''));
    state.tab = 'reports';
    render();
  });
  renderTasks();
  showFrame();
}

function renderReports() {
  title('测试报告', '查看云端生成的测试结果。');
  $('content').innerHTML =
    '<div class="panel">' +
    '<div class="actions report-actions"><button id="loadReports" type="button">刷新报告</button></div>' +
    '<div id="reports" class="report-list"></div>' +
    '<pre id="reportText" class="report-text" hidden></pre>' +
    '</div>';
  bind('loadReports', loadReports);
  loadReports().catch((error) => note(errorText(error)));
}

function clearFrame() {
  const frame = state.frame;
  if (frame && typeof frame.url === 'string' && frame.url.startsWith('blob:')) URL.revokeObjectURL(frame.url);
  state.frame = null;
  state.frameJob = null;
}

// A fresh identifier: 16 random bytes as 32 lowercase hexadecimal digits.
function id() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

async function send(command) {
  if (!state.selected) throw new Error('请先选择设备');
  const commandID = id();
  await api('cloud/test-control/jobs', { peer: state.selected, command: { id: commandID, ...command } });
  const task = { id: commandID, peer: state.selected, op: command.op, status: 'queued', created: Date.now() };
  state.tasks.unshift(task);
  if (state.tasks.length > TASK_LIMIT) state.tasks.length = TASK_LIMIT;
  renderTasks();
  return poll(task);
}

function wait(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Waits for the job's final state. Any way out of here leaves the command
// sent once: a failed poll or the deadline ends the wait, never a resend.
async function poll(task) {
  const deadline = Date.now() + JOB_DEADLINE_MS;
  while (Date.now() < deadline) {
    const job = (await api('cloud/test-control/job/' + encodeURIComponent(task.id))) || {};
    task.status = job.status;
    renderTasks();
    if (job.status !== 'queued' && job.status !== 'running') {
      const reply = job.reply;
      task.reply = reply;
      const output = $('output');
      if (output) output.textContent = JSON.stringify(reply || job, null, 2);
      if (reply && reply.ok === false) throw new Error(reply.error || reply.code || '操作失败');
      if (!reply) throw new Error('任务状态：' + job.status + '；操作不会自动重试');
      const data = reply.data;
      if (data && data.state === 'running' && data.id) {
        task.nativeId = data.id;
        renderTasks();
      }
      return job;
    }
    await wait(JOB_POLL_MS);
  }
  throw new Error('等待超时。命令不会重复提交，可刷新查看结果。');
}

function renderTasks() {
  const box = $('tasks');
  if (!box) return;
  const shown = state.tasks.filter((t) => t.peer === state.selected);
  box.innerHTML = shown
    .map(
      (t, i) =>
        '<div class="task-line"><strong>' + esc(t.op) + '</strong> <span class="muted">' + esc(t.status) + '</span>' +
        (t.nativeId
          ? ' <button type="button" data-progress="' + i + '">进度</button>' +
            '<button type="button" data-cancel="' + i + '">取消</button>'
          : '') +
        '</div>',
    )
    .join('');
  for (const button of box.querySelectorAll('[data-progress]')) {
    const task = shown[Number(button.dataset.progress)];
    button.onclick = () => action(() => send({ op: 'computer.job', job: task.nativeId }));
  }
  for (const button of box.querySelectorAll('[data-cancel]')) {
    const task = shown[Number(button.dataset.cancel)];
    button.onclick = () => action(() => send({ op: 'computer.cancel', job: task.nativeId }));
  }
}

async function capture() {
  clearFrame();
  showFrame();
  hideNote();
  const peer = state.selected;
  const job = await send({ op: 'computer.capture' });
  if (state.selected !== peer) return;
  const frame = job.reply && job.reply.frame;
  if (!frame) throw new Error('客户端没有返回截图');
  const path = 'cloud/test-control/job/' + encodeURIComponent(job.id) + '/image';
  let url;
  if (document.documentElement.dataset.platform === 'android') {
    // The mobile shell loads the image itself; its cookie admits the address.
    url = '/api/' + path;
  } else {
    const data = await api(path, undefined, true);
    if (state.selected !== peer) return;
    url = URL.createObjectURL(data);
  }
  state.frame = { ...frame, url, received: Date.now(), peer };
  state.frameJob = job.id;
  showFrame();
}

function frameUsable(frame) {
  return frame && frame.peer === state.selected && Date.now() - frame.received <= FRAME_LIFETIME_MS;
}

function showFrame() {
  const area = $('screenArea');
  if (!area) return;
  const frame = state.frame;
  if (!frame || frame.peer !== state.selected) {
    area.innerHTML = '<p class="muted">采集桌面后可点击图像操作；需要目标桌面已解锁。</p>';
    return;
  }
  area.innerHTML =
    '<p id="frameHint" class="muted">点击图像操作。截图仅在十秒内有效，失效后请重新采集。</p>' +
    '<img id="screen" class="screen" alt="目标机器桌面">' +
    '<div class="row input-row">' +
    '<input id="inputText" type="text" placeholder="要输入的文字">' +
    '<button id="typeText" type="button" data-input disabled>输入文字</button>' +
    '<select id="keyCombo">' + KEY_COMBOS.map((k) => '<option>' + esc(k) + '</option>').join('') + '</select>' +
    '<button id="sendKey" type="button" data-input disabled>按键</button>' +
    '</div>';
  const image = $('screen');
  const current = () => state.frame === frame && $('screen') === image;
  image.onload = () => {
    if (!current() || !frameUsable(frame)) return;
    for (const el of area.querySelectorAll('[data-input]')) el.disabled = false;
  };
  image.onerror = () => {
    if (!current()) return;
    clearFrame();
    showFrame();
    note('截图无法显示，请重新采集。');
  };
  image.onclick = (event) => {
    if (!image.naturalWidth) return;
    const box = image.getBoundingClientRect();
    action(() =>
      input({
        op: 'computer.click',
        x: ((event.clientX - box.left) * frame.width) / box.width,
        y: ((event.clientY - box.top) * frame.height) / box.height,
        action: 'left',
      }),
    );
  };
  image.src = frame.url;
  bind('typeText', () => input({ op: 'computer.text', text: $('inputText').value }));
  bind('sendKey', () => input({ op: 'computer.key', key: $('keyCombo').value }));
}

// Every input consumes the capture, also when the command failed: it may
// still have acted, so the image no longer shows the desktop.
async function input(command) {
  const frame = state.frame;
  if (!frameUsable(frame)) throw new Error('截图已过期，请重新采集');
  try {
    await send({ ...command, frame: frame.id });
  } finally {
    clearFrame();
    showFrame();
  }
  note('操作已执行；重新采集可查看结果。');
}

async function loadReports() {
  const reply = await api('cloud/test-control/runs');
  const runs = reply && Array.isArray(reply.runs) ? reply.runs : [];
  const box = $('reports');
  if (!box) return;
  box.innerHTML = runs.length
    ? runs
        .map(
          (run, i) =>
            '<div class="report-line"><div><strong>' + esc(run.plan) + ' · ' + esc(fmt(run.created)) + '</strong> ' +
            '<span class="muted">' + esc(run.status) + '</span></div>' +
            '<button type="button" data-run="' + i + '">查看报告</button></div>',
        )
        .join('')
    : '<p class="muted">暂无测试报告</p>';
  for (const button of box.querySelectorAll('[data-run]')) {
    const run = runs[Number(button.dataset.run)];
    button.onclick = () =>
      action(async () => {
        const report = await api('cloud/test-control/run/' + encodeURIComponent(run.id));
        const text = $('reportText');
        if (!text) return;
        text.textContent = JSON.stringify(report, null, 2);
        text.hidden = false;
      });
  }
}

// Reads the signed plugin catalog once at start (plugin base); the page goes
// on without it.
async function loadCatalogAtStart() {
  try {
    state.catalog = await api('catalog');
    if (state.tab === 'plugins') render();
  } catch (error) {
    note('插件目录暂时不可用：' + errorText(error));
  }
}

async function start() {
  try {
    const meta = await api('meta');
    $('version').textContent = meta.version || '';
    $('mobileVersion').textContent = meta.version || '';
    state.lastEmail = meta.last_email || '';
    await refresh(true);
    if (isBase) await loadCatalogAtStart();
  } catch (error) {
    note(errorText(error));
  }
}

$('roleName').textContent = isBase ? '插件底座' : '控制中心';

bind('installApp', async () => {
  await api('local/install', {});
  note('已安装，并创建桌面快捷方式。底座会在当前用户登录后自动运行。');
});
bind('quitApp', () => api('local/quit', {}));
bind('refresh', () => refresh(true));

setInterval(async () => {
  if (state.busy || timedRefreshRunning || (!isBase && !state.session)) return;
  timedRefreshRunning = true;
  try {
    await refresh(false);
  } catch (error) {
    note(errorText(error));
  } finally {
    timedRefreshRunning = false;
  }
}, 6000);

// A held screen capture goes stale: lock its input controls once it is too
// old to act on.
setInterval(() => {
  const frame = state.frame;
  if (!frame || Date.now() - frame.received <= FRAME_LIFETIME_MS) return;
  for (const el of document.querySelectorAll('[data-input]')) el.disabled = true;
  const hint = $('frameHint');
  if (hint) hint.textContent = '截图已过期，请重新采集。';
}, 500);

start();
