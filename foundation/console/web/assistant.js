'use strict';

// The DeepSeek assistant tab of the control center. This script loads before
// app.js, so nothing here may call into app.js while loading; the functions
// below only run later, from the page's own handlers.

// Next poll while the latest task runs, and after a failed poll.
const ASSISTANT_RUNNING_POLL_MS = 1800;
const ASSISTANT_RETRY_POLL_MS = 4000;
// The previous answer sent back as context is cut to this many code points.
const ASSISTANT_CONTEXT_LIMIT = 1000;
const ASSISTANT_TASK_LIMIT = 12;
const ASSISTANT_EXPIRED = '登录已过期，请重新获取验证码。';

const assistantStepNames = {
  'computer.info': '读取系统信息',
  'plugin.list': '检查底座插件',
};

const assistantStepStates = {
  ok: '完成',
  permission_denied: '权限不足',
  device_unavailable: '底座离线或授权已变更',
  desktop_unavailable: '桌面不可用',
  unavailable: '未取得有效回执',
};

// The page-wide assistant record. Asynchronous steps keep the record they
// started with and drop their result once it has been replaced, so an answer
// that arrives after a sign-out never reaches the next session.
let assistant = null;

// What the tab's view shows now (picker options, conversation HTML), so that
// a redraw that changes nothing leaves an open picker or an expanded step
// alone. Reset whenever the view is built anew.
let assistantDrawnOptions = null;
let assistantDrawnMessages = null;

function resetAssistant() {
  if (assistant && assistant.timer) clearTimeout(assistant.timer);
  assistant = {
    peer: '',
    draft: '',
    tasks: [],
    latest: null,
    loaded: false,
    checking: false,
    sending: false,
    pendingID: '',
    timer: null,
    connection: '',
    hidden: null,
  };
}

function assistantLookup(table, key, fallback) {
  return typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : fallback;
}

function assistantRunning(task) {
  return !!task && task.status === 'running';
}

// Online plugin bases of the current device list, in list order.
function assistantCandidates() {
  const monitor = state.monitor;
  const list = monitor && Array.isArray(monitor.devices) ? monitor.devices : [];
  return list.filter((d) => d && d.online === true && typeof d.os === 'string' && d.os.endsWith(' / base'));
}

function assistantDevice() {
  if (!assistant.peer) return null;
  return assistantCandidates().find((d) => d.peer === assistant.peer) || null;
}

function assistantBusy() {
  return assistant.sending || assistantRunning(assistant.latest);
}

function renderAssistant() {
  title('DeepSeek 助手', '发送需求后，助手自动检查所选底座并返回结果。');
  if (!$('assistantView')) {
    $('content').innerHTML =
      '<div id="assistantView" class="assistant-layout">' +
      '<section class="panel assistant-chat">' +
      '<div id="assistantMessages" class="assistant-messages" role="log" aria-live="polite"></div>' +
      '<p id="assistantStatus" class="assistant-status"></p>' +
      '<form id="assistantForm" class="assistant-form">' +
      '<label for="assistantText">任务需求</label>' +
      '<textarea id="assistantText" maxlength="1000" rows="3" required placeholder="例如：检查底座插件和桌面是否可用。"></textarea>' +
      '<div class="actions">' +
      '<button id="assistantSend" type="submit" class="primary">发送给 DeepSeek</button>' +
      '<button id="assistantClear" type="button">清空对话</button>' +
      '</div>' +
      '</form>' +
      '</section>' +
      '<aside class="panel assistant-target">' +
      '<h3>目标设备</h3>' +
      '<label for="assistantPeer">选择在线插件底座</label>' +
      '<select id="assistantPeer"></select>' +
      '<p id="assistantHint" class="assistant-hint"></p>' +
      '<p class="assistant-privacy">Ostrel 后台将对话与检查结果发给 DeepSeek。结果包含系统和桌面状态或插件启用状态。</p>' +
      '</aside>' +
      '</div>';
    assistantDrawnOptions = null;
    assistantDrawnMessages = null;
    const text = $('assistantText');
    text.value = assistant.draft;
    text.oninput = () => {
      assistant.draft = text.value;
    };
    $('assistantPeer').onchange = () => {
      assistant.peer = $('assistantPeer').value;
      updateAssistantDevices();
    };
    $('assistantForm').onsubmit = (event) => {
      event.preventDefault();
      sendAssistantTask();
    };
    $('assistantClear').onclick = () => {
      if (assistantBusy()) return;
      assistant.hidden = assistant.latest ? assistant.latest.id : null;
      assistant.tasks = [];
      assistant.draft = '';
      text.value = '';
      renderAssistantActivity();
    };
    pollAssistantTask(assistant);
  }
  renderAssistantActivity();
}

function updateAssistantDevices() {
  const picker = $('assistantPeer');
  if (!picker) return;
  const busy = assistantBusy();
  const latest = assistant.latest;
  const candidates = assistantCandidates().map((d) => ({ peer: String(d.peer), name: d.name }));
  const listed = (peer) => candidates.some((c) => c.peer === peer);
  if (busy && latest && latest.peer && !listed(latest.peer)) {
    candidates.push({ peer: String(latest.peer), name: latest.device });
  }
  if (!busy && assistant.peer && !listed(assistant.peer)) {
    candidates.push({ peer: assistant.peer, name: '当前底座离线' });
  }

  const options = [['', candidates.length ? '请选择底座' : '暂无在线插件底座']];
  for (const c of candidates) options.push([c.peer, (c.name == null ? '' : String(c.name)) + ' · ' + c.peer.slice(-8)]);
  const drawn = JSON.stringify(options);
  if (drawn !== assistantDrawnOptions) {
    picker.replaceChildren(...options.map(([value, label]) => new Option(label, value)));
    assistantDrawnOptions = drawn;
  }

  const wanted = assistantRunning(latest) ? String(latest.peer || '') : assistant.peer;
  picker.value = options.some(([value]) => value === wanted) ? wanted : '';
  picker.disabled = busy || candidates.length === 0;

  let hint;
  if (busy && latest && latest.peer) hint = '正在处理 ' + (latest.device == null ? '' : latest.device) + ' 的任务。';
  else if (assistantDevice()) hint = '发送后会自动完成所需的只读检查。';
  else hint = '可直接对话。检查设备前请选择在线底座。';
  $('assistantHint').textContent = hint;
}

function assistantMessage(kind, head, body) {
  return (
    '<div class="assistant-message assistant-' + kind + '">' +
    '<div class="assistant-head">' + esc(head) + '</div>' +
    '<div class="assistant-body">' + body + '</div>' +
    '</div>'
  );
}

function assistantTaskHTML(task) {
  let html = assistantMessage('operator', '管理员', esc(task.request));
  const steps = Array.isArray(task.steps) ? task.steps : [];
  if (steps.length) {
    const lines = steps.map((step) => {
      const s = step || {};
      const line =
        esc(assistantLookup(assistantStepNames, s.op, '底座检查')) + ' · ' +
        esc(assistantLookup(assistantStepStates, s.status, '失败'));
      if (s.data === undefined || s.data === null) return '<div class="assistant-step">' + line + '</div>';
      return (
        '<details class="assistant-step"><summary>' + line + '</summary>' +
        '<pre>' + esc(JSON.stringify(s.data, null, 2)) + '</pre></details>'
      );
    });
    html += assistantMessage('check', (task.device || '底座') + ' · 检查回执', lines.join(''));
  }
  if (!assistantRunning(task)) {
    html += assistantMessage(
      'reply',
      'DeepSeek · ' + (task.status === 'complete' ? '已完成' : '任务失败'),
      esc(task.message),
    );
  }
  return html;
}

function renderAssistantActivity() {
  const list = $('assistantMessages');
  if (!list) return;
  const html = assistant.tasks.length
    ? assistant.tasks.map(assistantTaskHTML).join('')
    : '<p class="assistant-empty">可查询系统信息、查看插件状态或进行底座诊断。</p>';
  if (html !== assistantDrawnMessages) {
    list.innerHTML = html;
    assistantDrawnMessages = html;
    list.scrollTop = list.scrollHeight;
  }

  const latest = assistant.latest;
  let status = '';
  if (assistant.connection) status = assistant.connection;
  else if (assistant.sending) status = '正在提交任务…';
  else if (assistantRunning(latest)) status = latest.message == null ? '' : String(latest.message);
  $('assistantStatus').textContent = status;

  const busy = assistantBusy();
  $('assistantSend').disabled = !assistant.loaded || assistant.checking || !!assistant.connection || busy;
  $('assistantClear').disabled = busy;
  $('assistantText').readOnly = busy;
  updateAssistantDevices();
}

function acceptAssistantTask(record, task) {
  record.latest = task || null;
  if (record.pendingID && task && task.id === record.pendingID) {
    // The submitted request has arrived: its text is no longer needed.
    record.draft = '';
    const text = $('assistantText');
    if (text) text.value = '';
    hideNote();
  }
  record.pendingID = '';
  if (!task || task.id === record.hidden) return;
  const at = record.tasks.findIndex((t) => t.id === task.id);
  if (at >= 0) {
    record.tasks[at] = task;
  } else {
    record.tasks.push(task);
    if (record.tasks.length > ASSISTANT_TASK_LIMIT) record.tasks.splice(0, record.tasks.length - ASSISTANT_TASK_LIMIT);
  }
  if (!record.peer && task.peer) record.peer = String(task.peer);
}

function assistantSessionExpired(record, error) {
  if (record !== assistant || !error || error.status !== 401) return false;
  clearCenterSession();
  note(ASSISTANT_EXPIRED);
  render();
  return true;
}

async function pollAssistantTask(record) {
  if (record !== assistant || record.checking || record.sending) return;
  if (record.timer) {
    clearTimeout(record.timer);
    record.timer = null;
  }
  record.checking = true;
  renderAssistantActivity();
  try {
    const reply = await api('cloud/assistant/tasks');
    if (record === assistant) {
      record.connection = '';
      record.loaded = true;
      acceptAssistantTask(record, reply && reply.task ? reply.task : null);
    }
  } catch (error) {
    if (record === assistant && !assistantSessionExpired(record, error)) {
      record.connection = '暂时无法读取助手进度，正在重试…';
    }
  } finally {
    record.checking = false;
    if (record === assistant) {
      renderAssistantActivity();
      let delay = 0;
      if (record.connection) delay = ASSISTANT_RETRY_POLL_MS;
      else if (assistantRunning(record.latest)) delay = ASSISTANT_RUNNING_POLL_MS;
      if (delay) record.timer = setTimeout(() => pollAssistantTask(record), delay);
    }
  }
}

// The first `limit` code points of a text: a character outside the Basic
// Multilingual Plane counts once, and is never cut in half.
function assistantCut(text, limit) {
  return Array.from(text == null ? '' : String(text)).slice(0, limit).join('');
}

async function sendAssistantTask() {
  const record = assistant;
  const text = record.draft.trim();
  if (!state.session || assistantBusy() || record.checking || record.connection || !record.loaded || !text) return;
  const device = assistantDevice();
  if (record.peer && !device) {
    note('所选底座当前离线，请重新选择。');
    return;
  }
  const peer = device ? String(device.peer) : '';

  // Only the newest finished exchange with the same target goes along; with
  // no base chosen that is a task without any "peer" member (one with an
  // empty peer is not the same conversation).
  const previous = [...record.tasks]
    .reverse()
    .find((t) => !assistantRunning(t) && (peer ? t.peer === peer : !Object.hasOwn(t, 'peer')));
  const messages = [];
  if (previous) {
    messages.push({ role: 'user', content: previous.request == null ? '' : String(previous.request) });
    messages.push({ role: 'assistant', content: assistantCut(previous.message, ASSISTANT_CONTEXT_LIMIT) });
  }
  messages.push({ role: 'user', content: text });

  const taskID = id();
  record.pendingID = taskID;
  record.sending = true;
  hideNote();
  renderAssistantActivity();
  try {
    const reply = await api('cloud/assistant/tasks', { id: taskID, peer, messages });
    if (record === assistant) acceptAssistantTask(record, reply && reply.task ? reply.task : null);
  } catch (error) {
    if (record === assistant && !assistantSessionExpired(record, error)) {
      noteError('提交助手任务', error);
      record.sending = false;
      // A lost reply may still have made the task; the portal reports it
      // under the same id, which clears the request field once seen.
      pollAssistantTask(record);
    }
  } finally {
    record.sending = false;
    if (record === assistant) {
      renderAssistantActivity();
      if (assistantRunning(record.latest) && !record.checking) pollAssistantTask(record);
    }
  }
}

resetAssistant();
