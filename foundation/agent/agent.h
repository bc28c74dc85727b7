// The plugin base's cloud agent: this computer's identity towards the agent
// queue, the local user's consent, the status the console shows, and the loop
// that fetches jobs, journals them and runs them through the plugin manager.
//
// Files in the state directory: "identity.key" (64 raw bytes, Ed25519 seed
// then public key), "config.json" (the consent), "plugins" (the plugin
// manager's root), "journal" (one entry per accepted job) and
// "accepted.log" (ids of accepted jobs, so that a replayed job is refused).
// agent.cpp keeps identity, consent and status; session.cpp the loop;
// journal.cpp the journal and the delivered-job record.
//
// Thread safety and lock order: one mutex, mu_, guards every field that
// changes after New (config_, state_, lastError_, operation_, events_,
// cancel_, notice_, waiter_). Configure and SetPlugin hold it for their whole
// run, file write and plugin-manager calls included, so the lock order is
// agent before plugin manager; nothing else is called with it held, and it is
// never held across a network request or a plugin call. The key, the peer
// identifier, the base URL and the state directory never change after New and
// are read without it. The loop (Run) runs on one thread; the journal is used
// by that thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context/clock.h"
#include "core/context/context.h"
#include "core/crypto/crypto.h"
#include "core/errors/error.h"
#include "core/http/client.h"
#include "core/json/json.h"
#include "core/modules/testcontrolwire/envelope.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/agent/journal.h"
#include "foundation/plugin/manager.h"
#include "core/sync/mutex.h"

namespace ostrel::agent {

// Error texts.
inline constexpr const char* kErrHTTPSRequired = "HTTPS control centre required";
inline constexpr const char* kErrInvalidIdentity = "invalid agent identity";
inline constexpr const char* kErrInvalidConsent = "invalid saved local consent";
inline constexpr const char* kErrName = "name must contain 1–128 bytes";
inline constexpr const char* kErrRedirect = "cloud redirects refused";
inline constexpr const char* kErrRevoked = "control centre revoked the local grant";
inline constexpr const char* kErrMismatch = "job identity or consent mismatch";
// The reply that replaces one the queue refused kMaxResultRefusals times.
inline constexpr const char* kErrResultRefused = "Control centre refused the result; the operation was not repeated";
// The code of the event recorded when even that reply was refused and the
// entry was dropped.
inline constexpr const char* kCodeUndelivered = "undelivered";

// Connection states.
inline constexpr const char* kStateOff = "off";
inline constexpr const char* kStateConnecting = "connecting";
inline constexpr const char* kStateConnected = "connected";
inline constexpr const char* kStateReconnecting = "reconnecting";
inline constexpr const char* kStateStorageError = "storage_error";
inline constexpr const char* kStateExecutionError = "execution_error";

// Limits and delays.
inline constexpr size_t kMaxEvents = 100;
inline constexpr size_t kMaxNameBytes = 128;
inline constexpr std::chrono::milliseconds kRequestTimeout{27000};
inline constexpr size_t kMaxAnswer = 3 * 1024 * 1024;
inline constexpr size_t kMaxErrorAnswer = 4096;  // bytes of a non-200 answer read
inline constexpr int kMaxResultRefusals = 3;
inline constexpr std::chrono::milliseconds kDisableTimeout{5000};
inline constexpr std::chrono::milliseconds kSessionPause{3000};
inline constexpr std::chrono::milliseconds kOffPause{1000};
inline constexpr std::chrono::milliseconds kFirstRetry{1000};
inline constexpr std::chrono::milliseconds kRetryCap{15000};  // doubled while below
inline constexpr std::chrono::milliseconds kMaxJobWait{24 * 60 * 60 * 1000};
inline constexpr std::string_view kAgentPath = "/api/account/test-control/agent";

// The saved local consent ("config.json").
struct Config {
  bool enabled = false;
  std::string name;
  std::string session;
  int64_t consented = 0;
  bool operator==(const Config&) const = default;
};

// One finished job, for the status view.
struct Event {
  int64_t at = 0;
  std::string id;  // omit when empty
  std::string op;
  std::string code;  // omit when empty
  bool ok = false;
  bool operator==(const Event&) const = default;
};

// What Snapshot returns and "/api/status" serves.
struct Status {
  std::string peer;
  std::string version;
  Config config;
  std::string state;
  std::string error;      // omit when empty
  std::string operation;  // omit when empty
  std::vector<Event> events;
  std::vector<plugin::Installed> plugins;
};

json::Value toJson(const Config& c);
json::Value toJson(const Event& e);
json::Value toJson(const Status& s);
// The saved consent as read by New: members present replace the defaults.
Result<Config> decodeConfig(std::string_view text, Config defaults);

// One exchange with the agent queue; replaceable in tests.
using Transport = std::function<Result<http::Response>(const Context&, const http::OutgoingRequest&)>;

struct Options {
  Clock* clock = nullptr;  // wall time, back-off and journal age; the real clock when null
  Transport transport;     // the HTTPS client below when empty
  std::optional<std::string> hostName;  // the default name; the host's when absent
  // Called with the path after each write of a consent or plugin file has
  // reached the disk; tests stop the process there (crash points).
  std::function<void(const std::string& path)> afterWrite;
};

// A 4xx answer other than 408 and 429: the queue refuses the request itself,
// so sending it unchanged again will not help. Its error carries the HTTP
// status as a code of queueRefusalCategory(); kStatusRevoked says the local
// grant was revoked (text kErrRevoked), any other reads "control centre
// HTTP %d".
inline constexpr int kStatusRevoked = 403;
const std::error_category& queueRefusalCategory();
Error refusedError(int status);

// The body of a 200 answer from the queue, as read (at most kMaxAnswer
// bytes): the job it hands out, or none when `job` is null or absent. A body
// that is not a JSON object, or a job that does not decode, is an error.
Result<std::optional<testcontrolwire::Job>> decodeAnswer(std::string_view body);

// One exchange's answer: its job, and whether the queue handed that job out
// (a poll's answer, or a result's answered with the next-job header).
struct Answer {
  std::optional<testcontrolwire::Job> job;
  bool handedOut = false;
};

class Agent {
 public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // Opens or creates the agent's state in root for the queue at base. Fails
  // without making an agent on the first failing step.
  static Result<std::shared_ptr<Agent>> New(const std::string& root, std::string_view base, Options options = {});

  plugin::Manager& Plugins() { return *plugins_; }
  const std::string& peer() const { return peer_; }
  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }

  // The status with the plugin list (taken after releasing the lock).
  Status Snapshot();
  // Switches cloud control and sets the name; a change of enabled starts a
  // new consent session. Restarts the running cloud session in every case.
  Result<> Configure(bool enabled, std::string_view name);
  // Enables or disables a plugin and starts a new consent session. The new
  // session is stored before the switch: a crash in between leaves the
  // plugin as it was under a new session (a consent change without
  // effect), never switched under the old one. A failure after the
  // manager's checks leaves the plugin disabled.
  Result<> SetPlugin(const std::string& id, bool enabled);

  // The loop: one cloud session at a time while cloud control is on. Returns
  // when ctx is cancelled, after closing the plugin manager.
  void Run(const Context& ctx);

 private:
  // The agent's tests reach the loop's steps through this peer
  // (agent_testing.h).
  friend class AgentTesting;

  Agent() = default;
  // The loop's steps.
  void setState(std::string_view state, const Error* err = nullptr);
  void record(const testcontrolwire::Command& command, const testcontrolwire::Reply& reply);
  Config config();
  void session(const Context& ctx, const Config& consent);
  Result<Answer> request(const Context& ctx, const Config& consent, testcontrolwire::Agent body);
  Result<std::optional<JournalEntry>> pending(const std::string& session) { return journal_->pending(session); }
  Result<JournalEntry> execute(const Context& ctx, const Config& consent, const testcontrolwire::Job& job);
  Result<> saveJournal(const JournalEntry& entry) { return journal_->save(entry); }
  // Consent time for a change now: later than the previous one.
  int64_t nextConsentTime(int64_t previous);
  // Writes "config.json" (0600). Caller holds mu_.
  Result<> saveConfig(const Config& c) REQUIRES(mu_);
  // Posts the one-slot change notice; caller holds mu_.
  void postNoticeLocked() REQUIRES(mu_);
  // The queue refused entry's result: after kMaxResultRefusals refusals the
  // reply becomes "uncertain" with the reason; refused that often too, the
  // entry is dropped (its id stays recorded) and an event says so.
  Result<> resultRefused(const JournalEntry& entry);
  // Waits for d, a change notice or ctx; false when ctx ended the wait.
  bool waitChange(const Context& ctx, std::chrono::milliseconds d);

  // Fixed after New.
  std::string root_;
  std::string base_;
  std::string peer_;
  crypto::PrivateKey key_{};
  Clock* clock_ = nullptr;
  std::function<void(const std::string&)> afterWrite_;
  Transport transport_;
  std::unique_ptr<plugin::Manager> plugins_;
  std::unique_ptr<Journal> journal_;  // loop thread only
  // Loop thread only: how often the queue refused the result being delivered.
  std::string refusedID_;
  int refusals_ = 0;

  sync::Mutex mu_;  // guards the fields below; taken before the plugin manager's lock
  Config config_ GUARDED_BY(mu_);
  std::string state_ GUARDED_BY(mu_) = kStateOff;
  std::string lastError_ GUARDED_BY(mu_);
  std::string operation_ GUARDED_BY(mu_);
  std::deque<Event> events_ GUARDED_BY(mu_);
  std::optional<Context> cancel_ GUARDED_BY(mu_);  // the running cloud session
  bool notice_ GUARDED_BY(mu_) = false;            // a change notice is pending
  std::optional<Context> waiter_ GUARDED_BY(mu_);  // the loop's current wait, ended by a notice
};

// Runs Agent::Run on a thread of its own for the life of the process and
// stops it in order: the run context is cancelled by the caller, then stop()
// waits for the loop (which closes the plugin manager) and closes the plugin
// manager once more in case the loop could not be awaited.
class LoopThread {
 public:
  LoopThread(std::shared_ptr<Agent> agent, Context runCtx);
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  // Idempotent. Waits up to `wait` for the loop to end, then leaves it.
  void stop(std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

 private:
  std::shared_ptr<Agent> agent_;
  Context ctx_;
  std::shared_ptr<struct LoopDone> done_;
  std::thread thread_;
};

}  // namespace ostrel::agent
