#include "core/http/dispatcher.h"
#include "core/sync/mutex.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::http {

namespace {
// The pool whose worker this thread is, if any: close() from a worker (the
// last owner let go there) must not wait for itself.
thread_local const void* current = nullptr;
}  // namespace

// mu guards everything below it; it is a leaf lock: no task runs, and no
// task is destroyed, while it is held.
struct Dispatcher::State {
  size_t max = 1;
  std::function<void(const std::string&)> log;
  sync::Mutex mu;
  std::condition_variable work;  // a task was queued, or closing
  std::condition_variable ended;  // a worker ended
  std::deque<std::function<void()>> queue GUARDED_BY(mu);
  std::vector<std::thread> threads GUARDED_BY(mu);
  size_t idle GUARDED_BY(mu) = 0;
  size_t running GUARDED_BY(mu) = 0;  // worker threads not yet ended
  bool closed GUARDED_BY(mu) = false;

  Response call(const Handler& handler, const Request& request) const {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      log("http: handler of " + request.method + " " + request.path + " failed: " + e.what());
    } catch (...) {
      log("http: handler of " + request.method + " " + request.path + " failed");
    }
    return internalError();
  }

  void loop() {
    current = this;
    sync::UniqueLock lock(mu);
    for (;;) {
      idle++;
      work.wait(lock.native(), [&]() REQUIRES(mu) { return closed || !queue.empty(); });
      idle--;
      if (queue.empty()) break;  // closed
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // destroyed off the lock
      lock.lock();
    }
    running--;
    ended.notify_all();
  }
};

Dispatcher::Dispatcher(size_t workers, std::function<void(const std::string&)> log) : s_(std::make_shared<State>()) {
  s_->max = workers ? workers : 1;
  s_->log = log ? std::move(log) : [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

Dispatcher::~Dispatcher() { close(); }

bool Dispatcher::submit(std::function<void()> task) {
  sync::UniqueLock lock(s_->mu);
  if (s_->closed) {
    lock.unlock();
    return false;  // task is destroyed by the caller's copy going away
  }
  s_->queue.push_back(std::move(task));
  if (s_->idle < s_->queue.size() && s_->threads.size() < s_->max) {
    s_->running++;
    s_->threads.emplace_back([s = s_] { s->loop(); });
  }
  s_->work.notify_one();
  return true;
}

Response Dispatcher::call(const Handler& handler, const Request& request) const { return s_->call(handler, request); }

void Dispatcher::run(Handler handler, std::shared_ptr<const Request> request, Responder respond) {
  // Dropped unrun when closed: the Responder then answers 500.
  submit([s = s_, handler = std::move(handler), request = std::move(request), respond]() {
    respond(s->call(handler, *request));
  });
}

void Dispatcher::afterSend(std::function<void()> action) {
  if (!action) return;
  auto shared = std::make_shared<std::function<void()>>(std::move(action));
  auto log = s_->log;
  auto task = [shared, log] {
    try {
      (*shared)();
    } catch (...) {
      log("http: after-send action failed");
    }
  };
  if (!submit(task)) task();
}

bool Dispatcher::close(std::chrono::milliseconds limit) {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  bool all;
  {
    sync::Lock lock(s_->mu);
    s_->closed = true;
    dropped.swap(s_->queue);
    s_->work.notify_all();
  }
  dropped.clear();  // their Responders answer 500, off the lock
  bool self = current == s_.get();
  {
    sync::UniqueLock lock(s_->mu);
    all = s_->ended.wait_for(lock.native(), limit, [&]() REQUIRES(s_->mu) { return s_->running == (self ? 1u : 0u); });
    threads.swap(s_->threads);
  }
  for (auto& t : threads) {
    // A worker still running a handler past the bound (or this very thread)
    // is left to end on its own; it holds the state it uses.
    if (all && t.get_id() != std::this_thread::get_id()) t.join();
    else t.detach();
  }
  return all && !self;
}

AsyncHandler async(Handler handler, std::shared_ptr<Dispatcher> dispatcher, std::function<bool(const Request&)> runInline) {
  return [handler = std::move(handler), dispatcher = std::move(dispatcher), runInline = std::move(runInline)](
             std::shared_ptr<const Request> request, Responder respond) {
    if (runInline && runInline(*request)) return respond(dispatcher->call(handler, *request));
    dispatcher->run(handler, std::move(request), std::move(respond));
  };
}

}  // namespace ostrel::http
