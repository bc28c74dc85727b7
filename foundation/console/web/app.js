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

// Plugin-base screens. Placeholders: the overview, plugin and record screens
// replace them. The console answers "/api/status" only once the agent exists,
// so the refresh does not read it yet; it keeps the redraw rule that the
// periodic refresh (force off) redraws only the records table.
function renderBase() {
  title(tabLabel(state.tab), '');
  $('content').replaceChildren();
}

async function refreshBase(force = true) {
  if (force || state.tab === 'events') render();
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
