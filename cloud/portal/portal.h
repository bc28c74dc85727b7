// The operator portal under /api/admin/: emailed-code sign-in, sessions,
// devices (paged; approval of waiting ones), jobs, their captures and
// revocation, test runs and the assistant, with an audit row for every state
// change an operator makes (written in the change's own transaction) and the
// operators-only route "audit" that reads them.
//
// Replies are JSON ("Content-Type: application/json"); every non-2xx reply
// carries {"error": text}. 401 means not signed in (no, unknown or expired
// "ostrel_portal" cookie); state changes (POST) without the header
// "X-Requested-With: OstrelControlCenter" are refused with 403.
//
// Thread safety: handle() may be called from several threads at once (it
// blocks on the store and, for "assistant/chat", on the model: run it on a
// pool). Sign-in mail goes out from a queue on a sender thread of its own
// (mail_queue.h). Runs and assistant tasks never hold a request's
// thread while their jobs run: one worker thread follows every job the
// portal queued itself (steps.h), and each model call of a task has a thread
// of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/portal/mail.h"
#include "cloud/portal/mail_queue.h"
#include "cloud/portal/model.h"
#include "cloud/store/store.h"
#include "core/context/clock.h"
#include "core/http/message.h"
#include "core/log/log.h"

namespace ostrel::cloud::portal {

inline constexpr std::string_view kPrefix = "/api/admin/";
inline constexpr std::string_view kJobPath = "/api/admin/test-control/job/";
inline constexpr size_t kBodyLimit = 64 << 10;

struct Options {
  int64_t codeLifetime = 10 * 60 * 1000;
  int maxTries = 5;  // wrong codes per issued code
  store::LoginLimits login;
  MailQueueOptions mail;
  int64_t sessionLifetime = 7LL * 24 * 60 * 60 * 1000;
  int64_t jobLifetime = 2 * 60 * 1000;
  int64_t onlineWithin = 60 * 1000;
  // How often the step runner looks at the jobs it waits for when no
  // job-ended announcement woke it (the store's hook wakes it at once).
  std::chrono::milliseconds stepPoll{5000};
};

class Portal {
 public:
  // store, clock, logger, mailer and model must outlive the portal; without
  // a model the assistant answers offline.
  Portal(store::Store& store, Clock& clock, log::Logger& logger, Mailer& mailer, Options options = {},
         Model* model = nullptr);
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  static bool handles(const http::Request& r) { return r.path.starts_with(kPrefix); }
  http::Response handle(const http::Request& r);
  // A held read of a job: GET test-control/job/<id>?wait=N (N seconds, at
  // most kMaxJobWait; the session reply's "job_wait" offers it). Answered
  // with the job as soon as it is final or N passes; respond is called
  // later, from the portal's own thread, so that no request thread waits.
  static bool holds(const http::Request& r);
  // Answers r, held or not; blocks on the store as handle() does.
  void serve(const http::Request& r, http::Responder respond);
  // Sends the queued mail that is due now on the caller's thread; the
  // sender thread does so by itself unless options.mail.thread is false.
  size_t sendQueuedMail();
  // Stops the portal's own work (runs, assistant tasks); the destructor
  // does it too. Runs still under way are failed as interrupted when the
  // store is next read.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Emails are compared trimmed and in lower case; empty when the text is
// not an address (no "@", white space or control characters).
std::string normalEmail(std::string_view text);

}  // namespace ostrel::cloud::portal
