// The never-twice rule in one place (the record's rules are in journal.h):
//  - a job runs only after its entry (job, no reply) and then its id in the
//    accepted-job record are on disk (accept);
//  - a job id that is recorded or has an entry is refused (admit);
//  - after a restart an entry without a reply becomes "uncertain", never a
//    second run;
//  - a reply stays on disk until the queue has taken it, and the id is in the
//    record before the entry goes, so no crash window lets a replayed job in.
#include "foundation/agent/journal.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "core/errors/macros.h"
#include "core/json/json.h"
#include "core/json/raw.h"
#include "core/json/record.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/testcontrolwire/id.h"

namespace ostrel::agent {

namespace tcw = testcontrolwire;

namespace {

// Names in dir ending in suffix, sorted in byte order; none when dir is missing.
Result<std::vector<std::string>> listNames(const std::string& dir, const std::string& suffix) {
  auto entries = configfile::List(dir);
  if (!entries) {
    if (entries.error().is(std::errc::no_such_file_or_directory)) return std::vector<std::string>();
    return fail(entries.error());
  }
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (e.name.size() > suffix.size() && e.name.ends_with(suffix)) names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Removes the file at path; an absent file is not an error.
Result<> removeFile(const std::string& path) {
  OSTREL_TRY(configfile::Remove(path));
  return {};
}

// Removes dir's files whose names start with prefix; failures are left for
// the next start.
void removeNamed(const std::string& dir, std::string_view prefix) {
  auto entries = configfile::List(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.name.starts_with(prefix)) (void)removeFile(dir + "/" + e.name);
  }
}

// A journal file past its size limit is corrupt, like one that does not
// decode; other read failures keep their own text.
Result<std::string> readJournalFile(const std::string& path, size_t limit = kMaxJournalFile) {
  auto text = configfile::Read(path, limit);
  if (!text && text.error().is(std::errc::file_too_large)) return fail(kErrInvalidJournal);
  return text;
}

// The record of earlier versions: ids of delivered jobs with their expiry.
constexpr const char* kLegacyDelivered = "delivered.json";

void normaliseReply(JournalEntry& e) {
  if (e.reply && !e.reply->data.empty() && json::wellFormed(e.reply->data)) e.reply->data = json::normalise(e.reply->data);
}

}  // namespace

std::string canonicalID(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<std::string> encodeEntry(const JournalEntry& entry) {
  JournalEntry e = entry;
  normaliseReply(e);
  OSTREL_ASSIGN_OR_RETURN(auto job, tcw::Encode(e.job));
  json::ObjectWriter w;
  w.putRaw("job", job);
  if (e.reply) {
    OSTREL_ASSIGN_OR_RETURN(auto reply, tcw::Encode(*e.reply));
    w.putRaw("reply", reply);
  }
  return w.finish();
}

Result<JournalEntry> decodeEntry(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return fail(kErrInvalidJournal);
  JournalEntry e;
  if (auto raw = json::rawMember(text, "job")) {
    auto job = tcw::DecodeJob(*raw);
    if (!job) return fail(kErrInvalidJournal);
    e.job = std::move(*job);
  }
  if (auto raw = json::rawMember(text, "reply"); raw && *raw != "null") {
    auto reply = tcw::DecodeReply(*raw);
    if (!reply) return fail(kErrInvalidJournal);
    e.reply = std::move(*reply);
  }
  normaliseReply(e);
  return e;
}

Journal::Journal(std::string root, Clock& clock, size_t maxAccepted)
    : root_(std::move(root)), dir_(root_ + "/journal"), clock_(clock), maxAccepted_(maxAccepted) {}

std::string Journal::entryPath(std::string_view id) const { return dir_ + "/" + canonicalID(id) + ".json"; }
std::string Journal::recordPath() const { return root_ + "/accepted.log"; }

namespace {

// Whether a job created at `created` lies further back than the age window
// before `mark`; written so that no stored value can overflow it.
bool beforeWindow(int64_t created, int64_t mark) {
  return mark >= INT64_MIN + kMaxJournalAge && created < mark - kMaxJournalAge;
}

size_t countIn(const std::unordered_map<std::string, std::string>& ids, const std::string& session) {
  return static_cast<size_t>(std::count_if(ids.begin(), ids.end(), [&](const auto& kv) { return kv.second == session; }));
}

std::string recordLine(const std::string* id, const std::string* session, int64_t mark) {
  json::ObjectWriter w;
  if (id) {
    w.put("id", *id);
    w.put("session", *session);
  }
  w.put("mark", mark);
  return w.finish() + "\n";
}

}  // namespace

Result<std::optional<JournalEntry>> Journal::pending(const std::string& session) {
  OSTREL_TRY(open(session));
  OSTREL_ASSIGN_OR_RETURN(auto names, listNames(dir_, ".json"));
  for (const auto& name : names) {
    std::string path = dir_ + "/" + name;
    OSTREL_ASSIGN_OR_RETURN(auto text, readJournalFile(path));
    auto entry = decodeEntry(text);
    if (!entry || !tcw::ValidID(entry->job.id)) return fail(kErrInvalidJournal);
    std::string id = canonicalID(entry->job.id);
    // An entry lives under its job's canonical name only: every later step
    // (the uncertain reply, removal after delivery, the never-twice check)
    // finds it there, so one under another job's name would be delivered
    // again and again. Earlier versions named it by the id as received.
    if (name != id + ".json") {
      if (name != entry->job.id + ".json") return fail(kErrInvalidJournal);
      OSTREL_ASSIGN_OR_RETURN(auto clash, configfile::Exists(entryPath(id)));
      if (clash) {
        // Where the file system ignores letter case, both names are this
        // same file; the rename then only changes the case.
        auto here = configfile::StatLink(path), there = configfile::StatLink(entryPath(id));
        if (!here || !there || here->identity != there->identity) return fail(kErrInvalidJournal);
      }
      OSTREL_TRY(configfile::Rename(path, entryPath(id)));
      path = entryPath(id);
    }
    if (entry->job.session != session) {
      (void)removeFile(path);  // a failed delete is retried at the next scan
      continue;
    }
    if (beforeWindow(entry->job.created, mark_)) {
      OSTREL_TRY(record(id, entry->job.created));
      (void)removeFile(path);
      continue;
    }
    if (!entry->reply) {
      tcw::Reply r;
      r.id = entry->job.id;
      r.ok = false;
      r.code = kCodeUncertain;
      r.error = kErrUncertain;
      entry->reply = std::move(r);
      OSTREL_TRY(save(*entry));
    }
    return std::optional<JournalEntry>(std::move(*entry));
  }
  return std::optional<JournalEntry>();
}

Result<> Journal::save(const JournalEntry& e) {
  // The id names a file: only an identifier may.
  if (!tcw::ValidID(e.job.id)) return fail(kErrInvalidJournal);
  OSTREL_ASSIGN_OR_RETURN(auto text, encodeEntry(e));
  OSTREL_TRY(configfile::MakeDirs(dir_, configfile::Access::OwnerOnly));
  return configfile::Write(entryPath(e.job.id), text, configfile::Access::OwnerOnly);
}

Result<> Journal::admit(const tcw::Job& job) {
  if (!tcw::ValidID(job.id)) return fail(kErrInvalidJournal);
  OSTREL_TRY(open(job.session));
  std::string id = canonicalID(job.id);
  if (ids_.contains(id)) return fail(kErrTwice);
  OSTREL_ASSIGN_OR_RETURN(auto exists, configfile::Exists(entryPath(id)));
  if (exists) return fail(kErrTwice);
  if (beforeWindow(job.created, mark_)) return fail(kErrTooOld);
  if (inSession_ >= maxAccepted_) return fail(kErrRecordFull);
  return {};
}

Result<JournalEntry> Journal::accept(const tcw::Job& job) {
  JournalEntry e{job, std::nullopt};
  OSTREL_TRY(save(e));
  OSTREL_TRY(record(canonicalID(job.id), job.created));
  return e;
}

Result<> Journal::delivered(const JournalEntry& e) {
  std::string id = canonicalID(e.job.id);
  // Normally recorded at acceptance; a crash between the entry and the
  // record is made good here, before the entry goes.
  OSTREL_TRY(record(id, e.job.created));
  return removeFile(entryPath(id));
}

Result<> Journal::open(const std::string& session) {
  if (!loaded_) return load(session);
  if (session == session_) return {};
  session_ = session;
  inSession_ = countIn(ids_, session);
  return {};
}

Result<> Journal::load(const std::string& session) {
  // A write cut short by a kill leaves its temporary (".<name>.<random>")
  // beside the file it was to replace. The state directory's lock makes this
  // process the journal's only user, so what is found now is litter.
  removeNamed(dir_, ".");
  removeNamed(root_, ".accepted.log.");
  ids_.clear();
  mark_ = INT64_MIN;
  bool dirty = false;
  auto text = readJournalFile(recordPath(), kMaxRecordFile);
  if (!text && !text.error().is(std::errc::no_such_file_or_directory)) return fail(text.error());
  if (text) {
    std::string_view all = *text;
    // A last line without its line break is an append cut short: accept()
    // had not returned, so its job never ran, and its entry (written first)
    // is recorded again before it goes.
    size_t end = all.rfind('\n');
    size_t usable = end == std::string_view::npos ? 0 : end + 1;
    if (usable != all.size()) dirty = true;
    std::string_view rest = all.substr(0, usable);
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      auto v = json::parse(line);
      if (!v || !v->is_object()) return fail(kErrInvalidJournal);
      auto m = v->find("mark");
      if (m == v->end() || !m->is_number_integer()) return fail(kErrInvalidJournal);
      mark_ = std::max(mark_, m->get<int64_t>());
      if (!v->contains("id")) continue;
      // The session is only a label here: the record must read back whatever
      // session the loop gave it.
      std::string id;
      std::optional<std::string> s;
      if (!json::Record(*v, "journal").read("id", id).read("session", s).done() || !s || !tcw::ValidID(id) ||
          id != canonicalID(id))
        return fail(kErrInvalidJournal);
      ids_[std::move(id)] = std::move(*s);
    }
  }
  // Ids of delivered jobs kept by earlier versions, without their session:
  // taken into the current one, which keeps them at least as long.
  std::string legacy = root_ + "/" + kLegacyDelivered;
  auto old = readJournalFile(legacy);
  if (!old && !old.error().is(std::errc::no_such_file_or_directory)) return fail(old.error());
  if (old) {
    auto v = json::parse(*old);
    if (!v || !v->is_object()) return fail(kErrInvalidJournal);
    auto jobs = v->find("jobs");
    if (jobs != v->end() && !jobs->is_null()) {
      if (!jobs->is_array()) return fail(kErrInvalidJournal);
      for (const auto& j : *jobs) {
        std::string id;
        if (!json::Record(j, "journal").read("id", id).done() || !tcw::ValidID(id)) return fail(kErrInvalidJournal);
        ids_.emplace(canonicalID(id), session);
      }
    }
    dirty = true;
  }
  session_ = session;
  inSession_ = countIn(ids_, session);
  loaded_ = true;
  if (dirty) {
    if (auto r = rewrite(); !r) {
      loaded_ = false;
      return r;
    }
  }
  if (old) return removeFile(legacy);
  return {};
}

Result<> Journal::rewrite() {
  std::string text = mark_ == INT64_MIN ? "" : recordLine(nullptr, nullptr, mark_);
  for (const auto& [id, session] : ids_) text += recordLine(&id, &session, mark_);
  if (auto r = configfile::Write(recordPath(), text, configfile::Access::OwnerOnly); !r) {
    needRewrite_ = true;
    return r;
  }
  needRewrite_ = false;
  return {};
}

Result<> Journal::record(const std::string& id, int64_t created) {
  int64_t now = clock_.nowMillis();
  int64_t cap = now > INT64_MAX - kMarkLead ? INT64_MAX : now + kMarkLead;
  // Kept in memory even if the write below fails: refusing more is safe,
  // and the next record or delivery rewrites the whole file first.
  bool fresh = ids_.emplace(id, session_).second;
  if (fresh) inSession_++;
  mark_ = std::max(mark_, std::min(created, cap));
  if (fresh && ids_.size() > maxAccepted_) {
    // Full: the ids of ended sessions go, all at once (see journal.h).
    std::erase_if(ids_, [&](const auto& kv) { return kv.second != session_; });
    return rewrite();
  }
  if (needRewrite_) return rewrite();
  if (!fresh) return {};
  if (auto r = configfile::Append(recordPath(), recordLine(&id, &session_, mark_), configfile::Access::OwnerOnly); !r) {
    needRewrite_ = true;
    return r;
  }
  return {};
}

}  // namespace ostrel::agent
