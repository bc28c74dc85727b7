#include "cloud/portal/steps.h"

#include "core/json/json.h"
#include "core/json/raw.h"
#include "core/modules/testcontrolwire/id.h"
#include "core/sync/mutex.h"

namespace ostrel::cloud::portal {

std::string stepState(const std::string& jobStatus, const std::string& reply) {
  if (jobStatus == "cancelled" || jobStatus == "expired") return "device_unavailable";
  if (reply.empty()) return "unavailable";
  auto v = json::parse(reply);
  if (!v || !v->is_object()) return "unavailable";
  if (json::getBool(*v, "ok")) return "ok";
  std::string code = json::getString(*v, "code");
  if (code == "permission_denied" || code == "desktop_unavailable" || code == "device_unavailable") return code;
  // The local user has not enabled the plugin that provides the operation.
  if (code == "plugin_disabled") return "permission_denied";
  return "unavailable";
}

StepRunner::StepRunner(store::Store& store, Clock& clock, log::Logger& logger, StepOptions options)
    : store_(store), clock_(clock), logger_(logger), options_(options) {
  worker_ = std::thread([this] { loop(); });
}

StepRunner::~StepRunner() { close(); }

void StepRunner::submit(Sequence s) {
  {
    sync::Lock lock(mu_);
    if (closed_) return;
    incoming_.push_back(std::move(s));
    woken_ = true;
  }
  cv_.notify_one();
}

void StepRunner::wake() {
  {
    sync::Lock lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

void StepRunner::close() {
  {
    sync::Lock lock(mu_);
    if (closed_ && !worker_.joinable()) return;
    closed_ = true;
  }
  cv_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void StepRunner::loop() {
  for (;;) {
    {
      sync::UniqueLock lock(mu_);
      auto ready = [&]() REQUIRES(mu_) { return closed_ || woken_; };
      if (active_.empty())
        cv_.wait(lock.native(), ready);
      else
        cv_.wait_for(lock.native(), options_.pollInterval, ready);
      if (closed_) return;
      woken_ = false;
      while (!incoming_.empty()) {
        auto a = std::make_unique<Active>();
        a->seq = std::move(incoming_.front());
        incoming_.pop_front();
        active_.push_back(std::move(a));
      }
    }
    for (size_t i = 0; i < active_.size();) {
      if (advance(*active_[i])) {
        i++;
        continue;
      }
      auto done = std::move(active_[i]);
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
      if (done->seq.onDone) done->seq.onDone();
    }
  }
}

bool StepRunner::advance(Active& a) {
  // Steps that end without a job (an offline base) end at once; keep going
  // until a step waits for its job or the sequence is through.
  while (true) {
    if (!a.waiting) {
      if (a.next >= a.seq.ops.size()) return false;
      startStep(a);
      if (!a.waiting) continue;
      return true;
    }
    auto j = store_.job(a.current.job);
    if (!j) {
      logger_.write("storage error", {{"error", j.error().text()}});
      return true;  // try again on the next round
    }
    int64_t now = clock_.nowMillis();
    if (*j) {
      const auto& job = **j;
      if (job.status != "queued" && job.status != "running") {
        StepResult r = a.current;
        r.jobStatus = job.status;
        r.reply = job.reply;
        r.state = stepState(job.status, job.reply);
        r.finished = job.finished ? job.finished : now;
        endStep(a, std::move(r));
        continue;
      }
    }
    if (now < a.deadline) return true;
    StepResult r = a.current;
    r.jobStatus = *j ? (**j).status : "";
    r.state = "unavailable";
    r.finished = now;
    endStep(a, std::move(r));
  }
}

void StepRunner::startStep(Active& a) {
  const std::string& op = a.seq.ops[a.next];
  int64_t now = clock_.nowMillis();
  StepResult r;
  r.op = op;
  r.started = now;
  auto p = store_.peer(a.seq.peer);
  if (!p) logger_.write("storage error", {{"error", p.error().text()}});
  bool online = p && *p && (**p).enrolment == "admitted" && (**p).sessionState == "active" &&
                now - (**p).seen <= options_.onlineWithin;
  if (!online) {
    r.state = "device_unavailable";
    r.finished = now;
    endStep(a, std::move(r));
    return;
  }
  std::string id = testcontrolwire::NewID();
  json::ObjectWriter w;
  w.put("id", id).put("op", op);
  store::NewJob nj{id, a.seq.peer, a.seq.actor, w.finish(), now, now + options_.jobLifetime};
  nj.audit = store::AuditEntry{now, a.seq.actor, a.seq.action, a.seq.peer, op, id};
  auto job = store_.addJob(nj);
  if (!job) {
    // The consent ended between the check and the queueing.
    logger_.write("job refused", {{"peer", a.seq.peer}, {"error", job.error().text()}});
    r.state = "device_unavailable";
    r.finished = now;
    endStep(a, std::move(r));
    return;
  }
  logger_.write("job queued", {{"actor", a.seq.actor}, {"peer", a.seq.peer}, {"job", id}, {"op", op}});
  r.job = id;
  a.current = r;
  a.waiting = true;
  a.deadline = job->expires + options_.replyGrace;
  if (a.seq.onStep) a.seq.onStep(a.next, r, false);
}

void StepRunner::endStep(Active& a, StepResult r) {
  a.waiting = false;
  size_t index = a.next++;
  if (a.seq.onStep) a.seq.onStep(index, r, true);
}

}  // namespace ostrel::cloud::portal
