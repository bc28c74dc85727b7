// The assistant: tasks that an operator states in plain words, optionally
// against one plugin base. For a task with a base the portal runs the
// read-only checks computer.info and plugin.list there as jobs (actor: the
// operator), then asks the model with the conversation and the check
// results. Without a model (no address or key configured) the answer is an
// offline summary in Chinese written from the check results.
//
// Tasks are kept in memory: ids are given by the page (32 hex digits), a
// repeated POST of the same id answers the same task, and each operator has
// at most one running task and one "latest" task.
//
// Threads: handlers run on the server's pool and never wait for a job; only
// "assistant/chat" waits for the model there (bounded by the model's
// time-out, one call per operator at a time). The checks run on the step runner's worker; the model call runs
// on a thread of its own per task (at most one per operator), joined by
// close().
//
// Lock order: mu_ is taken last: it is never held while calling the store,
// the step runner or the model, so the step runner's lock and the store's
// never nest inside it.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/log/log.h"
#include "cloud/portal/model.h"
#include "cloud/portal/steps.h"
#include "cloud/store/store.h"
#include "core/context/clock.h"
#include "core/context/context.h"
#include "core/http/message.h"
#include "core/sync/mutex.h"

namespace ostrel::cloud::portal {

inline constexpr size_t kMaxMessages = 20;
inline constexpr size_t kMaxMessageBytes = 4000;
// What the model is given of the conversation: the newest messages only.
inline constexpr size_t kPromptMessages = 8;
inline constexpr size_t kPromptCheckBytes = 12000;
inline constexpr size_t kMaxTasksKept = 1000;

class Assistant {
 public:
  // model may be null: the offline summary answers then. store, clock,
  // logger, steps and model must outlive the assistant.
  Assistant(store::Store& store, Clock& clock, log::Logger& logger, StepRunner& steps, Model* model);
  ~Assistant();
  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  http::Response latest(const std::string& email);
  http::Response create(const http::Request& r, const std::string& email);
  http::Response chat(const http::Request& r, const std::string& email);
  // Cancels model calls under way and joins their threads.
  void close();

  struct Step {
    std::string op;
    std::string status;
    std::string data;  // raw JSON, may be empty
  };
  struct Task {
    std::string id;
    std::string owner;
    std::string peer;
    std::string device;
    std::string request;
    std::string message;
    std::string status;
    std::vector<Step> steps;
    std::vector<ChatMessage> conversation;
  };

 private:
  void checksDone(const std::string& id);
  void answer(const std::string& id, Task snapshot);
  void finish(const std::string& id, const std::string& status, const std::string& message);
  std::string taskJson(const Task& t) const;
  void reapLocked() REQUIRES(mu_);

  store::Store& store_;
  Clock& clock_;
  log::Logger& logger_;
  StepRunner& steps_;
  Model* model_;
  Context ctx_;  // cancelled by close()

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // mu_ guards tasks_, order_, latest_, chatting_, workers_ and closed_.
  sync::Mutex mu_;
  std::map<std::string, std::shared_ptr<Task>> tasks_ GUARDED_BY(mu_);
  std::list<std::string> order_ GUARDED_BY(mu_);               // task ids, oldest first
  std::map<std::string, std::string> latest_ GUARDED_BY(mu_);  // operator → task id
  // Operators with a chat call under way: one each, so that the pool
  // threads such calls hold are bounded by the number of operators.
  std::set<std::string> chatting_ GUARDED_BY(mu_);
  std::list<Worker> workers_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// The answer without a model: what the checks found, in Chinese, saying
// that the assistant is offline.
std::string offlineSummary(const std::string& device, const std::vector<Assistant::Step>& steps);

}  // namespace ostrel::cloud::portal
