// Running commands through plugin processes: Execute, stop, Close.
//
// One request at a time: Execute holds execMu_ for the whole call, and mu_
// only for short steps: choosing the plugin, attaching a started process,
// sending the request line, and looking at the outcome. Verification and the
// process start run outside mu_, and so does the wait for the first of three
// events: the reply (delivered by the request task into a slot with room for
// one), the time-out (20 s on the manager's clock) or the end of the call's
// context. That context is a child of the caller's that the request task
// cancels when it has put the reply, and that Close, Enable and Remove cancel
// to cut the call short (Call::cut): the sleep ending early tells "reply or
// cancelled", the sleep running out tells "time-out".

#include <mutex>
#include <optional>

#include "core/errors/macros.h"
#include "core/json/raw.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/release/sign.h"
#include "core/sync/mutex.h"
#include "foundation/plugin/manager.h"
#include "foundation/plugin/process.h"

namespace ostrel::plugin {

namespace {

// Which step of starting a plugin's process failed, as startProcess's error
// carries it: the installation's checks (kCodeIntegrity) or the start itself
// (kCodeStart).
enum class StartFault { integrity = 1, start };

class StartFaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "plugin start"; }
  std::string message(int f) const override {
    return static_cast<StartFault>(f) == StartFault::integrity ? kCodeIntegrity : kCodeStart;
  }
};

std::error_code make_error_code(StartFault f) {
  static const StartFaultCategory category;
  return {static_cast<int>(f), category};
}

}  // namespace

}  // namespace ostrel::plugin

template <>
struct std::is_error_code_enum<ostrel::plugin::StartFault> : std::true_type {};

namespace ostrel::plugin {

namespace {

using testcontrolwire::Command;
using testcontrolwire::Reply;

Reply made(const Command& cmd, const char* code, std::string error) {
  Reply r;
  r.id = cmd.id;
  r.ok = false;
  r.code = code;
  r.error = std::move(error);
  return r;
}

// The request line: protocol, actor, session and the command, compact and
// HTML-safe, ended by a line feed. The plugin call's data is embedded in its
// compact form: JSON allows line breaks between tokens, and one left in would
// split the line, letting the rest pass for a request of its own.
Result<std::string> requestLine(const std::string& actor, const std::string& session, const Command& cmd) {
  const Command* sent = &cmd;
  Command compacted;
  if (cmd.plugin && json::wellFormed(cmd.plugin->data)) {
    compacted = cmd;
    compacted.plugin->data = json::compact(cmd.plugin->data);
    sent = &compacted;
  }
  OSTREL_ASSIGN_OR_RETURN(auto command, testcontrolwire::Encode(*sent));
  json::ObjectWriter w;
  w.put("protocol", 1).put("actor", actor).put("session", session).putRaw("command", command);
  return json::htmlSafe(w.finish()) + "\n";
}

// The package of an installation, verified again. It is read once: the bytes
// whose digest is checked are the bytes inspected and run, so a file swapped
// after the check cannot slip through. Same steps and texts as
// verifyPackageFile.
Result<PackageContents> checkedPackage(const Installed& rec) {
  OSTREL_TRY(release::VerifyBuild(rec.Build, rec.Build.Version));
  auto bytes = configfile::Read(rec.Path, kMaxPackageSize);
  if (!bytes) {
    if (bytes.error().is(std::errc::file_too_large)) return fail(kErrDigest);
    return fail(bytes.error());
  }
  OSTREL_TRY(matchPackageBytes(*bytes, rec.Build));
  auto contents = inspectPackage(*bytes);
  if (!contents) return fail(contents.error());
  bytes->clear();
  bytes->shrink_to_fit();
  if (json::dump(toJson(contents->manifest)) != json::dump(toJson(rec.Manifest))) return fail(kErrManifestChanged);
  return contents;
}

// The one reply of one request; room for one value, so the request task
// never blocks when nobody waits any more. mu is a leaf lock.
struct ReplySlot {
  sync::Mutex mu;
  std::optional<Reply> reply GUARDED_BY(mu);
  bool fromPlugin GUARDED_BY(mu) = false;  // a line the plugin sent, not a failure's stand-in
};

}  // namespace

void Manager::stop(Entry& e) {
  if (!e.proc) return;
  e.proc->stop(kStopGrace);
  e.proc.reset();
  e.rec.Running = false;
}

void Manager::cut(const std::string* id) {
  if (!call_ || (id && call_->id != *id)) return;
  call_->cut = true;
  call_->wake.cancel();
}

void Manager::Close() {
  sync::Lock lock(mu_);
  cut(nullptr);
  for (auto& [id, e] : installed_) stop(e);
}

Result<std::unique_ptr<Process>> Manager::startProcess(const Installed& rec) const {
  auto contents = checkedPackage(rec);
  if (!contents) return fail(Error::tagged(StartFault::integrity, std::move(contents.error())));
  if (!ValidPluginID(rec.Manifest.ID)) return fail(Error::of(StartFault::start, kErrInvalidPath));
  std::string dir = dirOf(rec.Manifest.ID);
  // What runs is the checked bytes themselves, from a sealed copy in memory;
  // an executable file left by an earlier version is not used any more.
  (void)configfile::Remove(dir + "/" + kExecutableFile);
  auto started = Process::startImage(contents->executable, dir, containment_);
  if (!started) return fail(Error::tagged(StartFault::start, std::move(started.error())));
  return started;
}

Reply Manager::Execute(const Context& ctx, const std::string& actor, const std::string& session, const Command& cmd) {
  sync::Lock serial(execMu_);
  if (ctx.done()) return made(cmd, kCodeCanceled, ctx.err()->text());
  auto call = std::make_shared<Call>(Call{std::string(), Context::withCancel(ctx), false});
  auto cutShort = [&] { return made(cmd, kCodeCanceled, ctx.err() ? ctx.err()->text() : kContextCanceled); };

  Installed rec;
  std::shared_ptr<Process> proc;
  {
    sync::Lock lock(mu_);
    Entry* chosen = nullptr;
    for (auto& [id, e] : installed_) {
      if (!e.rec.Enabled || !e.rec.Manifest.Allows(cmd.op)) continue;
      if (cmd.plugin && e.rec.Manifest.ID != cmd.plugin->id) continue;
      if (chosen) return made(cmd, kCodeAmbiguous, kErrAmbiguous);
      chosen = &e;
    }
    if (!chosen) return made(cmd, kCodeDisabled, kErrDisabled);
    rec = chosen->rec;
    proc = chosen->proc;
    call->id = rec.Manifest.ID;
    call_ = call;
  }
  struct EndCall {
    Manager& m;
    const std::shared_ptr<Call>& call;
    ~EndCall() {
      sync::Lock lock(m.mu_);
      if (m.call_ == call) m.call_.reset();
    }
  } endCall{*this, call};

  // Finds the entry of the call's plugin while it still runs proc. Under mu_.
  auto entryOf = [&]() REQUIRES(mu_) -> Entry* {
    auto it = installed_.find(call->id);
    return it != installed_.end() && it->second.proc == proc ? &it->second : nullptr;
  };

  if (!proc) {
    auto started = startProcess(rec);
    sync::Lock lock(mu_);
    auto it = installed_.find(call->id);
    if (call->cut || it == installed_.end()) {
      if (started) (*started)->stop(kStopGrace);
      return cutShort();
    }
    if (!started) {
      bool integrity = started.error().find<StartFault>() == StartFault::integrity;
      return made(cmd, integrity ? kCodeIntegrity : kCodeStart, started.error().text());
    }
    proc = std::move(*started);
    it->second.proc = proc;
  }

  auto slot = std::make_shared<ReplySlot>();
  Context wait = call->wake;
  auto deliver = [slot, wait](Reply r, bool fromPlugin) {
    {
      sync::Lock l(slot->mu);
      slot->reply = std::move(r);
      slot->fromPlugin = fromPlugin;
    }
    wait.cancel();
  };
  // A command that cannot be encoded counts as a request that could not be
  // written; so does a failed write, a missing, oversized or foreign line.
  auto line = requestLine(actor, session, cmd);
  if (!line) {
    deliver(made(cmd, kCodeCrashed, kErrCrashed), false);
  } else {
    // Under mu_: Close, Enable and Remove stop processes under it too, and a
    // Process takes one caller at a time.
    sync::Lock lock(mu_);
    if (call->cut) return cutShort();
    proc->request(std::move(*line), kMaxReplyLine, [deliver, id = cmd.id](Result<std::string> got) {
      Reply fallback;
      fallback.id = id;
      fallback.code = kCodeCrashed;
      fallback.error = kErrCrashed;
      if (!got) return deliver(std::move(fallback), false);
      auto r = testcontrolwire::DecodeReply(*got);
      if (!r || r->id != id) return deliver(std::move(fallback), false);
      deliver(std::move(*r), true);
    });
  }

  bool timedOut = clock_.sleep(wait, kReplyTimeout);
  std::optional<Reply> reply;
  bool fromPlugin;
  {
    sync::Lock l(slot->mu);
    reply = std::move(slot->reply);
    fromPlugin = slot->fromPlugin;
  }
  sync::Lock lock(mu_);
  // Stopping the process for the cut made the request fail; that stand-in is
  // not the outcome. A reply the plugin gave before the cut still is.
  if (call->cut && !fromPlugin) return cutShort();
  Entry* e = entryOf();
  if (reply) {
    if (reply->code == kCodeCrashed && e) {
      e->rec.Error = reply->error;
      stop(*e);
    }
    return std::move(*reply);
  }
  if (e) stop(*e);
  if (timedOut) return made(cmd, kCodeTimeout, kErrTimeout);
  return cutShort();
}

}  // namespace ostrel::plugin
