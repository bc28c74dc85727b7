/*
 * Answers an operator's requests from read-only device checks and a chat model. A new task is
 * recorded under mu_, then goes straight to checksDone or is submitted as a check sequence whose
 * callbacks append steps and end there. checksDone writes the offline summary when there is no
 * model, or starts a worker thread that builds the prompt, calls the model and stores the outcome
 * through finish. A chat request bypasses the task table and waits for the model in its handler.
 * close raises closed_ before it cancels and joins, so no new worker can start behind it.
 */
#include "cloud/portal/assistant.h"

#include "core/http/json_reply.h"
#include "core/json/json.h"
#include "core/json/raw.h"
#include "core/json/record.h"
#include "core/modules/testcontrolwire/id.h"
#include "core/sync/mutex.h"

namespace ostrel::cloud::portal {
namespace {

constexpr const char* kChecking = "正在检查底座…";
constexpr const char* kAsking = "正在等待 DeepSeek 回复…";
constexpr const char* kOffline = "离线模式：未配置 DeepSeek 接口，以下摘要由 Ostrel 根据只读检查结果生成。";
constexpr const char* kOfflineChat =
    "离线模式：未配置 DeepSeek 接口，助手无法对话。选择在线底座并发送任务，可得到根据只读检查结果生成的摘要。";
constexpr const char* kStopped = "服务已停止，任务未完成。";
constexpr const char* kSystemPrompt =
    "你是 Ostrel 远程测试控制中心的助手。请用简体中文简洁地回答管理员。"
    "你不能在设备上执行任何操作；只能根据对话和下面给出的只读检查结果（系统信息、底座插件）作答并给出建议。";

// These names also pick the label in stepName and the formatter in offlineSummary. An operation
// added here alone would get the general label and have its data read as a plugin list.
const std::vector<std::string> kChecks = {"computer.info", "plugin.list"};

// The conversation the page sends: 1 to kMaxMessages messages of role
// "user" or "assistant", bounded content, the last one the user's.
std::expected<std::vector<ChatMessage>, http::Response> messagesOf(const json::Value& body) {
  // Both callers have checked that body is an object. Refusing an empty list here is what makes
  // out.back() valid at the end.
  auto it = body.find("messages");
  if (it == body.end() || !it->is_array() || it->empty() || it->size() > kMaxMessages)
    return std::unexpected(http::JSONError(400, strf("messages must hold 1 to %zu messages", kMaxMessages)));
  std::vector<ChatMessage> out;
  for (const auto& m : *it) {
    if (!m.is_object()) return std::unexpected(http::JSONError(400, "each message must be an object"));
    auto role = m.find("role");
    auto content = m.find("content");
    // Refusing other roles keeps "system" for the messages that this code puts into the prompt
    // itself.
    if (role == m.end() || !role->is_string() || (*role != "user" && *role != "assistant"))
      return std::unexpected(http::JSONError(400, "message role must be \"user\" or \"assistant\""));
    if (content == m.end() || !content->is_string() || content->get<std::string>().empty())
      return std::unexpected(http::JSONError(400, "message content required"));
    // The limit counts bytes, not characters: at three UTF-8 bytes for a common Chinese character,
    // 4000 bytes hold about 1333 of them.
    if (content->get<std::string>().size() > kMaxMessageBytes)
      return std::unexpected(http::JSONError(400, strf("message content over %zu bytes", kMaxMessageBytes)));
    out.push_back({role->get<std::string>(), content->get<std::string>()});
  }
  // create shows this last message as the task's request, so it has to be the operator's own
  // words.
  if (out.back().role != "user") return std::unexpected(http::JSONError(400, "the last message must be the user's"));
  return out;
}

std::string stepName(const std::string& op) {
  if (op == "computer.info") return "读取系统信息";
  if (op == "plugin.list") return "检查底座插件";
  return "底座检查";
}

// A state not listed here reads as a plain failure, so a new state needs its own line to be told
// apart.
std::string stateName(const std::string& state) {
  if (state == "ok") return "完成";
  if (state == "permission_denied") return "权限不足";
  if (state == "device_unavailable") return "底座离线或授权已变更";
  if (state == "desktop_unavailable") return "桌面不可用";
  if (state == "unavailable") return "未取得有效回执";
  return "失败";
}

// Divides by 2^30, so 17179869184 bytes print as "16.0 GiB".
std::string gib(int64_t bytes) { return strf("%.1f GiB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0)); }

// Expects an object, which the caller checks. Each fact is added only when its value is non-empty
// or positive, so a partial reply gives a shorter sentence, and one without usable facts gives an
// empty string that the caller leaves out.
std::string infoFacts(const json::Value& d) {
  std::vector<std::string> facts;
  if (auto h = json::getString(d, "hostname"); !h.empty()) facts.push_back("主机名 " + h);
  if (auto os = d.find("os"); os != d.end() && os->is_object()) {
    std::string name = json::getString(*os, "pretty_name");
    if (name.empty()) name = json::getString(*os, "name");
    if (!name.empty()) facts.push_back("系统 " + name);
  }
  if (auto k = json::getString(d, "kernel"); !k.empty()) facts.push_back("内核 " + k);
  if (auto cpu = d.find("cpu"); cpu != d.end() && cpu->is_object()) {
    if (int64_t n = json::getInt(*cpu, "count"); n > 0) facts.push_back(strf("处理器 %lld 核", static_cast<long long>(n)));
  }
  if (auto mem = d.find("memory"); mem != d.end() && mem->is_object()) {
    if (int64_t t = json::getInt(*mem, "total_bytes"); t > 0) facts.push_back("内存 " + gib(t));
  }
  if (auto u = json::getString(d, "user"); !u.empty()) facts.push_back("当前用户 " + u);
  if (auto disp = d.find("display"); disp != d.end() && disp->is_object()) {
    if (auto s = json::getString(*disp, "server"); !s.empty()) facts.push_back("显示 " + s);
  }
  std::string out;
  for (size_t i = 0; i < facts.size(); i++) out += (i ? "，" : "") + facts[i];
  return out;
}

// Counts each array element as installed, but only objects whose enabled flag is true as enabled.
// Three elements with one enabled, named A, give "已安装 3 个插件，已启用 1 个：A".
std::string pluginFacts(const json::Value& d) {
  if (!d.is_array()) return "";
  std::vector<std::string> enabled;
  for (const auto& p : d) {
    if (!p.is_object() || !json::getBool(p, "enabled")) continue;
    std::string name;
    if (auto m = p.find("manifest"); m != p.end() && m->is_object()) {
      name = json::getString(*m, "name");
      if (name.empty()) name = json::getString(*m, "id");
    }
    // The placeholder keeps the list as long as the enabled count that is printed before it.
    enabled.push_back(name.empty() ? "（未命名）" : name);
  }
  std::string out = strf("已安装 %zu 个插件，已启用 %zu 个", d.size(), enabled.size());
  for (size_t i = 0; i < enabled.size(); i++) out += (i ? "、" : "：") + enabled[i];
  return out;
}

}  // namespace

std::string offlineSummary(const std::string& device, const std::vector<Assistant::Step>& steps) {
  std::string out = kOffline;
  // Without steps there is no result to report, so the notice that chat is unavailable replaces
  // the heading already put in out.
  if (steps.empty()) return std::string(kOfflineChat);
  out += "\n设备：" + (device.empty() ? std::string("底座") : device);
  for (const auto& s : steps) {
    out += "\n· " + stepName(s.op) + "：" + stateName(s.status);
    // A step that failed, has no data or has data that does not parse keeps its status line and
    // only loses the facts.
    if (s.status != "ok" || s.data.empty()) continue;
    auto d = json::parse(s.data);
    if (!d) continue;
    // infoFacts searches an object, so the type is tested here; pluginFacts tests for an array
    // itself.
    std::string facts = s.op == "computer.info" ? (d->is_object() ? infoFacts(*d) : "") : pluginFacts(*d);
    if (!facts.empty()) out += "。" + facts;
  }
  // Only the statuses decide the closing line: an "ok" step whose data was empty or unreadable
  // still counts as done.
  bool allOk = true;
  for (const auto& s : steps) allOk = allOk && s.status == "ok";
  out += allOk ? "\n检查均已完成，底座可以接收只读命令。" : "\n部分检查未完成，请确认底座在线、已开启云端控制并启用了相应插件。";
  return out;
}

// One context serves the model calls of tasks and chats alike, so the single cancel in close
// reaches them all.
Assistant::Assistant(store::Store& store, Clock& clock, log::Logger& logger, StepRunner& steps, Model* model)
    : store_(store), clock_(clock), logger_(logger), steps_(steps), model_(model),
      ctx_(Context::withCancel(Context::background())) {}

Assistant::~Assistant() { close(); }

// The workers are taken out under the lock but joined without it: a worker ends through finish,
// which needs mu_, so joining while holding it would deadlock. Cancelling comes before joining so
// that a model call under way can end early. A second call finds an empty list, which lets the
// destructor follow an explicit close.
void Assistant::close() {
  std::list<Worker> workers;
  {
    sync::Lock lock(mu_);
    closed_ = true;
    workers.swap(workers_);
  }
  ctx_.cancel();
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

// Keeps ended threads from piling up until close. A worker sets done after finish has released
// mu_, so joining it cannot wait for the lock held here.
void Assistant::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();  // returns at once: the thread has ended
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Reads fields that callbacks and workers change, so the callers hold mu_. The owner and the
// conversation are left out of the reply.
std::string Assistant::taskJson(const Task& t) const {
  json::ObjectWriter w;
  // A conversation without a base has no "peer" member at all: the page
  // tells such a task from one with a base by the member's absence.
  w.put("id", t.id);
  if (!t.peer.empty()) w.put("peer", t.peer);
  w.put("device", t.device).put("request", t.request);
  w.put("message", t.message).put("status", t.status);
  std::string steps = "[";
  for (size_t i = 0; i < t.steps.size(); i++) {
    json::ObjectWriter s;
    s.put("op", t.steps[i].op).put("status", t.steps[i].status);
    // The data is already JSON text and goes in unquoted. An empty string would leave the member
    // without a value, hence the test.
    if (!t.steps[i].data.empty()) s.putRaw("data", t.steps[i].data);
    steps += (i ? "," : "") + s.finish();
  }
  w.putRaw("steps", steps + "]");
  return w.finish();
}

http::Response Assistant::latest(const std::string& email) {
  sync::Lock lock(mu_);
  auto it = latest_.find(email);
  if (it == latest_.end()) return http::JSONBodyReply(200, "{\"task\":null}");
  // at() finds the task because the pruning in create keeps each task that is its owner's latest.
  return http::JSONBodyReply(200, "{\"task\":" + taskJson(*tasks_.at(it->second)) + "}");
}

// Admission is tested twice because mu_ is released for the store lookup. The first test answers
// repeats and refusals early; the second shares one lock with the insertion, so of two
// simultaneous requests with the same id only one creates the task.
http::Response Assistant::create(const http::Request& r, const std::string& email) {
  auto body = json::parse(r.body);
  if (!body || !body->is_object()) return http::JSONError(400, "one JSON object required");
  std::string id, peer;
  if (auto ok = json::Record(*body, "request").read("id", id).read("peer", peer).done(); !ok)
    return http::JSONError(400, ok.error().text());
  if (!testcontrolwire::ValidID(id)) return http::JSONError(400, "id must be 32 hexadecimal characters");
  if (peer.size() > 128) return http::JSONError(400, "peer too long");
  auto messages = messagesOf(*body);
  if (!messages) return std::move(messages.error());

  // A repeated POST (a lost reply) answers the task made under its id.
  auto admit = [&]() REQUIRES(mu_) -> std::optional<http::Response> {
    // The id is looked up before the running and closed tests, so a repeated request gets its own
    // running task back rather than a 409, even while the service stops. Another operator's id is
    // refused without showing that task.
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      if (it->second->owner != email) return http::JSONError(409, "this task id is already used");
      return http::JSONBodyReply(200, "{\"task\":" + taskJson(*it->second) + "}");
    }
    if (auto l = latest_.find(email); l != latest_.end() && tasks_.at(l->second)->status == "running")
      return http::JSONError(409, "an assistant task is already running");
    if (closed_) return http::JSONError(503, "the service is stopping");
    return std::nullopt;
  };
  {
    sync::Lock lock(mu_);
    if (auto early = admit()) return std::move(*early);
  }
  std::string device;
  if (!peer.empty()) {
    auto p = store_.peer(peer);
    // The outer result reports a store failure, the inner optional an unknown peer, hence 500 here
    // and 404 below.
    if (!p) {
      logger_.write("storage error", {{"error", p.error().text()}});
      return http::JSONError(500, "storage unavailable");
    }
    if (!*p) return http::JSONError(404, "unknown device");
    device = (**p).name;
  }

  auto task = std::make_shared<Task>();
  task->id = id;
  task->owner = email;
  task->peer = peer;
  task->device = device;
  task->request = messages->back().content;
  task->status = "running";
  task->message = peer.empty() ? kAsking : kChecking;
  // The move empties messages, so the request text had to be copied from its last entry first.
  task->conversation = std::move(*messages);
  std::string reply;
  {
    sync::Lock lock(mu_);
    if (auto early = admit()) return std::move(*early);  // lost a race for the id or the operator's slot
    tasks_[id] = task;
    order_.push_back(id);
    latest_[email] = id;
    // Forget the oldest finished tasks that are nobody's latest.
    for (auto it = order_.begin(); tasks_.size() > kMaxTasksKept && it != order_.end();) {
      auto& t = *tasks_.at(*it);
      // Running tasks are still looked up with at() by the step callbacks, and latest ones by
      // latest(), so neither may go. If enough tasks are kept for these reasons, the map stays
      // above the limit and the loop stops at the end of order_.
      if (t.status == "running" || latest_[t.owner] == t.id) {
        ++it;
        continue;
      }
      // The map entry goes first because its key is read from the list node. t dangles from here
      // on.
      tasks_.erase(*it);
      it = order_.erase(it);
    }
    // Rendered before any check or model call starts, so a newly made task is answered as
    // "running" even if its work ends before the handler returns.
    reply = "{\"task\":" + taskJson(*task) + "}";
  }
  logger_.write("assistant task", {{"actor", email}, {"task", id}, {"peer", peer}});

  // Without a base there is nothing to check. checksDone locks mu_ itself, so it must be called
  // after the block above has released it.
  if (peer.empty()) {
    checksDone(id);
    return http::JSONBodyReply(200, reply);
  }
  Sequence s;
  s.actor = email;
  s.action = "assistant";
  s.peer = peer;
  s.ops = kChecks;
  // The callback holds the id and looks the task up under mu_. Reports of a step that has not
  // ended are dropped, so only final states are recorded.
  s.onStep = [this, id](size_t, const StepResult& step, bool ended) {
    if (!ended) return;
    Step out{step.op, step.state, ""};
    if (step.state == "ok" && !step.reply.empty()) {
      // Keeps just the reply's "data" member, as raw text for taskJson and the prompt. A failed
      // step or a missing member leaves data empty.
      if (auto d = json::rawMember(step.reply, "data"); d && !d->empty()) out.data = std::string(*d);
    }
    sync::Lock lock(mu_);
    tasks_.at(id)->steps.push_back(std::move(out));
  };
  s.onDone = [this, id] { checksDone(id); };
  steps_.submit(std::move(s));
  return http::JSONBodyReply(200, reply);
}

// Runs from the sequence's onDone, or on the handler's thread for a task without a base. It either
// ends the task here or hands it to a worker.
void Assistant::checksDone(const std::string& id) {
  sync::UniqueLock lock(mu_);
  auto task = tasks_.at(id);
  if (!model_) {
    task->message = offlineSummary(task->device, task->steps);
    if (task->peer.empty()) task->message = kOfflineChat;
    task->status = "complete";
    return;
  }
  // mu_ stays held from this test until the worker is in the list. So close either finds the
  // worker there and joins it, or has set closed_ first and the task ends here.
  if (closed_) {
    task->message = kStopped;
    task->status = "failed";
    return;
  }
  task->message = kAsking;
  // The worker gets its own copy and can build the prompt without the lock while handlers read the
  // shared task.
  Task snapshot = *task;
  reapLocked();
  // Thread and list entry share ownership of the flag, so it outlives whichever lets go first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([this, id, snapshot = std::move(snapshot), done]() mutable {
                              answer(id, std::move(snapshot));
                              done->store(true);
                            }),
                            done});
}

// Orders the prompt as instructions, check results, then the newest messages. It works on its own
// copy without mu_, because the model call may take long.
void Assistant::answer(const std::string& id, Task t) {
  std::vector<ChatMessage> prompt;
  prompt.push_back({"system", kSystemPrompt});
  if (!t.peer.empty()) {
    std::string checks = "[";
    for (size_t i = 0; i < t.steps.size(); i++) {
      json::ObjectWriter s;
      s.put("op", t.steps[i].op).put("status", t.steps[i].status);
      if (!t.steps[i].data.empty()) s.putRaw("data", t.steps[i].data);
      checks += (i ? "," : "") + s.finish();
    }
    checks += "]";
    // Measured before the text is moved and shortened. Above 12000 bytes the heading tells the
    // model that the JSON is truncated, as the remainder may no longer parse.
    bool cut = checks.size() > kPromptCheckBytes;
    checks = cutUtf8(std::move(checks), kPromptCheckBytes);
    prompt.push_back({"system", "底座“" + t.device + "”（" + t.peer + "）的只读检查结果（JSON" +
                                    (cut ? "，已截断" : "") + "）：\n" + checks});
  }
  // With 20 messages from is 12, so entries 12 to 19 are sent; with 8 or fewer it is 0. Comparing
  // first keeps the unsigned subtraction from wrapping.
  size_t from = t.conversation.size() > kPromptMessages ? t.conversation.size() - kPromptMessages : 0;
  for (size_t i = from; i < t.conversation.size(); i++) prompt.push_back(t.conversation[i]);

  auto answer = model_->complete(ctx_, prompt);
  if (!answer) {
    logger_.write("assistant failed", {{"task", id}, {"error", answer.error().text()}});
    // The model's error text becomes the message that the operator sees on the failed task.
    finish(id, "failed", answer.error().text());
    return;
  }
  logger_.write("assistant answered", {{"task", id}});
  finish(id, "complete", *answer);
}

// Status and message change under one lock, so no reader sees "complete" beside the waiting text.
// An id that is no longer kept is ignored.
void Assistant::finish(const std::string& id, const std::string& status, const std::string& message) {
  sync::Lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second->status = status;
  it->second->message = message;
}

// Creates no task and keeps no messages: the page sends the conversation each time and gets the
// answer in this reply.
http::Response Assistant::chat(const http::Request& r, const std::string& email) {
  auto body = json::parse(r.body);
  if (!body || !body->is_object()) return http::JSONError(400, "one JSON object required");
  auto messages = messagesOf(*body);
  if (!messages) return std::move(messages.error());
  json::Value out = json::Value::object();
  if (!model_) {
    out["message"] = kOfflineChat;
    return http::JSONReply(200, out);
  }
  std::vector<ChatMessage> prompt{{"system", kSystemPrompt}};
  size_t from = messages->size() > kPromptMessages ? messages->size() - kPromptMessages : 0;
  prompt.insert(prompt.end(), messages->begin() + static_cast<std::ptrdiff_t>(from), messages->end());
  {
    sync::Lock lock(mu_);
    // insert reports false when the operator already has a call under way, which limits each to
    // one waiting pool thread.
    if (!chatting_.insert(email).second) return http::JSONError(409, "a chat answer is already under way");
  }
  // Bounded by the model's time-out; one pool thread waits meanwhile.
  auto answer = model_->complete(ctx_, prompt);
  {
    sync::Lock lock(mu_);
    // Released before the result is examined, so a failed model call does not block the operator's
    // next chat.
    chatting_.erase(email);
  }
  if (!answer) {
    logger_.write("assistant failed", {{"actor", email}, {"error", answer.error().text()}});
    return http::JSONError(502, answer.error().text());
  }
  out["message"] = *answer;
  return http::JSONReply(200, out);
}

}  // namespace ostrel::cloud::portal
