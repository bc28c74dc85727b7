// The operator store's opener on a random operator file, as RememberOperator
// finds it at start.
//
// The first input byte holds flags: bit 0 takes the rest as the plaintext
// record and seals it here (so that mutations reach the record reader past
// the authentication tag), else the rest is the file as it lies on disk;
// bit 1 seals with another key than the store's.
//
// Properties: the store is installed whatever the file holds; a file that
// does not open with the store's key fails and leaves the record empty; a
// record loads exactly when it parses; a loaded token lies within 30 days
// ahead and is the cookie the jar then sends to the portal (without one the
// jar sends none); the loaded record survives re-encoding; and after signing
// out, a fresh store reads back the email alone.
#include <filesystem>
#include <span>

#include "core/context/clock.h"
#include "foundation/console/operator_store.h"
#include "foundation/console/operator_store_testing.h"
#include "foundation/console/portal_client.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace ostrel;
using namespace ostrel::console;

const std::string kPortal = "https://portal.example.test";
const std::vector<uint8_t> kKey(32, 0x42), kOtherKey(32, 0x24);

fuzz::ScratchDir* scratch;
FakeClock* fakeClock;

Result<> remember(OperatorStore& s, const std::string& path) {
  static auto logger = std::make_shared<log::TextLogger>(stderr, "center");
  return s.RememberOperator(path, std::span<const uint8_t>(kKey), logger);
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
  std::string_view rest = fuzz::text(data + 1, size - 1);
  const std::string path = scratch->path() + "/operator.sealed";

  std::string file(rest);
  if (flags & 1) {
    auto seal = OperatorSeal::make((flags & 2) ? kOtherKey : kKey);
    FUZZ_CHECK(seal.has_value());
    auto sealed = seal->seal(rest);
    FUZZ_CHECK(sealed.has_value());
    file = std::move(*sealed);
  }
  fuzz::putFile(path, file);

  auto jar = std::make_shared<PortalClient>();
  OperatorStore store(jar, kPortal, "center", *fakeClock);
  auto loaded = remember(store, path);
  FUZZ_CHECK(store.installed());

  auto seal = OperatorSeal::make(kKey);
  auto plain = seal->open(file);
  if ((flags & 3) == 3) FUZZ_CHECK(!plain);
  std::optional<OperatorRecord> parsed;
  if (plain) {
    if (auto doc = json::parse(*plain)) {
      if (auto r = operatorRecordFromJson(*doc)) parsed = *r;
    }
  }
  if (!parsed) {
    FUZZ_CHECK(!loaded);
    FUZZ_CHECK(OperatorStoreTesting::record(store) == OperatorRecord{} && store.lastEmail().empty());
    FUZZ_CHECK(jar->cookieValue(kPortal, "ostrel_portal").empty());
    return 0;
  }
  if (!loaded) return 0;  // the jar refused the token; nothing else changed

  const OperatorRecord r = OperatorStoreTesting::record(store);
  const int64_t now = fakeClock->nowMillis();
  FUZZ_CHECK(r.Email == parsed->Email && store.lastEmail() == r.Email);
  if (r.Token.empty()) {
    FUZZ_CHECK(r.ExpiresMillis == 0);
    FUZZ_CHECK(jar->cookieValue(kPortal, "ostrel_portal").empty());
  } else {
    FUZZ_CHECK(r.Token == parsed->Token && r.ExpiresMillis == parsed->ExpiresMillis);
    FUZZ_CHECK(now < r.ExpiresMillis && r.ExpiresMillis <= now + kOperatorTokenCapMillis);
    FUZZ_CHECK(jar->cookieValue(kPortal, "ostrel_portal") == r.Token);
  }
  auto back = operatorRecordFromJson(toJson(r));
  FUZZ_CHECK(back && *back == r);

  // Sign-out rewrites the file without the token; a fresh start reads it.
  store.clearOperator(kPortal + "/api/admin/logout", r.Token);
  auto jar2 = std::make_shared<PortalClient>();
  OperatorStore again(jar2, kPortal, "center", *fakeClock);
  auto reloaded = remember(again, path);
  FUZZ_CHECK(reloaded.has_value());
  FUZZ_CHECK(OperatorStoreTesting::record(again) == OperatorRecord{.Email = r.Email});
  FUZZ_CHECK(jar2->cookieValue(kPortal, "ostrel_portal").empty());
  return 0;
}
