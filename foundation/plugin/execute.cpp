// Running commands through plugin processes: Execute, stop, Close.
//
// One request at a time: Execute holds the manager's lock while it chooses the
// plugin, starts its process if needed, sends the request line and waits for
// the first of three events: the reply (delivered by the request task into a
// slot with room for one), the time-out (20 s on the manager's clock) or the
// end of the caller's context. The wait is one sleep on the manager's clock
// over a child of the caller's context that the request task cancels when it
// has put the reply: the sleep ending early tells "reply or cancelled", the
// sleep running out tells "time-out".
#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "core/json/raw.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/release/sign.h"
#include "foundation/plugin/manager.h"
#include "foundation/plugin/manager_files.h"
#include "foundation/plugin/process.h"

namespace ostrel::plugin {

namespace {

using testcontrolwire::Command;
using testcontrolwire::Reply;

constexpr mode_t kExecutableMode = 0700;

Reply made(const Command& cmd, const char* code, std::string error) {
  Reply r;
  r.id = cmd.id;
  r.ok = false;
  r.code = code;
  r.error = std::move(error);
  return r;
}

// The request line: protocol, actor, session and the command, compact and
// HTML-safe (the command's raw plugin data included), ended by a line feed.
Result<std::string> requestLine(const std::string& actor, const std::string& session, const Command& cmd) {
  auto command = testcontrolwire::Encode(cmd);
  if (!command) return fail(command.error());
  json::ObjectWriter w;
  w.put("protocol", 1).put("actor", actor).put("session", session).putRaw("command", *command);
  return json::htmlSafe(w.finish()) + "\n";
}

// The one reply of one request; room for one value, so the request task
// never blocks when nobody waits any more. mu is a leaf lock.
struct ReplySlot {
  std::mutex mu;
  std::optional<Reply> reply;
};

}  // namespace

void Manager::stop(Entry& e) {
  if (!e.proc) return;
  e.proc->stop(kStopGrace);
  e.proc.reset();
  e.rec.Running = false;
}

void Manager::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, e] : installed_) stop(e);
}

Result<> Manager::startProcess(Entry& e, std::string& code) {
  const Installed& rec = e.rec;
  code = kCodeIntegrity;
  // The package is read once: the bytes whose digest is checked are the bytes
  // inspected and run, so a file swapped after the check cannot slip through.
  // Same steps and texts as verifyPackageFile.
  if (auto ok = release::VerifyBuild(rec.Build, rec.Build.Version); !ok) return ok;
  auto bytes = readBounded(rec.path, kMaxPackageSize);
  if (!bytes) return fail(bytes.error());
  if (auto ok = matchPackageBytes(*bytes, rec.Build); !ok) return ok;
  auto contents = inspectPackage(*bytes);
  if (!contents) return fail(contents.error());
  bytes->clear();
  bytes->shrink_to_fit();
  if (json::dump(toJson(contents->manifest)) != json::dump(toJson(rec.Manifest))) return fail(kErrManifestChanged);

  code = kCodeStart;
  if (!validID(rec.Manifest.ID)) return fail(kErrInvalidPath);
  std::string dir = dirOf(rec.Manifest.ID);
  std::string exe = dir + "/" + kExecutableFile;
  if (auto ok = configfile::Write(exe, contents->executable, kExecutableMode); !ok) return ok;
  auto proc = Process::start(exe, dir);
  if (!proc) return fail(proc.error());
  e.proc = std::move(*proc);
  return {};
}

Reply Manager::Execute(const Context& ctx, const std::string& actor, const std::string& session, const Command& cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ctx.done()) return made(cmd, kCodeCanceled, ctx.err()->text());

  Entry* chosen = nullptr;
  for (auto& [id, e] : installed_) {
    if (!e.rec.Enabled || !e.rec.Manifest.Allows(cmd.op)) continue;
    if (cmd.plugin && e.rec.Manifest.ID != cmd.plugin->id) continue;
    if (chosen) return made(cmd, kCodeAmbiguous, kErrAmbiguous);
    chosen = &e;
  }
  if (!chosen) return made(cmd, kCodeDisabled, kErrDisabled);

  if (!chosen->proc) {
    std::string code;
    if (auto ok = startProcess(*chosen, code); !ok) return made(cmd, code.c_str(), ok.error().text());
  }

  auto slot = std::make_shared<ReplySlot>();
  Context wait = Context::withCancel(ctx);
  auto deliver = [slot, wait](Reply r) {
    {
      std::lock_guard<std::mutex> l(slot->mu);
      slot->reply = std::move(r);
    }
    wait.cancel();
  };
  // A command that cannot be encoded counts as a request that could not be
  // written; so does a failed write, a missing, oversized or foreign line.
  auto line = requestLine(actor, session, cmd);
  if (!line) {
    deliver(made(cmd, kCodeCrashed, kErrCrashed));
  } else {
    chosen->proc->request(std::move(*line), kMaxReplyLine, [deliver, id = cmd.id](Result<std::string> got) {
      Reply fallback;
      fallback.id = id;
      fallback.code = kCodeCrashed;
      fallback.error = kErrCrashed;
      if (!got) return deliver(std::move(fallback));
      auto r = testcontrolwire::DecodeReply(*got);
      if (!r || r->id != id) return deliver(std::move(fallback));
      deliver(std::move(*r));
    });
  }

  bool timedOut = clock_.sleep(wait, kReplyTimeout);
  std::optional<Reply> reply;
  {
    std::lock_guard<std::mutex> l(slot->mu);
    reply = std::move(slot->reply);
  }
  if (reply) {
    if (reply->code == kCodeCrashed) {
      chosen->rec.Error = reply->error;
      stop(*chosen);
    }
    return std::move(*reply);
  }
  stop(*chosen);
  if (timedOut) return made(cmd, kCodeTimeout, kErrTimeout);
  return made(cmd, kCodeCanceled, ctx.err() ? ctx.err()->text() : kContextCanceled);
}

}  // namespace ostrel::plugin
