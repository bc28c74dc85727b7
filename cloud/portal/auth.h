// Sign-in with emailed six-digit codes, and the sessions it opens.
//
// Codes and session tokens come from the CSPRNG and are stored as SHA-256
// hashes only; the reply to "login/start" is the same for every email, so
// nobody learns who is an operator.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "cloud/log/log.h"
#include "cloud/portal/mail.h"
#include "cloud/portal/portal.h"
#include "cloud/store/store.h"
#include "core/context/clock.h"
#include "core/http/message.h"

namespace ostrel::cloud::portal {

inline constexpr const char* kCookie = "ostrel_portal";

class Auth {
 public:
  Auth(store::Store& store, Clock& clock, log::Logger& logger, Mailer& mailer, const Options& options)
      : store_(store), clock_(clock), logger_(logger), mailer_(mailer), options_(options) {}

  http::Response start(const http::Request& r);
  http::Response verify(const http::Request& r);
  http::Response logout(const http::Request& r);
  // The signed-in operator's email; an error reply otherwise (401, or 500
  // when the store fails).
  std::expected<std::string, http::Response> operatorOf(const http::Request& r);

 private:
  store::Store& store_;
  Clock& clock_;
  log::Logger& logger_;
  Mailer& mailer_;
  const Options& options_;
};

}  // namespace ostrel::cloud::portal
