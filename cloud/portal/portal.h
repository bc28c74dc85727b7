// The operator portal under /api/admin/: emailed-code sign-in, sessions,
// devices, jobs, their captures and revocation, with an audit row for every
// state change an operator makes.
//
// Replies are JSON ("Content-Type: application/json"); every non-2xx reply
// carries {"error": text}. 401 means not signed in (no, unknown or expired
// "ostrel_portal" cookie); state changes (POST) without the header
// "X-Requested-With: OstrelControlCenter" are refused with 403.
//
// Thread safety: handle() may be called from several threads at once (it
// blocks on the store and on mail delivery: run it on a pool).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/log/log.h"
#include "cloud/portal/mail.h"
#include "cloud/store/store.h"
#include "core/context/clock.h"
#include "core/http/message.h"

namespace ostrel::cloud::portal {

inline constexpr std::string_view kPrefix = "/api/admin/";
inline constexpr size_t kBodyLimit = 64 << 10;

struct Options {
  int64_t codeLifetime = 10 * 60 * 1000;
  int maxTries = 5;
  int codesPerEmail = 5;         // per hour
  int requestsPerAddress = 20;   // per hour
  int64_t sessionLifetime = 7LL * 24 * 60 * 60 * 1000;
  int64_t jobLifetime = 2 * 60 * 1000;
  int64_t onlineWithin = 60 * 1000;
};

class Portal {
 public:
  // store, clock, logger and mailer must outlive the portal.
  Portal(store::Store& store, Clock& clock, log::Logger& logger, Mailer& mailer, Options options = {});
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  static bool handles(const http::Request& r) { return r.path.starts_with(kPrefix); }
  http::Response handle(const http::Request& r);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Emails are compared trimmed and in lower case; empty when the text is
// not an address (no "@", white space or control characters).
std::string normalEmail(std::string_view text);

}  // namespace ostrel::cloud::portal
