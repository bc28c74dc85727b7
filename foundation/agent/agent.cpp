// Identity, consent and status of the agent; the loop is in session.cpp and
// the journal in journal.cpp.
#include "foundation/agent/agent.h"

#include <algorithm>
#include <cerrno>
#include <future>

#include "core/errors/macros.h"
#include "core/json/record.h"
#include "core/modules/buildinfo/buildinfo.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/testcontrolwire/id.h"
#include "core/strings/strings.h"
#include "core/sync/mutex.h"
#include "foundation/agent/host.h"
#include "foundation/agent/protect.h"

namespace ostrel::agent {

namespace {

// "config.json" holds a switch, a name of at most 128 bytes, an identifier
// and a time; anything near this size is not ours.
constexpr size_t kMaxConfigFile = 64 << 10;

class QueueRefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "agent queue"; }
  std::string message(int status) const override { return strf("control centre HTTP %d", status); }
};

}  // namespace

const std::error_category& queueRefusalCategory() {
  static const QueueRefusalCategory category;
  return category;
}

Error refusedError(int status) {
  std::error_code code(status, queueRefusalCategory());
  return Error::of(code, status == kStatusRevoked ? std::string(kErrRevoked) : code.message());
}

json::Value toJson(const Config& c) {
  json::Value v = json::Value::object();
  v["enabled"] = c.enabled;
  v["name"] = c.name;
  v["session"] = c.session;
  v["consented"] = c.consented;
  return v;
}

json::Value toJson(const Event& e) {
  json::Value v = json::Value::object();
  v["at"] = e.at;
  json::putOmitEmpty(v, "id", e.id);
  v["op"] = e.op;
  json::putOmitEmpty(v, "code", e.code);
  v["ok"] = e.ok;
  return v;
}

json::Value toJson(const Status& s) {
  json::Value v = json::Value::object();
  v["peer"] = s.peer;
  v["version"] = s.version;
  v["config"] = toJson(s.config);
  v["state"] = s.state;
  json::putOmitEmpty(v, "error", s.error);
  json::putOmitEmpty(v, "operation", s.operation);
  v["events"] = json::Value::array();
  for (const auto& e : s.events) v["events"].push_back(toJson(e));
  v["plugins"] = json::Value::array();
  for (const auto& p : s.plugins) v["plugins"].push_back(plugin::toJson(p));
  return v;
}

Result<Config> decodeConfig(std::string_view text, Config c) {
  auto v = json::parse(text);
  if (!v || !(v->is_object() || v->is_null())) return fail(kErrInvalidConsent);
  if (v->is_object()) {
    // A member of the wrong type makes the file invalid.
    json::Record r(*v, "consent");
    r.read("enabled", c.enabled).read("name", c.name).read("session", c.session).read("consented", c.consented);
    if (!r.done()) return fail(kErrInvalidConsent);
  }
  if (c.enabled && (!testcontrolwire::ValidID(c.session) || c.consented <= 0)) return fail(kErrInvalidConsent);
  return c;
}

Agent::~Agent() = default;

Result<std::shared_ptr<Agent>> Agent::New(const std::string& root, std::string_view base, Options options) {
  if (!base.starts_with("https://")) return fail(kErrHTTPSRequired);
  OSTREL_TRY(configfile::MakeDirs(root, configfile::Access::OwnerOnly));
  OSTREL_TRY(ProtectDirectory(root));

  std::string keyPath = root + "/identity.key";
  crypto::PrivateKey key{};
  auto keyFile = configfile::Read(keyPath, key.size());
  if (!keyFile) {
    if (keyFile.error().is(std::errc::file_too_large)) return fail(kErrInvalidIdentity);
    if (!keyFile.error().is(std::errc::no_such_file_or_directory)) return fail(keyFile.error());
    key = crypto::ed25519Generate();
    std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    OSTREL_TRY(configfile::Write(keyPath, bytes, configfile::Access::OwnerOnly));
  } else {
    if (keyFile->size() != key.size()) return fail(kErrInvalidIdentity);
    std::copy(keyFile->begin(), keyFile->end(), reinterpret_cast<char*>(key.data()));
  }
  std::span<const uint8_t, 32> pub(key.data() + 32, 32);
  auto record = testcontrolwire::PublicKeyRecord(pub);

  Clock& clock = options.clock ? *options.clock : Clock::real();
  plugin::ManagerOptions mo;
  mo.afterWrite = options.afterWrite;
  OSTREL_ASSIGN_OR_RETURN(auto manager, plugin::NewManager(root + "/plugins", std::move(mo)));

  std::string trimmed(base);
  while (trimmed.ends_with('/')) trimmed.pop_back();

  std::shared_ptr<Agent> a(new Agent());
  a->root_ = root;
  a->base_ = std::move(trimmed);
  a->peer_ = testcontrolwire::PeerID(record);
  a->key_ = key;
  a->clock_ = &clock;
  a->afterWrite_ = std::move(options.afterWrite);
  a->plugins_ = std::move(manager);
  a->journal_ = std::make_unique<Journal>(root, clock);
  if (options.transport) {
    a->transport_ = std::move(options.transport);
  } else {
    http::ClientOptions co;
    co.timeout = kRequestTimeout;
    co.maxBody = kMaxAnswer;
    co.maxErrorBody = kMaxErrorAnswer;
    co.redirectError = kErrRedirect;
    // One kept-alive TLS connection to the queue: a poll or result no longer
    // pays a handshake. A connection that broke is opened anew by the next
    // exchange, after the loop's back-off.
    co.pool = true;
    auto client = std::make_shared<http::Client>(co);
    a->transport_ = [client](const Context& ctx, const http::OutgoingRequest& r) { return client->send(ctx, r); };
  }
  Config defaults;
  defaults.name = options.hostName ? *options.hostName : hostName();

  auto saved = configfile::Read(root + "/config.json", kMaxConfigFile);
  sync::Lock lock(a->mu_);  // a is not shared yet: uncontended
  if (!saved) {
    if (!saved.error().is(std::errc::no_such_file_or_directory)) return fail(saved.error());
    a->config_ = defaults;
    return a;
  }
  OSTREL_ASSIGN_OR_RETURN(auto config, decodeConfig(*saved, defaults));
  a->config_ = config;
  return a;
}

int64_t Agent::nextConsentTime(int64_t previous) {
  int64_t now = clock_->nowMillis();
  return now > previous ? now : previous + 1;
}

void Agent::postNoticeLocked() {
  if (notice_) return;
  notice_ = true;
  if (waiter_) waiter_->cancel();
}

Result<> Agent::Configure(bool enabled, std::string_view rawName) {
  // Unicode white space, as a name pasted from anywhere may carry it.
  std::string name(strings::Trim(rawName, strings::Space::unicode));
  if (name.empty() || name.size() > kMaxNameBytes) return fail(kErrName);
  sync::Lock lock(mu_);  // agent, then (Close) the plugin manager
  Config next = config_;
  next.name = name;
  if (enabled != config_.enabled) {
    next.enabled = enabled;
    next.session = testcontrolwire::NewID();
    next.consented = nextConsentTime(config_.consented);
  }
  OSTREL_TRY(saveConfig(next));
  config_ = next;
  state_ = enabled ? kStateConnecting : kStateOff;
  if (cancel_) cancel_->cancel();
  if (!enabled) plugins_->Close();
  postNoticeLocked();
  return {};
}

Result<> Agent::saveConfig(const Config& c) {
  std::string path = root_ + "/config.json";
  OSTREL_TRY(configfile::Write(path, json::dump(toJson(c)), configfile::Access::OwnerOnly));
  if (afterWrite_) afterWrite_(path);
  return {};
}

Result<> Agent::SetPlugin(const std::string& id, bool enabled) {
  sync::Lock lock(mu_);  // agent, then the plugin manager
  if (cancel_) cancel_->cancel();
  plugins_->Close();
  // A refusal changes nothing, the consent included.
  OSTREL_TRY(plugins_->CheckEnable(id, enabled));
  // The new session is stored first: a plugin switched under the session
  // that was current before would carry the old consent, while a new
  // session with the plugin not yet switched is only a consent change.
  Config next = config_;
  next.session = testcontrolwire::NewID();
  next.consented = nextConsentTime(config_.consented);
  if (auto w = saveConfig(next); !w) {
    (void)plugins_->Enable(id, false);  // a failed switch leaves the plugin disabled
    return w;
  }
  config_ = next;
  postNoticeLocked();
  if (auto r = plugins_->Enable(id, enabled); !r) {
    (void)plugins_->Enable(id, false);
    return r;
  }
  return {};
}

Status Agent::Snapshot() {
  Status s;
  {
    sync::Lock lock(mu_);
    s.peer = peer_;
    s.version = buildinfo::Version();
    s.config = config_;
    s.state = state_;
    s.error = lastError_;
    s.operation = operation_;
    s.events.assign(events_.begin(), events_.end());
  }
  // Outside the agent's lock: List may wait for the plugin manager.
  s.plugins = plugins_->List();
  return s;
}

Config Agent::config() {
  sync::Lock lock(mu_);
  return config_;
}

void Agent::setState(std::string_view state, const Error* err) {
  sync::Lock lock(mu_);
  state_ = std::string(state);
  lastError_ = err ? err->text() : std::string();
}

void Agent::record(const testcontrolwire::Command& command, const testcontrolwire::Reply& reply) {
  Event e{clock_->nowMillis(), command.id, command.op, reply.code, reply.ok};
  sync::Lock lock(mu_);
  operation_.clear();
  events_.push_back(std::move(e));
  while (events_.size() > kMaxEvents) events_.pop_front();
}

bool Agent::waitChange(const Context& ctx, std::chrono::milliseconds d) {
  Context wait = Context::withCancel(ctx);
  {
    sync::Lock lock(mu_);
    if (notice_) {
      notice_ = false;
      return !ctx.done();
    }
    waiter_ = wait;
  }
  clock_->sleep(wait, d);
  {
    sync::Lock lock(mu_);
    waiter_.reset();
    notice_ = false;  // taken by this wait (or none came)
  }
  wait.cancel();
  return !ctx.done();
}

struct LoopDone {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
};

LoopThread::LoopThread(std::shared_ptr<Agent> agent, Context runCtx)
    : agent_(std::move(agent)), ctx_(std::move(runCtx)), done_(std::make_shared<LoopDone>()) {
  thread_ = std::thread([a = agent_, ctx = ctx_, done = done_] {
    a->Run(ctx);
    done->promise.set_value();
  });
}

LoopThread::~LoopThread() { stop(); }

void LoopThread::stop(std::chrono::milliseconds wait) {
  if (!thread_.joinable()) return;
  ctx_.cancel();
  // Every wait of the loop watches the context, so it ends promptly; should a
  // call not, the process is not held up by it.
  if (done_->future.wait_for(wait) == std::future_status::ready) {
    thread_.join();
  } else {
    thread_.detach();
  }
  agent_->Plugins().Close();
}

}  // namespace ostrel::agent
