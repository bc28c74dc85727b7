// The plugin manager: installed plugins and their processes.
//
// In the plugin-base role the Manager keeps one directory per plugin under
// its root, named by the plugin id, holding the signed package as downloaded
// ("package.zip") and the installation record ("installed.json"). Every
// process start verifies the package again and runs the executable from the
// verified bytes themselves (a sealed copy in memory), the plugin directory
// as its working directory; no executable is written to disk.
// NewManager verifies every installation again and turns each damaged one into
// a quarantine record (kept in memory only), which can only be removed or
// reinstalled. Install, Enable, Remove and List keep the records; Execute runs
// a command through the enabled plugin that provides its operation, starting
// the plugin's process on demand and keeping it for later commands; Close
// stops every process.
//
// Files are written through the atomic writer (0600); the root and plugin
// directories are created 0700. Paths are built
// only from ids that match the plugin id pattern.
//
// Crashes: every point at which the process can die leaves each plugin as
// it was or as it was meant to become, never quarantined or half-written.
// Install stores the new package beside the working one
// ("package.zip.new"), then the new record, which is the commit point, and
// only then moves the new package into place; NewManager finishes a move that
// a crash cut off (the record verifies with the waiting package, not with
// the old one) and drops a waiting package that was never committed. Remove
// deletes the record first, so a half-deleted directory is no installation.
//
// Thread safety and lock order: two mutexes. execMu_ serialises Execute:
// plugin commands run one at a time, each holding it for the whole call (up
// to 20 seconds of waiting for the answer, plus verification and start).
// mu_ guards the records, their processes and the current call, and is held
// only for short steps, never across verification, a process start or the
// wait for a reply: List, Install, Enable, Remove and Close never wait behind
// a running plugin call, and Close, Enable(false) and Remove cut a running
// call of the plugins they stop short (its reply code is "canceled"). Order:
// the agent's lock, then execMu_, then mu_, then only leaf locks (a process's
// exit state, the atomic writer's per-path lock, the reply slot of one
// request). The manager never calls back into its callers, so a caller may
// hold a lock of its own while calling in; the agent's lock is taken before
// the manager's, never the other way round. Destroy the manager only once no
// Execute runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/json/json.h"
#include "core/modules/release/manifest.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/plugin/containment.h"
#include "foundation/plugin/sdk.h"
#include "core/sync/mutex.h"

namespace ostrel::plugin {

class Process;

// Error texts.
inline constexpr const char* kErrIdentity = "package identity mismatch";
inline constexpr const char* kErrPackageDigest = "package digest mismatch";
inline constexpr const char* kErrManifestIdentity = "manifest identity/version mismatch";
inline constexpr const char* kErrDisableBeforeUpdate = "disable the plugin before updating";
inline constexpr const char* kErrDowngrade = "plugin downgrade refused";
inline constexpr const char* kErrNotInstalled = "plugin not installed";
inline constexpr const char* kErrQuarantined = "plugin is quarantined; reinstall the signed package";
inline constexpr const char* kErrDisableBeforeRemove = "disable the plugin before removing";
inline constexpr const char* kErrInvalidPath = "invalid plugin path";
inline constexpr const char* kErrManifestChanged = "installed manifest changed";

// Reply codes and texts made by Execute.
inline constexpr const char* kCodeCanceled = "canceled";
inline constexpr const char* kCodeAmbiguous = "ambiguous";
inline constexpr const char* kCodeDisabled = "plugin_disabled";
inline constexpr const char* kCodeIntegrity = "integrity";
inline constexpr const char* kCodeStart = "plugin_start";
inline constexpr const char* kCodeTimeout = "plugin_timeout";
inline constexpr const char* kCodeCrashed = "plugin_crashed";
inline constexpr const char* kErrAmbiguous = "multiple enabled plugins provide this operation";
inline constexpr const char* kErrDisabled = "Install and enable the required plugin locally";
inline constexpr const char* kErrTimeout = "plugin response timed out; plugin stopped";
inline constexpr const char* kErrCrashed = "Plugin exited or returned an invalid response";

// File names inside a plugin directory.
inline constexpr const char* kPackageFile = "package.zip";
inline constexpr const char* kRecordFile = "installed.json";
inline constexpr const char* kExecutableFile = "plugin.exe";  // left by earlier versions; removed at start
inline constexpr const char* kStagedPackageFile = "package.zip.new";  // an update not yet committed

// Bounds.
inline constexpr int64_t kMaxRecordSize = 65536;                  // installed.json
inline constexpr size_t kMaxReplyLine = 3 * 1024 * 1024;          // one reply line
inline constexpr std::chrono::seconds kReplyTimeout{20};          // per request
inline constexpr std::chrono::seconds kStopGrace{4};              // wait for a killed process

// One installation; serialised as installed.json.
struct Installed {
  plugin::Manifest Manifest;
  release::Build Build;
  bool Enabled = false;
  bool Running = false;  // in listings: a process is running
  int64_t PID = 0;       // in listings: its process id
  std::string Error;     // the quarantine reason or the last crash's text
  bool Quarantined = false;

  // Not serialised: the path of the plugin's package.zip.
  std::string Path;

  bool operator==(const Installed&) const = default;
};

json::Value toJson(const Installed& r);
Result<Installed> installedFromJson(const json::Value& v);
Result<Installed> parseInstalled(std::string_view text);

// Options of NewManager.
struct ManagerOptions {
  Clock* clock = nullptr;  // counts the reply time-out of Execute; the real clock when null
  // Called with the path after each change under the root has reached the
  // disk (a file written, renamed into place or deleted), under the
  // manager's lock. Tests stop the process there to prove that every crash
  // point leaves a usable state.
  std::function<void(const std::string& path)> afterWrite;
  // How plugin processes are contained (containment.h).
  ContainmentOptions containment;
};

class Manager {
 public:
  ~Manager();  // stops every process
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Verifies and stores a downloaded package and records it, disabled. The
  // error texts are shown to the local user.
  Result<> Install(const Package& pkg, std::string_view archive);
  // Copies of all records sorted by id; Running and PID show the processes.
  std::vector<Installed> List();
  // Switches a plugin; disabling stops its process, enabling starts nothing.
  Result<> Enable(const std::string& id, bool enabled);
  // The refusal Enable(id, enabled) would give now ("plugin not installed",
  // the quarantine), without changing anything; lets a caller store what
  // depends on the switch before making it.
  Result<> CheckEnable(const std::string& id, bool enabled);
  // Deletes a disabled or quarantined plugin with its directory.
  Result<> Remove(const std::string& id);

  // Carries out one command through the enabled plugin that provides its
  // operation and returns the plugin's reply, or a reply with ok false and
  // one of the kCode* codes. Never fails otherwise. Calls run one at a time;
  // Close, Enable(false) and Remove of its plugin cut a call short with the
  // code "canceled".
  testcontrolwire::Reply Execute(const Context& ctx, const std::string& actor, const std::string& session,
                                 const testcontrolwire::Command& cmd);
  // Stops every running plugin process, cutting a running call short. The
  // manager stays usable.
  void Close();

 private:
  friend Result<std::unique_ptr<Manager>> NewManager(const std::string& root, ManagerOptions options);

  // A record and the process attached to it (none when not running).
  struct Entry {
    Installed rec;
    std::shared_ptr<Process> proc;  // shared with the Execute using it
  };
  // The running Execute call: which plugin it uses, the context its wait
  // sleeps on, and whether it was cut short. Fields guarded by mu_ (wake is
  // fixed once set).
  struct Call {
    std::string id;
    Context wake;
    bool cut = false;
  };

  Manager(std::string root, ManagerOptions options);

  std::string dirOf(const std::string& id) const;
  Result<> save(const Installed& rec);
  // Tells the afterWrite hook, if any, that path changed on disk.
  void wrote(const std::string& path) const;
  // Settles a plugin directory at load against its record: finishes a
  // committed update whose package was not yet moved into place, drops an
  // uncommitted one. The result is that of verifying the package in place.
  Result<> settlePackage(const std::string& dir, const Installed& rec) const;
  void quarantine(const std::string& name, const ostrel::Error& err) REQUIRES(mu_);
  void stop(Entry& e);
  // Cuts the running call short when it uses plugin id (any plugin: null).
  void cut(const std::string* id) REQUIRES(mu_);
  // Verifies the installation again and starts its process; the error says
  // which of the two failed (execute.cpp). Holds no lock.
  Result<std::unique_ptr<Process>> startProcess(const Installed& rec) const;

  const std::string root_;  // cleaned, without a trailing slash
  Clock& clock_;            // counts the reply time-out
  const std::function<void(const std::string&)> afterWrite_;
  const ContainmentOptions containment_;

  sync::Mutex execMu_ ACQUIRED_BEFORE(mu_);  // serialises Execute; see above
  sync::Mutex mu_;      // guards installed_, every Entry's process and call_
  std::map<std::string, Entry> installed_ GUARDED_BY(mu_);
  std::shared_ptr<Call> call_ GUARDED_BY(mu_);  // the running Execute call, if any
};

// Opens the plugin root (created 0700 with its parents when missing) and loads
// every installation in it. Fails only when the root cannot be created or
// listed; damaged installations become quarantine records. clock counts the
// reply time-out of Execute.
Result<std::unique_ptr<Manager>> NewManager(const std::string& root, ManagerOptions options);
Result<std::unique_ptr<Manager>> NewManager(const std::string& root, Clock& clock = Clock::real());

}  // namespace ostrel::plugin
