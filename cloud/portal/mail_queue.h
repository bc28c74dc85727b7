// The sender of queued mail. A sign-in request only queues its mail, in
// the transaction that issues the code, and wakes the sender; so the reply
// and its timing never depend on whether the email is listed or on the
// mail server. One thread takes due mails from the store's queue and hands
// them to the Mailer; a failed delivery is tried again after a wait that
// doubles from retryFirst up to retryMax, until the mail's time is over.
// Every instance sharing a database runs a sender; the store hands each
// mail to one of them at a time.
//
// Log lines name the recipient and the attempt, never the mail's text.
//
// Thread safety: wake(), sendDue() and close() may be called from any
// thread; sendDue() may run beside the sender thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "cloud/log/log.h"
#include "cloud/portal/mail.h"
#include "cloud/store/store.h"
#include "core/context/clock.h"
#include "core/sync/mutex.h"

namespace ostrel::cloud::portal {

struct MailQueueOptions {
  // How often the queue is looked at without a wake-up: due retries, and
  // mail queued by another instance.
  std::chrono::milliseconds idle{1000};
  int64_t retryFirst = 1000;
  int64_t retryMax = 60 * 1000;
  // A mail handed to a sender is not handed out again for this long (a
  // sender that died with it leaves it to the others afterwards). Longer
  // than one delivery may take.
  int64_t lease = 2 * 60 * 1000;
  // False: no thread; the owner calls sendDue() (tests).
  bool thread = true;
};

class MailQueue {
 public:
  // store, clock, logger and mailer must outlive the queue.
  MailQueue(store::Store& store, Clock& clock, log::Logger& logger, Mailer& mailer, MailQueueOptions options = {});
  ~MailQueue();
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  // A mail was queued: look now.
  void wake();
  // Sends, on the caller's thread, every mail that is due now; returns how
  // many were delivered.
  size_t sendDue();
  // Stops the thread after the delivery under way, if any.
  void close();

 private:
  void loop();

  store::Store& store_;
  Clock& clock_;
  log::Logger& logger_;
  Mailer& mailer_;
  const MailQueueOptions options_;
  // mu_ guards woken_ and stopping_; never held while sending or calling
  // the store.
  sync::Mutex mu_;
  std::condition_variable cv_;
  bool woken_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace ostrel::cloud::portal
