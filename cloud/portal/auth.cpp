/*
 * Signs operators in by mailed code and recognises them afterwards by a session cookie. start
 * gives the store the hash of a new code together with the mail that carries it, then wakes the
 * mail queue if the code was issued. verify has the store judge the returned code and, on success,
 * saves a session and sets its cookie. operatorOf maps that cookie back to an email for later
 * requests, and logout ends the session. State lives in the store, so the methods share no
 * changing members here.
 */
#include "cloud/portal/auth.h"

#include <cstring>

#include "cloud/portal/waits.h"
#include "core/crypto/crypto.h"
#include "core/http/json_reply.h"
#include "core/json/json.h"
#include "core/json/record.h"

namespace ostrel::cloud::portal {
namespace {

// Equal input gives equal text, which lets the store match a code or cookie against the hash saved
// earlier. Changing this function would invalidate the open sessions and pending codes.
std::string hashOf(std::string_view secret) {
  auto d = crypto::sha256(secret);
  return crypto::hex(d);
}

// Six decimal digits, uniform: values at or above the largest multiple of
// 1,000,000 below 2^32 are drawn again.
std::string newCode() {
  // 4294 times 1,000,000, so each code stems from exactly 4294 values. Without the redraw the
  // 967,296 values left below 2^32 would favour the codes up to 967295. A draw of 4293000042 gives
  // "000042"; the format keeps the leading zeros.
  constexpr uint32_t kLimit = 4294000000u;
  for (;;) {
    auto b = crypto::randomBytes(4);
    uint32_t v;
    std::memcpy(&v, b.data(), 4);
    if (v < kLimit) return strf("%06u", v % 1000000u);
  }
}

// Cuts at the last colon, so an address that itself contains colons keeps them. The port has to go
// because it changes between connections, while the login limits count by address.
std::string clientAddress(const http::Request& r) {
  auto colon = r.remoteAddress.rfind(':');
  return colon == std::string::npos ? r.remoteAddress : r.remoteAddress.substr(0, colon);
}

std::optional<json::Value> bodyObject(const http::Request& r) {
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

}  // namespace

// Returns the trimmed address with ASCII letters in lower case, or an empty string if it is
// refused. start and verify both use it, so a code asked for as "A@b" can be redeemed as "a@b".
std::string normalEmail(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 254) return "";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Refuses inner spaces, control characters including line breaks, and the marks that enclose
    // or separate addresses, so the result is one bare address. Bytes from 0x80 up pass; without
    // the unsigned cast they could be negative and be refused.
    if (u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == ',' || c == ';') return "";
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  auto at = out.find('@');
  // Requires exactly one "@" with text on both sides: "a@b" passes, while "@b", "a@" and "a@b@c"
  // do not.
  if (at == 0 || at == std::string::npos || at + 1 == out.size() || out.find('@', at + 1) != std::string::npos) return "";
  return out;
}

namespace {
// The answer to a verify that the email's pause refused or started.
http::Response pausedReply(const store::LoginLimits& l) {
  // The pause is in milliseconds, so 900000 reads as 15 minutes. The division drops any part of a
  // minute.
  return http::JSONError(429, strf("too many wrong codes for this email: ask for a new code in %lld minutes",
                                   static_cast<long long>(l.pause / 60000)));
}
}  // namespace

http::Response Auth::start(const http::Request& r) {
  auto body = bodyObject(r);
  if (!body) return http::JSONError(400, "one JSON object required");
  std::string email;
  if (auto ok = json::Record(*body, "request").read("Email", email).done(); !ok)
    return http::JSONError(400, ok.error().text());
  email = normalEmail(email);
  if (email.empty()) return http::JSONError(400, "a valid email is required");
  std::string code = newCode();
  int64_t now = clock_.nowMillis();
  std::string remote = clientAddress(r);
  // The store's login record gets only the hash; the readable code goes into the mail text alone.
  // One clock reading serves both start and expiry.
  store::LoginStart st{email, remote, hashOf(code), now, now + options_.codeLifetime};
  st.mail.to = email;
  st.mail.subject = "Ostrel sign-in code";
  st.mail.text = "Your Ostrel sign-in code is " + code +
                 ".\nIt is valid for 10 minutes.\nIf you did not ask for it, ignore this mail.";
  st.mail.expires = st.expires;
  st.limits = options_.login;
  // Login and mail are handed over in one call, so a single outcome covers both, and the queue is
  // woken only when a code was issued.
  auto out = store_.startLogin(st);
  if (!out) {
    logger_.write("storage error", {{"error", out.error().text()}});
    return http::JSONError(500, "storage unavailable");
  }
  // Whatever the outcome the reply is the same: neither a limit nor the
  // mail's fate may tell whether the email is listed.
  switch (*out) {
    case store::LoginStartOutcome::issued:
      mail_.wake();
      logger_.write("sign-in code queued", {{"to", email}, {"remote", remote}});
      break;
    case store::LoginStartOutcome::notOperator:
      logger_.write("sign-in refused", {{"to", email}, {"remote", remote}, {"reason", "not an operator"}});
      break;
    case store::LoginStartOutcome::limited:
      logger_.write("sign-in refused", {{"to", email}, {"remote", remote}, {"reason", "rate limit"}});
      break;
    case store::LoginStartOutcome::slowed:
      logger_.write("sign-in slowed",
                    {{"to", email},
                     {"remote", remote},
                     {"reason", strf("%d codes for this email within the hour: one each %lld s", options_.login.perEmail,
                                     static_cast<long long>(options_.login.spacing / 1000))}});
      break;
    case store::LoginStartOutcome::paused:
      logger_.write("sign-in refused", {{"to", email}, {"remote", remote}, {"reason", "paused after wrong codes"}});
      break;
  }
  return http::JSONBodyReply(200, R"({"sent":true})");
}

http::Response Auth::verify(const http::Request& r) {
  auto body = bodyObject(r);
  if (!body) return http::JSONError(400, "one JSON object required");
  std::string email, code;
  if (auto ok = json::Record(*body, "request").read("Email", email).read("Code", code).done(); !ok)
    return http::JSONError(400, ok.error().text());
  email = normalEmail(email);
  bool digits = code.size() == 6;
  for (char c : code) digits = digits && c >= '0' && c <= '9';
  // A malformed email or code gets the same answer as a wrong one. It never reaches the store, so
  // it uses up no try.
  if (email.empty() || !digits) return http::JSONError(401, "wrong or expired code");
  int64_t now = clock_.nowMillis();
  std::string remote = clientAddress(r);
  auto out = store_.verifyLogin({email, remote, hashOf(code), now, options_.maxTries, options_.login});
  if (!out) {
    logger_.write("storage error", {{"error", out.error().text()}});
    return http::JSONError(500, "storage unavailable");
  }
  switch (*out) {
    case store::LoginVerifyOutcome::ok:
      break;
    // This attempt started the pause, while the next case met one already running. The client gets
    // the same reply for both; only the log tells them apart.
    case store::LoginVerifyOutcome::tripped:
      logger_.write("sign-in paused",
                    {{"email", email},
                     {"remote", remote},
                     {"reason", strf("%d wrong codes within %lld hours: codes dropped, %lld minutes pause",
                                     options_.login.failures,
                                     static_cast<long long>(options_.login.failureWindow / 3600000),
                                     static_cast<long long>(options_.login.pause / 60000))}});
      return pausedReply(options_.login);
    case store::LoginVerifyOutcome::paused:
      logger_.write("sign-in refused", {{"email", email}, {"remote", remote}, {"reason", "paused after wrong codes"}});
      return pausedReply(options_.login);
    // Any other outcome gets one common text, so the reply does not say whether the code was wrong
    // or expired.
    default:
      logger_.write("sign-in failed", {{"email", email}, {"remote", remote}});
      return http::JSONError(401, "wrong or expired code");
  }
  // 32 random bytes become 64 hex digits. The readable token leaves only in the cookie, and the
  // store receives its hash.
  auto token = crypto::randomBytes(32);
  std::string cookie = crypto::hex(token);
  auto added = store_.addSession(hashOf(cookie), email, now, now + options_.sessionLifetime);
  if (!added) {
    logger_.write("storage error", {{"error", added.error().text()}});
    return http::JSONError(500, "storage unavailable");
  }
  logger_.write("signed in", {{"email", email}});
  json::Value v = json::Value::object();
  v["email"] = email;
  v["expires"] = now + options_.sessionLifetime;
  v["job_wait"] = kMaxJobWait;
  auto reply = http::JSONReply(200, v);
  // Max-Age counts seconds and the lifetime is in milliseconds: 86400000 becomes 86400. HttpOnly
  // hides the cookie from page scripts, Secure limits it to encrypted connections, and Strict
  // keeps it off requests from other sites.
  reply.headers.add("Set-Cookie", std::string(kCookie) + "=" + cookie + "; Path=/; Max-Age=" +
                                      std::to_string(options_.sessionLifetime / 1000) +
                                      "; Secure; HttpOnly; SameSite=Strict");
  return reply;
}

std::expected<std::string, http::Response> Auth::operatorOf(const http::Request& r) {
  auto cookie = r.cookie(kCookie);
  if (!cookie || cookie->empty()) return std::unexpected(http::JSONError(401, "not signed in"));
  auto email = store_.sessionEmail(hashOf(*cookie), clock_.nowMillis());
  // A store failure is kept apart from an unknown session, so an outage answers 500 and does not
  // look like being signed out.
  if (!email) {
    logger_.write("storage error", {{"error", email.error().text()}});
    return std::unexpected(http::JSONError(500, "storage unavailable"));
  }
  if (!*email) return std::unexpected(http::JSONError(401, "not signed in"));
  return **email;
}

// The session ends in the store before the cookie is cleared. If the store fails, the cookie stays
// and the request can be repeated. Without a cookie the reply is still a success.
http::Response Auth::logout(const http::Request& r) {
  auto cookie = r.cookie(kCookie);
  if (cookie && !cookie->empty()) {
    auto e = store_.endSession(hashOf(*cookie));
    if (!e) {
      logger_.write("storage error", {{"error", e.error().text()}});
      return http::JSONError(500, "storage unavailable");
    }
  }
  auto reply = http::JSONBodyReply(200, "{}");
  // Max-Age=0 makes the browser drop the cookie. Name and path must match those set in verify, or
  // the old cookie would remain.
  reply.headers.add("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Strict");
  return reply;
}

}  // namespace ostrel::cloud::portal
