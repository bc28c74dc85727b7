// The agent's loop: one cloud session per consent, exchanges with the agent
// queue, and the acceptance and running of jobs (the journal's rules are in
// journal.cpp).
#include <algorithm>

#include "core/errors/macros.h"
#include "core/json/json.h"
#include "core/json/raw.h"
#include "core/modules/buildinfo/buildinfo.h"
#include "core/modules/testcontrolwire/id.h"
#include "core/sync/mutex.h"
#include "foundation/agent/agent.h"
#include "foundation/platform/profile.h"

namespace ostrel::agent {

namespace tcw = testcontrolwire;

void Agent::Run(const Context& ctx) {
  Config previous;  // cloud control off
  while (!ctx.done()) {
    Config current = config();
    if (previous.enabled && (!current.enabled || current.session != previous.session)) {
      tcw::Agent body;
      body.action = "disable";
      Context notice = Context::withTimeout(ctx, kDisableTimeout);
      (void)request(notice, previous, body);
      notice.cancel();
    }
    previous = current;
    if (current.enabled) {
      Context s = Context::withCancel(ctx);
      {
        sync::Lock lock(mu_);
        cancel_ = s;
        // A consent change between the copy above and here would find no
        // session to cancel; end this one at once and take the new consent.
        if (config_ != current) s.cancel();
      }
      session(s, current);
      s.cancel();
      {
        sync::Lock lock(mu_);
        cancel_.reset();
      }
      if (!waitChange(ctx, kSessionPause)) break;
    } else {
      setState(kStateOff);
      if (!waitChange(ctx, kOffPause)) break;
    }
  }
  plugins_->Close();
}

void Agent::session(const Context& ctx, const Config& consent) {
  setState(kStateConnecting);
  for (;;) {
    auto delay = kFirstRetry;
    std::optional<JournalEntry> entry;
    Answer answered;
    for (;;) {
      if (ctx.done()) return;
      auto p = pending(consent.session);
      if (!p) {
        setState(kStateStorageError, &p.error());
        return;
      }
      entry = std::move(*p);
      tcw::Agent body;
      if (entry) {
        body.action = "result";
        body.job = entry->job.id;
        body.reply = entry->reply;
      } else {
        body.action = "poll";
      }
      auto answer = request(ctx, consent, std::move(body));
      if (answer) {
        answered = std::move(*answer);
        break;
      }
      int refused = answer.error().find(queueRefusalCategory()).value();
      if (refused == kStatusRevoked) {
        bool current;
        {
          sync::Lock lock(mu_);
          current = config_.session == consent.session;
        }
        // Configure takes the lock itself; a newer consent is kept.
        if (current) (void)Configure(false, consent.name);
        setState(kStateOff, &answer.error());
        return;
      }
      if (entry && refused) {
        if (auto r = resultRefused(*entry); !r) {
          setState(kStateStorageError, &r.error());
          return;
        }
      }
      setState(kStateReconnecting, &answer.error());
      if (!clock_->sleep(ctx, delay)) return;
      if (delay < kRetryCap) delay *= 2;
    }
    setState(kStateConnected);
    if (entry) {
      if (auto r = journal_->delivered(*entry); !r) {
        setState(kStateStorageError, &r.error());
        return;
      }
    }
    // A job handed out with the answer to a result is taken exactly as a
    // polled one: the same checks, journaled before it runs.
    if (answered.job && answered.handedOut) {
      if (auto r = execute(ctx, consent, *answered.job); !r) {
        setState(kStateExecutionError, &r.error());
        return;
      }
    }
  }
}

Result<Answer> Agent::request(const Context& ctx, const Config& consent, tcw::Agent body) {
  const bool result = body.action == "result";
  body.consent = std::string(tcw::kConsentScheme);
  body.session = consent.session;
  body.consented = consent.consented;
  body.name = consent.name;
  body.os = std::string(platform::kAgentOS);
  body.version = buildinfo::Version();
  auto plugins = plugins_->List();
  body.computer_control = std::any_of(plugins.begin(), plugins.end(), [](const auto& p) { return p.Enabled; });

  OSTREL_ASSIGN_OR_RETURN(auto envelope, tcw::NewEnvelope(key_, peer_, *clock_, body));
  http::OutgoingRequest req;
  req.method = "POST";
  req.url = base_ + std::string(kAgentPath);
  req.headers.set("Content-Type", "application/json");
  // A queue that knows the header answers a result with the next job, a
  // round trip saved per job; any other ignores it.
  if (result) req.headers.set(tcw::kNextJobHeader, "1");
  // Until the base knows itself connected, a poll asks to be answered at
  // once rather than held; a queue that knows nothing of it holds it.
  if (body.action == "poll") {
    bool connected;
    {
      sync::Lock lock(mu_);
      connected = state_ == kStateConnected;
    }
    if (!connected) req.headers.set(tcw::kAnswerNowHeader, "1");
  }
  req.body = std::move(envelope);
  req.hasBody = true;
  OSTREL_ASSIGN_OR_RETURN(auto resp, transport_(ctx, req));
  if (resp.status >= 400 && resp.status < 500 && resp.status != 408 && resp.status != 429)
    return fail(refusedError(resp.status));
  if (resp.status != 200) return fail(strf("control centre HTTP %d", resp.status));
  if (resp.body.size() > kMaxAnswer) resp.body.resize(kMaxAnswer);  // read no further
  OSTREL_ASSIGN_OR_RETURN(auto job, decodeAnswer(resp.body));
  Answer out;
  out.job = std::move(job);
  // Only a poll's answer hands out work, and a result's whose queue says it
  // did; a job in any other answer is ignored.
  out.handedOut = body.action == "poll" || (result && resp.headers.get(tcw::kNextJobHeader) == "1");
  return out;
}

Result<> Agent::resultRefused(const JournalEntry& entry) {
  if (entry.job.id != refusedID_) {
    refusedID_ = entry.job.id;
    refusals_ = 0;
  }
  if (++refusals_ < kMaxResultRefusals) return {};
  refusals_ = 0;
  // A queue that refuses a result would otherwise be offered it forever and
  // never be asked for new work. The job never runs again either way: its
  // id is in the accepted-job record.
  if (entry.reply && entry.reply->code == kCodeUncertain && entry.reply->error == kErrResultRefused) {
    OSTREL_TRY(journal_->delivered(entry));
    tcw::Reply dropped = *entry.reply;
    dropped.code = kCodeUndelivered;
    record(entry.job.command, dropped);
    return {};
  }
  JournalEntry replaced = entry;
  replaced.reply = tcw::Reply{};
  replaced.reply->id = entry.job.id;
  replaced.reply->ok = false;
  replaced.reply->code = kCodeUncertain;
  replaced.reply->error = kErrResultRefused;
  return journal_->save(replaced);
}

Result<std::optional<tcw::Job>> decodeAnswer(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fail(Error("decode control centre answer", v.error()));
  if (!v->is_object()) return fail("decode control centre answer: not a JSON object");
  auto raw = json::rawMember(body, "job");
  if (!raw || *raw == "null") return std::optional<tcw::Job>();
  auto job = tcw::DecodeJob(*raw);
  if (!job) return fail(Error("decode control centre answer", job.error()));
  return std::optional<tcw::Job>(std::move(*job));
}

Result<JournalEntry> Agent::execute(const Context& ctx, const Config& consent, const tcw::Job& job) {
  int64_t now = clock_->nowMillis();
  if (job.peer != peer_ || job.session != consent.session || job.id != job.command.id || now >= job.expires ||
      job.actor.empty())
    return fail(kErrMismatch);
  OSTREL_TRY(tcw::Validate(job.command));
  OSTREL_TRY(journal_->admit(job));
  OSTREL_ASSIGN_OR_RETURN(auto entry, journal_->accept(job));
  {
    sync::Lock lock(mu_);
    operation_ = job.command.op;
  }

  tcw::Reply reply;
  if (job.command.op == "plugin.list") {
    json::Value list = json::Value::array();
    for (const auto& p : plugins_->List()) list.push_back(plugin::toJson(p));
    reply.ok = true;
    reply.data = json::dump(list);
  } else {
    tcw::Command copy = job.command;
    if (copy.plugin) {
      copy.op = copy.plugin->op;
      copy.text = copy.plugin->data;
    }
    // The job's context ends at its expiry or with the session. The wait is
    // capped (the plugin's own 20-second limit ends a call long before) so
    // that a far-future expiry cannot overflow the steady clock.
    auto left = std::chrono::milliseconds(std::min<int64_t>(job.expires - clock_->nowMillis(), kMaxJobWait.count()));
    Context jobCtx = Context::withDeadline(ctx, Context::Clock::now() + left);
    reply = plugins_->Execute(jobCtx, "portal:" + consent.session + ":" + job.actor, consent.session, copy);
    jobCtx.cancel();
  }
  reply.id = job.id;
  record(job.command, reply);
  entry.reply = std::move(reply);
  OSTREL_TRY(saveJournal(entry));
  return entry;
}

}  // namespace ostrel::agent
