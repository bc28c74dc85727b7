// Held reads of a job for the control center's page: GET
// test-control/job/<id>?wait=N answers as soon as the job reaches a final
// status or N seconds pass, whichever comes first, instead of the page
// asking again and again.
//
// One thread serves every wait: waits sit in a list with their deadlines,
// and the store's job-ended hook (fed by every instance on PostgreSQL) wakes
// the waits of that peer, which read their job again. A wait whose client
// goes away is dropped unanswered.
//
// Thread safety: every member may be called from any thread; respond is
// called on the waits' thread (or in close() on the caller's), never under
// the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "cloud/store/store.h"
#include "core/context/context.h"
#include "core/http/message.h"
#include "core/log/log.h"

namespace ostrel::cloud::portal {

// The longest wait a page may ask for, in seconds: within the control
// center's 30-second call to the portal.
inline constexpr int kMaxJobWait = 25;

class JobWaits {
 public:
  // store and logger must outlive the waits.
  JobWaits(store::Store& store, log::Logger& logger);
  ~JobWaits();
  JobWaits(const JobWaits&) = delete;
  JobWaits& operator=(const JobWaits&) = delete;

  // Holds respond until job (read as not final) ends or deadline passes, and
  // answers with the job as it is read then.
  void add(const store::Job& job, std::chrono::steady_clock::time_point deadline, const Context& ctx,
           http::Responder respond);
  // Jobs of peer ended: its waits read their jobs again.
  void ended(const std::string& peer);
  size_t size() const;
  // Answers every wait with its job as it is now and stops the thread.
  void close();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The job's record as the portal answers it.
http::Response jobReply(const store::Job& job);
bool finalStatus(const std::string& status);

}  // namespace ostrel::cloud::portal
