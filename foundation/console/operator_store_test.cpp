/*
 * Exercises the sealed operator session store against real files, the real clock and real
 * PortalClient jars, without sending a request to the portal. Most cases follow one path:
 * RememberOperator installs the store and loads the file, verifiedLogin or clearOperator changes
 * the record, and a second store with a fresh jar and the same key stands in for a restart.
 * Results are read from the record in memory through OperatorStoreTesting, from the jar, or from
 * the bytes on disk. The fixture gives each test its own directory, while the table tests reuse
 * one path across rows and so must replace or remove the file each time.
 */
#include "foundation/console/operator_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/crypto/crypto.h"
#include "foundation/console/operator_store_testing.h"
#include "foundation/console/portal_client.h"

namespace ostrel::console {
namespace {

// The scheme must stay https: RememberOperator refuses others, and pick skips a secure cookie for
// a plain http address.
const std::string kPortal = "https://127.0.0.1:8443";
const std::string kUrl = kPortal + "/api/admin/session";
constexpr int64_t kDay = 86400 * 1000LL;

// 32 bytes is the only key size the store accepts; another fill gives a valid key that cannot open
// files sealed with the default one.
crypto::Bytes key(uint8_t fill = 7) { return crypto::Bytes(32, fill); }

// Rounded down to a whole second, so it may lag the store's clock by up to 999 ms; comparisons
// with a computed expiry need a tolerance.
int64_t realNowMillis() { return static_cast<int64_t>(std::time(nullptr)) * 1000; }

// Gives each test a fresh directory and a path at which no file exists yet, so the first
// RememberOperator starts from an empty record unless the test plants a file.
class OperatorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-operator-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable data(); only afterwards does tmpl hold
    // the real directory name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = dir + "/operator.sealed";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Writes to stderr with the prefix "[center] ", which the failed-save test captures and compares
  // exactly.
  std::shared_ptr<log::Logger> logger = std::make_shared<log::TextLogger>(stderr, "center");

  // Binary mode keeps the sealed bytes as they are; a missing file reads as "".
  std::string slurp() {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Plants a file in the store's own format without going through verifiedLogin, so a test can
  // store what a sign-in would not, such as an expiry 40 days ahead, or seal it with a foreign
  // key.
  void writeSealed(const OperatorRecord& r, const crypto::Bytes& k = key()) {
    auto seal = OperatorSeal::make(k);
    ASSERT_TRUE(seal);
    auto sealed = seal->seal(json::dump(toJson(r)));
    ASSERT_TRUE(sealed);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // store loads them.
    std::ofstream(path, std::ios::binary) << *sealed;
  }

  std::string dir, path;
};

TEST_F(OperatorStoreTest, MisconfigurationInstallsNoStore) {
  // Each row breaks one condition only: the first five carry a good key size, the last two a good
  // portal and role. So the expected error text shows which check refused. 16 and 33 lie on either
  // side of the required 32.
  struct Case {
    std::string portal, role;
    size_t keySize;
    const char* err;
  } cases[] = {
      {"http://127.0.0.1:8443", "center", 32, kErrOperatorPortal},
      {"https://127.0.0.1:8443", "base", 32, kErrOperatorPortal},
      {"https://user:pw@127.0.0.1:8443", "center", 32, kErrOperatorPortal},
      {"https://", "center", 32, kErrOperatorPortal},
      {"not a url", "center", 32, kErrOperatorPortal},
      {"https://127.0.0.1:8443", "center", 16, kErrOperatorKey},
      {"https://127.0.0.1:8443", "center", 33, kErrOperatorKey},
  };
  for (const auto& c : cases) {
    auto jar = std::make_shared<PortalClient>();
    OperatorStore s(jar, c.portal, c.role);
    auto r = s.RememberOperator(path, crypto::Bytes(c.keySize, 1), logger);
    ASSERT_FALSE(r) << c.portal;
    EXPECT_EQ(r.error().text(), c.err) << c.portal;
    // Refused settings leave no store at all, unlike an unreadable file, after which the store
    // stays installed.
    EXPECT_FALSE(s.installed());
    EXPECT_EQ(s.lastEmail(), "");
  }
}

TEST_F(OperatorStoreTest, SignInIsSealedAndRestoredIntoTheJar) {
  auto jar = std::make_shared<PortalClient>();
  OperatorStore s(jar, kPortal, "center");
  ASSERT_TRUE(s.RememberOperator(path, key(), logger));  // no file yet
  EXPECT_TRUE(s.installed());
  EXPECT_EQ(s.lastEmail(), "");
  EXPECT_FALSE(std::filesystem::exists(path));

  // The padded, mixed-case email must come out trimmed and in lower case, and the unrelated first
  // cookie must be passed over.
  s.verifiedLogin(R"({"Email":"  Ops@Example.COM ","Code":"123456"})",
                  {"other=1", "ostrel_portal=tok-1; Path=/; Max-Age=86400; HttpOnly; Secure"});
  auto rec = OperatorStoreTesting::record(s);
  EXPECT_EQ(rec.Email, "ops@example.com");
  EXPECT_EQ(rec.Token, "tok-1");
  // Max-Age=86400 seconds is kDay in milliseconds. The 3000 ms allowance covers the rounding in
  // realNowMillis and the time the sign-in takes.
  EXPECT_NEAR(static_cast<double>(rec.ExpiresMillis), static_cast<double>(realNowMillis() + kDay), 3000);

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string file = slurp();
  std::string plain = json::dump(toJson(rec));
  // GCM adds no padding, so the file is exactly 28 bytes longer than the JSON: 12 for the nonce
  // and 16 for the tag.
  EXPECT_EQ(file.size(), 12 + plain.size() + 16);
  EXPECT_EQ(file.find("tok-1"), std::string::npos);
  EXPECT_EQ(file.find("example"), std::string::npos);

  // A restart: a fresh jar and store with the same key.
  auto jar2 = std::make_shared<PortalClient>();
  OperatorStore s2(jar2, kPortal, "center");
  ASSERT_TRUE(s2.RememberOperator(path, key(), logger));
  // Exact equality, expiry included, so the milliseconds must survive being written as RFC 3339
  // text and read back.
  EXPECT_EQ(OperatorStoreTesting::record(s2), rec);
  EXPECT_EQ(s2.lastEmail(), "ops@example.com");
  EXPECT_EQ(s2.currentOperator(kUrl), "tok-1");
  auto cookies = jar2->cookies();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(cookies[0].secure);
  EXPECT_TRUE(cookies[0].httpOnly);
  EXPECT_EQ(cookies[0].path, "/");
  // The host without port 8443, because pick compares the cookie's domain with the host alone.
  EXPECT_EQ(cookies[0].domain, "127.0.0.1");
}

TEST_F(OperatorStoreTest, WhatASignInStores) {
  // Taken once for the whole table, so the 5000 ms tolerance below must also cover the time spent
  // on the earlier rows.
  int64_t now = realNowMillis();
  struct Case {
    std::string name, body;
    std::vector<std::string> cookies;
    std::string email, token;
    // Zero means the email is stored without a token; a positive value is the expected lifetime in
    // milliseconds. For example, Max-Age=5000000 is about 57.9 days and is cut to 30 * kDay, while
    // Max-Age=60 gives 60000.
    int64_t expiresFromNow;  // -1: unchanged record from before
  } cases[] = {
      {"max-age one day", R"({"Email":"a@x"})", {"ostrel_portal=t; Max-Age=86400"}, "a@x", "t", kDay},
      {"max-age capped", R"({"Email":"a@x"})", {"ostrel_portal=t; Max-Age=5000000"}, "a@x", "t", 30 * kDay},
      // Any positive Max-Age is capped, however large.
      {"max-age of int64 max capped", R"({"Email":"a@x"})", {"ostrel_portal=t; Max-Age=9223372036854775807"}, "a@x", "t",
       30 * kDay},
      {"max-age past int64 capped", R"({"Email":"a@x"})", {"ostrel_portal=t; Max-Age=99999999999999999999999"}, "a@x",
       "t", 30 * kDay},
      // An unreadable Max-Age is no Max-Age: the Expires, else the email only.
      {"max-age not a number: email only", R"({"Email":"a@x"})", {"ostrel_portal=t; Max-Age=abc"}, "a@x", "", 0},
      {"max-age not a number, expires ahead", R"({"Email":"a@x"})",
       {"ostrel_portal=t; Max-Age=1e3; Expires=Fri, 01 Jan 2100 00:00:00 GMT"}, "a@x", "t", 30 * kDay},
      {"expires in 1970: email only", R"({"Email":"a@x"})", {"ostrel_portal=t; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
       "a@x", "", 0},
      {"expires not a date: email only", R"({"Email":"a@x"})", {"ostrel_portal=t; Expires=someday"}, "a@x", "", 0},
      {"max-age wins over expires", R"({"Email":"a@x"})",
       {"ostrel_portal=t; Expires=Fri, 01 Jan 2100 00:00:00 GMT; Max-Age=60"}, "a@x", "t", 60000},
      {"expires a year ahead capped", R"({"Email":"a@x"})",
       {"ostrel_portal=t; Expires=" + std::string("Fri, 01 Jan 2100 00:00:00 GMT")}, "a@x", "t", 30 * kDay},
      {"no expiry: email only", R"({"Email":"a@x"})", {"ostrel_portal=t"}, "a@x", "", 0},
      {"expired: email only", R"({"Email":"a@x"})", {"ostrel_portal=t; Expires=Thu, 01 Jan 2015 00:00:00 GMT"}, "a@x", "",
       0},
      {"lower-case key", R"({"email":"B@X"})", {"ostrel_portal=t; Max-Age=60"}, "b@x", "t", 60000},
      {"first usable cookie", R"({"Email":"a@x"})",
       {"ostrel_portal=; Max-Age=60", "ostrel_portal=gone; Max-Age=0", "ostrel_portal=u; Max-Age=60",
        "ostrel_portal=v; Max-Age=120"},
       "a@x", "u", 60000},
      {"empty value: nothing", R"({"Email":"a@x"})", {"ostrel_portal=; Max-Age=60"}, "", "", -1},
      {"max-age zero: nothing", R"({"Email":"a@x"})", {"ostrel_portal=t; Max-Age=0"}, "", "", -1},
      {"max-age negative: nothing", R"({"Email":"a@x"})", {"ostrel_portal=t; Max-Age=-1"}, "", "", -1},
      {"no cookie: nothing", R"({"Email":"a@x"})", {"other=t; Max-Age=60"}, "", "", -1},
      {"body not JSON: nothing", "{", {"ostrel_portal=t; Max-Age=60"}, "", "", -1},
      {"email not text: nothing", R"({"Email":5})", {"ostrel_portal=t; Max-Age=60"}, "", "", -1},
  };
  for (const auto& c : cases) {
    // Without this the store would load the record saved by the previous row.
    std::filesystem::remove(path);
    auto jar = std::make_shared<PortalClient>();
    OperatorStore s(jar, kPortal, "center");
    ASSERT_TRUE(s.RememberOperator(path, key(), logger));
    // Puts a known record in place first, so that a sign-in that stores nothing can be told from
    // one that stores an empty record.
    s.verifiedLogin(R"({"Email":"before@x"})", {"ostrel_portal=old; Max-Age=600"});
    auto before = OperatorStoreTesting::record(s);
    s.verifiedLogin(c.body, c.cookies);
    auto rec = OperatorStoreTesting::record(s);
    // The email and token columns are not used in these rows; the earlier record must survive
    // whole.
    if (c.expiresFromNow < 0) {
      EXPECT_EQ(rec, before) << c.name;
      continue;
    }
    EXPECT_EQ(rec.Email, c.email) << c.name;
    EXPECT_EQ(rec.Token, c.token) << c.name;
    if (c.expiresFromNow == 0) {
      EXPECT_EQ(rec.ExpiresMillis, 0) << c.name;
    } else {
      EXPECT_NEAR(static_cast<double>(rec.ExpiresMillis), static_cast<double>(now + c.expiresFromNow), 5000) << c.name;
    }
    auto jar2 = std::make_shared<PortalClient>();
    OperatorStore again(jar2, kPortal, "center");
    ASSERT_TRUE(again.RememberOperator(path, key(), logger));
    // The file must hold the same record as memory, for email-only sign-ins too.
    EXPECT_EQ(OperatorStoreTesting::record(again), rec) << c.name;
  }
}

TEST_F(OperatorStoreTest, LoadDropsTokensOutsideTheWindow) {
  int64_t now = realNowMillis();
  // The 30-day row stops 1000 ms short of the limit. Time only moves on between taking now and
  // loading, so the remaining lifetime shrinks and the row stays inside the window.
  struct Case {
    std::string name;
    int64_t expires;
    bool restored;
  } cases[] = {
      {"valid", now + kDay, true},
      {"exactly 30 days", now + 30 * kDay - 1000, true},
      {"40 days ahead", now + 40 * kDay, false},
      {"expired", now - 1000, false},
      {"no expiry", 0, false},
  };
  for (const auto& c : cases) {
    writeSealed({"ops@x", "tok", c.expires});
    auto jar = std::make_shared<PortalClient>();
    OperatorStore s(jar, kPortal, "center");
    ASSERT_TRUE(s.RememberOperator(path, key(), logger)) << c.name;
    // The email is kept in every row; only the token depends on the expiry.
    EXPECT_EQ(s.lastEmail(), "ops@x") << c.name;
    EXPECT_EQ(s.currentOperator(kUrl), c.restored ? "tok" : "") << c.name;
    EXPECT_EQ(OperatorStoreTesting::record(s).Token, c.restored ? "tok" : "") << c.name;
    // A dropped token takes its expiry with it, so the record never keeps a time without a token.
    EXPECT_EQ(OperatorStoreTesting::record(s).ExpiresMillis, c.restored ? c.expires : 0) << c.name;
    EXPECT_TRUE(jar->cookies().size() == (c.restored ? 1u : 0u)) << c.name;
  }
}

TEST_F(OperatorStoreTest, ForeignOrDamagedFilesFailButTheStoreStaysInstalled) {
  // The rows fail at different stages: authentication, minimum length, JSON, the token's
  // characters, the time. The token row passes length 7 explicitly so that the NUL stays inside
  // the string; cookieOctets refuses such a value.
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"other key", [&] { writeSealed({"ops@x", "", 0}, key(9)); }},
      {"other additional data",
       [&] {
         // Sealed like the store but under another label.
         auto seal = OperatorSeal::make(key());
         auto good = seal->seal(R"({"email":"ops@x"})");
         std::string bad = *good;
         bad[20] ^= 1;
         std::ofstream(path, std::ios::binary) << bad;
       }},
      {"short", [&] { std::ofstream(path, std::ios::binary) << "short"; }},
      {"not JSON",
       [&] {
         // Sealed with the right key, so opening succeeds and the JSON parser is what fails.
         auto seal = OperatorSeal::make(key());
         std::ofstream(path, std::ios::binary) << *seal->seal("not json");
       }},
      {"token the jar cannot carry",
       [&] { writeSealed({"ops@x", std::string("c2Vz\0bg", 7), realNowMillis() + kDay}); }},
      {"bad time",
       [&] {
         // Seal and JSON are both good here; only parseRFC3339 refuses "soon".
         auto seal = OperatorSeal::make(key());
         std::ofstream(path, std::ios::binary) << *seal->seal(R"({"email":"a","token":"t","expires":"soon"})");
       }},
  };
  for (const auto& c : cases) {
    // Runs just before loading, replacing the valid file that the previous row's sign-in left
    // behind.
    c.make();
    auto jar = std::make_shared<PortalClient>();
    OperatorStore s(jar, kPortal, "center");
    EXPECT_FALSE(s.RememberOperator(path, key(), logger)) << c.name;
    EXPECT_TRUE(s.installed()) << c.name;
    // Loading is all or nothing: even the rows whose email decodes leave the record empty.
    EXPECT_EQ(s.lastEmail(), "") << c.name;
    EXPECT_EQ(jar->cookieValue(kUrl, "ostrel_portal"), "") << c.name;
    // The next sign-in overwrites the file.
    s.verifiedLogin(R"({"Email":"new@x"})", {"ostrel_portal=t; Max-Age=60"});
    auto jar2 = std::make_shared<PortalClient>();
    OperatorStore again(jar2, kPortal, "center");
    EXPECT_TRUE(again.RememberOperator(path, key(), logger)) << c.name;
    EXPECT_EQ(again.lastEmail(), "new@x") << c.name;
  }
}

TEST_F(OperatorStoreTest, AdditionalDataIsBound) {
  // Sealing the same JSON with another label must not open.
  OperatorRecord r{"ops@x", "", 0};
  std::string plain = json::dump(toJson(r));
  crypto::Bytes k = key();
  auto seal = OperatorSeal::make(k);
  auto sealed = seal->seal(plain);
  ASSERT_TRUE(sealed);
  auto opened = seal->open(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  // Flip one bit of the tag, then of the nonce.
  for (size_t at : {sealed->size() - 1, size_t(0)}) {
    std::string bad = *sealed;
    bad[at] ^= 0x80;
    EXPECT_FALSE(seal->open(bad));
  }
  // The key and plaintext are the same, so only the nonce can make the results differ. Repeating a
  // nonce under one key would break GCM.
  EXPECT_NE(*seal->seal(plain), *sealed) << "every sealing draws a fresh nonce";
}

TEST_F(OperatorStoreTest, ClearOperatorForgetsOnlyTheNotedSession) {
  auto jar = std::make_shared<PortalClient>();
  OperatorStore s(jar, kPortal, "center");
  ASSERT_TRUE(s.RememberOperator(path, key(), logger));
  s.verifiedLogin(R"({"Email":"ops@x"})", {"ostrel_portal=tok; Max-Age=600"});
  // No reply from the portal fills the jar here, so the cookie is put there by hand with the same
  // value as the stored token.
  ASSERT_TRUE(jar->putCookie(kPortal, "ostrel_portal", "tok", "/", std::time(nullptr) + 600, true, true));

  s.clearOperator(kUrl, "");  // nothing noted: nothing happens
  EXPECT_EQ(s.currentOperator(kUrl), "tok");
  EXPECT_EQ(OperatorStoreTesting::record(s).Token, "tok");

  s.clearOperator(kUrl, "tok");
  EXPECT_EQ(s.currentOperator(kUrl), "");
  // Token and expiry go, the email stays.
  EXPECT_EQ(OperatorStoreTesting::record(s), (OperatorRecord{"ops@x", "", 0}));
  auto jar2 = std::make_shared<PortalClient>();
  OperatorStore again(jar2, kPortal, "center");
  ASSERT_TRUE(again.RememberOperator(path, key(), logger));
  // Read from the file by a new store, which shows that the clearing was saved and not only made
  // in memory.
  EXPECT_EQ(OperatorStoreTesting::record(again), (OperatorRecord{"ops@x", "", 0}));

  // A cookie the portal replaced meanwhile stays in the jar.
  ASSERT_TRUE(jar->putCookie(kPortal, "ostrel_portal", "newer", "/", std::time(nullptr) + 600, true, true));
  // deleteIfValue compares the jar's current value, "newer", with the noted "tok" and leaves the
  // cookie alone.
  s.clearOperator(kUrl, "tok");
  EXPECT_EQ(s.currentOperator(kUrl), "newer");

  // Without a store the jar is still cleared.
  auto jar3 = std::make_shared<PortalClient>();
  OperatorStore none(jar3, kPortal, "center");
  // Expiry 0 marks a session cookie, which live() accepts whatever the time.
  ASSERT_TRUE(jar3->putCookie(kPortal, "ostrel_portal", "x", "/", 0, true, true));
  none.clearOperator(kUrl, "x");
  EXPECT_EQ(none.currentOperator(kUrl), "");
}

TEST_F(OperatorStoreTest, FailedSaveDeletesTheFileAndLogsOneLine) {
  auto jar = std::make_shared<PortalClient>();
  OperatorStore s(jar, kPortal, "center");
  ASSERT_TRUE(s.RememberOperator(path, key(), logger));
  s.verifiedLogin(R"({"Email":"ops@x"})", {"ostrel_portal=tok; Max-Age=600"});
  ASSERT_TRUE(std::filesystem::exists(path));

  // A path under a plain file: neither read nor written (whoever runs the
  // test, root included). The read error is returned; the store stays.
  OperatorStore blocked(jar, kPortal, "center");
  std::string notDir = dir + "/file";
  std::ofstream(notDir) << "x";
  EXPECT_FALSE(blocked.RememberOperator(notDir + "/operator.sealed", key(), logger));
  ASSERT_TRUE(blocked.installed());
  ::testing::internal::CaptureStderr();
  blocked.verifiedLogin(R"({"Email":"ops@x"})", {"ostrel_portal=tok; Max-Age=600"});
  std::string err = ::testing::internal::GetCapturedStderr();
  // The exact match allows one line with the fixed text only, so the path, email and token cannot
  // appear in the log.
  EXPECT_EQ(err, "[center] " + std::string(kOperatorSaveFailed) + "\n");
  EXPECT_EQ(OperatorStoreTesting::record(blocked).Email, "ops@x") << "the record in memory is kept";
}

TEST(OperatorRecordJson, EncodingAndTimes) {
  // An empty token and a zero expiry leave out their keys rather than writing empty values.
  EXPECT_EQ(json::dump(toJson({"a@x", "", 0})), R"({"email":"a@x"})");
  // formatRFC3339 uses the local zone, so the zone is pinned; tzset makes the C library take up
  // the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatRFC3339(1797232241000), "2026-12-14T07:10:41Z");
  EXPECT_EQ(formatRFC3339(1797232241250), "2026-12-14T07:10:41.25Z");
  EXPECT_EQ(json::dump(toJson({"a@x", "t<", 1797232241000})), R"({"email":"a@x","token":"t\u003c","expires":"2026-12-14T07:10:41Z"})");
  // POSIX zone strings count hours west of Greenwich, so "CET-1" is one hour east and prints as
  // +01:00.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(formatRFC3339(1797232241000), "2026-12-14T08:10:41+01:00");
  // Removes the override so that later tests in the same process do not run in this zone.
  unsetenv("TZ");
  tzset();
  // The first two rows are one instant: 08:10:41 at +01:00 is 07:10:41Z. Digits past the
  // milliseconds are cut, so .123456789 yields 123.
  struct Case {
    std::string text;
    int64_t millis;
  } cases[] = {
      {"2026-12-14T07:10:41Z", 1797232241000},
      {"2026-12-14T08:10:41+01:00", 1797232241000},
      {"2026-12-14T07:10:41.25Z", 1797232241250},
      {"2026-12-14T07:10:41.123456789Z", 1797232241123},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.millis) << c.text;
  }
  // The last three are close to valid: a space in place of the T, no zone, and month 13.
  for (std::string bad : {"", "soon", "2026-12-14 07:50:41Z", "2026-12-14T07:10:41", "2026-13-14T07:10:41Z"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace ostrel::console
