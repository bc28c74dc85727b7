// The job journal and the accepted-job record: what makes a job run at most
// once.
//
// The journal holds "journal/<id>.json" for each accepted job from the moment
// it is accepted (written before it runs) until the queue has taken its
// reply. An entry without a reply, found after a restart, is reported as
// "uncertain" instead of being repeated. The journal carries replies; the
// never-twice rule rests on the accepted-job record alone:
//
//  - Ids are compared and stored in one canonical form, lower case (an
//    identifier is its 16 bytes, whatever letter case it arrives in); what
//    goes back to the queue keeps the id exactly as it came.
//  - Every accepted job's id is appended to "accepted.log" with its consent
//    session before the job runs. An entry written just before a crash is
//    recorded again before it is removed, so no id leaves the journal
//    unrecorded.
//  - Ids are kept across consent sessions. Only when the record holds
//    kMaxAccepted ids are those of ended sessions forgotten, all at once: a
//    job of an ended session is refused as a consent mismatch whatever else
//    it says, and a session never comes back. Nothing the queue can change
//    after the fact (created, expires, letter case) and no reading of the
//    local clock decides what is kept. A session that itself holds
//    kMaxAccepted ids accepts no more jobs until the user gives a new
//    consent.
//  - The mark is the highest `created` of the accepted jobs, each capped at
//    the local clock + kMarkLead when accepted; it never goes back. A job
//    created more than kMaxJournalAge before the mark is refused, and an
//    entry that old is discarded undelivered. The age rule thus follows the
//    queue's clock as its jobs show it: a step of the local clock can
//    neither discard a stored reply nor let an old job in. The age rule is
//    not what keeps a job from running twice (the ids are), so the cap is
//    small: one job dated far ahead must not make every later job "old".
//
// Thread safety: none; the agent's loop thread is the only user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context/clock.h"
#include "core/errors/error.h"
#include "core/modules/testcontrolwire/wire.h"

namespace ostrel::agent {

inline constexpr const char* kErrInvalidJournal = "invalid journal; refusing execution";
inline constexpr const char* kErrTwice = "accepted command will not execute twice";
inline constexpr const char* kErrTooOld = "job created too long before the newest accepted job; refusing execution";
inline constexpr const char* kErrRecordFull =
    "too many jobs in this consent session; switch cloud control off and on to continue";
inline constexpr const char* kCodeUncertain = "uncertain";
inline constexpr const char* kErrUncertain = "Agent restarted after acceptance; operation was not repeated";
inline constexpr int64_t kMaxJournalFile = 4 * 1024 * 1024;
inline constexpr int64_t kMaxJournalAge = 6 * 60 * 60 * 1000;  // milliseconds
inline constexpr int64_t kMarkLead = 5 * 60 * 1000;            // milliseconds, the envelope's skew
// Ids kept per consent session: a job a second for more than a day.
inline constexpr size_t kMaxAccepted = 100000;
inline constexpr size_t kMaxRecordFile = 64 * 1024 * 1024;

struct JournalEntry {
  testcontrolwire::Job job;
  std::optional<testcontrolwire::Reply> reply;  // omit when absent
  bool operator==(const JournalEntry&) const = default;
};

// The entry as stored; a reply's data is written compact and HTML-safe (the
// same value in the bytes a signed body requires), whatever the plugin sent.
Result<std::string> encodeEntry(const JournalEntry& e);
Result<JournalEntry> decodeEntry(std::string_view text);

// The canonical form of an identifier: lower case.
std::string canonicalID(std::string_view id);

class Journal {
 public:
  // root is the state directory; the journal lives in root/"journal", the
  // record in root/"accepted.log".
  Journal(std::string root, Clock& clock, size_t maxAccepted = kMaxAccepted);

  // Makes session the current one, then
  // returns its first entry in byte order of the file names, after deleting
  // entries of other sessions and entries older than the age rule allows,
  // and marking an unfinished one "uncertain". A file over 4 MiB, not an
  // entry, not named by its job's id, or with a job id that is not an
  // identifier fails with kErrInvalidJournal, as does a damaged record.
  Result<std::optional<JournalEntry>> pending(const std::string& session);
  // Writes the entry (atomic, 0600), creating the directory (0700) if needed.
  Result<> save(const JournalEntry& e);
  // Whether job may be accepted, its session becoming the current one (the
  // loop has checked it against the consent): kErrTwice when its
  // id is recorded or has an entry, kErrTooOld, kErrRecordFull; other errors
  // of the check are returned. Nothing is written.
  Result<> admit(const testcontrolwire::Job& job);
  // Accepts job: its entry without a reply, then its id in the record. Only
  // after this returns may the job run.
  Result<JournalEntry> accept(const testcontrolwire::Job& job);
  // The queue took e's reply: the id is recorded (if a crash had kept it
  // out), then the entry removed.
  Result<> delivered(const JournalEntry& e);

  std::string dir() const { return dir_; }
  std::string entryPath(std::string_view id) const;
  std::string recordPath() const;
  int64_t mark() const { return mark_; }

 private:
  Result<> open(const std::string& session);
  Result<> load(const std::string& session);
  Result<> rewrite();
  Result<> record(const std::string& canonical, int64_t created);

  std::string root_;
  std::string dir_;
  Clock& clock_;
  bool loaded_ = false;
  size_t maxAccepted_;
  std::string session_;                                  // the current consent session
  std::unordered_map<std::string, std::string> ids_;     // canonical id -> its session
  size_t inSession_ = 0;                                 // ids of session_
  int64_t mark_ = INT64_MIN;
  bool needRewrite_ = false;  // an append failed: the file lacks ids held here
};

}  // namespace ostrel::agent
