#include "cloud/portal/runs.h"

#include <memory>
#include <set>

#include "core/http/json_reply.h"
#include "core/json/json.h"
#include "core/json/raw.h"
#include "core/json/record.h"
#include "core/modules/testcontrolwire/id.h"

namespace ostrel::cloud::portal {
namespace {

http::Response storageFailed(log::Logger& logger, const Error& e) {
  logger.write("storage error", {{"error", e.text()}});
  return http::JSONError(500, "storage unavailable");
}

// The report's step entry. The reply is the stored one, whose frame carries
// no image bytes: the image is named by its address under the portal.
std::string stepJson(const std::string& peer, const StepResult& s, const std::string& status) {
  json::ObjectWriter w;
  w.put("peer", peer).put("op", s.op).put("status", status);
  if (!s.job.empty()) w.put("job", s.job);
  if (!s.jobStatus.empty()) w.put("job_status", s.jobStatus);
  if (s.started) w.put("started", s.started);
  if (s.finished) w.put("finished", s.finished).put("duration", s.finished - s.started);
  if (!s.reply.empty() && json::wellFormed(s.reply)) {
    w.putRaw("reply", s.reply);
    auto frame = json::rawMember(s.reply, "frame");
    if (frame && !frame->empty() && *frame != "null") w.put("image", "test-control/job/" + s.job + "/image");
  }
  return w.finish();
}

std::string joinArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ',';
    out += items[i];
  }
  return out + "]";
}

// The run's progress, written to the store after every change.
struct LiveRun {
  store::TestRun run;
  std::vector<std::string> steps;  // JSON of each step, in report order
  size_t sequencesLeft = 0;
  bool allOk = true;
  bool lost = false;  // the store no longer takes updates (failed meanwhile)
};

}  // namespace

const std::vector<std::string>& planOps(const std::string& plan) {
  static const std::vector<std::string> platform = {"computer.info", "plugin.list", "computer.capture"};
  static const std::vector<std::string> diagnostic = {"status", "peers", "channels", "ui.state"};
  static const std::vector<std::string> none;
  if (plan == "platform") return platform;
  if (plan == "diagnostic") return diagnostic;
  return none;
}

http::Response Runs::create(const http::Request& r, const std::string& actor) {
  auto body = json::parse(r.body);
  if (!body || !body->is_object()) return http::JSONError(400, "one JSON object required");
  std::string plan;
  if (auto ok = json::Record(*body, "request").read("plan", plan).done(); !ok)
    return http::JSONError(400, ok.error().text());
  const auto& ops = planOps(plan);
  if (ops.empty()) return http::JSONError(400, "plan must be \"platform\" or \"diagnostic\"");
  auto it = body->find("peers");
  if (it == body->end() || !it->is_array() || it->empty() || it->size() > kMaxRunPeers)
    return http::JSONError(400, strf("peers must list 1 to %zu devices", kMaxRunPeers));
  std::vector<std::string> peers;
  std::set<std::string> seen;
  for (const auto& p : *it) {
    if (!p.is_string() || p.get<std::string>().empty() || p.get<std::string>().size() > 128)
      return http::JSONError(400, "peers must list device identifiers");
    if (!seen.insert(p.get<std::string>()).second) return http::JSONError(400, "a device is listed twice");
    peers.push_back(p.get<std::string>());
  }
  for (const auto& p : peers) {
    auto known = store_.peer(p);
    if (!known) return storageFailed(logger_, known.error());
    if (!*known) return http::JSONError(404, "unknown device");
  }

  int64_t now = clock_.nowMillis();
  auto live = std::make_shared<LiveRun>();
  json::Value peerList = json::Value::array();
  for (const auto& p : peers) peerList.push_back(p);
  live->run = store::TestRun{testcontrolwire::NewID(), actor, plan, json::dump(peerList), "running", "", "", now, 0,
                             now + leaseMillis()};
  for (const auto& p : peers)
    for (const auto& op : ops) live->steps.push_back(stepJson(p, StepResult{.op = op}, "pending"));
  live->run.steps = joinArray(live->steps);
  live->sequencesLeft = peers.size();
  if (auto a = store_.addRun(live->run, store::AuditEntry{now, actor, "run", "", plan, live->run.id}); !a)
    return storageFailed(logger_, a.error());
  logger_.write("run started", {{"actor", actor}, {"run", live->run.id}, {"plan", plan}});

  // Every callback below runs on the step runner's one worker thread.
  auto save = [this, live] {
    if (live->lost) return;
    int64_t at = clock_.nowMillis();
    live->run.steps = joinArray(live->steps);
    if (live->run.status == "running") live->run.lease = at + leaseMillis();
    auto u = store_.updateRun(live->run);
    if (!u) logger_.write("storage error", {{"error", u.error().text()}});
    else if (!*u) live->lost = true;  // failed as interrupted meanwhile; keep that verdict
  };
  for (size_t pi = 0; pi < peers.size(); pi++) {
    Sequence s;
    s.actor = actor;
    s.action = "run";
    s.peer = peers[pi];
    s.ops = ops;
    std::string peer = peers[pi];
    size_t base = pi * ops.size();
    s.onStep = [live, save, peer, base](size_t i, const StepResult& step, bool ended) {
      live->steps[base + i] = stepJson(peer, step, ended ? step.state : "running");
      if (ended && step.state != "ok") live->allOk = false;
      save();
    };
    s.onDone = [this, live, save] {
      if (--live->sequencesLeft > 0) return;
      live->run.status = live->allOk ? "complete" : "failed";
      live->run.finished = clock_.nowMillis();
      save();
      logger_.write("run ended", {{"run", live->run.id}, {"status", live->run.status}});
    };
    steps_.submit(std::move(s));
  }
  json::Value out = json::Value::object();
  out["id"] = live->run.id;
  return http::JSONReply(200, out);
}

http::Response Runs::list() {
  int64_t now = clock_.nowMillis();
  if (auto f = store_.failStaleRuns(now, now, kRunInterrupted); !f) return storageFailed(logger_, f.error());
  auto runs = store_.runs(kRunListLimit);
  if (!runs) return storageFailed(logger_, runs.error());
  json::Value list = json::Value::array();
  for (const auto& r : *runs) {
    json::Value v = json::Value::object();
    v["id"] = r.id;
    v["plan"] = r.plan;
    v["created"] = r.created;
    v["status"] = r.status;
    list.push_back(std::move(v));
  }
  json::Value out = json::Value::object();
  out["runs"] = std::move(list);
  return http::JSONReply(200, out);
}

http::Response Runs::show(const std::string& id) {
  if (!testcontrolwire::ValidID(id)) return http::JSONError(404, "run not found");
  int64_t now = clock_.nowMillis();
  if (auto f = store_.failStaleRuns(now, now, kRunInterrupted); !f) return storageFailed(logger_, f.error());
  auto r = store_.run(id);
  if (!r) return storageFailed(logger_, r.error());
  if (!*r) return http::JSONError(404, "run not found");
  const auto& run = **r;
  json::ObjectWriter w;
  w.put("id", run.id).put("plan", run.plan).put("actor", run.actor);
  w.putRaw("peers", run.peers);
  w.put("status", run.status);
  if (!run.reason.empty()) w.put("reason", run.reason);
  w.put("created", run.created);
  if (run.finished) w.put("finished", run.finished);
  w.putRaw("steps", run.steps);
  return http::JSONBodyReply(200, w.finish());
}

}  // namespace ostrel::cloud::portal
