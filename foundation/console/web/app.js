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

// The page's own settings, kept in the browser's storage for this console.
// Storage may be refused (a private window, a strict web view): the default
// then holds for the page's life.
const AUTO_CAPTURE_KEY = 'ostrel.autoCapture';

function rememberedAutoCapture() {
  try {
    return localStorage.getItem(AUTO_CAPTURE_KEY) !== 'off';
  } catch {
    return true;
  }
}

function rememberAutoCapture(on) {
  state.autoCapture = on;
  try {
    localStorage.setItem(AUTO_CAPTURE_KEY, on ? 'on' : 'off');
  } catch {
    // not kept: the choice lasts while the page lives
  }
}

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
  // Control center: what the operator typed and the last output, per device
  // (peer identifier), and the run list as last drawn.
  forms: {},
  outputs: {},
  runs: null,
  // Capture again right after a click, text or key went through.
  autoCapture: rememberedAutoCapture(),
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

// A time that is not a number (odd portal data) shows like a missing one.
function fmt(ms) {
  if (!ms) return '—';
  const date = new Date(Number(ms));
  if (Number.isNaN(date.getTime())) return '—';
  return date.toLocaleString('zh-CN', { hour12: false });
}

// The notice bar shows one notice at a time: a line of text and, for a text
// that came from outside the page, the raw text below it for support. Each
// notice remembers its source, so that the success of the same source (a
// refresh, the agent's status) can take it away again.
let noticeSource = '';

function note(text, detail, source) {
  const bar = $('notice');
  const line = document.createElement('span');
  line.className = 'notice-text';
  line.textContent = text;
  bar.replaceChildren(line);
  if (detail) {
    const raw = document.createElement('small');
    raw.className = 'notice-detail';
    raw.textContent = '原始信息：' + detail;
    bar.append(raw);
  }
  bar.hidden = false;
  noticeSource = source || '';
}

// Hides the notice; given a source, only a notice of that source.
function hideNote(source) {
  if (source && source !== noticeSource) return;
  $('notice').hidden = true;
  noticeSource = '';
}

// ---- Texts from outside the page
//
// The console, the portal, the agent and the plugins speak in fixed English
// texts and short codes, and they stay so on the wire. The page shows every
// one it knows by a Chinese label from this one table, and keeps the raw text
// beside it (a detail line or a tooltip) for support; an unknown one shows as
// a generic sentence with the raw text.
const LABELS = {
  // Job, task and run states.
  queued: '排队中',
  running: '执行中',
  ok: '完成',
  succeeded: '成功',
  complete: '已完成',
  completed: '已完成',
  done: '已完成',
  finished: '已完成',
  failed: '失败',
  expired: '已过期',
  cancelled: '已取消',
  canceled: '已取消',
  exited: '已结束',
  killed: '已终止',
  timeout: '已超时',
  pending: '等待中',
  // Agent connection states.
  off: '未开启云端控制',
  connecting: '正在连接',
  connected: '云端已连接',
  reconnecting: '正在重连',
  execution_error: '执行异常',
  storage_error: '存储异常',
  // Plugin permissions.
  'system.read': '读取系统信息',
  'process.execute': '运行程序并读写当前用户可访问的文件',
  'desktop.capture': '采集桌面画面',
  'desktop.input': '控制鼠标与键盘',
  // Reply codes of the plugin base and its plugins.
  uncertain: '结果不确定：底座重启前已接受该命令，未重复执行',
  undelivered: '结果未能送达控制中心',
  permission_denied: '权限不足',
  plugin_disabled: '所需插件未安装或未启用',
  plugin_crashed: '插件异常退出',
  plugin_start: '插件无法启动',
  plugin_timeout: '插件响应超时',
  plugin_error: '插件处理失败',
  ambiguous: '多个已启用插件提供同一操作',
  integrity: '插件完整性校验失败',
  unsupported: '不支持的操作',
  bad_request: '请求参数无效',
  bad_directory: '工作目录无效',
  start_failed: '程序无法启动',
  not_found: '未找到',
  too_many_tasks: '运行中的任务过多',
  unknown_task: '任务已结束或已被遗忘',
  frame_expired: '截图已过期，请重新采集',
  desktop_error: '桌面操作失败',
  desktop_unavailable: '桌面不可用',
  device_unavailable: '底座离线或授权已变更',
  unavailable: '暂不可用',
  // The local console.
  'local token required': '缺少本机访问令牌，请从程序重新打开页面',
  'local host required': '只能通过 127.0.0.1 访问',
  '404 page not found': '请求的功能不存在',
  'http: request body too large': '请求内容过大',
  'request body too large': '请求内容过大',
  EOF: '请求内容为空',
  'one JSON object required': '请求内容必须是一个 JSON 对象',
  'control centre unavailable': '暂时无法连接控制中心',
  'redirect refused': '控制中心的重定向已被拒绝',
  'HTTPS download required': '插件目录必须使用 HTTPS 地址',
  'download redirect refused': '下载时的重定向已被拒绝',
  'download failed': '下载失败',
  'download too large': '下载内容过大',
  'invalid package filename': '插件包文件名无效',
  'package not found': '插件目录中没有这个插件',
  'operator storage requires the HTTPS control centre': '保存登录状态需要 HTTPS 控制中心',
  'invalid operator storage key': '登录状态的存储密钥无效',
  'context canceled': '请求已取消',
  'context deadline exceeded': '请求超时',
  'Failed to fetch': '无法连接本机控制台',
  'Load failed': '无法连接本机控制台',
  'NetworkError when attempting to fetch resource.': '无法连接本机控制台',
  // The operator portal.
  'not signed in': '尚未登录',
  'wrong or expired code': '验证码错误或已过期',
  'a valid email is required': '请输入有效的邮箱',
  'the sign-in mail could not be sent': '验证码邮件发送失败',
  'X-Requested-With: OstrelControlCenter required': '请求来源无效',
  'job not found': '未找到该任务',
  'no image for this job': '该任务没有截图',
  'run not found': '未找到该测试',
  'unknown device': '未知设备',
  'not found': '未找到',
  'method not allowed': '不支持的请求方式',
  'peer is required': '请选择设备',
  'peer and command are required': '缺少设备或命令',
  'peer too long': '设备标识过长',
  'peers must list device identifiers': '设备列表无效',
  'a device is listed twice': '设备重复',
  'id must be 32 hexadecimal characters': '任务标识无效',
  'each message must be an object': '对话内容无效',
  'message content required': '对话内容不能为空',
  "the last message must be the user's": '最后一条消息必须来自管理员',
  'a chat answer is already under way': '上一条对话仍在处理中',
  'a job with this id already exists': '该命令已提交过',
  'an assistant task is already running': '助手仍在处理上一个任务',
  'the device has no active consent': '设备尚未开启云端控制',
  'the device awaits approval': '设备正在等待管理员批准接入',
  'since and after must be decimal numbers': '起始时间和位置必须是十进制数字',
  'limit must be a number from 1 to 1000': '条数必须在 1 到 1000 之间',
  'limit must be 1 to 1000': '条数必须在 1 到 1000 之间',
  'wait must be a whole number of seconds': '等待时间必须是整数秒',
  'this task id is already used': '该任务已提交过',
  'storage unavailable': '控制中心存储暂不可用',
  'the service is stopping': '控制中心正在停止',
  // The plugin base: agent, journal and plugin manager.
  'control centre revoked the local grant': '控制中心已撤销本机授权，云端控制已关闭',
  'HTTPS control centre required': '控制中心必须使用 HTTPS 地址',
  'cloud redirects refused': '控制中心的重定向已被拒绝',
  'invalid saved local consent': '本机保存的授权无效',
  'invalid agent identity': '本机身份密钥无效',
  'invalid journal; refusing execution': '执行记录损坏，已停止执行命令',
  'job identity or consent mismatch': '命令与本机或当前授权不符',
  'accepted command will not execute twice': '该命令已执行过，不会重复执行',
  'job created too long before the newest accepted job; refusing execution': '命令过旧，已拒绝执行',
  'too many jobs in this consent session; switch cloud control off and on to continue': '本次授权会话中的命令过多；请关闭云端控制后重新开启以继续',
  'Agent restarted after acceptance; operation was not repeated': '底座在接受命令后重启，操作未重复执行',
  'Control centre refused the result; the operation was not repeated': '控制中心拒绝了结果，操作未重复执行',
  'name must contain 1–128 bytes': '机器名称须为 1–128 字节',
  'Install and enable the required plugin locally': '请先在底座上安装并启用所需插件',
  'multiple enabled plugins provide this operation': '多个已启用插件提供同一操作',
  'Plugin exited or returned an invalid response': '插件异常退出或返回了无效结果',
  'plugin response timed out; plugin stopped': '插件响应超时，已停止该插件',
  'plugin response too large': '插件返回的结果过大',
  'plugin process stopped': '插件进程已停止',
  'plugin is quarantined; reinstall the signed package': '插件安装数据损坏，请重新安装',
  'plugin not installed': '插件未安装',
  'disable the plugin before removing': '请先停用插件再卸载',
  'disable the plugin before updating': '请先停用插件再更新',
  'plugin downgrade refused': '不能安装更旧的版本',
  'package identity mismatch': '插件包与目录记录不符',
  'package digest mismatch': '插件包校验失败',
  'plugin package digest/size mismatch': '插件包校验失败',
  'manifest identity/version mismatch': '插件清单与插件包不符',
  'installed manifest changed': '已安装插件的清单被改动',
  'package must contain only plugin.json and plugin.exe': '插件包内容无效',
  'invalid package entry': '插件包内容无效',
  'missing plugin manifest': '插件包缺少清单',
  'invalid plugin manifest or unsupported protocol': '插件清单无效或协议不受支持',
  'invalid or duplicate operation': '插件清单中的操作无效或重复',
  'invalid plugin path': '插件路径无效',
  'package too large': '插件包过大',
  'Windows plugin executable required': '插件包不含本平台的可执行文件',
  'this build is not signed': '插件包未签名',
  "this build's signature does not verify": '插件包签名无效',
  'built-in release key is unusable': '内置发布密钥不可用',
  // Command admission on the plugin base.
  '32-character hexadecimal command id required': '命令标识无效',
  'command field too large': '命令参数过长',
  'unexpected plugin payload': '命令参数无效',
  'bounded plugin id, operation and JSON data required': '请填写插件 ID、操作名称和不超过 8 KB 的 JSON 参数',
  'invalid plugin id': '插件 ID 只能包含小写字母、数字和连字符',
  'plugin payload requires plugin.call': '命令参数无效',
  'computer payload requires a computer operation': '命令参数无效',
  'unsupported test operation': '不支持的测试操作',
  'unknown computer operation': '不支持的电脑操作',
  'unexpected executable payload': '命令参数无效',
  'bounded program, arguments and timeout required': '请填写程序路径（最多 1024 字节）、不超过 64 个参数和 0–1800 秒的超时',
  'invalid process argument': '程序路径、参数或目录含有无效字符',
  'executable arguments too large': '程序参数总长度过大',
  'computer task id required': '缺少任务标识',
  'recent desktop frame and bounded input required': '需要有效的截图和范围内的坐标',
  'invalid desktop text': '输入的文字无效',
  'unsupported desktop key': '不支持的按键',
  'unknown mouse button': '不支持的鼠标按键',
  'peer required': '缺少对端',
  'test job required': '缺少测试任务标识',
  'unknown panel': '未知的面板',
  'a recent frame and bounded coordinates are required': '需要有效的截图和范围内的坐标',
  'unsupported application key': '不支持的按键',
  'test file must be 1 byte-64 MiB and name a peer': '测试文件须为 1 字节到 64 MiB 并指定对端',
  'conversation, generated test filename and SHA-256 required': '缺少会话、测试文件名或 SHA-256',
  'known device and one TCP port required; destination IP comes from its fresh registration': '需要已知设备和一个 TCP 端口',
  'known peer and fixed legacy listener action required': '需要已知对端和有效的监听操作',
  'preview accepts no token': '预览不接受计划标识',
  'legacy listener plan token required': '缺少监听计划标识',
  'unknown legacy listener action': '未知的监听操作',
  'capture extra port must be non-privileged TCP': '抓包端口必须是非特权 TCP 端口',
  'known peer and bounded capture action required': '需要已知对端和有效的抓包操作',
  'known peer and a fixed firewall action required': '需要已知对端和有效的防火墙操作',
  'a recent native firewall plan token is required': '缺少有效的防火墙计划标识',
  'preview does not accept a token': '预览不接受计划标识',
  'unknown firewall action': '未知的防火墙操作',
};

// Texts with a variable part.
const LABEL_PATTERNS = [
  [/^control centre HTTP \d+$/, '控制中心返回了错误'],
  [/^create shortcut: /, '无法创建桌面快捷方式'],
  [/^enable logon startup: /, '无法设置登录后自动运行'],
  [/^protect agent state: /, '无法保护底座的状态目录'],
  [/^unknown or forgotten task /, '任务已结束或已被遗忘'],
  [/^invalid plugin installation /, '插件安装数据无效'],
  [/^unknown permission /, '插件声明了未知权限'],
  [/^plan must be /, '测试计划无效'],
  [/^message role must be /, '对话内容无效'],
  [/^(Unexpected|Expected|Bad control character|Bad escaped character|Unterminated string|Exponent part|No number after)/, '内容不是有效的 JSON'],
];

const HAN = /[\u3400-\u9fff]/;

// The Chinese label of a raw text, or undefined. A wrapped error ("step:
// cause") is known by its own text or by the first cause the table knows.
function knownLabel(raw) {
  if (typeof raw !== 'string' || raw === '') return undefined;
  let text = raw;
  for (;;) {
    const hit = lookup(LABELS, text) ?? LABEL_PATTERNS.find(([pattern]) => pattern.test(text))?.[1];
    if (hit !== undefined) return hit;
    const at = text.indexOf(': ');
    if (at < 0) return undefined;
    text = text.slice(at + 2);
  }
}

// A state, code or permission for display: {text, raw}. Unknown ones read
// "<generic>（raw）".
function labelOf(raw, generic = '未知状态') {
  const value = raw === undefined || raw === null ? '' : String(raw);
  const known = knownLabel(value);
  if (known !== undefined) return { text: known, raw: value };
  if (HAN.test(value)) return { text: value, raw: value };
  return { text: value ? generic + '（' + value + '）' : generic, raw: value };
}

// The same as HTML: the label, with the raw text as its tooltip.
function labelHTML(raw, generic, cls) {
  const { text, raw: value } = labelOf(raw, generic);
  return '<span' + (cls ? ' class="' + esc(cls) + '"' : '') + ' title="' + esc(value) + '">' + esc(text) + '</span>';
}

// An error made by the page itself: its text is already the operator's.
function pageError(text, raw) {
  const error = new Error(text);
  error.local = true;
  if (raw) error.raw = raw;
  return error;
}

// What an error means to the operator: {text, detail}. The page's own errors
// and Chinese texts show as they are; a known English text by its label with
// the raw text as detail; an unknown one by a generic sentence and the raw text.
function explain(error) {
  const raw = errorText(error);
  if (error && error.local) return { text: raw, detail: error.raw || '' };
  if (HAN.test(raw)) return { text: raw, detail: '' };
  const known = knownLabel(raw);
  if (known !== undefined) return { text: known, detail: raw };
  return { text: '出现了未能识别的错误。', detail: raw };
}

// Shows a failure in the notice bar, saying what it refers to.
function noteError(subject, error, source) {
  const { text, detail } = explain(error);
  note(subject ? subject + '未完成：' + text : text, detail, source);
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
    const error = message ? new Error(message) : pageError('请求失败 (' + response.status + ')');
    error.status = response.status;
    throw error;
  }
  if (raw) {
    const data = await response.blob();
    if (!data.size || response.headers.get('Content-Type') !== 'image/jpeg') {
      throw pageError('收到的截图无效，请重新采集。');
    }
    return data;
  }
  return response.json();
}

function errorText(error) {
  return error && error.message ? error.message : String(error);
}

// Runs one user action at a time: a click while another action is still
// running is ignored. A new action takes the previous notice away; its own
// failure is shown as what went wrong with `subject` (the action's name).
async function action(operation, subject) {
  if (state.busy) return;
  state.busy = true;
  hideNote();
  try {
    await operation();
  } catch (error) {
    noteError(subject, error, 'action');
  } finally {
    state.busy = false;
  }
}

// Binds a click to an action; its subject is `subject`, else the element's text.
function bind(id, operation, subject) {
  const el = $(id);
  if (!el) return;
  const name = subject || el.textContent.trim();
  el.onclick = (event) => action(() => operation(event), name);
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

// The control center's tabs are inert while nobody is signed in: the sign-in
// form is the only screen then, and no tab is marked as shown.
function navInert() {
  return !isBase && !state.session;
}

function nav() {
  const box = $('nav');
  box.replaceChildren();
  const inert = navInert();
  for (const [key, label] of TABS) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = label;
    button.dataset.tab = key;
    button.disabled = inert;
    if (!inert && key === state.tab) {
      button.classList.add('active');
      button.setAttribute('aria-current', 'page');
    }
    button.onclick = () => {
      if (navInert()) return;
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

// The connection badge's labels (off, connecting, connected, reconnecting,
// execution_error, storage_error) are in LABELS; these are its colours.
const CONNECTION_CLASSES = {
  connecting: 'amber',
  connected: 'green',
  reconnecting: 'amber',
  execution_error: 'amber',
  storage_error: 'amber',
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
  return labelOf(permission, '未识别的权限').text;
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
  const before = state.status;
  state.status = status;
  hideNote('refresh'); // an earlier failed refresh is over
  const connection = $('connection');
  const shown = labelOf(status.state);
  connection.textContent = shown.text;
  connection.title = shown.raw;
  const cls = lookup(CONNECTION_CLASSES, status.state);
  connection.className = cls ? 'badge ' + cls : 'badge';
  // The agent's last error shows while it lasts, and goes with it.
  if (status.error) noteError('云端控制', new Error(String(status.error)), 'status');
  else hideNote('status');
  // The periodic refresh leaves the overview's fields alone, so that nothing
  // is redrawn under the user's hands; what they show beside the fields, and
  // the plugin cards once the plugins changed, follow the status.
  const pluginsChanged = !before || JSON.stringify(before.plugins) !== JSON.stringify(status.plugins);
  if (force || state.tab === 'events' || (state.tab === 'plugins' && pluginsChanged)) render();
  else if (state.tab === 'overview') overviewFacts(status);
}

// Right after cloud control is switched on the agent is connecting; its
// status is read again every CONNECTING_FOLLOW_MS for a few seconds, so that
// the badge shows the connection the moment it stands rather than at the
// next timed refresh.
const CONNECTING_FOLLOW_MS = 200;
const CONNECTING_FOLLOW_LIMIT_MS = 5000;

async function followConnecting() {
  const until = Date.now() + CONNECTING_FOLLOW_LIMIT_MS;
  while (Date.now() < until && state.status && state.status.state === 'connecting') {
    await wait(CONNECTING_FOLLOW_MS);
    if (!state.busy) await refreshBase(false);
  }
}

// The overview's figures and its current operation, drawn in place.
function overviewFacts(status) {
  const figures = $('figures');
  if (!figures) return;
  const plugins = status.plugins || [];
  const enabled = plugins.filter((p) => p.enabled).length;
  figures.innerHTML =
    '<div class="figure"><strong>' + plugins.length + '</strong><span>已安装插件</span></div>' +
    '<div class="figure"><strong>' + enabled + '</strong><span>已启用插件</span></div>';
  const operation = $('operation');
  operation.textContent = status.operation ? '正在执行：' + status.operation : '';
  operation.hidden = !status.operation;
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
  $('content').innerHTML =
    '<div class="panel">' +
    '<div class="row"><h2>' + esc(config.name) + '</h2>' + badge(platformName(), 'green') + '</div>' +
    '<div class="mono wrap muted small peer">' + esc(status.peer) + '</div>' +
    '<div id="figures" class="figures"></div>' +
    '<label for="deviceName">机器名称</label>' +
    '<input id="deviceName" type="text" maxlength="128" autocomplete="off" value="' + esc(config.name) + '">' +
    '<label class="check"><input id="cloudOn" type="checkbox"' + (config.enabled === true ? ' checked' : '') + '>' +
    '允许控制中心通过官网向本机发送命令</label>' +
    '<p class="muted small">此设置保存后持续有效。可随时关闭，停止插件及其运行中的任务。</p>' +
    '<div class="actions"><button id="saveConfig" type="button" class="primary">保存设置</button></div>' +
    '<p id="operation" class="operation" hidden></p>' +
    '<hr>' +
    '<p class="muted small">关闭窗口后底座继续运行。再次双击可打开管理界面；“退出程序”会停止底座和所有插件。</p>' +
    '</div>';
  bind('saveConfig', async () => {
    await api('config', { enabled: $('cloudOn').checked, name: $('deviceName').value });
    note('已保存');
    await refresh(true);
    followConnecting().catch((error) => noteError('自动刷新', error, 'refresh'));
  }, '保存设置');
  overviewFacts(status);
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

function cardName(card) {
  const m = (card.inst && card.inst.manifest) || {};
  return m.name || (card.pkg && card.pkg.name) || card.id;
}

// The installed plugin's error: red while it stands; a crash text of a
// plugin that runs again is history and shows as such.
function pluginError(inst) {
  if (!inst || !inst.error) return '';
  const { text, detail } = explain(new Error(String(inst.error)));
  const past = inst.running === true && !inst.quarantined;
  return (
    '<p class="' + (past ? 'muted small plugin-error past' : 'error plugin-error') + '" title="' + esc(detail) + '">' +
    esc((past ? '上次异常（插件已重新运行）：' : '') + text) + '</p>'
  );
}

function pluginCard(card) {
  const { id, pkg, inst } = card;
  const m = (inst && inst.manifest) || {};
  const build = (pkg && pkg.build) || {};
  const name = cardName(card);
  const description = m.description || (pkg && pkg.description) || '';
  // An installed plugin shows its own version; a quarantined copy has none
  // that can be trusted, whatever the catalog offers.
  let version = inst ? m.version || '' : build.version || '';
  if (inst && inst.quarantined) version = '版本未知（安装数据损坏）';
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
      const to = build.version ? ' ' + build.version : '';
      buttons += button('install', inst.quarantined ? '重新安装' + to : '更新到' + to, false, inst.enabled);
    }
  }
  return (
    '<div class="card plugin-card" data-plugin="' + esc(id) + '">' +
    '<div class="row spread"><h3>' + esc(name) + '</h3>' + shown + '</div>' +
    (description ? '<p>' + esc(description) + '</p>' : '') +
    (m.permissions && m.permissions.length
      ? '<div class="pills">' + m.permissions.map((p) => labelHTML(p, '未识别的权限', 'pill')).join('') + '</div>'
      : '') +
    '<div class="muted small version">' + esc(version) + '</div>' +
    pluginError(inst) +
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
  }, '刷新插件目录');
  const byId = new Map(cards.map((c) => [c.id, c]));
  for (const el of $('content').querySelectorAll('button[data-act]')) {
    const card = byId.get(el.dataset.id);
    if (!card) continue;
    el.onclick = () => action(() => pluginAction(el, el.dataset.act, card), el.textContent + ' ' + cardName(card));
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

// A failed event's code: its label in an amber badge, the code as tooltip.
function codeBadge(code) {
  const { text, raw } = labelOf(code, '未知结果');
  return '<span class="badge amber" title="' + esc(raw) + '">' + esc(text) + '</span>';
}

function renderEvents(status) {
  title('执行记录', '仅记录命令名称和结果；参数、键盘输入和输出不显示在这里。');
  const events = (status.events || []).slice().reverse(); // newest first
  const rows = events.map(
    (e) =>
      '<tr><td>' + esc(fmt(e.at)) + '</td><td class="mono">' + esc(e.op) + '</td><td>' +
      (e.ok ? badge('完成', 'green') : e.code ? codeBadge(e.code) : badge('失败', 'amber')) + '</td></tr>',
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
// sent twice, whatever the wait ends with. A portal whose session names
// "job_wait" holds a job read until the job ends (at most that many
// seconds, and never more than JOB_WAIT_MAX_S): the page then asks again at
// once, but never sooner than JOB_POLL_MS after the previous read began.
const JOB_DEADLINE_MS = 125000;
const JOB_POLL_MS = 1500;
const JOB_WAIT_MAX_S = 25;
// Commands of this page kept in the task list.
const TASK_LIMIT = 30;
const KEY_COMBOS = ['Enter', 'Tab', 'Escape', 'Ctrl+A', 'Ctrl+C', 'Ctrl+V', 'ArrowDown', 'ArrowUp'];
const SESSION_EXPIRED = '登录已过期，请重新获取验证码。';
const OUTPUT_IDLE = '等待操作';

// The program form's examples, by the platform the console writes into the
// page; an unknown platform gets the Windows ones.
const PROGRAM_EXAMPLES = {
  windows: { program: 'C:\\Windows\\System32\\cmd.exe', args: '["/c","ver"]' },
  linux: { program: '/usr/bin/env', args: '["uname","-a"]' },
};

// The remote screen's fields, kept per device while the page lives so that a
// redraw (tab switch, 刷新) never loses what the operator typed.
const FORM_FIELDS = ['program', 'args', 'directory', 'seconds', 'pluginId', 'pluginOp', 'pluginData'];
const FORM_DEFAULTS = { program: '', args: '', directory: '', seconds: '120', pluginId: '', pluginOp: '', pluginData: '{}' };

function setConnection(text) {
  $('connection').textContent = text;
  $('connection').removeAttribute('title');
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

// A device's display name: its name, else its peer identifier.
function deviceName(device) {
  const name = device && device.name != null ? String(device.name).trim() : '';
  return name || String((device && device.peer) ?? '');
}

function programExamples() {
  const platform = document.documentElement.getAttribute('data-platform') || '';
  return lookup(PROGRAM_EXAMPLES, platform) || PROGRAM_EXAMPLES.windows;
}

function formOf(peer) {
  if (!lookup(state.forms, peer)) state.forms[peer] = { ...FORM_DEFAULTS };
  return state.forms[peer];
}

// The output area of a device: kept per device, shown when it is selected.
function setOutput(peer, text) {
  state.outputs[peer] = text;
  const output = $('output');
  if (output && peer === state.selected) output.textContent = text;
}

function outputOf(peer) {
  return lookup(state.outputs, peer) ?? OUTPUT_IDLE;
}

function clearCenterSession() {
  state.session = null;
  state.monitor = null;
  state.tab = 'devices';
  state.selected = null;
  state.tasks = [];
  state.forms = {};
  state.outputs = {};
  state.runs = null;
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
        hideNote('refresh');
      } else {
        setConnection('暂时无法连接');
        noteError('连接控制中心', error, 'refresh');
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
    hideNote('refresh');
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
  else if (state.tab === 'reports') await loadReports();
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
    action(signIn, '登录');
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
  // A fresh sign-in always starts on the device list.
  state.tab = 'devices';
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
        '<h3 class="wrap">' + esc(deviceName(d)) + '</h3>' +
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

// Parses a JSON field; a syntax error names the field, with the browser's
// own text as detail.
function parseField(text, field) {
  try {
    return JSON.parse(text);
  } catch (error) {
    throw pageError(field + '不是有效的 JSON', errorText(error));
  }
}

function renderRemote() {
  const device = selectedDevice();
  title(device ? deviceName(device) || '远程操作' : '远程操作', device ? '各项操作仍由目标机器本地授权决定。' : '请先从设备列表选择在线机器。');
  if (!device) {
    $('content').innerHTML = '<div class="panel muted">尚未选择设备</div>';
    return;
  }
  const peer = state.selected;
  const examples = programExamples();
  $('content').innerHTML = '<div class="panel">' +
      '<div class="row">' +
      '<button id="sysInfo" type="button">系统信息</button>' +
      '<button id="pluginsInfo" type="button">插件列表</button>' +
      '<button id="capture" type="button" class="primary">采集桌面</button>' +
      '<button id="diagnostic" type="button">运行诊断</button>' +
      '<label class="check"><input id="autoCapture" type="checkbox"' + (state.autoCapture ? ' checked' : '') + '>' +
      '操作后自动采集</label>' +
      '</div>' +
      '<div id="screenArea" class="screen-area"></div>' +
      '</div>' +
      '<div class="remote-forms">' +
      '<form id="execForm" class="panel">' +
      '<h3>运行程序</h3>' +
      '<label for="program">程序完整路径</label>' +
      '<input id="program" type="text" placeholder="' + esc(examples.program) + '">' +
      '<label for="args">参数（JSON 数组）</label>' +
      '<textarea id="args" placeholder="' + esc(examples.args) + '"></textarea>' +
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
      '<pre id="output" class="output"></pre>' +
      '</div>';
  // The forms only gather fields; Enter in a field must not reload the page.
  for (const form of $('content').querySelectorAll('form')) form.onsubmit = (event) => event.preventDefault();
  // What the operator typed for this device comes back, and is kept as typed.
  const form = formOf(peer);
  for (const field of FORM_FIELDS) {
    const el = $(field);
    el.value = form[field];
    el.oninput = () => {
      form[field] = el.value;
    };
  }
  $('output').textContent = outputOf(peer);
  $('autoCapture').onchange = (event) => rememberAutoCapture(event.target.checked);

  // Every remote action starts with an empty output: what is shown belongs
  // to the action that ran last.
  const remote = (id, operation, subject) =>
    bind(
      id,
      (event) => {
        setOutput(peer, OUTPUT_IDLE);
        return operation(event);
      },
      subject,
    );
  remote('sysInfo', () => send({ op: 'computer.info' }), '系统信息');
  remote('pluginsInfo', () => send({ op: 'plugin.list' }), '插件列表');
  remote('capture', capture, '采集桌面');
  remote(
    'exec',
    () => {
      const text = $('args').value;
      const args = text.trim() === '' ? [] : parseField(text, '参数（JSON 数组）');
      if (!Array.isArray(args) || args.some((a) => typeof a !== 'string')) throw pageError('参数必须是字符串数组');
      return send({
        op: 'computer.exec',
        computer: {
          program: $('program').value,
          args,
          directory: $('directory').value,
          timeout_seconds: Number($('seconds').value),
        },
      });
    },
    '运行程序',
  );
  remote(
    'pluginCall',
    () =>
      send({
        op: 'plugin.call',
        plugin: { id: $('pluginId').value, op: $('pluginOp').value, data: parseField($('pluginData').value, '参数（JSON）') },
      }),
    '调用插件',
  );
  bind(
    'diagnostic',
    async () => {
      const plan = String(device.os || '').includes('/ base') ? 'platform' : 'diagnostic';
      const run = await api('cloud/test-control/runs', { plan, peers: [state.selected] });
      note('已创建诊断计划 ' + (run && run.id !== undefined ? run.id : ''));
      state.tab = 'reports';
      render();
    },
    '运行诊断',
  );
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
  state.runs = null; // the list is drawn anew
  bind('loadReports', loadReports);
  loadReports().catch((error) => noteError('读取测试报告', error, 'refresh'));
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
  if (!state.selected) throw pageError('请先选择设备');
  const commandID = id();
  const peer = state.selected;
  setOutput(peer, '正在等待 ' + command.op + ' 的结果…');
  try {
    await api('cloud/test-control/jobs', { peer, command: { id: commandID, ...command } });
  } catch (error) {
    setOutput(peer, '未能提交 ' + command.op + '。');
    throw error;
  }
  const task = { id: commandID, peer, op: command.op, status: 'queued', created: Date.now() };
  // Progress and cancel name the program task they are about.
  if (command.op === 'computer.job' || command.op === 'computer.cancel') task.native = command.job;
  state.tasks.unshift(task);
  if (state.tasks.length > TASK_LIMIT) state.tasks.length = TASK_LIMIT;
  renderTasks();
  try {
    return await poll(task);
  } finally {
    // A wait that ended without a final state leaves no stale waiting text.
    if (task.reply === undefined && !task.final) setOutput(peer, '未取得 ' + command.op + ' 的结果。');
  }
}

function wait(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A program task's state as its reply tells it, or undefined.
function programState(reply) {
  const data = reply && reply.data;
  return data && typeof data === 'object' && typeof data.state === 'string' ? data.state : undefined;
}

// After a progress or cancel reply about a program that keeps running on the
// device: once the program is no longer running (or the device forgot it),
// its task loses the progress and cancel buttons.
function followProgram(native, reply) {
  const stateNow = programState(reply);
  const ended = (reply && reply.ok === false && reply.code === 'unknown_task') || (stateNow && stateNow !== 'running');
  if (!ended) return;
  for (const task of state.tasks) {
    if (task.nativeId === native) {
      delete task.nativeId;
      task.programState = stateNow || 'exited';
    }
  }
  renderTasks();
}

// Waits for the job's final state. Any way out of here leaves the command
// sent once: a failed poll or the deadline ends the wait, never a resend.
async function poll(task) {
  const deadline = Date.now() + JOB_DEADLINE_MS;
  while (Date.now() < deadline) {
    const asked = Date.now();
    const held = heldSeconds(deadline - asked);
    const path = 'cloud/test-control/job/' + encodeURIComponent(task.id) + (held ? '?wait=' + held : '');
    const job = (await api(path)) || {};
    task.status = job.status;
    renderTasks();
    if (job.status !== 'queued' && job.status !== 'running') {
      const reply = job.reply;
      task.reply = reply;
      task.final = true;
      setOutput(task.peer, JSON.stringify(reply || job, null, 2));
      if (task.native) followProgram(task.native, reply);
      if (reply && reply.ok === false) throw new Error(reply.error || reply.code || '操作失败');
      if (!reply) throw pageError('任务状态：' + labelOf(job.status).text + '；操作不会自动重试', String(job.status ?? ''));
      if (programState(reply) === 'running' && reply.data.id) {
        task.nativeId = reply.data.id;
        renderTasks();
      }
      return job;
    }
    // Held or not, reads are at least JOB_POLL_MS apart: a portal that
    // offers the wait but answers at once is not asked in a tight loop.
    await wait(held ? Math.max(0, asked + JOB_POLL_MS - Date.now()) : JOB_POLL_MS);
  }
  throw pageError('等待超时。命令不会重复提交，可刷新查看结果。');
}

// How long the portal may hold the next job read, in whole seconds within
// what is left of the wait; 0 when the portal offers no held read.
function heldSeconds(left) {
  const offered = state.session && state.session.job_wait;
  if (typeof offered !== 'number' || !(offered >= 1)) return 0;
  return Math.max(1, Math.min(Math.floor(offered), JOB_WAIT_MAX_S, Math.ceil(left / 1000)));
}

function renderTasks() {
  const box = $('tasks');
  if (!box) return;
  const shown = state.tasks.filter((t) => t.peer === state.selected);
  box.innerHTML = shown
    .map(
      (t, i) =>
        '<div class="task-line"><strong>' + esc(t.op) + '</strong> ' + labelHTML(t.status, '未知状态', 'muted') +
        (t.nativeId
          ? ' <button type="button" data-progress="' + i + '">进度</button>' +
            '<button type="button" data-cancel="' + i + '">取消</button>'
          : '') +
        '</div>',
    )
    .join('');
  // Progress and cancel are sent to the selected device and tied to the
  // program task, so that their replies can end it.
  const follow = (native, op) => () => {
    setOutput(state.selected, OUTPUT_IDLE);
    return send({ op, job: native });
  };
  for (const button of box.querySelectorAll('[data-progress]')) {
    const native = shown[Number(button.dataset.progress)].nativeId;
    button.onclick = () => action(follow(native, 'computer.job'), '查看进度');
  }
  for (const button of box.querySelectorAll('[data-cancel]')) {
    const native = shown[Number(button.dataset.cancel)].nativeId;
    button.onclick = () => action(follow(native, 'computer.cancel'), '取消任务');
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
  if (!frame) throw pageError('客户端没有返回截图', job.reply && job.reply.capture_error ? String(job.reply.capture_error) : '');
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
    action(
      () =>
        input({
          op: 'computer.click',
          x: ((event.clientX - box.left) * frame.width) / box.width,
          y: ((event.clientY - box.top) * frame.height) / box.height,
          action: 'left',
        }),
      '点击图像',
    );
  };
  image.src = frame.url;
  bind('typeText', () => input({ op: 'computer.text', text: $('inputText').value }), '输入文字');
  bind('sendKey', () => input({ op: 'computer.key', key: $('keyCombo').value }), '按键');
}

// Every input consumes the capture, also when the command failed: it may
// still have acted, so the image no longer shows the desktop. With
// "操作后自动采集" on, an input that went through is followed by a new
// capture in the same action, so that the operator sees what it did.
async function input(command) {
  const frame = state.frame;
  if (!frameUsable(frame)) throw pageError('截图已过期，请重新采集');
  try {
    await send({ ...command, frame: frame.id });
  } finally {
    clearFrame();
    showFrame();
  }
  if (!state.autoCapture) {
    note('操作已执行；重新采集可查看结果。');
    return;
  }
  const peer = state.selected;
  await capture();
  if (state.selected === peer && state.frame) note('操作已执行；已重新采集。');
}

function runLine(run, i) {
  return (
    '<div class="report-line" data-line="' + i + '"><div><strong>' + esc(run.plan) + ' · ' + esc(fmt(run.created)) + '</strong> ' +
    labelHTML(run.status, '未知状态', 'muted run-status') + '</div>' +
    '<button type="button" data-run="' + i + '">查看报告</button></div>'
  );
}

// Reads the run list; draws it when the list is shown and differs from what
// is drawn, so that a timed reload leaves an unchanged list alone.
async function loadReports() {
  const reply = await api('cloud/test-control/runs');
  const runs = reply && Array.isArray(reply.runs) ? reply.runs : [];
  const box = $('reports');
  if (!box) return;
  const drawn = JSON.stringify(runs);
  if (state.runs === drawn) return;
  state.runs = drawn;
  box.innerHTML = runs.length ? runs.map(runLine).join('') : '<p class="muted">暂无测试报告</p>';
  for (const button of box.querySelectorAll('[data-run]')) {
    const run = runs[Number(button.dataset.run)];
    button.onclick = () =>
      action(async () => {
        const report = await api('cloud/test-control/run/' + encodeURIComponent(run.id));
        const text = $('reportText');
        if (!text) return;
        text.textContent = JSON.stringify(report, null, 2);
        text.hidden = false;
        // The report is the fresher source: its status updates the list line.
        if (report && typeof report === 'object' && report.status !== undefined && report.status !== run.status) {
          run.status = report.status;
          state.runs = JSON.stringify(runs);
          const line = box.querySelector('[data-line="' + button.dataset.run + '"] .run-status');
          if (line) line.outerHTML = labelHTML(run.status, '未知状态', 'muted run-status');
        }
      }, '查看报告');
  }
}

// Reads the signed plugin catalog once at start (plugin base); the page goes
// on without it.
async function loadCatalogAtStart() {
  try {
    state.catalog = await api('catalog');
    if (state.tab === 'plugins') render();
  } catch (error) {
    const { text, detail } = explain(error);
    note('插件目录暂时不可用：' + text, detail);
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
    noteError('加载页面', error, 'refresh');
  }
}

$('roleName').textContent = isBase ? '插件底座' : '控制中心';

bind('installApp', async () => {
  await api('local/install', {});
  note('已安装，并创建桌面快捷方式。底座会在当前用户登录后自动运行。');
}, '安装到本机');
bind('quitApp', () => api('local/quit', {}), '退出程序');
bind('refresh', () => refresh(true), '刷新');

setInterval(async () => {
  if (state.busy || timedRefreshRunning || (!isBase && !state.session)) return;
  timedRefreshRunning = true;
  try {
    await refresh(false);
  } catch (error) {
    noteError('自动刷新', error, 'refresh');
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
