/*
 * Turns the numbers of an audit query into a store lookup and the rows found into JSON, one object
 * per row, joined into a single array for the page.
 */
#include "cloud/portal/audit.h"

#include <charconv>
#include <optional>

#include "core/http/json_reply.h"
#include "core/json/raw.h"

namespace ostrel::cloud::portal {
namespace {

// A query value of decimal digits only; def when the parameter is absent.
std::optional<int64_t> number(const http::Request& r, std::string_view key, int64_t def) {
  std::string text = r.query(key);
  if (text.empty()) return def;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first other character, so the end test refuses "12x", and ec reports
  // overflow. It also accepts a minus sign, so "-0" would pass as 0 without the last test.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-') return std::nullopt;
  return v;
}

}  // namespace

std::string auditJson(const store::AuditEntry& e) {
  json::ObjectWriter w;
  w.put("seq", e.seq).put("at", e.at).put("actor", e.actor).put("action", e.action).put("peer", e.peer);
  w.put("op", e.op).put("job", e.job).put("subject", e.subject);
  return w.finish();
}

http::Response auditPage(store::Store& store, log::Logger& logger, const http::Request& r) {
  auto since = number(r, "since", 0);
  auto after = number(r, "after", 0);
  auto limit = number(r, "limit", static_cast<int64_t>(kAuditPageDefault));
  if (!since || !after) return http::JSONError(400, "since and after must be decimal numbers");
  // Tested while still signed, before the cast to size_t: number() lets 0 through, and the upper
  // bound caps the size of one reply.
  if (!limit || *limit < 1 || *limit > static_cast<int64_t>(kAuditPageMax))
    return http::JSONError(400, "limit must be a number from 1 to 1000");
  auto rows = store.auditSince(*since, *after, static_cast<size_t>(*limit));
  if (!rows) {
    logger.write("storage error", {{"error", rows.error().text()}});
    return http::JSONError(500, "storage unavailable");
  }
  std::string body = R"({"audit":[)";
  // No rows leave the array empty, so the reply is still valid JSON.
  for (size_t i = 0; i < rows->size(); i++) body += (i ? "," : "") + auditJson((*rows)[i]);
  body += "]}";
  return http::JSONBodyReply(200, std::move(body));
}

}  // namespace ostrel::cloud::portal
