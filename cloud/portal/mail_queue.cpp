#include "cloud/portal/mail_queue.h"
#include "core/sync/mutex.h"

#include <algorithm>

namespace ostrel::cloud::portal {

MailQueue::MailQueue(store::Store& store, Clock& clock, log::Logger& logger, Mailer& mailer, MailQueueOptions options)
    : store_(store), clock_(clock), logger_(logger), mailer_(mailer), options_(options) {
  if (options_.thread) thread_ = std::thread([this] { loop(); });
}

MailQueue::~MailQueue() { close(); }

void MailQueue::wake() {
  {
    sync::Lock lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void MailQueue::close() {
  {
    sync::Lock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

size_t MailQueue::sendDue() {
  size_t sent = 0;
  for (;;) {
    {
      sync::Lock lock(mu_);
      if (stopping_) break;
    }
    int64_t now = clock_.nowMillis();
    auto take = store_.takeMail(now, options_.lease);
    if (!take) {
      logger_.write("storage error", {{"error", take.error().text()}});
      break;
    }
    for (const auto& m : take->dropped)
      logger_.write("mail dropped", {{"to", m.to}, {"attempts", std::to_string(m.attempts)}, {"reason", "expired"}});
    if (!take->mail) break;
    const store::OutgoingMail& m = *take->mail;
    int attempt = m.attempts + 1;
    auto delivered = mailer_.send(Mail{m.to, m.subject, m.text});
    if (delivered) {
      sent++;
      if (auto done = store_.mailSent(m.seq); !done) logger_.write("storage error", {{"error", done.error().text()}});
      logger_.write("mail sent", {{"to", m.to}, {"attempt", std::to_string(attempt)}});
      continue;
    }
    // 1 s, 2 s, 4 s, … up to retryMax, counted from when the mail was
    // taken; the shift stops growing long before it could overflow.
    int64_t wait = std::min(options_.retryMax, options_.retryFirst << std::min(m.attempts, 20));
    if (auto again = store_.retryMail(m.seq, now + wait); !again)
      logger_.write("storage error", {{"error", again.error().text()}});
    logger_.write("mail failed", {{"to", m.to},
                                  {"attempt", std::to_string(attempt)},
                                  {"retry_in_ms", std::to_string(wait)},
                                  {"error", delivered.error().text()}});
  }
  return sent;
}

void MailQueue::loop() {
  for (;;) {
    sendDue();
    sync::UniqueLock lock(mu_);
    cv_.wait_for(lock.native(), options_.idle, [&]() REQUIRES(mu_) { return woken_ || stopping_; });
    if (stopping_) return;
    woken_ = false;
  }
}

}  // namespace ostrel::cloud::portal
