#include "cloud/portal/waits.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "cloud/store/job_json.h"
#include "core/http/json_reply.h"
#include "core/sync/mutex.h"

namespace ostrel::cloud::portal {

using SteadyClock = std::chrono::steady_clock;

http::Response jobReply(const store::Job& job) { return http::JSONBodyReply(200, store::JobJSON(job)); }

bool finalStatus(const std::string& status) { return status != "queued" && status != "running"; }

namespace {

struct Wait {
  std::string id;
  std::string peer;
  SteadyClock::time_point deadline;
  http::Responder respond;
  Context ctx;
  // Guarded by State::mu.
  uint64_t onDone = 0;
  bool woken = false;
  bool dropped = false;
};

}  // namespace

struct JobWaits::State {
  State(store::Store& s, log::Logger& l) : store(s), logger(l) {}
  store::Store& store;
  log::Logger& logger;
  // mu guards waits, dirty and closed. A leaf lock: never held while
  // reading the store or answering.
  mutable sync::Mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Wait>> waits GUARDED_BY(mu);
  bool dirty GUARDED_BY(mu) = false;  // a wait was woken, dropped or added
  bool closed GUARDED_BY(mu) = false;
  std::thread thread;

  // The answer to w now; nullopt while its job is pending and its time
  // not up.
  std::optional<http::Response> answer(const Wait& w, SteadyClock::time_point now, bool force) {
    auto j = store.job(w.id);
    if (!j) {
      logger.write("storage error", {{"error", j.error().text()}});
      return http::JSONError(500, "storage unavailable");
    }
    if (!*j) return http::JSONError(404, "job not found");
    if (force || now >= w.deadline || finalStatus((*j)->status)) return jobReply(**j);
    return std::nullopt;
  }

  void loop() {
    for (;;) {
      std::vector<std::shared_ptr<Wait>> look;
      bool closing = false;
      {
        sync::UniqueLock lock(mu);
        auto next = SteadyClock::time_point::max();
        for (const auto& w : waits) next = std::min(next, w->deadline);
        auto ready = [&]() REQUIRES(mu) { return dirty || closed; };
        if (next == SteadyClock::time_point::max()) cv.wait(lock.native(), ready);
        else cv.wait_until(lock.native(), next, ready);
        dirty = false;
        closing = closed;
        auto now = SteadyClock::now();
        std::erase_if(waits, [](const std::shared_ptr<Wait>& w) { return w->dropped; });
        for (const auto& w : waits) {
          if (closing || w->woken || now >= w->deadline) {
            w->woken = false;
            look.push_back(w);
          }
        }
      }
      std::vector<std::pair<std::shared_ptr<Wait>, http::Response>> answers;
      auto now = SteadyClock::now();
      for (const auto& w : look) {
        if (auto a = answer(*w, now, closing)) answers.emplace_back(w, std::move(*a));
      }
      std::vector<uint64_t> callbacks;
      {
        sync::Lock lock(mu);
        for (const auto& [w, _] : answers) {
          std::erase(waits, w);
          callbacks.push_back(w->onDone);
        }
      }
      for (size_t i = 0; i < answers.size(); i++) {
        auto& [w, a] = answers[i];
        w->ctx.removeOnDone(callbacks[i]);
        w->respond(std::move(a));
      }
      if (closing) return;
    }
  }
};

JobWaits::JobWaits(store::Store& store, log::Logger& logger) : s_(std::make_shared<State>(store, logger)) {
  s_->thread = std::thread([s = s_.get()] { s->loop(); });
}

JobWaits::~JobWaits() { close(); }

void JobWaits::add(const store::Job& job, SteadyClock::time_point deadline, const Context& ctx,
                   http::Responder respond) {
  auto w = std::make_shared<Wait>(Wait{job.id, job.peer, deadline, std::move(respond), ctx});
  bool closed;
  {
    sync::Lock lock(s_->mu);
    closed = s_->closed;
    if (!closed) {
      s_->waits.push_back(w);
      // The job may have ended between its read and now: look once more.
      w->woken = true;
      s_->dirty = true;
    }
  }
  if (closed) return w->respond(jobReply(job));
  s_->cv.notify_one();
  std::weak_ptr<State> weak = s_;
  std::weak_ptr<Wait> mine = w;
  // Runs on the cancelling thread (the network thread): only marks.
  uint64_t id = ctx.onDone([weak, mine] {
    auto s = weak.lock();
    auto wait = mine.lock();
    if (!s || !wait) return;
    {
      sync::Lock lock(s->mu);
      wait->dropped = true;
      s->dirty = true;
    }
    s->cv.notify_one();
  });
  sync::Lock lock(s_->mu);
  w->onDone = id;
}

void JobWaits::ended(const std::string& peer) {
  bool any = false;
  {
    sync::Lock lock(s_->mu);
    for (const auto& w : s_->waits) {
      if (w->peer == peer) w->woken = any = true;
    }
    if (any) s_->dirty = true;
  }
  if (any) s_->cv.notify_one();
}

size_t JobWaits::size() const {
  sync::Lock lock(s_->mu);
  return s_->waits.size();
}

void JobWaits::close() {
  {
    sync::Lock lock(s_->mu);
    s_->closed = true;
  }
  s_->cv.notify_one();
  if (s_->thread.joinable()) s_->thread.join();
}

}  // namespace ostrel::cloud::portal
