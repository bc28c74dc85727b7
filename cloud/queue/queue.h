// The agent queue: POST /api/account/test-control/agent, where plugin bases
// ask for jobs ("poll"), deliver replies ("result") and end their consent
// ("disable"), each request one signed envelope.
//
// The queue trusts nothing it did not verify: the envelope's signature over
// the raw body bytes and its peer = PeerID(public key), a time within ±5
// minutes of the clock, a nonce this peer never used within the window, an
// Agent body that keeps the rules, and a consent time that never goes back.
// Refusals answer 400/401 {"error": text} (403 for a revoked or ended
// session) and change nothing stored.
//
// A poll that finds no job is held, up to 25 s (below the agent's 27 s
// limit), and answered with a job the moment one is queued for that peer
// (the store's job-queued hook, also fed by other instances), else with
// {"job": null}; the first poll of a consent session is answered at once, so
// that the base knows itself connected, and so is a poll that asks for it
// with testcontrolwire::kAnswerNowHeader (its answer carries the header). A
// "result" sent with the next-job header (testcontrolwire::kNextJobHeader) is
// answered with the peer's next job as a poll would be, or null, and the
// header; without it, with {}. Held polls wait on one timer of one
// event-loop thread (all are held equally long), not on threads of their
// own; request work (signature check, store) runs on a small worker pool.
// Held polls are bounded: a peer's newest poll replaces its oldest beyond
// maxHeldPerPeer (an agent has one poll in flight; an older one is a
// connection it gave up), and beyond maxHeld in all (half of it for peers
// waiting for approval) a poll that found no job is answered 503 at once
// (the agent backs off).
//
// A poll hands out the job that an earlier poll of its session took without
// a result since (that poll's answer may never have arrived), before any
// queued one; a result for a job the queue does not know is answered 200 and
// ignored, so that an agent never offers it for ever. A timer sweeps the
// store: jobs whose time is up expire without any request of their peer,
// and old nonces and forgotten pending peers go.
//
// Transport-independent: handle() takes the request and a responder, returns
// at once and answers later. An asynchronous HTTP handler plugs in with
//   [&q](http::Request r, queue::Responder done) { q.handle(std::move(r), std::move(done)); }
//
// Thread safety: handle() and jobQueued() may be called from any thread. The
// responder is called exactly once per request, from a queue thread, never
// under a queue lock; it must be callable from any thread. close() answers
// every held poll and waits for the queue's threads; the destructor closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloud/store/store.h"
#include "core/context/clock.h"
#include "core/errors/error.h"
#include "core/http/message.h"
#include "core/log/log.h"

namespace ostrel::cloud::queue {

using Responder = std::function<void(http::Response)>;

inline constexpr size_t kBodyLimit = 4 << 20;
inline constexpr int64_t kClockSkewMillis = 5 * 60 * 1000;

struct Options {
  // How long a poll is held when no job is waiting.
  std::chrono::milliseconds hold{25000};
  // Threads for request work; each store call blocks one (a round trip
  // to PostgreSQL, a transaction on SQLite).
  size_t workers = 4;
  // Polls held at once, in all and per peer (0: no bound).
  size_t maxHeld = 10000;
  size_t maxHeldPerPeer = 2;
  // Whether the first poll of a consent session is answered at once rather
  // than held.
  bool answerFresh = true;
  // How a peer never seen before enrols.
  store::Enrolment enrolment = store::Enrolment::open;
  // How often the store is swept (store::Store::sweep).
  std::chrono::milliseconds sweep{1000};
};

class Queue {
 public:
  // Starts the event loop and the workers, and subscribes to the store's
  // job-queued hook. store, clock and logger must outlive the queue.
  static Result<std::unique_ptr<Queue>> start(store::Store& store, Clock& clock, log::Logger& logger,
                                              Options options = {});
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void handle(http::Request request, Responder respond);
  // A job was queued for peer: held polls of that peer try to take it.
  void jobQueued(const std::string& peer);
  // Number of polls held right now.
  size_t held() const;
  // Number of peers holding a poll right now.
  size_t heldPeers() const;
  void close();

  struct Impl;

 private:
  explicit Queue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::cloud::queue
