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
  connected: '云端已连接',
  reconnecting: '正在重连',
  execution_error: '执行异常',
  storage_error: '存储异常',
};
const CONNECTION_CLASSES = {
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

// Control-center screens. Placeholders until the sign-in, device, remote and
// report screens replace them; the refresh loads no session yet, so the
// periodic refresh stays idle (it waits for a signed-in operator).
function renderCenter() {
  title(tabLabel(state.tab), '');
  $('content').replaceChildren();
}

async function refreshCenter(force = true) {
  if (force || state.tab === 'devices') render();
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
