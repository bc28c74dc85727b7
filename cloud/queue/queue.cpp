// The queue's event loop and held polls. Asio is kept to this file.
#include "cloud/queue/queue.h"

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <list>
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

using Steady = std::chrono::steady_clock;

struct Held;
using HeldList = std::list<std::shared_ptr<Held>>;

// One poll waiting for a job.
struct Held {
  Held(std::string p, std::string s, bool w, Responder r)
      : peer(std::move(p)), session(std::move(s)), pending(w), respond(std::move(r)) {}
  const std::string peer;
  const std::string session;
  const bool pending;  // the peer waits for approval
  // mu guards respond and done, and is held across the claim that may
  // answer this poll, so that the timer's null answer and a job answer
  // cannot both happen. Lock order: a Held's mu before Impl::heldMu.
  sync::Mutex mu;
  Responder respond GUARDED_BY(mu);
  bool done GUARDED_BY(mu) = false;
  // done, readable without mu: set with it, read where a stale false only
  // costs a look under mu.
  std::atomic<bool> answered{false};
  // Its place among the held polls, guarded by Impl::heldMu: registered
  // while it is in Impl::held and Impl::byDeadline, at `place` in the
  // latter, until `deadline`.
  bool registered = false;
  HeldList::iterator place;
  Steady::time_point deadline;
};

std::string statusText(int s) { return std::to_string(s); }

// Held polls run out up to this long after their time, so that one wake of
// the event loop answers all that fall due together (10,000 idle agents
// renew some 400 polls a second).
constexpr std::chrono::milliseconds kExpiryBatch{20};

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
  // Runs out at the earliest deadline of a held poll, while holdArmed; used
  // only on the event-loop thread.
  asio::steady_timer holdTimer{io};
  // Used only by sweepOnce, whose runs follow one another.
  bool sweepFailing = false;
  asio::thread_pool pool;  // request work: verification and storage
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread loop;
  std::atomic<bool> closed{false};

  // heldMu guards held: the polls waiting, by peer; and the same polls in
  // the order of their deadlines, which is the order they were held in (all
  // are held equally long), so that one timer serves them all.
  mutable sync::Mutex heldMu;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Held>>> held GUARDED_BY(heldMu);
  HeldList byDeadline GUARDED_BY(heldMu);
  bool holdArmed GUARDED_BY(heldMu) = false;  // holdTimer runs for byDeadline's front
  size_t heldCount GUARDED_BY(heldMu) = 0;
  size_t pendingCount GUARDED_BY(heldMu) = 0;  // of them, polls of pending peers

  // Counts the jobs queued, in stripes by peer, so that a poll held after
  // its claim found nothing can tell whether a job of its peer came in
  // between, and claims again only then.
  static constexpr size_t kQueuedStripes = 64;
  std::array<std::atomic<uint64_t>, kQueuedStripes> queuedSeq{};
  std::atomic<uint64_t>& queuedStripe(const std::string& peer) {
    return queuedSeq[std::hash<std::string>{}(peer) % kQueuedStripes];
  }
  // A job was queued for peer: held polls of that peer try to take it.
  // Counted first, so that a poll that registers after heldOf() below has
  // read the map sees the count move.
  void queued(const std::string& peer) {
    queuedStripe(peer).fetch_add(1);
    if (closed) return;
    asio::post(pool, [s = shared_from_this(), peer] {
      for (auto& h : s->heldOf(peer)) s->deliver(h);
    });
  }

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
      // Read before the claim: a job queued after it moves the count.
      uint64_t queuedBefore = queuedStripe(a.call.peer).load();
      auto p = store.poll(a.call, now);
      if (!p) return storageFailed(a.call.peer, p.error(), respond);
      if (refused(a.call, p->admission, respond)) return;
      if (p->enrolled && p->enrolment == "pending") logger.write("peer awaits approval", {{"peer", a.call.peer}});
      if (p->job) {
        logger.write(p->again ? "job handed out again" : "job handed out", {{"peer", a.call.peer}, {"job", p->job->id}});
        return respond(jobResponse(*p->job));
      }
      // The first poll of a consent session is answered at once, and so is
      // one that asks for it (a base restarted under its consent): the base
      // shows itself connected without waiting out a hold.
      if (options.answerFresh) {
        if (req.headers.get(std::string(testcontrolwire::kAnswerNowHeader)) == "1") {
          http::Response now = noJobResponse();
          now.headers.set(std::string(testcontrolwire::kAnswerNowHeader), "1");
          return respond(std::move(now));
        }
        if (p->fresh) return respond(noJobResponse());
      }
      return hold(a.call.peer, a.call.session, p->enrolment == "pending", queuedBefore, req.ctx, std::move(respond));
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
    unregisterLocked(h);
  }

  void unregisterLocked(const std::shared_ptr<Held>& h) REQUIRES(heldMu) {
    if (!h->registered) return;
    h->registered = false;
    byDeadline.erase(h->place);
    heldCount--;
    if (h->pending) pendingCount--;
    auto it = held.find(h->peer);
    if (it == held.end()) return;
    std::erase(it->second, h);
    if (it->second.empty()) held.erase(it);
  }

  // Answers a held poll once: with the job, or with null when job is null.
  void finish(const std::shared_ptr<Held>& h, const store::Job* job) {
    Responder respond;
    {
      sync::Lock lock(h->mu);
      if (h->done) return;
      h->done = true;
      h->answered = true;
      respond = std::move(h->respond);
    }
    answer(h, std::move(respond), job);
  }

  void answer(const std::shared_ptr<Held>& h, Responder respond, const store::Job* job) {
    unregister(h);
    respond(job ? jobResponse(*job) : noJobResponse());
  }

  // On the event-loop thread: answers the polls whose time is up, with
  // null, in place; a poll whose claim is in progress is left to a worker,
  // so that the loop never waits for the store.
  void expire() {
    std::vector<std::shared_ptr<Held>> due;
    std::optional<Steady::time_point> next;
    {
      sync::Lock lock(heldMu);
      auto now = Steady::now();
      while (!byDeadline.empty() && byDeadline.front()->deadline <= now) {
        due.push_back(byDeadline.front());
        unregisterLocked(due.back());
      }
      if (byDeadline.empty() || closed) {
        holdArmed = false;
      } else {
        next = byDeadline.front()->deadline;
      }
    }
    if (next) armHoldTimer(*next);
    for (auto& h : due) {
      Responder respond;
      if (!h->mu.try_lock()) {
        asio::post(pool, [s = shared_from_this(), h] { s->finish(h, nullptr); });
        continue;
      }
      if (!h->done) {
        h->done = true;
        h->answered = true;
        respond = std::move(h->respond);
      }
      h->mu.unlock();
      if (respond) respond(noJobResponse());
    }
  }

  // On the event-loop thread.
  void armHoldTimer(Steady::time_point at) {
    holdTimer.expires_at(at + kExpiryBatch);
    std::weak_ptr<Impl> self = weak_from_this();
    holdTimer.async_wait([self](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = self.lock()) s->expire();
    });
  }

  // Ends a poll whose client went away: unanswered, so that it cannot take
  // a job.
  void drop(const std::shared_ptr<Held>& h) {
    {
      sync::Lock lock(h->mu);
      if (h->done) return;
      h->done = true;
      h->answered = true;
      h->respond = nullptr;
    }
    unregister(h);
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
      h->answered = true;
      respond = std::move(h->respond);
    }
    logger.write("job handed out", {{"peer", h->peer}, {"job", job->id}});
    answer(h, std::move(respond), &*job);
  }

  // queuedBefore: the peer's queued-job count read before the poll's claim.
  void hold(const std::string& peer, const std::string& session, bool pending, uint64_t queuedBefore,
            const Context& ctx, Responder respond) {
    if (closed) return respond(noJobResponse());
    if (ctx.done()) return;  // the client went away while the poll was checked
    auto h = std::make_shared<Held>(peer, session, pending, std::move(respond));
    // Polls this one replaces: an older poll of the same session (its client
    // has given up), then the peer's oldest while it is at its bound. They
    // leave the map here and are answered below, outside the lock.
    std::vector<std::shared_ptr<Held>> replaced;
    bool full = false;
    std::optional<Steady::time_point> arm;
    {
      sync::Lock lock(heldMu);
      if (auto it = held.find(peer); it != held.end()) {
        const auto& mine = it->second;
        for (const auto& old : mine)
          if (old->session == session) replaced.push_back(old);
        size_t left = mine.size() - replaced.size();
        for (size_t i = 0; options.maxHeldPerPeer && i < mine.size() && left >= options.maxHeldPerPeer; i++) {
          if (mine[i]->session == session) continue;
          replaced.push_back(mine[i]);
          left--;
        }
        for (const auto& old : replaced) unregisterLocked(old);
      }
      full = options.maxHeld && (heldCount >= options.maxHeld || (pending && pendingCount >= pendingLimit()));
      if (!full) {
        held[peer].push_back(h);
        h->deadline = Steady::now() + options.hold;
        h->place = byDeadline.insert(byDeadline.end(), h);
        h->registered = true;
        heldCount++;
        if (pending) pendingCount++;
        if (!holdArmed) {
          holdArmed = true;
          arm = h->deadline;
        }
      }
    }
    for (auto& old : replaced) finish(old, nullptr);
    if (full) {
      Responder r;
      {
        sync::Lock lock(h->mu);
        h->done = true;
        h->answered = true;
        r = std::move(h->respond);
      }
      logger.write("poll not held", {{"peer", peer}, {"reason", "too many polls held"}});
      return r(http::JSONError(503, "too many agents waiting; try again later"));
    }
    std::weak_ptr<Impl> self = weak_from_this();
    if (arm)
      asio::post(io, [self, at = *arm] {
        if (auto s = self.lock()) s->armHoldTimer(at);
      });
    // A client that goes away drops its poll, so that no job is handed to
    // a connection nobody reads. The callback runs on the cancelling thread
    // (the network thread), which must not wait for a claim in progress.
    // An answered poll's context ends as its answer goes out: nothing to
    // drop then, and no worker to wake.
    ctx.onDone([self, h] {
      if (h->answered) return;
      if (auto s = self.lock()) {
        if (!s->closed) asio::post(s->pool, [s, h] { s->drop(h); });
      }
    });
    // A job queued between the poll's claim and the registration above
    // found no one to wake: look once more, when one was.
    if (queuedStripe(peer).load() != queuedBefore) deliver(h);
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
    asio::post(io, [this] {
      sweepTimer.cancel();
      holdTimer.cancel();
    });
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
    if (auto s = weak.lock()) s->queued(peer);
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

void Queue::jobQueued(const std::string& peer) { impl_->queued(peer); }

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
