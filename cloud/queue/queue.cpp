// The queue's event loop and held polls. Asio is kept to this file.
#include "cloud/queue/queue.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cloud/queue/request.h"
#include "core/http/json_reply.h"
#include "core/sync/mutex.h"

namespace ostrel::cloud::queue {
namespace asio = boost::asio;

namespace {

// One poll waiting for a job.
struct Held {
  Held(asio::io_context& io, std::string p, std::string s, bool w, Responder r)
      : peer(std::move(p)), session(std::move(s)), pending(w), respond(std::move(r)), timer(io) {}
  const std::string peer;
  const std::string session;
  const bool pending;  // the peer waits for approval
  // mu guards respond and done, and is held across the claim that may
  // answer this poll, so that the timer's null answer and a job answer
  // cannot both happen. Lock order: a Held's mu before Impl::heldMu.
  sync::Mutex mu;
  Responder respond GUARDED_BY(mu);
  bool done GUARDED_BY(mu) = false;
  // Used only on the event-loop thread.
  asio::steady_timer timer;
};

std::string statusText(int s) { return std::to_string(s); }

}  // namespace

struct Queue::Impl : std::enable_shared_from_this<Queue::Impl> {
  Impl(store::Store& s, Clock& c, log::Logger& l, Options o)
      : store(s), clock(c), logger(l), options(o), pool(o.workers), work(io.get_executor()) {}

  store::Store& store;
  Clock& clock;
  log::Logger& logger;
  const Options options;
  asio::io_context io{1};  // timers of held polls and of the sweep
  asio::steady_timer sweepTimer{io};  // used only on the event-loop thread
  // Used only by sweepOnce, whose runs follow one another.
  bool sweepFailing = false;
  asio::thread_pool pool;  // request work: verification and storage
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread loop;
  std::atomic<bool> closed{false};

  // heldMu guards held: the polls waiting, by peer.
  mutable sync::Mutex heldMu;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Held>>> held GUARDED_BY(heldMu);
  size_t heldCount GUARDED_BY(heldMu) = 0;
  size_t pendingCount GUARDED_BY(heldMu) = 0;  // of them, polls of pending peers

  // Pending peers may hold at most half of the polls, so that a flood of
  // new identities under the approve policy cannot crowd admitted bases out.
  size_t pendingLimit() const { return (options.maxHeld + 1) / 2; }

  // Logged with the peer once the envelope proved it, else with the
  // sender's address.
  void refuse(const std::string& peer, const Error& r, const Responder& respond, const std::string& remote = "") {
    int status = refusalStatus(r);
    std::string reason = r.text();
    log::Fields f;
    if (!peer.empty()) f.emplace_back("peer", peer);
    if (!remote.empty()) f.emplace_back("remote", remote);
    f.emplace_back("status", statusText(status));
    f.emplace_back("reason", reason);
    logger.write("agent request refused", f);
    respond(http::JSONError(status, reason));
  }

  void storageFailed(const std::string& peer, const Error& e, const Responder& respond) {
    logger.write("storage error", {{"peer", peer}, {"error", e.text()}});
    respond(http::JSONError(500, "storage unavailable"));
  }

  // Maps a refused admission to its answer; false when admitted.
  bool refused(const store::AgentCall& call, store::Admission a, const Responder& respond) {
    if (a == store::Admission::admitted) return false;
    int status = a == store::Admission::revoked ? 403 : 401;
    refuse(call.peer, refusal(status, store::admissionText(a)), respond);
    return true;
  }

  void process(http::Request req, Responder respond) {
    int64_t now = clock.nowMillis();
    auto checked = checkRequest(req, now);
    if (!checked) return refuse("", checked.error(), respond, req.remoteAddress);
    AgentRequest& a = *checked;
    a.call.enrolment = options.enrolment;
    const std::string& action = a.body.action;

    if (action == "poll") {
      auto p = store.poll(a.call, now);
      if (!p) return storageFailed(a.call.peer, p.error(), respond);
      if (refused(a.call, p->admission, respond)) return;
      if (p->enrolled && p->enrolment == "pending") logger.write("peer awaits approval", {{"peer", a.call.peer}});
      if (p->job) {
        logger.write(p->again ? "job handed out again" : "job handed out", {{"peer", a.call.peer}, {"job", p->job->id}});
        return respond(jobResponse(*p->job));
      }
      // The first poll of a consent session is answered at once: the base
      // shows itself connected without waiting out a hold.
      if (p->fresh && options.answerFresh) return respond(noJobResponse());
      return hold(a.call.peer, a.call.session, p->enrolment == "pending", req.ctx, std::move(respond));
    }
    if (action == "result") {
      auto r = resultOf(a.body);
      if (!r) return refuse(a.call.peer, r.error(), respond);
      r->next = req.headers.get(std::string(testcontrolwire::kNextJobHeader)) == "1";
      auto out = store.report(a.call, *r, now);
      if (!out) return storageFailed(a.call.peer, out.error(), respond);
      if (refused(a.call, out->admission, respond)) return;
      if (a.body.reply->frame && !store::frameMediaType(a.body.reply->frame->mime))
        logger.write("frame refused", {{"peer", a.call.peer}, {"job", r->job}, {"reason", "media type not served"}});
      switch (out->result) {
        case store::ResultOutcome::unknown:
          // Answered like a stored one: an agent offers a result until it is
          // taken, and one the queue cannot place (a restored database, a
          // confused agent) must not stop it for good.
          logger.write("result ignored", {{"peer", a.call.peer}, {"job", r->job}, {"reason", "no such job for this agent"}});
          break;
        case store::ResultOutcome::stored:
          logger.write("job result", {{"peer", a.call.peer}, {"job", r->job}, {"ok", r->ok ? "true" : "false"}});
          break;
        case store::ResultOutcome::duplicate:
          break;
        case store::ResultOutcome::ignored:
          logger.write("result ignored", {{"peer", a.call.peer}, {"job", r->job}, {"reason", "job no longer running"}});
          break;
      }
      if (!r->next) return respond(http::JSONBodyReply(200, "{}"));
      // The agent asked for its next job: handed out now as to a poll, or
      // none (the agent then polls, and that poll is held).
      http::Response answer = noJobResponse();
      if (out->job) {
        logger.write(out->again ? "job handed out again" : "job handed out",
                     {{"peer", a.call.peer}, {"job", out->job->id}, {"with", "result"}});
        answer = jobResponse(*out->job);
      }
      answer.headers.set(std::string(testcontrolwire::kNextJobHeader), "1");
      return respond(std::move(answer));
    }
    // "disable"
    auto d = store.disable(a.call, now);
    if (!d) return storageFailed(a.call.peer, d.error(), respond);
    if (refused(a.call, *d, respond)) return;
    logger.write("consent ended", {{"peer", a.call.peer}});
    // Polls still held for that session end now.
    for (auto& h : heldOf(a.call.peer))
      if (h->session == a.call.session) finish(h, nullptr);
    respond(http::JSONBodyReply(200, "{}"));
  }

  std::vector<std::shared_ptr<Held>> heldOf(const std::string& peer) {
    sync::Lock lock(heldMu);
    auto it = held.find(peer);
    return it == held.end() ? std::vector<std::shared_ptr<Held>>{} : it->second;
  }

  void unregister(const std::shared_ptr<Held>& h) {
    sync::Lock lock(heldMu);
    auto it = held.find(h->peer);
    if (it == held.end()) return;
    auto& v = it->second;
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i] == h) {
        v.erase(v.begin() + static_cast<long>(i));
        heldCount--;
        if (h->pending) pendingCount--;
        break;
      }
    }
    if (v.empty()) held.erase(it);
  }

  // Answers a held poll once: with the job, or with null when job is null.
  void finish(const std::shared_ptr<Held>& h, const store::Job* job) {
    Responder respond;
    {
      sync::Lock lock(h->mu);
      if (h->done) return;
      h->done = true;
      respond = std::move(h->respond);
    }
    answer(h, std::move(respond), job);
  }

  void answer(const std::shared_ptr<Held>& h, Responder respond, const store::Job* job) {
    unregister(h);
    asio::post(io, [h] { h->timer.cancel(); });
    respond(job ? jobResponse(*job) : noJobResponse());
  }

  // Ends a poll whose client went away: unanswered, so that it cannot take
  // a job.
  void drop(const std::shared_ptr<Held>& h) {
    {
      sync::Lock lock(h->mu);
      if (h->done) return;
      h->done = true;
      h->respond = nullptr;
    }
    unregister(h);
    asio::post(io, [h] { h->timer.cancel(); });
    logger.write("poll dropped", {{"peer", h->peer}, {"reason", "client went away"}});
  }

  // Tries to hand a queued job to a held poll.
  void deliver(const std::shared_ptr<Held>& h) {
    Responder respond;
    std::optional<store::Job> job;
    {
      sync::Lock lock(h->mu);
      if (h->done) return;
      auto j = store.claim(h->peer, h->session, clock.nowMillis());
      if (!j) {
        logger.write("storage error", {{"peer", h->peer}, {"error", j.error().text()}});
        return;
      }
      if (!*j) return;
      job = std::move(*j);
      h->done = true;
      respond = std::move(h->respond);
    }
    logger.write("job handed out", {{"peer", h->peer}, {"job", job->id}});
    answer(h, std::move(respond), &*job);
  }

  void hold(const std::string& peer, const std::string& session, bool pending, const Context& ctx,
            Responder respond) {
    if (closed) return respond(noJobResponse());
    if (ctx.done()) return;  // the client went away while the poll was checked
    auto h = std::make_shared<Held>(io, peer, session, pending, std::move(respond));
    // Polls this one replaces: an older poll of the same session (its client
    // has given up), then the peer's oldest while it is at its bound. They
    // leave the map here and are answered below, outside the lock.
    std::vector<std::shared_ptr<Held>> replaced;
    bool full = false;
    {
      sync::Lock lock(heldMu);
      auto& mine = held[peer];
      std::erase_if(mine, [&](const std::shared_ptr<Held>& old) {
        if (old->session != session) return false;
        replaced.push_back(old);
        return true;
      });
      while (options.maxHeldPerPeer && !mine.empty() && mine.size() >= options.maxHeldPerPeer) {
        replaced.push_back(mine.front());
        mine.erase(mine.begin());
      }
      for (const auto& old : replaced) {
        heldCount--;
        if (old->pending) pendingCount--;
      }
      full = options.maxHeld && (heldCount >= options.maxHeld || (pending && pendingCount >= pendingLimit()));
      if (!full) {
        mine.push_back(h);
        heldCount++;
        if (pending) pendingCount++;
      } else if (mine.empty()) {
        held.erase(peer);
      }
    }
    for (auto& old : replaced) finish(old, nullptr);
    if (full) {
      Responder r;
      {
        sync::Lock lock(h->mu);
        h->done = true;
        r = std::move(h->respond);
      }
      logger.write("poll not held", {{"peer", peer}, {"reason", "too many polls held"}});
      return r(http::JSONError(503, "too many agents waiting; try again later"));
    }
    std::weak_ptr<Impl> self = weak_from_this();
    asio::post(io, [self, h, d = options.hold] {
      h->timer.expires_after(d);
      h->timer.async_wait([self, h](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled: answered already
        if (auto s = self.lock()) asio::post(s->pool, [s, h] { s->finish(h, nullptr); });
      });
    });
    // A client that goes away drops its poll, so that no job is handed to
    // a connection nobody reads. The callback runs on the cancelling thread
    // (the network thread), which must not wait for a claim in progress.
    ctx.onDone([self, h] {
      if (auto s = self.lock()) {
        if (!s->closed) asio::post(s->pool, [s, h] { s->drop(h); });
      }
    });
    // A job queued between the poll's claim and the registration above
    // found no one to wake: look once more.
    deliver(h);
  }

  // Sweeps the store now and then: on the event loop's timer, the work on
  // the pool, the next round scheduled once this one is done.
  void scheduleSweep() {
    std::weak_ptr<Impl> self = weak_from_this();
    asio::post(io, [self] {
      auto s = self.lock();
      if (!s || s->closed) return;
      s->sweepTimer.expires_after(s->options.sweep);
      s->sweepTimer.async_wait([self](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto s = self.lock()) {
          if (!s->closed) asio::post(s->pool, [s] { s->sweepOnce(); });
        }
      });
    });
  }

  void sweepOnce() {
    if (closed) return;
    auto r = store.sweep(clock.nowMillis());
    if (!r) {
      // Once per outage, not once a second.
      if (!sweepFailing) logger.write("storage error", {{"step", "sweep"}, {"error", r.error().text()}});
      sweepFailing = true;
    } else {
      sweepFailing = false;
      if (r->expired) logger.write("jobs expired", {{"count", std::to_string(r->expired)}});
      if (r->pending) logger.write("pending peers forgotten", {{"count", std::to_string(r->pending)}});
    }
    scheduleSweep();
  }

  void close() {
    if (closed.exchange(true)) return;
    std::vector<std::shared_ptr<Held>> all;
    {
      sync::Lock lock(heldMu);
      for (auto& [_, v] : held) all.insert(all.end(), v.begin(), v.end());
    }
    for (auto& h : all) finish(h, nullptr);
    asio::post(io, [this] { sweepTimer.cancel(); });
    pool.join();
    work.reset();
    io.stop();
    if (loop.joinable()) loop.join();
  }
};

Result<std::unique_ptr<Queue>> Queue::start(store::Store& store, Clock& clock, log::Logger& logger, Options options) {
  if (options.workers == 0) options.workers = 1;
  auto impl = std::make_shared<Impl>(store, clock, logger, options);
  impl->loop = std::thread([i = impl.get()] { i->io.run(); });
  std::weak_ptr<Impl> weak = impl;
  auto hook = store.setJobQueuedHook([weak](const std::string& peer) {
    if (auto s = weak.lock()) {
      if (!s->closed) asio::post(s->pool, [s, peer] {
        for (auto& h : s->heldOf(peer)) s->deliver(h);
      });
    }
  });
  if (!hook) {
    impl->close();
    return fail(wrapf(hook.error(), "watch queued jobs"));
  }
  impl->scheduleSweep();
  return std::unique_ptr<Queue>(new Queue(std::move(impl)));
}

Queue::~Queue() { close(); }

void Queue::handle(http::Request request, Responder respond) {
  if (impl_->closed) return respond(http::JSONError(503, "shutting down"));
  auto impl = impl_;
  asio::post(impl->pool, [impl, req = std::move(request), respond = std::move(respond)]() mutable {
    impl->process(std::move(req), std::move(respond));
  });
}

void Queue::jobQueued(const std::string& peer) {
  auto impl = impl_;
  if (impl->closed) return;
  asio::post(impl->pool, [impl, peer] {
    for (auto& h : impl->heldOf(peer)) impl->deliver(h);
  });
}

size_t Queue::held() const {
  sync::Lock lock(impl_->heldMu);
  return impl_->heldCount;
}

size_t Queue::heldPeers() const {
  sync::Lock lock(impl_->heldMu);
  return impl_->held.size();
}

void Queue::close() { impl_->close(); }

}  // namespace ostrel::cloud::queue
