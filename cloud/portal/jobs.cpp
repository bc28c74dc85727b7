#include "cloud/portal/jobs.h"

#include <variant>
#include <cctype>
#include <charconv>

#include "cloud/portal/command.h"
#include "cloud/store/job_json.h"
#include "core/http/json_reply.h"
#include "core/json/json.h"
#include "core/json/raw.h"
#include "core/json/record.h"
#include "core/modules/testcontrolwire/wire.h"

namespace ostrel::cloud::portal {
namespace tcw = testcontrolwire;

namespace {

// Job ids are command ids: 32 hexadecimal characters (the command rules
// accept either case).
bool jobID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

http::Response storageFailed(log::Logger& logger, const Error& e) {
  logger.write("storage error", {{"error", e.text()}});
  return http::JSONError(500, "storage unavailable");
}

}  // namespace

http::Response Jobs::devices(const http::Request& r, bool pending) {
  store::PeerQuery q;
  q.pending = pending;
  q.after = r.query("after");
  if (std::string limit = r.query("limit"); !limit.empty()) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
    if (ec != std::errc() || end != limit.data() + limit.size() || n < 1 || n > kDevicePage)
      return http::JSONError(400, "limit must be 1 to 1000");
    q.limit = n;
  } else {
    q.limit = kDevicePage;
  }
  auto page = store_.peerPage(q);
  if (!page) return storageFailed(logger_, page.error());
  int64_t now = clock_.nowMillis();
  json::Value list = json::Value::array();
  for (const auto& p : page->peers) {
    const bool admitted = p.enrolment == "admitted";
    json::Value v = json::Value::object();
    v["peer"] = p.id;
    v["name"] = p.name;
    v["os"] = p.os;
    v["version"] = p.version;
    v["online"] = admitted && p.sessionState == "active" && now - p.seen <= options_.onlineWithin;
    v["seen"] = p.seen;
    v["computer_control"] = p.computerControl;
    // The device's standing: its enrolment unless admitted, else its
    // consent session's state.
    v["state"] = admitted ? p.sessionState : p.enrolment;
    list.push_back(std::move(v));
  }
  json::Value out = json::Value::object();
  out["devices"] = std::move(list);
  if (!page->next.empty()) out["next"] = page->next;
  return http::JSONReply(200, out);
}

http::Response Jobs::add(const http::Request& r, const std::string& actor) {
  auto body = json::parse(r.body);
  if (!body || !body->is_object()) return http::JSONError(400, "one JSON object required");
  std::string peer;
  if (auto ok = json::Record(*body, "request").read("peer", peer).done(); !ok)
    return http::JSONError(400, ok.error().text());
  auto raw = json::rawMember(r.body, "command");
  if (peer.empty() || !raw || raw->empty() || raw->front() != '{')
    return http::JSONError(400, "peer and command are required");
  auto cmd = queuedCommand(*raw);
  if (!cmd) return http::JSONError(400, cmd.error().text());

  auto existing = store_.job(cmd->id);
  if (!existing) return storageFailed(logger_, existing.error());
  if (*existing) return http::JSONError(409, "a job with this id already exists");
  auto p = store_.peer(peer);
  if (!p) return storageFailed(logger_, p.error());
  if (!*p) return http::JSONError(404, "unknown device");
  if ((*p)->enrolment == "pending") return http::JSONError(409, "the device awaits approval");
  if ((*p)->enrolment != "admitted" || (*p)->sessionState != "active")
    return http::JSONError(409, "the device has no active consent");

  int64_t now = clock_.nowMillis();
  store::NewJob nj{cmd->id, peer, actor, cmd->text, now, now + options_.jobLifetime};
  nj.audit = store::AuditEntry{now, actor, "job", peer, cmd->op, cmd->id};
  auto job = store_.addJob(nj);
  if (!job) {
    // Lost a race for the same id, or the consent ended meanwhile; else the
    // store failed (the job and its audit row are kept together or not at
    // all).
    auto again = store_.job(cmd->id);
    if (again && *again) return http::JSONError(409, "a job with this id already exists");
    auto still = store_.peer(peer);
    if (still && *still && (*still)->sessionState != "active") {
      logger_.write("job refused", {{"peer", peer}, {"error", job.error().text()}});
      return http::JSONError(409, "the device has no active consent");
    }
    return storageFailed(logger_, job.error());
  }
  logger_.write("job queued", {{"actor", actor}, {"peer", peer}, {"job", cmd->id}, {"op", cmd->op}});
  return http::JSONBodyReply(200, store::JobJSON(*job));
}

http::Response Jobs::show(const std::string& rest) {
  std::string id = rest;
  bool image = false;
  if (rest.ends_with("/image")) {
    id = rest.substr(0, rest.size() - 6);
    image = true;
  }
  if (!jobID(id)) return http::JSONError(404, "job not found");
  if (image) {
    auto f = store_.frameImage(id);
    if (!f) return storageFailed(logger_, f.error());
    // A frame stored before media types were checked is served only as the
    // image type it claims to be.
    if (!*f || !store::frameMediaType((*f)->mime)) return http::JSONError(404, "no image for this job");
    http::Response res;
    res.headers.set("Content-Type", (*f)->mime);
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.headers.set("Cache-Control", "no-store");
    res.body = std::move((*f)->bytes);
    return res;
  }
  auto j = store_.job(id);
  if (!j) return storageFailed(logger_, j.error());
  if (!*j) return http::JSONError(404, "job not found");
  return http::JSONBodyReply(200, store::JobJSON(**j));
}

std::variant<std::string, http::Response> Jobs::knownPeer(const http::Request& r) {
  auto body = json::parse(r.body);
  if (!body || !body->is_object()) return http::JSONError(400, "one JSON object required");
  std::string peer;
  if (auto ok = json::Record(*body, "request").read("peer", peer).done(); !ok)
    return http::JSONError(400, ok.error().text());
  if (peer.empty()) return http::JSONError(400, "peer is required");
  auto p = store_.peer(peer);
  if (!p) return storageFailed(logger_, p.error());
  if (!*p) return http::JSONError(404, "unknown device");
  return peer;
}

http::Response Jobs::approve(const http::Request& r, const std::string& actor) {
  auto known = knownPeer(r);
  if (auto* refused = std::get_if<http::Response>(&known)) return std::move(*refused);
  const std::string& peer = std::get<std::string>(known);
  int64_t now = clock_.nowMillis();
  auto changed = store_.approve(peer, {now, actor, "approve", peer, "", ""});
  if (!changed) return storageFailed(logger_, changed.error());
  if (*changed) logger_.write("peer approved", {{"actor", actor}, {"peer", peer}});
  return http::JSONBodyReply(200, "{}");
}

http::Response Jobs::revoke(const http::Request& r, const std::string& actor) {
  auto known = knownPeer(r);
  if (auto* refused = std::get_if<http::Response>(&known)) return std::move(*refused);
  const std::string& peer = std::get<std::string>(known);
  int64_t now = clock_.nowMillis();
  auto rv = store_.revoke(peer, now, store::AuditEntry{now, actor, "revoke", peer, "", ""});
  if (!rv) return storageFailed(logger_, rv.error());
  logger_.write("grant revoked", {{"actor", actor}, {"peer", peer}});
  return http::JSONBodyReply(200, "{}");
}

}  // namespace ostrel::cloud::portal
