// The job journal and the delivered-job record: what makes a job run at most
// once.
//
// An entry "journal/<job id>.json" exists from the moment a job is accepted
// (written before it runs) until the queue has taken its reply. A job whose
// entry exists is never run again; an entry without a reply, found after a
// restart, is reported as "uncertain" instead of being repeated. Once the
// queue has taken a reply, the job id and its expiry go into
// "delivered.json" (written before the entry is removed), and a job offered
// again under a recorded id is refused until its expiry has passed — from
// then on it is refused as expired anyway.
//
// Thread safety: none; the agent's loop thread is the only user.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/context/clock.h"
#include "core/errors/error.h"
#include "core/modules/testcontrolwire/wire.h"

namespace ostrel::agent {

inline constexpr const char* kErrInvalidJournal = "invalid journal; refusing execution";
inline constexpr const char* kErrTwice = "accepted command will not execute twice";
inline constexpr const char* kCodeUncertain = "uncertain";
inline constexpr const char* kErrUncertain = "Agent restarted after acceptance; operation was not repeated";
inline constexpr int64_t kMaxJournalFile = 4 * 1024 * 1024;
inline constexpr int64_t kMaxJournalAge = 6 * 60 * 60 * 1000;  // milliseconds
// The delivered-job record keeps at most this many ids; past it the ones that
// expire first are dropped (jobs live minutes, so it is not reached in use).
inline constexpr size_t kMaxDelivered = 10000;

struct JournalEntry {
  testcontrolwire::Job job;
  std::optional<testcontrolwire::Reply> reply;  // omit when absent
  bool operator==(const JournalEntry&) const = default;
};

Result<std::string> encodeEntry(const JournalEntry& e);
Result<JournalEntry> decodeEntry(std::string_view text);

class Journal {
 public:
  // root is the state directory; the journal lives in root/"journal".
  Journal(std::string root, Clock& clock);

  // The first entry of session in byte order of the file names, after
  // deleting entries of other sessions and entries older than six hours and
  // marking an unfinished one "uncertain". A file over 4 MiB, not an entry,
  // or with a job id that is not an identifier fails with kErrInvalidJournal.
  Result<std::optional<JournalEntry>> pending(const std::string& session);
  // Writes the entry (atomic, 0600), creating the directory (0700) if needed.
  Result<> save(const JournalEntry& e);
  // Fails with kErrTwice when the job id has an entry or is recorded as
  // delivered; other errors of the check are returned.
  Result<> admit(const std::string& id);
  // The queue took e's reply: records the id as delivered, then removes the
  // entry.
  Result<> delivered(const JournalEntry& e);

  std::string dir() const { return dir_; }
  std::string entryPath(const std::string& id) const;
  std::string deliveredPath() const;

 private:
  Result<> loadDelivered();
  void pruneDelivered();

  std::string root_;
  std::string dir_;
  Clock& clock_;
  bool loaded_ = false;
  std::map<std::string, int64_t> delivered_;  // job id -> expires
};

}  // namespace ostrel::agent
