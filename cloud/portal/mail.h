// Delivery of sign-in codes: SMTP through libcurl, or a development outbox
// (one file per mail, readable by the owner only).
//
// Thread safety: send() may be called from several threads at once.
#pragma once

#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/log/log.h"

namespace ostrel::cloud::portal {

struct Mail {
  std::string to;
  std::string subject;
  std::string text;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Delivers one mail; a delivery under way ends when ctx is done.
  virtual Result<> send(const Context& ctx, const Mail& mail) = 0;
};

// Writes each mail to <dir>/<time>-<random>.eml (file 0600; dir made 0700,
// or an existing one used as it is if no other user may write to it) and
// logs the file's name, never its content.
std::unique_ptr<Mailer> outboxMailer(std::string dir, log::Logger& logger);
// smtp://host:port or smtps://…; STARTTLS is required on smtp://. The
// password, if any, comes in the URL's user information and is never logged.
std::unique_ptr<Mailer> smtpMailer(std::string url, std::string from);

}  // namespace ostrel::cloud::portal
