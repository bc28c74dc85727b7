// The admin commands, run in process against a SQLite data directory.
#include "cloud/cmd/ostrel-cloud/app.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cloud/cmd/ostrel-cloud/listen_address.h"
#include "cloud/store/store.h"
#include "core/json/json.h"
#include "core/errors/error.h"

namespace ostrel::cloud::app {
namespace {

// Checks the ostrel-cloud command line by calling Run inside the test process and comparing the
// exit status, output and errors. Each fixture test owns one data directory, so successive runs
// see what earlier runs wrote to cloud.db, and the order of the calls within a test matters. Peers
// cannot be created from the command line, so tests that need one write it through the store
// directly, between runs. Results are then read back through other commands, through the store or
// from the file system. Two tests also call the listen address parser and the default enrolment
// policy as plain functions.
const std::string kPeer = "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf";
const std::string kSession = "11111111111111111111111111111111";
// Has the 32 hexadecimal characters that job add demands of a command id. It also serves as the
// nonce of the peer's poll, which does not stop it from being used as a job id later.
const std::string kId = "0123456789abcdef0123456789abcdef";

// The login name that the command line's actor carries.
std::string userName() {
  // Looks up the effective user and falls back to the numeric id when the system has no entry for
  // it. The tests compare this text exactly with the recorded actor, so it has to be derived as
  // the program derives it.
  passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : std::to_string(geteuid());
}

struct Ran {
  int status;
  std::string out, err;
};

// Gives each test a private data directory and helpers to run commands in it. SetUp removes the
// directory but does not create it, so a test starts without a store and with no directory at all.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side apart. Clearing the
    // path first covers a run that died before TearDown, whose process id may come round again.
    dir_ = std::filesystem::temp_directory_path() /
           strf("ostrel-app-%d-%s", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Ran run(std::vector<std::string> args) {
    // Put in front so that the caller's arguments can follow with a command or more flags. A test
    // may pass its own -data after this one, and the later value is the one used.
    args.insert(args.begin(), {"-data", dir_.string()});
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    int status = app::Run(args, out, err);
    auto slurp = [](FILE* f) {
      std::string s;
      // Run leaves the position at the end of what it wrote, so without going back the read would
      // return nothing. Closing the stream afterwards also deletes the temporary file.
      rewind(f);
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      fclose(f);
      return s;
    };
    return Ran{status, slurp(out), slurp(err)};
  }

  // A plugin base that has polled once.
  void agentAppears() {
    // The store is open only until this helper returns, so the next run opens the database afresh.
    // A failed ASSERT in here ends the helper only, not the test that called it.
    auto st = store::open((dir_ / "cloud.db").string());
    ASSERT_TRUE(st) << st.error().text();
    store::AgentCall c;
    c.peer = kPeer;
    c.nonce = kId;
    c.at = 1;
    c.session = kSession;
    c.consented = 1765000000000;
    c.name = "lab-pc";
    auto p = (*st)->poll(c, 1765000000000);
    // The first poll of an unknown peer is admitted at once here, since no stricter enrolment is
    // set on the store. The tests rely on this to queue jobs without an approve step.
    ASSERT_TRUE(p && p->admission == store::Admission::admitted);
  }

  std::filesystem::path dir_;
};

TEST_F(AppTest, JobAddValidatesAndKeepsTheCommandBytes) {
  // The space after the comma is deliberate: parsing the command and printing it again would
  // normally drop it, so finding it in the output later shows that the original bytes were kept.
  std::string command = R"({"id":")" + kId + R"(", "op":"plugin.list"})";
  // Status 1 stands for a well-formed command line that was refused, status 2 for a wrong one that
  // gets the usage text.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } before[] = {
      {{"job", "add", kPeer, command}, 1, "unknown peer"},
      {{"job", "add", kPeer}, 2, "usage: ostrel-cloud [flags] job add PEER COMMAND-JSON"},
  };
  for (auto& c : before) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  agentAppears();
  // These run once the peer exists, so the refusal can only come from the command itself: an
  // operation outside the allowed set, an id of the wrong length, and JSON that is not an object.
  Case refused[] = {
      {{"job", "add", kPeer, R"({"id":")" + kId + R"(","op":"format.disk"})"}, 1, "unsupported test operation"},
      {{"job", "add", kPeer, R"({"id":"short","op":"plugin.list"})"}, 1, "32-character hexadecimal command id required"},
      {{"job", "add", kPeer, "[1]"}, 1, "command must be one JSON object"},
  };
  for (auto& c : refused) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The newlines around the command are trimmed, while everything between the braces stays as
  // typed.
  auto added = run({"job", "add", kPeer, "\n" + command + "\n"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find(R"("command":)" + command), std::string::npos) << added.out;
  EXPECT_NE(added.out.find(R"("actor":"cli:)" + userName() + R"(")"), std::string::npos) << added.out;
  EXPECT_NE(added.out.find(R"("status":"queued")"), std::string::npos);
  auto shown = run({"job", "show", kId});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, added.out);
  EXPECT_EQ(run({"job", "add", kPeer, command}).status, 1);  // the id is taken
}

TEST_F(AppTest, PeersRevokeAndServeRefusals) {
  auto empty = run({"peers"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");
  agentAppears();
  auto listed = run({"peers"});
  ASSERT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find(R"({"peer":")" + kPeer + R"(","name":"lab-pc")"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(R"("state":"active")"), std::string::npos);
  EXPECT_NE(listed.out.find(R"("enrolment":"admitted")"), std::string::npos);
  ASSERT_EQ(run({"revoke", kPeer}).status, 0);
  auto revoked = run({"peers"}).out;
  EXPECT_NE(revoked.find(R"("state":"revoked")"), std::string::npos);
  EXPECT_NE(revoked.find(R"("enrolment":"revoked")"), std::string::npos);

  // Re-admission, audited under the command line's user.
  auto approved = run({"peers", "approve", kPeer});
  ASSERT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(approved.out, "approved\n");
  EXPECT_NE(run({"peers"}).out.find(R"("enrolment":"admitted")"), std::string::npos);
  // Approving an admitted peer changes nothing and so writes no audit row, which the count of two
  // below depends on.
  EXPECT_EQ(run({"peers", "approve", kPeer}).out, "already admitted\n");
  auto unknown = run({"peers", "approve", "NOPE"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("unknown peer NOPE"), std::string::npos) << unknown.err;
  EXPECT_EQ(run({"peers", "approve"}).status, 2);
  {
    auto st = store::open((dir_ / "cloud.db").string());
    ASSERT_TRUE(st);
    auto audit = (*st)->audit(10);
    ASSERT_TRUE(audit);
    // Five commands ran since the peer appeared, but only the first revoke and the first approve
    // changed anything. The repeated approval, the unknown peer and the missing argument leave no
    // row.
    ASSERT_EQ(audit->size(), 2u);  // newest first: the approval, then the revocation
    EXPECT_EQ((*audit)[1].action, "revoke");
    EXPECT_TRUE((*audit)[0].actor.starts_with("cli:")) << (*audit)[0].actor;
    // The prefix "cli:" is four characters long, so anything longer proves that a user name
    // follows it.
    EXPECT_GT((*audit)[0].actor.size(), 4u);
    EXPECT_EQ((*audit)[0].action, "approve");
    EXPECT_EQ((*audit)[0].peer, kPeer);
  }

  for (auto [args, text] : {std::pair<std::vector<std::string>, std::string>{{"-enroll", "maybe"}, "-enroll must be open or approve"},
                            {{"-max-connections", "0"}, "-max-connections must be a number from 1 to"},
                            {{"-max-held-polls", "12x"}, "-max-held-polls must be a number from 1 to"},
                            {{"-max-held-per-peer", ""}, "-max-held-per-peer must be a number from 1 to"}}) {
    // A valid loopback address leaves the flag under test as the only thing to refuse. The loop
    // variables are copies, so inserting here does not touch the table.
    args.insert(args.begin(), {"-listen", "127.0.0.1:0"});
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  }

  auto half = run({"-tls-cert", "c.pem"});
  EXPECT_EQ(half.status, 1);
  EXPECT_NE(half.err.find("-tls-cert and -tls-key go together"), std::string::npos) << half.err;
  // Neither file exists, and the certificate chain is the one reported.
  auto missing = run({"-listen", "127.0.0.1:0", "-tls-cert", "missing-c.pem", "-tls-key", "missing-k.pem"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("tls: certificate chain missing-c.pem"), std::string::npos) << missing.err;
  // No certificate is given here, and without one an address reachable from other machines is
  // refused.
  auto wide = run({"-listen", "0.0.0.0:8443"});
  EXPECT_EQ(wide.status, 1);
  EXPECT_NE(wide.err.find("127.0.0.1 only"), std::string::npos) << wide.err;
  EXPECT_EQ(run({"frobnicate"}).status, 2);

  // The assistant's settings: a bounded time-out, and the key only ever
  // sent over HTTPS.
  auto timeout = run({"-listen", "127.0.0.1:0", "-assistant-timeout", "0"});
  EXPECT_EQ(timeout.status, 1);
  EXPECT_NE(timeout.err.find("-assistant-timeout must be 1 to 600 seconds"), std::string::npos) << timeout.err;
  ::setenv("OSTREL_ASSISTANT_KEY", "sk-secret-value", 1);
  // Run reads the environment of this very process, so the variable is set for this one call and
  // removed before the checks. Plain http is refused even for a loopback address.
  auto plain = run({"-listen", "127.0.0.1:0", "-assistant-url", "http://127.0.0.1:1/chat/completions"});
  ::unsetenv("OSTREL_ASSISTANT_KEY");
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("assistant URL must be https://"), std::string::npos) << plain.err;
  // The error must not echo the key, as it may end up in logs.
  EXPECT_EQ(plain.err.find("sk-secret-value"), std::string::npos);
}

TEST(DefaultEnrolment, OpenOnLoopbackOnlyApproveElsewhere) {
  for (const char* host : {"127.0.0.1", "127.8.9.10", "localhost"})
    EXPECT_EQ(defaultEnrolment(host), store::Enrolment::open) << host;
  for (const char* host : {"0.0.0.0", "10.0.0.1", "192.168.1.5", "128.0.0.1", "example.org", ""})
    EXPECT_EQ(defaultEnrolment(host), store::Enrolment::approve) << host;
}

TEST_F(AppTest, OperatorAddListRemove) {
  EXPECT_EQ(run({"operator", "add", " Ops@Example.org"}).status, 0);
  EXPECT_EQ(run({"operator", "add", "b@example.org"}).status, 0);
  auto listed = run({"operator", "list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "b@example.org\nops@example.org\n");
  EXPECT_EQ(run({"operator", "remove", "ops@example.org"}).status, 0);
  auto gone = run({"operator", "remove", "ops@example.org"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("operator ops@example.org not found"), std::string::npos) << gone.err;
  auto bad = run({"operator", "add", "not-an-email"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("not-an-email is not an email address"), std::string::npos) << bad.err;
  EXPECT_EQ(run({"operator", "add"}).status, 2);
  EXPECT_EQ(run({"operator", "list"}).out, "b@example.org\n");
}

TEST_F(AppTest, ListenAddressIsParsedStrictly) {
  // Covers what lenient number and address parsers let through: signs, spaces, trailing letters,
  // and short forms such as 127.1. Of the ports, 65536 is one past the limit, and 0080000 is 80000
  // and so too large despite its leading zeros.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"127.0.0.1:abc", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:65536", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:-1", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:+80", "the port must be a number from 0 to 65535"},
      {"127.0.0.1: 80", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:80x", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:0080000", "the port must be a number from 0 to 65535"},
      {"127.0.0.1", "want HOST:PORT"},
      {":8443", "the host must be an IPv4 address"},
      {"127.1:8443", "the host must be an IPv4 address"},
      {"example.org:8443", "the host must be an IPv4 address"},
      {"[::1]:8443", "IPv6 addresses are not supported"},
      {"::1:8443", "IPv6 addresses are not supported"},
  };
  for (const auto& b : bad) {
    auto p = parseListenAddress(b.text);
    ASSERT_FALSE(p) << b.text;
    // Position 0 means the message starts with the address exactly as typed.
    EXPECT_EQ(p.error().text().find("listen address " + b.text + ": "), 0u) << p.error().text();
    EXPECT_NE(p.error().text().find(b.error), std::string::npos) << p.error().text();
    // The program refuses it before serving, with status 1.
    auto r = run({"-listen", b.text});
    EXPECT_EQ(r.status, 1) << b.text;
    EXPECT_NE(r.err.find(p.error().text()), std::string::npos) << r.err;
  }
  struct Good {
    std::string text, host;
    uint16_t port;
  } good[] = {{"127.0.0.1:8443", "127.0.0.1", 8443},
              {"localhost:0", "127.0.0.1", 0},
              {"0.0.0.0:65535", "0.0.0.0", 65535},
              {"10.1.2.3:00443", "10.1.2.3", 443}};
  for (const auto& g : good) {
    auto p = parseListenAddress(g.text);
    ASSERT_TRUE(p) << g.text << ": " << p.error().text();
    EXPECT_EQ(p->host, g.host);
    EXPECT_EQ(p->port, g.port);
  }
}

// Keeps the permission bits and drops the file type. A path that cannot be read gives 0, which
// matches none of the modes expected below.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string slurp(const std::filesystem::path& p) {
  FILE* f = fopen(p.c_str(), "rb");
  if (!f) return "";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

TEST_F(AppTest, ExistingDirectoriesAreLeftAsTheyAreAndKeysAreNotReplacedUnasked) {
  std::filesystem::create_directories(dir_);
  auto made = [&](const std::string& name, mode_t mode) {
    auto p = dir_ / name;
    // Creation is subject to the umask, which would turn 0777 into 0755 under a umask of 022, so
    // the mode is set separately afterwards.
    std::filesystem::create_directory(p);
    ::chmod(p.c_str(), mode);
    return p;
  };
  // A folder of the user's, readable by the group: used, not changed.
  auto certs = made("certs", 0750);
  ASSERT_EQ(run({"dev-cert", certs.string()}).status, 0);
  EXPECT_EQ(modeOf(certs), 0750u);
  EXPECT_EQ(modeOf(certs / "server.key"), 0600u);
  std::string key = slurp(certs / "server.key");
  // An existing key stays unless --force says otherwise.
  auto again = run({"dev-cert", certs.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find((certs / "server.key").string() + " already exists: give --force"), std::string::npos)
      << again.err;
  EXPECT_EQ(slurp(certs / "server.key"), key);
  ASSERT_EQ(run({"dev-cert", "--force", certs.string()}).status, 0);
  EXPECT_NE(slurp(certs / "server.key"), key);
  EXPECT_EQ(modeOf(certs), 0750u);
  // A folder others may write to is refused and left alone.
  for (mode_t mode : {0777, 0770, 0702}) {
    // The three modes cover write access for group and others, for the group alone, and for others
    // alone; either one is enough to be refused.
    auto open = made(strf("open%o", mode), mode);
    auto r = run({"dev-cert", open.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(open.string() + strf(" is writable by other users (mode %04o)", mode)), std::string::npos)
        << r.err;
    EXPECT_EQ(modeOf(open), mode);
    // The refusal comes before any key is written, so no private key lands in a folder that others
    // control.
    EXPECT_FALSE(std::filesystem::exists(open / "server.key"));
  }
  // A new folder is made private.
  ASSERT_EQ(run({"dev-cert", (dir_ / "new" / "certs").string()}).status, 0);
  EXPECT_EQ(modeOf(dir_ / "new" / "certs"), 0700u);

  // The same for -data (run() passes dir_ itself, which is 0700).
  auto data = made("data", 0755);
  // This -data follows the one that run() adds and replaces it, so the check applies to this
  // folder and not to dir_.
  auto listed = run({"-data", data.string(), "operator", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(modeOf(data), 0755u);
  auto shared = made("shared", 0777);
  auto refused = run({"-data", shared.string(), "operator", "list"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(shared.string() + " is writable by other users"), std::string::npos) << refused.err;
  EXPECT_EQ(modeOf(shared), 0777u);
  EXPECT_FALSE(std::filesystem::exists(shared / "cloud.db"));
}

TEST_F(AppTest, CommandLineChangesAreAuditedAndTheAuditIsPrinted) {
  // No command has run yet to create the directory, and the store is opened in it next.
  std::filesystem::create_directories(dir_);
  agentAppears();
  const std::string actor = "cli:" + userName();
  std::string command = R"({"id":")" + kId + R"(","op":"plugin.list"})";
  ASSERT_EQ(run({"job", "add", kPeer, command}).status, 0);
  ASSERT_EQ(run({"operator", "add", "ops@example.org"}).status, 0);
  ASSERT_EQ(run({"operator", "remove", "ops@example.org"}).status, 0);
  ASSERT_EQ(run({"revoke", kPeer}).status, 0);
  // A refused change leaves no row.
  ASSERT_EQ(run({"job", "add", kPeer, command}).status, 1);

  auto printed = run({"audit"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  std::vector<json::Value> rows;
  size_t at = 0;
  // Only text that ends in a newline counts as a row, so an unfinished last line would be missed
  // here and show up in the row count.
  for (size_t nl; (nl = printed.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto v = json::parse(printed.out.substr(at, nl - at));
    ASSERT_TRUE(v && v->is_object()) << printed.out;
    rows.push_back(*v);
  }
  // Four changes succeeded and the fifth was refused. The rows come oldest first, the reverse of
  // what the store's own audit call returns.
  ASSERT_EQ(rows.size(), 4u) << printed.out;
  EXPECT_EQ(rows[0]["action"], "job");
  EXPECT_EQ(rows[0]["peer"], kPeer);
  EXPECT_EQ(rows[0]["op"], "plugin.list");
  EXPECT_EQ(rows[0]["job"], kId);
  EXPECT_EQ(rows[1]["action"], "operator.add");
  EXPECT_EQ(rows[1]["subject"], "ops@example.org");
  EXPECT_EQ(rows[2]["action"], "operator.remove");
  EXPECT_EQ(rows[3]["action"], "revoke");
  for (const auto& r : rows) EXPECT_EQ(r["actor"], actor);
  auto job = json::parse(run({"job", "show", kId}).out);
  EXPECT_EQ((*job)["actor"], actor);

  // --since: Unix milliseconds or RFC 3339, at or after.
  int64_t last = rows[3]["at"].get<int64_t>();
  // One millisecond after the newest row leaves nothing, while its exact time still includes it,
  // so the bound is inclusive.
  EXPECT_EQ(run({"audit", "--since", std::to_string(last + 1)}).out, "");
  EXPECT_NE(run({"audit", "--since=" + std::to_string(last)}).out, "");
  EXPECT_EQ(run({"audit", "--since", "2000-01-01T00:00:00Z"}).out, printed.out);
  // Fractions of a second and zone offsets are accepted.
  EXPECT_EQ(run({"audit", "--since", "2999-01-01T00:00:00.5+01:00"}).out, "");
  // A wrong month, a space in place of the T and a negative number are all refused rather than
  // read loosely.
  for (const char* bad : {"yesterday", "2026-13-01T00:00:00Z", "2026-01-01 00:00:00", "-5"}) {
    auto r = run({"audit", "--since", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("--since wants Unix milliseconds or an RFC 3339 time"), std::string::npos) << r.err;
  }
  EXPECT_EQ(run({"audit", "extra"}).status, 2);
}

TEST_F(AppTest, DevCertSaysHowClientsTrustIt) {
  auto r = run({"dev-cert", (dir_ / "cert").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("SSL_CERT_FILE=" + (dir_ / "cert" / "ca.pem").string()), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cert" / "server.key"));

  // The validity switches, in both spellings and on either side of DIR; a
  // wrong one is a usage error that writes nothing.
  EXPECT_EQ(run({"dev-cert", "-valid-days=3", (dir_ / "w1").string(), "--backdate-hours", "72"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "w1" / "ca.pem"));
  // In the first case the directory appended below is taken as the number of days and fails to
  // parse. --force takes no value, and an unknown switch is not mistaken for DIR.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{"--valid-days"},
                                                                            {"--valid-days", "x"},
                                                                            {"--valid-days=-1"},
                                                                            {"--backdate-hours", "2h"},
                                                                            {"--force=1"},
                                                                            {"--days", "3"}}) {
    bad.insert(bad.begin(), "dev-cert");
    bad.push_back((dir_ / "w2").string());
    auto r = run(bad);
    // Index 1 is the switch under test, because dev-cert was inserted ahead of it.
    EXPECT_EQ(r.status, 2) << bad[1];
    EXPECT_NE(r.err.find("usage: ostrel-cloud [flags] dev-cert [--force]"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "w2"));
  }
}

}  // namespace
}  // namespace ostrel::cloud::app
