// The admin commands, run in process against a SQLite data directory.
#include "cloud/cmd/ostrel-cloud/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "cloud/store/store.h"
#include "core/errors/error.h"

namespace ostrel::cloud::app {
namespace {

const std::string kPeer = "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf";
const std::string kSession = "11111111111111111111111111111111";
const std::string kId = "0123456789abcdef0123456789abcdef";

struct Ran {
  int status;
  std::string out, err;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           strf("ostrel-app-%d-%s", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Ran run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-data", dir_.string()});
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    int status = app::Run(args, out, err);
    auto slurp = [](FILE* f) {
      std::string s;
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
    ASSERT_TRUE(p && p->admission == store::Admission::admitted);
  }

  std::filesystem::path dir_;
};

TEST_F(AppTest, JobAddValidatesAndKeepsTheCommandBytes) {
  std::string command = R"({"id":")" + kId + R"(", "op":"plugin.list"})";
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
  auto added = run({"job", "add", kPeer, "\n" + command + "\n"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find(R"("command":)" + command), std::string::npos) << added.out;
  EXPECT_NE(added.out.find(R"("actor":"cli")"), std::string::npos);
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
    ASSERT_EQ(audit->size(), 1u);
    EXPECT_TRUE((*audit)[0].actor.starts_with("cli:")) << (*audit)[0].actor;
    EXPECT_GT((*audit)[0].actor.size(), 4u);
    EXPECT_EQ((*audit)[0].action, "approve");
    EXPECT_EQ((*audit)[0].peer, kPeer);
  }

  for (auto [args, text] : {std::pair<std::vector<std::string>, std::string>{{"-enroll", "maybe"}, "-enroll must be open or approve"},
                            {{"-max-connections", "0"}, "-max-connections must be a number from 1 to"},
                            {{"-max-held-polls", "12x"}, "-max-held-polls must be a number from 1 to"},
                            {{"-max-held-per-peer", ""}, "-max-held-per-peer must be a number from 1 to"}}) {
    args.insert(args.begin(), {"-listen", "127.0.0.1:0"});
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  }

  auto half = run({"-tls-cert", "c.pem"});
  EXPECT_EQ(half.status, 1);
  EXPECT_NE(half.err.find("-tls-cert and -tls-key go together"), std::string::npos) << half.err;
  auto missing = run({"-listen", "127.0.0.1:0", "-tls-cert", "missing-c.pem", "-tls-key", "missing-k.pem"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("tls: certificate chain missing-c.pem"), std::string::npos) << missing.err;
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
  auto plain = run({"-listen", "127.0.0.1:0", "-assistant-url", "http://127.0.0.1:1/chat/completions"});
  ::unsetenv("OSTREL_ASSISTANT_KEY");
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("assistant URL must be https://"), std::string::npos) << plain.err;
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

TEST_F(AppTest, DevCertSaysHowClientsTrustIt) {
  auto r = run({"dev-cert", (dir_ / "cert").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("SSL_CERT_FILE=" + (dir_ / "cert" / "ca.pem").string()), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cert" / "server.key"));
}

}  // namespace
}  // namespace ostrel::cloud::app
