// The portal's routing: a table of (method, path, needs a session) steps.
#include "cloud/portal/portal.h"

#include <algorithm>
#include <memory>

#include "cloud/portal/assistant.h"
#include "cloud/portal/audit.h"
#include "cloud/portal/auth.h"
#include "cloud/portal/jobs.h"
#include "cloud/portal/runs.h"
#include "cloud/portal/steps.h"
#include "cloud/portal/waits.h"
#include "core/http/json_reply.h"
#include "core/sync/mutex.h"

namespace ostrel::cloud::portal {

namespace {
StepOptions stepOptions(const Options& o) {
  StepOptions s;
  s.jobLifetime = o.jobLifetime;
  s.onlineWithin = o.onlineWithin;
  s.pollInterval = o.stepPoll;
  return s;
}
}  // namespace

// What the store's job-ended hook wakes. The hook may outlive the portal
// (a newer portal on the same store replaces it only when it is set): it
// holds this by a weak reference and finds it closed.
struct Woken {
  // mu guards live; held while waking, so that close() returns only once no
  // hook call reaches the portal's parts. Lock order: before the waits' and
  // the step runner's locks.
  sync::Mutex mu;
  bool live GUARDED_BY(mu) = true;
  JobWaits* waits GUARDED_BY(mu) = nullptr;
  StepRunner* steps GUARDED_BY(mu) = nullptr;

  void ended(const std::string& peer) {
    sync::Lock lock(mu);
    if (!live) return;
    waits->ended(peer);
    steps->wake();
  }
  void close() {
    sync::Lock lock(mu);
    live = false;
  }
};

// Destroyed in reverse: the assistant and the runs go before the step
// runner whose callbacks they own, sign-in before the mail queue it wakes.
struct Portal::Impl {
  Impl(store::Store& s, Clock& c, log::Logger& l, Mailer& m, Options o, Model* model)
      : options(o),
        stepOpts(stepOptions(options)),
        store(s),
        logger(l),
        mail(s, c, l, m, options.mail),
        auth(s, c, l, mail, options),
        jobs(s, c, l, options),
        steps(s, c, l, stepOpts),
        runs(s, c, l, steps, stepOpts),
        assistant(s, c, l, steps, model),
        waits(s, l) {
    {
      sync::Lock lock(woken->mu);
      woken->waits = &waits;
      woken->steps = &steps;
    }
    std::weak_ptr<Woken> weak = woken;
    auto hook = s.setJobEndedHook([weak](const std::string& peer) {
      if (auto w = weak.lock()) w->ended(peer);
    });
    // Without the hook, held reads end at their deadline and the step runner
    // reads its jobs every stepPoll.
    if (!hook) l.write("storage error", {{"step", "watch ended jobs"}, {"error", hook.error().text()}});
  }
  const Options options;
  const StepOptions stepOpts;
  store::Store& store;
  log::Logger& logger;
  MailQueue mail;
  Auth auth;
  Jobs jobs;
  StepRunner steps;
  Runs runs;
  Assistant assistant;
  JobWaits waits;
  std::shared_ptr<Woken> woken = std::make_shared<Woken>();
};

Portal::Portal(store::Store& store, Clock& clock, log::Logger& logger, Mailer& mailer, Options options, Model* model)
    : impl_(std::make_unique<Impl>(store, clock, logger, mailer, options, model)) {}
Portal::~Portal() { close(); }

void Portal::close() {
  impl_->woken->close();
  // The step runner first: no step callback starts a model call afterwards.
  impl_->steps.close();
  impl_->waits.close();
  impl_->assistant.close();
  impl_->mail.close();
}

size_t Portal::sendQueuedMail() { return impl_->mail.sendDue(); }

http::Response Portal::handle(const http::Request& r) {
  std::string rest = r.path.substr(kPrefix.size());
  const bool get = r.method == "GET";
  const bool post = r.method == "POST";
  if (!get && !post) return http::JSONError(405, "method not allowed");
  // State changes come only from the control center's proxy: a browser
  // cannot set this header on a cross-site request without being asked.
  if (post && r.headers.get("X-Requested-With") != "OstrelControlCenter")
    return http::JSONError(403, "X-Requested-With: OstrelControlCenter required");
  if (r.body.size() > kBodyLimit) return http::JSONError(413, "request body too large");

  Impl& p = *impl_;
  if (post && rest == "login/start") return p.auth.start(r);
  if (post && rest == "login/verify") return p.auth.verify(r);
  if (post && rest == "logout") return p.auth.logout(r);

  auto who = p.auth.operatorOf(r);
  if (!who) return std::move(who.error());
  const std::string& email = *who;
  if (get && rest == "session") {
    json::Value v = json::Value::object();
    v["email"] = email;
    // The longest held read of a job (serve()) this portal offers.
    v["job_wait"] = kMaxJobWait;
    return http::JSONReply(200, v);
  }
  // The page's monitor shows the devices operators may use; the device list
  // also shows those waiting for approval.
  if (get && rest == "test-control/monitor") return p.jobs.devices(r, false);
  if (get && rest == "test-control/devices") return p.jobs.devices(r, true);
  if (post && rest == "test-control/jobs") return p.jobs.add(r, email);
  if (get && rest.starts_with("test-control/job/")) return p.jobs.show(rest.substr(17));
  if (post && rest == "test-control/revoke") return p.jobs.revoke(r, email);
  if (post && rest == "test-control/approve") return p.jobs.approve(r, email);
  if (get && rest == "test-control/runs") return p.runs.list();
  if (post && rest == "test-control/runs") return p.runs.create(r, email);
  if (get && rest.starts_with("test-control/run/")) return p.runs.show(rest.substr(17));
  if (get && rest == "assistant/tasks") return p.assistant.latest(email);
  if (post && rest == "assistant/tasks") return p.assistant.create(r, email);
  if (post && rest == "assistant/chat") return p.assistant.chat(r, email);
  // Operators only, and no page needs it: the control center's proxy does
  // not forward it.
  if (get && rest == "audit") return auditPage(p.store, p.logger, r);
  return http::JSONError(404, "not found");
}

bool Portal::holds(const http::Request& r) {
  std::string_view path = r.path;
  return r.method == "GET" && path.starts_with(kJobPath) && !path.ends_with("/image") && !r.query("wait").empty();
}

void Portal::serve(const http::Request& r, http::Responder respond) {
  if (!holds(r)) return respond(handle(r));
  Impl& p = *impl_;
  auto who = p.auth.operatorOf(r);
  if (!who) return respond(std::move(who.error()));
  std::string wait = r.query("wait");
  if (wait.size() > 9 || wait.find_first_not_of("0123456789") != std::string::npos)
    return respond(http::JSONError(400, "wait must be a whole number of seconds"));
  int seconds = std::min(std::stoi(wait), kMaxJobWait);
  std::string rest = r.path.substr(kPrefix.size());
  auto j = p.store.job(r.path.substr(kJobPath.size()));
  // Unknown, final, malformed or a failed read: answered as without a wait.
  if (seconds == 0 || !j || !*j || finalStatus((*j)->status)) return respond(p.jobs.show(rest.substr(17)));
  p.waits.add(**j, std::chrono::steady_clock::now() + std::chrono::seconds(seconds), r.ctx, std::move(respond));
}

}  // namespace ostrel::cloud::portal
