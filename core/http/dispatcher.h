// The pool that runs blocking request handlers, shared by the loopback server
// and the desktop window.
//
// Workers are started as work arrives, up to a fixed number, and then kept.
// A handler that throws is answered with the 500 reply and one line on
// standard error. The after-send actions of replies (the quit request's) run
// here too. close() stops taking work, answers queued requests with the 500
// reply (their Responders are dropped) and joins the workers, waiting a
// bounded time for handlers still running; a handler that outlives the bound
// is left to finish on its own thread, which holds what it uses.
//
// Thread safety: every member may be called from any thread, except that
// close() must not be called from a worker.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/http/message.h"

namespace ostrel::http {

class Dispatcher {
 public:
  // log receives one line per failed handler; by default standard error.
  explicit Dispatcher(size_t workers, std::function<void(const std::string&)> log = {});
  ~Dispatcher();  // close() with the default bound
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues a task; false (and the task dropped) once closed.
  bool submit(std::function<void()> task);
  // Runs handler(*request) on a worker and answers with its reply.
  void run(Handler handler, std::shared_ptr<const Request> request, Responder respond);
  // Runs a reply's after-send action on a worker (on the caller's thread
  // once closed, so that it is never lost).
  void afterSend(std::function<void()> action);
  // Calls handler, turning an exception into the 500 reply and a log line.
  Response call(const Handler& handler, const Request& request) const;

  // Returns true when every worker ended within limit.
  bool close(std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The adapter from the synchronous to the asynchronous form: the handler runs
// on the dispatcher's pool (or, when runInline answers yes, at once on the
// calling thread: only for handlers that never block).
AsyncHandler async(Handler handler, std::shared_ptr<Dispatcher> dispatcher,
                   std::function<bool(const Request&)> runInline = {});

}  // namespace ostrel::http
