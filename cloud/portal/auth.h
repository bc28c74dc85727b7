// Sign-in with emailed six-digit codes, and the sessions it opens.
//
// Codes and session tokens come from the CSPRNG and are stored as SHA-256
// hashes only (a code's mail waits in the mail queue until sent). The reply
// to "login/start" is the same for every email and every limit, and its
// mail is only queued, so neither the reply nor its time tells who is an
// operator. A code is checked only for the address that asked for it, so
// codes asked for elsewhere do not add to a guesser's chances; the limits
// (store::LoginLimits) count per email and address, so that nobody can
// spend an operator's budget from another address.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "cloud/portal/mail_queue.h"
#include "cloud/portal/portal.h"
#include "cloud/store/store.h"
#include "core/context/clock.h"
#include "core/http/message.h"
#include "core/log/log.h"

namespace ostrel::cloud::portal {

inline constexpr const char* kCookie = "ostrel_portal";

class Auth {
 public:
  Auth(store::Store& store, Clock& clock, log::Logger& logger, MailQueue& mail, const Options& options)
      : store_(store), clock_(clock), logger_(logger), mail_(mail), options_(options) {}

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
  MailQueue& mail_;
  const Options& options_;
};

}  // namespace ostrel::cloud::portal
