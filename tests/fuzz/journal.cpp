// The agent's journal as it reads a state directory left by an earlier run:
// a random journal entry file, or a random accepted-job record ("accepted.log")
// beside a sound entry, through the same scan the loop does at every exchange.
//
// The first input byte holds flags: bit 0 puts the rest into the record
// (else into a journal entry), bit 1 scans for the entry's own session (else
// another one), bit 2 names the entry file by its job id (else by a fixed id).
//
// Properties: an entry that decodes survives re-encoding (its reply data
// normalised once, then stable); the scan fails with "invalid journal;
// refusing execution" for exactly the files that are not an entry of a job
// with an identifier, named by it; what the scan hands out belongs to the
// session, carries a reply and is on disk as handed out; once delivered it
// is never handed out or admitted again, in either letter case, also by a
// journal that reads the directory afresh.
#include <cctype>
#include <filesystem>

#include "core/context/clock.h"
#include "core/modules/testcontrolwire/id.h"
#include "foundation/agent/journal.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace ostrel;
using namespace ostrel::agent;
namespace fs = std::filesystem;
namespace tcw = ostrel::testcontrolwire;

constexpr const char* kSession = "5f0c3e9a1b2d4c6e8f0a1b2c3d4e5f60";
constexpr const char* kFixedID = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr const char* kSoundID = "00000000000000000000000000000001";

fuzz::ScratchDir* scratch;
FakeClock* fakeClock;

bool invalid(const Error& e) { return e.text() == kErrInvalidJournal; }

// The file's entry as the store reads it back.
std::optional<JournalEntry> onDisk(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::string text(fs::file_size(path), '\0');
  std::FILE* f = std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(f && std::fread(text.data(), 1, text.size(), f) == text.size());
  std::fclose(f);
  auto e = decodeEntry(text);
  FUZZ_CHECK(e.has_value());
  return *e;
}

// Hands out e (already checked), delivers it, and checks that it is gone for
// good.
void deliver(Journal& journal, const JournalEntry& e, const std::string& session) {
  FUZZ_CHECK(e.job.session == session && tcw::ValidID(e.job.id) && e.reply.has_value());
  auto stored = onDisk(journal.entryPath(e.job.id));
  FUZZ_CHECK(stored && *stored == e);
  auto twice = journal.admit(e.job);
  FUZZ_CHECK(!twice && twice.error().text() == kErrTwice);

  FUZZ_CHECK(journal.delivered(e).has_value());
  FUZZ_CHECK(!onDisk(journal.entryPath(e.job.id)));
  Journal fresh(scratch->path(), *fakeClock);
  for (Journal* j : {&journal, &fresh}) {
    auto again = j->pending(session);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(!*again || (*again)->job.id != e.job.id);
    tcw::Job upper = e.job;
    for (char& c : upper.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const tcw::Job& job : {e.job, upper}) {
      auto admitted = j->admit(job);
      FUZZ_CHECK(!admitted && admitted.error().text() == kErrTwice);
    }
  }
}

JournalEntry soundEntry() {
  JournalEntry e;
  e.job.id = kSoundID;
  e.job.peer = "12D3KooWxyz";
  e.job.session = kSession;
  e.job.actor = "operator@example.com";
  e.job.command.id = kSoundID;
  e.job.command.op = "plugin.list";
  e.job.status = "queued";
  e.job.created = fakeClock->nowMillis() - 1000;
  e.job.expires = fakeClock->nowMillis() + 60000;
  e.reply = tcw::Reply{.id = kSoundID, .ok = true, .data = "[]"};
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = new fuzz::ScratchDir();
  fakeClock = new FakeClock();
  std::atexit([] { delete scratch; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view text = fuzz::text(data + 1, size - 1);
  const std::string root = scratch->path();
  std::error_code ec;
  fs::remove_all(fs::path(root) / "journal", ec);
  fs::remove(fs::path(root) / "accepted.log", ec);
  fs::create_directories(fs::path(root) / "journal");
  Journal journal(root, *fakeClock);

  if (flags & 1) {
    // A damaged record of accepted jobs beside one sound entry.
    fuzz::putFile(journal.recordPath(), text);
    JournalEntry sound = soundEntry();
    FUZZ_CHECK(journal.save(sound).has_value());
    auto p = journal.pending(kSession);
    if (!p) {
      FUZZ_CHECK(invalid(p.error()));
      return 0;
    }
    // Kept unless the record's mark puts it out of the age window.
    if (!*p) {
      FUZZ_CHECK(journal.mark() > sound.job.created + kMaxJournalAge && !onDisk(journal.entryPath(kSoundID)));
      return 0;
    }
    FUZZ_CHECK(**p == sound);
    deliver(journal, **p, kSession);
    return 0;
  }

  auto decoded = decodeEntry(text);
  if (decoded) {
    auto encoded = encodeEntry(*decoded);
    FUZZ_CHECK(encoded.has_value());
    auto again = decodeEntry(*encoded);
    FUZZ_CHECK(again && *again == *decoded);
    auto reencoded = encodeEntry(*again);
    FUZZ_CHECK(reencoded && *reencoded == *encoded);
  }
  bool validID = decoded && tcw::ValidID(decoded->job.id);
  std::string name = (flags & 4) && validID ? decoded->job.id : kFixedID;
  fuzz::putFile(journal.entryPath(name), text);
  std::string session = (flags & 2) && decoded ? decoded->job.session : kSession;

  auto p = journal.pending(session);
  bool sound = validID && canonicalID(name) == canonicalID(decoded->job.id);
  if (!sound) {
    FUZZ_CHECK(!p && invalid(p.error()));
    return 0;
  }
  FUZZ_CHECK(p.has_value());
  // Nothing accepted yet: no age window, only the session decides.
  bool kept = decoded->job.session == session;
  FUZZ_CHECK(p->has_value() == kept);
  if (!kept) {
    FUZZ_CHECK(!onDisk(journal.entryPath(name)));
    return 0;
  }
  if (decoded->reply) {
    FUZZ_CHECK(**p == *decoded);
  } else {
    FUZZ_CHECK((*p)->job == decoded->job && (*p)->reply->code == kCodeUncertain && !(*p)->reply->ok);
  }
  deliver(journal, **p, session);
  return 0;
}
