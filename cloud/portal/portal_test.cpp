#include "cloud/portal/portal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include "core/json/json.h"
#include "core/modules/testcontrolwire/id.h"
#include "core/modules/testcontrolwire/wire.h"

namespace ostrel::cloud::portal {
namespace {
namespace tcw = testcontrolwire;
using namespace std::chrono_literals;

constexpr const char* kOperator = "op@example.org";
constexpr const char* kPeer = "PEERAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Keeps the mails so that a test can read the code, as an operator would.
class CaptureMailer final : public Mailer {
 public:
  Result<> send(const Mail& m) override {
    std::lock_guard lock(mu_);
    mails_.push_back(m);
    return {};
  }
  std::vector<Mail> mails() {
    std::lock_guard lock(mu_);
    return mails_;
  }
  std::string lastCode() {
    auto all = mails();
    if (all.empty()) return "";
    std::smatch m;
    std::regex re("code is ([0-9]{6})");
    return std::regex_search(all.back().text, m, re) ? m[1].str() : "";
  }

 private:
  std::mutex mu_;  // guards mails_
  std::vector<Mail> mails_;
};

http::Request request(const std::string& method, const std::string& path, std::string body = "",
                      const std::string& cookie = "") {
  http::Request r;
  r.method = method;
  r.target = r.path = "/api/admin/" + path;
  r.body = std::move(body);
  r.remoteAddress = "127.0.0.1:40000";
  r.headers.set("Content-Type", "application/json");
  if (method == "POST") r.headers.set("X-Requested-With", "OstrelControlCenter");
  if (!cookie.empty()) r.headers.set("Cookie", "ostrel_portal=" + cookie);
  return r;
}

std::string errorOf(const http::Response& r) {
  auto v = json::parse(r.body);
  return v && v->is_object() ? json::getString(*v, "error") : "";
}

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           strf("ostrel-portal-%d-%s", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto s = store::openSqlite((dir_ / "cloud.db").string());
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    ASSERT_TRUE(store_->addOperator(kOperator, clock_.nowMillis()));
    portal_ = std::make_unique<Portal>(*store_, clock_, logger_, mailer_);
  }
  void TearDown() override {
    portal_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  http::Response call(const http::Request& r) { return portal_->handle(r); }
  http::Response start(const std::string& email) {
    return call(request("POST", "login/start", R"({"Email":")" + email + R"("})"));
  }
  http::Response verify(const std::string& email, const std::string& code) {
    return call(request("POST", "login/verify", R"({"Email":")" + email + R"(","Code":")" + code + R"("})"));
  }
  // Signs in and returns the cookie's value.
  std::string signIn() {
    EXPECT_EQ(start(kOperator).status, 200);
    auto r = verify(kOperator, mailer_.lastCode());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string set = r.headers.get("Set-Cookie");
    auto eq = set.find('='), semi = set.find(';');
    return set.substr(eq + 1, semi - eq - 1);
  }
  // A plugin base with an active consent.
  void consentedPeer() {
    store::AgentCall c{kPeer, "key", clock_.nowMillis(), tcw::NewID(), tcw::NewID(), clock_.nowMillis() - 1000,
                       "lab-pc", "linux / base", "v0.1.0", true};
    auto p = store_->poll(c, clock_.nowMillis());
    ASSERT_TRUE(p && p->admission == store::Admission::admitted);
  }

  std::filesystem::path dir_;
  FakeClock clock_;
  log::MemoryLogger logger_;
  CaptureMailer mailer_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Portal> portal_;
};

TEST_F(PortalTest, SignInSessionAndLogout) {
  auto r = start(" OP@Example.org ");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(mailer_.mails().size(), 1u);
  EXPECT_EQ(mailer_.mails()[0].to, kOperator);
  std::string code = mailer_.lastCode();
  ASSERT_EQ(code.size(), 6u);

  auto v = verify(kOperator, code);
  ASSERT_EQ(v.status, 200) << v.body;
  EXPECT_EQ(v.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(json::getString(*json::parse(v.body), "email"), kOperator);
  std::string set = v.headers.get("Set-Cookie");
  EXPECT_TRUE(std::regex_match(set, std::regex("ostrel_portal=[0-9a-f]{64}; Path=/; Max-Age=604800; Secure; HttpOnly; "
                                               "SameSite=Strict")))
      << set;
  std::string cookie = set.substr(14, 64);

  auto s = call(request("GET", "session", "", cookie));
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(json::getString(*json::parse(s.body), "email"), kOperator);
  // Neither the code nor the cookie is ever logged.
  for (const auto& line : logger_.lines()) {
    EXPECT_EQ(line.find(code), std::string::npos) << line;
    EXPECT_EQ(line.find(cookie), std::string::npos) << line;
  }

  ASSERT_EQ(call(request("POST", "logout", "{}", cookie)).status, 200);
  EXPECT_EQ(call(request("GET", "session", "", cookie)).status, 401);
  // Seven days later a session is gone.
  std::string c2 = signIn();
  clock_.advance(std::chrono::hours(24 * 7));
  EXPECT_EQ(call(request("GET", "session", "", c2)).status, 401);
}

TEST_F(PortalTest, SignInRefusals) {
  // Wrong code five times: the right one is then refused.
  ASSERT_EQ(start(kOperator).status, 200);
  std::string code = mailer_.lastCode();
  std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; i++) EXPECT_EQ(verify(kOperator, wrong).status, 401);
  EXPECT_EQ(verify(kOperator, code).status, 401);

  // An expired code.
  ASSERT_EQ(start(kOperator).status, 200);
  code = mailer_.lastCode();
  clock_.advance(10min);
  EXPECT_EQ(verify(kOperator, code).status, 401);

  // An email not on the list gets the very same reply, and no mail.
  size_t mails = mailer_.mails().size();
  auto known = start(kOperator);
  auto unknown = start("stranger@example.org");
  EXPECT_EQ(unknown.status, known.status);
  EXPECT_EQ(unknown.body, known.body);
  EXPECT_EQ(mailer_.mails().size(), mails + 1);
  EXPECT_EQ(verify("stranger@example.org", "123456").status, 401);

  // Five codes an hour per email (three so far); the sixth request
  // answers alike but mails nothing.
  mails = mailer_.mails().size();
  EXPECT_EQ(start(kOperator).body, known.body);
  EXPECT_EQ(start(kOperator).body, known.body);
  EXPECT_EQ(mailer_.mails().size(), mails + 2);
  EXPECT_EQ(start(kOperator).body, known.body);
  EXPECT_EQ(mailer_.mails().size(), mails + 2);
}

TEST_F(PortalTest, RequestRefusalsTable) {
  std::string cookie = signIn();
  consentedPeer();
  std::string id = tcw::NewID();
  std::string good = R"({"peer":")" + std::string(kPeer) + R"(","command":{"id":")" + id + R"(","op":"plugin.list"}})";
  ASSERT_EQ(call(request("POST", "test-control/jobs", good, cookie)).status, 200);

  std::string badCmd = R"({"id":")" + tcw::NewID() + R"(","op":"computer.exec"})";
  auto decoded = tcw::DecodeCommand(badCmd);
  ASSERT_TRUE(decoded);
  auto validated = tcw::Validate(*decoded);
  ASSERT_FALSE(validated);

  auto noHeader = request("POST", "test-control/jobs", good, cookie);
  noHeader.headers.del("X-Requested-With");
  auto otherHeader = request("POST", "login/start", R"({"Email":"op@example.org"})");
  otherHeader.headers.set("X-Requested-With", "XMLHttpRequest");

  struct Case {
    const char* name;
    http::Request req;
    int status;
    std::string error;  // empty: any
  };
  std::vector<Case> cases = {
      {"no X-Requested-With", noHeader, 403, ""},
      {"other X-Requested-With", otherHeader, 403, ""},
      {"no cookie", request("GET", "session"), 401, "not signed in"},
      {"unknown cookie", request("GET", "test-control/monitor", "", std::string(64, 'a')), 401, "not signed in"},
      {"invalid command", request("POST", "test-control/jobs",
                                  R"({"peer":")" + std::string(kPeer) + R"(","command":)" + badCmd + "}", cookie),
       400, validated.error().text()},
      {"duplicate id", request("POST", "test-control/jobs", good, cookie), 409, ""},
      {"unknown device", request("POST", "test-control/jobs",
                                 R"({"peer":"NOPE","command":{"id":")" + tcw::NewID() + R"(","op":"plugin.list"}})",
                                 cookie),
       404, ""},
      {"not JSON", request("POST", "test-control/jobs", "[1]", cookie), 400, ""},
      {"unknown job", request("GET", "test-control/job/" + tcw::NewID(), "", cookie), 404, ""},
      {"no image", request("GET", "test-control/job/" + id + "/image", "", cookie), 404, ""},
      {"unknown path", request("GET", "nothing", "", cookie), 404, ""},
      {"other method", request("DELETE", "session", "", cookie), 405, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.req);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json") << c.name;
    EXPECT_FALSE(errorOf(r).empty()) << c.name;
    if (!c.error.empty()) EXPECT_EQ(errorOf(r), c.error) << c.name;
  }
}

TEST_F(PortalTest, JobsDevicesCaptureRevokeAndAudit) {
  std::string cookie = signIn();
  consentedPeer();
  auto m = call(request("GET", "test-control/monitor", "", cookie));
  ASSERT_EQ(m.status, 200);
  auto devices = (*json::parse(m.body))["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["peer"], kPeer);
  EXPECT_EQ(devices[0]["os"], "linux / base");
  EXPECT_EQ(devices[0]["online"], true);
  EXPECT_EQ(devices[0]["computer_control"], true);
  clock_.advance(61s);
  EXPECT_EQ((*json::parse(call(request("GET", "test-control/devices", "", cookie)).body))["devices"][0]["online"], false);

  std::string id = tcw::NewID();
  std::string secret = "typed-secret-text";
  std::string body = R"({"peer":")" + std::string(kPeer) + R"(","command":{"id":")" + id +
                     R"(","op":"computer.text","frame":")" + tcw::NewID() +
                     R"(","x":1,"y":1,"text":")" + secret + R"("}})";
  auto q = call(request("POST", "test-control/jobs", body, cookie));
  ASSERT_EQ(q.status, 200) << q.body;
  auto job = call(request("GET", "test-control/job/" + id, "", cookie));
  ASSERT_EQ(job.status, 200);
  auto jv = *json::parse(job.body);
  EXPECT_EQ(jv["status"], "queued");
  EXPECT_EQ(jv["actor"], kOperator);
  EXPECT_EQ(jv["expires"].get<int64_t>() - jv["created"].get<int64_t>(), 120000);

  // The base takes the job and answers with a frame: the image comes back
  // byte for byte, the record without it.
  auto claimed = store_->claim(kPeer, (*store_->peer(kPeer))->session, clock_.nowMillis());
  ASSERT_TRUE(claimed && *claimed);
  store::AgentCall c{kPeer, "key", clock_.nowMillis(), tcw::NewID(), (*store_->peer(kPeer))->session,
                     (*store_->peer(kPeer))->consented, "lab-pc", "linux / base", "v0.1.0", true};
  std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF\0binary\xff\xd9", 18);
  auto rep = store_->report(c,
                            store::ResultCall{id, R"({"id":")" + id + R"(","ok":true,"frame":{"id":"f","width":2,"height":1}})",
                                              true, store::FrameImage{"image/jpeg", jpeg}},
                            clock_.nowMillis());
  ASSERT_TRUE(rep && rep->result == store::ResultOutcome::stored);
  jv = *json::parse(call(request("GET", "test-control/job/" + id, "", cookie)).body);
  EXPECT_EQ(jv["status"], "ok");
  EXPECT_EQ(jv["reply"]["frame"]["width"], 2);
  auto img = call(request("GET", "test-control/job/" + id + "/image", "", cookie));
  ASSERT_EQ(img.status, 200);
  EXPECT_EQ(img.headers.get("Content-Type"), "image/jpeg");
  EXPECT_EQ(img.body, jpeg);

  ASSERT_EQ(call(request("POST", "test-control/revoke", R"({"peer":")" + std::string(kPeer) + R"("})", cookie)).status, 200);
  EXPECT_EQ((*store_->peer(kPeer))->sessionState, "revoked");

  auto audit = store_->audit(10);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 2u);
  EXPECT_EQ((*audit)[0].action, "revoke");
  EXPECT_EQ((*audit)[1].actor, kOperator);
  EXPECT_EQ((*audit)[1].op, "computer.text");
  EXPECT_EQ((*audit)[1].job, id);
  for (const auto& line : logger_.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(Outbox, OwnerOnlyFilesAndALogLineWithoutTheMail) {
  auto dir = std::filesystem::temp_directory_path() / strf("ostrel-outbox-%d", getpid());
  std::filesystem::remove_all(dir);
  log::MemoryLogger logger;
  auto mailer = outboxMailer((dir / "outbox").string(), logger);
  ASSERT_TRUE(mailer->send(Mail{"op@example.org", "Ostrel sign-in code", "Your Ostrel sign-in code is 493817."}));
  struct stat st {};
  ASSERT_EQ(stat((dir / "outbox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dir / "outbox"), {});
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lines = logger.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(files[0].string()), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("493817"), std::string::npos) << lines[0];
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::cloud::portal
