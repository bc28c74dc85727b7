// The never-twice rule in one place:
//  - a job runs only after its entry (job, no reply) is on disk;
//  - a job id with an entry, or recorded as delivered, is refused (admit);
//  - after a restart an entry without a reply becomes "uncertain", never a
//    second run;
//  - a reply stays on disk until the queue has taken it, and the delivered
//    record is written before the entry goes, so no crash window lets a
//    replayed job in.
#include "foundation/agent/journal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/json/json.h"
#include "core/json/raw.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/testcontrolwire/id.h"
#include "foundation/agent/files.h"

namespace ostrel::agent {

namespace tcw = testcontrolwire;

namespace {

// A journal file past its size limit is corrupt, like one that does not
// decode; other read failures keep their own text.
Result<std::string> readJournalFile(const std::string& path) {
  auto text = configfile::Read(path, static_cast<size_t>(kMaxJournalFile));
  if (!text && text.error().is(std::errc::file_too_large)) return fail(kErrInvalidJournal);
  return text;
}

}  // namespace

Result<std::string> encodeEntry(const JournalEntry& e) {
  auto job = tcw::Encode(e.job);
  if (!job) return fail(job.error());
  json::ObjectWriter w;
  w.putRaw("job", *job);
  if (e.reply) {
    auto reply = tcw::Encode(*e.reply);
    if (!reply) return fail(reply.error());
    w.putRaw("reply", *reply);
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
  return e;
}

Journal::Journal(std::string root, Clock& clock) : root_(std::move(root)), dir_(root_ + "/journal"), clock_(clock) {}

std::string Journal::entryPath(const std::string& id) const { return dir_ + "/" + id + ".json"; }
std::string Journal::deliveredPath() const { return root_ + "/delivered.json"; }

Result<std::optional<JournalEntry>> Journal::pending(const std::string& session) {
  if (auto r = loadDelivered(); !r) return fail(r.error());
  auto names = listNames(dir_, ".json");
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    std::string path = dir_ + "/" + name;
    auto text = readJournalFile(path);
    if (!text) return fail(text.error());
    auto entry = decodeEntry(*text);
    // An entry lives under its job's name only: every later step (the
    // uncertain reply, removal after delivery, the never-twice check) finds it
    // there, so one under another name would be delivered again and again.
    if (!entry || !tcw::ValidID(entry->job.id) || name != entry->job.id + ".json") return fail(kErrInvalidJournal);
    // Compared this way round so that no stored time can overflow it.
    if (entry->job.session != session || entry->job.created < clock_.nowMillis() - kMaxJournalAge) {
      (void)::unlink(path.c_str());  // a failed delete is retried at the next scan
      continue;
    }
    if (!entry->reply) {
      tcw::Reply r;
      r.id = entry->job.id;
      r.ok = false;
      r.code = kCodeUncertain;
      r.error = kErrUncertain;
      entry->reply = std::move(r);
      if (auto s = save(*entry); !s) return fail(s.error());
    }
    return std::optional<JournalEntry>(std::move(*entry));
  }
  return std::optional<JournalEntry>();
}

Result<> Journal::save(const JournalEntry& e) {
  // The id names a file: only an identifier may.
  if (!tcw::ValidID(e.job.id)) return fail(kErrInvalidJournal);
  auto text = encodeEntry(e);
  if (!text) return fail(text.error());
  if (auto r = configfile::MakeDirs(dir_, 0700); !r) return r;
  return configfile::Write(entryPath(e.job.id), *text, 0600);
}

Result<> Journal::admit(const std::string& id) {
  if (!tcw::ValidID(id)) return fail(kErrInvalidJournal);
  if (auto r = loadDelivered(); !r) return r;
  if (::access(entryPath(id).c_str(), F_OK) == 0) return fail(kErrTwice);
  if (errno != ENOENT) return fail(Error(strf("stat %s", entryPath(id).c_str()), Error::fromErrno(errno)));
  auto it = delivered_.find(id);
  if (it != delivered_.end() && it->second > clock_.nowMillis()) return fail(kErrTwice);
  return {};
}

Result<> Journal::delivered(const JournalEntry& e) {
  if (auto r = loadDelivered(); !r) return r;
  // Kept in memory even if the write below fails: refusing more is safe.
  delivered_[e.job.id] = std::max(delivered_[e.job.id], e.job.expires);
  pruneDelivered();

  json::Value jobs = json::Value::array();
  for (const auto& [id, expires] : delivered_) {
    json::Value j = json::Value::object();
    j["id"] = id;
    j["expires"] = expires;
    jobs.push_back(std::move(j));
  }
  json::Value doc = json::Value::object();
  doc["jobs"] = std::move(jobs);
  // Durable before the entry goes: a crash in between leaves both, and the
  // entry is then delivered again, never run again.
  if (auto w = configfile::Write(deliveredPath(), json::dump(doc), 0600); !w) return w;
  if (::unlink(entryPath(e.job.id).c_str()) != 0 && errno != ENOENT)
    return fail(Error(strf("remove %s", entryPath(e.job.id).c_str()), Error::fromErrno(errno)));
  return {};
}

Result<> Journal::loadDelivered() {
  if (loaded_) return {};
  auto text = readJournalFile(deliveredPath());
  if (!text) {
    if (!text.error().is(std::errc::no_such_file_or_directory)) return fail(text.error());
    loaded_ = true;
    return {};
  }
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return fail(kErrInvalidJournal);
  auto jobs = v->find("jobs");
  if (jobs != v->end() && !jobs->is_null()) {
    if (!jobs->is_array()) return fail(kErrInvalidJournal);
    for (const auto& j : *jobs) {
      if (!j.is_object()) return fail(kErrInvalidJournal);
      std::string id = json::getString(j, "id");
      if (!tcw::ValidID(id)) return fail(kErrInvalidJournal);
      delivered_[id] = json::getInt(j, "expires");
    }
  }
  loaded_ = true;
  pruneDelivered();
  return {};
}

void Journal::pruneDelivered() {
  int64_t now = clock_.nowMillis();
  std::erase_if(delivered_, [now](const auto& kv) { return kv.second <= now; });
  if (delivered_.size() <= kMaxDelivered) return;
  std::vector<std::pair<int64_t, std::string>> byExpiry;
  for (const auto& [id, expires] : delivered_) byExpiry.emplace_back(expires, id);
  std::sort(byExpiry.begin(), byExpiry.end());
  for (size_t i = 0; i + kMaxDelivered < byExpiry.size(); ++i) delivered_.erase(byExpiry[i].second);
}

}  // namespace ostrel::agent
