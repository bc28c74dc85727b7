// The portal's routing: a table of (method, path, needs a session) steps.
#include "cloud/portal/portal.h"

#include "cloud/portal/assistant.h"
#include "cloud/portal/audit.h"
#include "cloud/portal/auth.h"
#include "cloud/portal/jobs.h"
#include "cloud/portal/runs.h"
#include "cloud/portal/steps.h"
#include "core/http/json_reply.h"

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
        assistant(s, c, l, steps, model) {}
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
};

Portal::Portal(store::Store& store, Clock& clock, log::Logger& logger, Mailer& mailer, Options options, Model* model)
    : impl_(std::make_unique<Impl>(store, clock, logger, mailer, options, model)) {}
Portal::~Portal() { close(); }

void Portal::close() {
  // The step runner first: no step callback starts a model call afterwards.
  impl_->steps.close();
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

}  // namespace ostrel::cloud::portal
