/*
 * Drives the portal through handle() and serve() with hand-built requests, against a real SQLite
 * store in a directory of its own. The tests play three parts: the operator, who signs in with the
 * code read from the captured mail and sends the cookie along; the base, which polls, claims jobs
 * and reports on the store directly; and time, which a fake clock moves by hand. Results are
 * checked on both sides, in the HTTP reply and in the store's records, audit rows and log lines.
 * Session, code and job lifetimes follow the fake clock, while the portal's worker threads run in
 * real time, so waits on them have real deadlines of 20 s.
 */
#include "cloud/portal/portal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "cloud/portal/assistant.h"
#include "cloud/portal/runs.h"
#include "cloud/portal/waits.h"
#include "core/json/json.h"
#include "core/modules/testcontrolwire/id.h"
#include "core/modules/testcontrolwire/wire.h"
#include "testing/memory_logger.h"

namespace ostrel::cloud::portal {
namespace {
namespace tcw = testcontrolwire;
using namespace std::chrono_literals;

// SetUp puts this address on the operator list. It is written in lower case because replies and
// audit rows are compared with it after the portal has normalised what was typed.
constexpr const char* kOperator = "op@example.org";
// Spliced into JSON bodies without escaping, so it must hold no quote or backslash.
constexpr const char* kPeer = "PEERAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Keeps the mails so that a test can read the code, as an operator would;
// can fail a number of deliveries first, as a mail server that is down.
class CaptureMailer final : public Mailer {
 public:
  // Counts the attempt before deciding its outcome, so refused deliveries count too. The lock is
  // held to the end: a thread that sees the new count through waitAttempts() also finds the mail
  // already kept.
  Result<> send(const Context&, const Mail& m) override {
    std::lock_guard lock(mu_);
    attempts_++;
    cv_.notify_all();
    // Failures are spent one per attempt: after failNext(2) the first two sends fail and the third
    // is kept.
    if (failing_ > 0) {
      failing_--;
      return fail("smtp: Couldn't connect to server");
    }
    mails_.push_back(m);
    return {};
  }
  // Replaces the number of failures still to come rather than adding to it, so failNext(0) brings
  // the mail server back at once.
  void failNext(int n) {
    std::lock_guard lock(mu_);
    failing_ = n;
  }
  int attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  // Waits until at least n deliveries were tried.
  bool waitAttempts(int n) {
    std::unique_lock lock(mu_);
    // The predicate looks at the running total, so attempts made before this call count and a
    // notification sent earlier is not missed. False after 20 s of real time.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return attempts_ >= n; });
  }
  // Hands out a copy, so a test can walk the mails while a sender thread adds another.
  std::vector<Mail> mails() {
    std::lock_guard lock(mu_);
    return mails_;
  }
  // Looks at the newest mail alone and gives an empty string when there is none or it holds no
  // code. When a request mailed nothing, this is still the code of the mail before it, so tests
  // that care compare the number of mails as well.
  std::string lastCode() {
    // The copy must stay in a named variable: the match results below point into its text.
    auto all = mails();
    if (all.empty()) return "";
    std::smatch m;
    std::regex re("code is ([0-9]{6})");
    return std::regex_search(all.back().text, m, re) ? m[1].str() : "";
  }

 private:
  std::mutex mu_;  // guards mails_, attempts_ and failing_
  // Signalled on each attempt, delivered or not.
  std::condition_variable cv_;
  std::vector<Mail> mails_;
  int attempts_ = 0;
  // Deliveries still to be refused.
  int failing_ = 0;
};

// The portal's options in these tests: mail is sent when the test says so
// (Portal::sendQueuedMail), never behind its back.
Options testOptions() {
  // The other options keep their defaults, and the numbers in the tests rest on them: 10 minutes
  // and 5 tries per code, 7 days per session, 2 minutes per job, 60 s until a silent device counts
  // as offline.
  Options o;
  o.mail.thread = false;
  return o;
}

// Builds a request as a browser page of the portal would send it. The path is given without the
// prefix and may carry a query: "audit?limit=1" becomes target "/api/admin/audit?limit=1", path
// "/api/admin/audit" and rawQuery "limit=1". The remote address matters for sign-in, where codes
// are counted and checked per address.
http::Request request(const std::string& method, const std::string& path, std::string body = "",
                      const std::string& cookie = "", const std::string& remote = "127.0.0.1:40000") {
  http::Request r;
  r.method = method;
  r.target = r.path = "/api/admin/" + path;
  auto q = r.path.find('?');
  if (q != std::string::npos) {
    // Copied out before the resize below cuts it off the path.
    r.rawQuery = r.path.substr(q + 1);
    r.path.resize(q);
  }
  r.body = std::move(body);
  r.remoteAddress = remote;
  r.headers.set("Content-Type", "application/json");
  // Set by default because state changes are refused without it; tests of that refusal delete or
  // overwrite the header afterwards.
  if (method == "POST") r.headers.set("X-Requested-With", "OstrelControlCenter");
  if (!cookie.empty()) r.headers.set("Cookie", "ostrel_portal=" + cookie);
  return r;
}

// Empty also when the body is not a JSON object, so checking for a non-empty result proves both
// the JSON form and the presence of a text.
std::string errorOf(const http::Response& r) {
  auto v = json::parse(r.body);
  return v && v->is_object() ? json::getString(*v, "error") : "";
}

// One portal over a fresh store for each test, with one listed operator and no device. Tests that
// need a device call consentedPeer() first; those that need a session call signIn().
class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart, and the test name separates
    // the tests of one process.
    dir_ = std::filesystem::temp_directory_path() /
           strf("ostrel-portal-%d-%s", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run with the same process id may have left when it ended before TearDown.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto s = store::openSqlite((dir_ / "cloud.db").string());
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use store_ and
    // portal_ without checking them.
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    // Without this row a sign-in request would be answered alike but mail nothing, and signIn()
    // would find no code.
    ASSERT_TRUE(store_->addOperator(kOperator, clock_.nowMillis(), {}));
    portal_ = std::make_unique<Portal>(*store_, clock_, logger_, mailer_, testOptions());
  }
  void TearDown() override {
    // The portal goes first because its threads use the store; the store is closed before its
    // files are removed.
    portal_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  http::Response call(const http::Request& r) { return portal_->handle(r); }
  // Asks for a code and lets the queued mail go out.
  http::Response start(const std::string& email, const std::string& remote = "127.0.0.1:40000") {
    // With the sender thread off, the mail goes out on this thread, so lastCode() is up to date as
    // soon as start() returns. Tests that want the mail to stay in the queue call login/start
    // directly instead.
    auto r = call(request("POST", "login/start", R"({"Email":")" + email + R"("})", "", remote));
    portal_->sendQueuedMail();
    return r;
  }
  // remote must be the address that was given to start(): a code is refused from another one.
  http::Response verify(const std::string& email, const std::string& code,
                        const std::string& remote = "127.0.0.1:40000") {
    return call(
        request("POST", "login/verify", R"({"Email":")" + email + R"(","Code":")" + code + R"("})", "", remote));
  }
  // The log lines whose event is this one.
  std::vector<std::string> logged(const std::string& event) {
    std::vector<std::string> out;
    // The pattern includes both quotes around the value, so an event whose name merely begins with
    // this text does not match.
    for (const auto& line : logger_.lines())
      if (line.find(R"("event":")" + event + R"(")") != std::string::npos) out.push_back(line);
    return out;
  }
  // Signs in and returns the cookie's value.
  std::string signIn() {
    // EXPECT rather than ASSERT, here and in the other helpers that return a value: ASSERT can
    // only be used in functions returning void.
    EXPECT_EQ(start(kOperator).status, 200);
    auto r = verify(kOperator, mailer_.lastCode());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string set = r.headers.get("Set-Cookie");
    // The value lies between the first "=" and the first ";". In "ostrel_portal=<64 digits>;
    // Path=/" these are at 13 and 78, which gives 78 - 13 - 1 = 64 characters from position 14.
    auto eq = set.find('='), semi = set.find(';');
    return set.substr(eq + 1, semi - eq - 1);
  }
  // A plugin base with an active consent.
  void consentedPeer() {
    // The fifth value is the session and the sixth the time of consent, set one second in the
    // past. The store keeps both, and answerNext() has to repeat them. The poll also marks the
    // device as seen now, so it counts as online until the clock has moved past 60 s.
    store::AgentCall c{kPeer, "key", clock_.nowMillis(), tcw::NewID(), tcw::NewID(), clock_.nowMillis() - 1000,
                       "lab-pc", "linux / base", "v0.1.0", true};
    auto p = store_->poll(c, clock_.nowMillis());
    // Ends only this helper when it fails; the calling test goes on.
    ASSERT_TRUE(p && p->admission == store::Admission::admitted);
  }

  // Plays the base: takes the next job queued for the peer (waiting for
  // the step runner to queue it) and answers it with reply (its "$ID"
  // replaced by the job id). Returns the job.
  store::Job answerNext(const std::string& reply, std::optional<store::FrameImage> frame = std::nullopt) {
    // The peer must have polled before: its record is used without a check. The session in it is
    // needed for the claim as well as for the report.
    auto p = *store_->peer(kPeer);
    std::optional<store::Job> job;
    // Real time, because the step runner queues jobs from a thread of its own and the fake clock
    // does not move while this loop waits.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!job && std::chrono::steady_clock::now() < until) {
      // Two levels: the outer result is false when the store failed, the inner optional is empty
      // when nothing is queued. Both are tried again until the deadline.
      auto c = store_->claim(kPeer, p->session, clock_.nowMillis());
      if (c && *c) job = **c;
      else std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(job) << "no job was queued";
    // EXPECT does not stop the function, so without this return the empty job would be
    // dereferenced below. Callers then get a job with an empty command.
    if (!job) return {};
    // The dollar sign is escaped because a bare one is the regex's end-of-text anchor and would
    // not match the placeholder.
    std::string text = std::regex_replace(reply, std::regex("\\$ID"), job->id);
    store::AgentCall c{kPeer, "key", clock_.nowMillis(), tcw::NewID(), p->session, p->consented,
                       "lab-pc", "linux / base", "v0.1.0", true};
    // Taken from the reply text itself, so the flag and the text given to the store cannot
    // disagree.
    bool ok = json::getBool(*json::parse(text), "ok");
    auto r = store_->report(c, store::ResultCall{job->id, text, ok, frame}, clock_.nowMillis());
    // Asks for the outcome too: a report can succeed as a call and still not be stored as the
    // job's result.
    EXPECT_TRUE(r && r->result == store::ResultOutcome::stored);
    return *job;
  }
  // Waits until GET path answers a body for which done() holds.
  json::Value waitFor(const std::string& path, const std::string& cookie,
                      const std::function<bool(const json::Value&)>& done) {
    // Real time again: what is awaited is progress made by the portal's worker threads.
    auto until = std::chrono::steady_clock::now() + 20s;
    json::Value v;
    while (std::chrono::steady_clock::now() < until) {
      // Each round is a full signed-in read, so the cookie must stay valid for as long as the loop
      // runs.
      auto r = call(request("GET", path, "", cookie));
      EXPECT_EQ(r.status, 200) << r.body;
      v = *json::parse(r.body);
      if (done(v)) return v;
      std::this_thread::sleep_for(2ms);
    }
    // Not fatal: the last body read is still returned, and the message shows how far the work had
    // come.
    ADD_FAILURE() << "timed out waiting on " << path << ": " << json::dump(v);
    return v;
  }

  std::filesystem::path dir_;
  FakeClock clock_;
  ostrel::testing::MemoryLogger logger_;
  CaptureMailer mailer_;
  // Tests also read it directly, to check what a reply does not show, and write to it when they
  // play the base.
  std::unique_ptr<store::Store> store_;
  // Declared last and so destroyed first, before the store, clock, logger and mailer it works
  // with, even if TearDown did not reset it.
  std::unique_ptr<Portal> portal_;
};

// Follows one session from the request for a code to logout, then a second one to the end of its
// lifetime.
TEST_F(PortalTest, SignInSessionAndLogout) {
  // Spaces and capitals are there on purpose: the mail must go to the trimmed, lower-case address.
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
  // 604800 is seven days in seconds (7 * 24 * 60 * 60), the default session lifetime. The whole
  // header is matched, so dropping or reordering an attribute fails the test.
  EXPECT_TRUE(std::regex_match(set, std::regex("ostrel_portal=[0-9a-f]{64}; Path=/; Max-Age=604800; Secure; HttpOnly; "
                                               "SameSite=Strict")))
      << set;
  // 14 is the length of "ostrel_portal=", and 64 the number of hex digits the pattern above has
  // just checked.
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
  // The same cookie is sent again: logout has to end the session on the server, not just clear it
  // in the browser.
  EXPECT_EQ(call(request("GET", "session", "", cookie)).status, 401);
  // Seven days later a session is gone.
  std::string c2 = signIn();
  // Moved by exactly the lifetime, so this also fixes the boundary: a session is over at seven
  // days, not just after them.
  clock_.advance(std::chrono::hours(24 * 7));
  EXPECT_EQ(call(request("GET", "session", "", c2)).status, 401);
}

// The steps share one email, one address and one hour, so their order matters: three codes are
// asked for before the hourly limit is tested at the end. The refused tries for the operator's
// email stay at seven at most, below the ten that would turn 401 into 429.
TEST_F(PortalTest, SignInRefusals) {
  // Wrong code five times: the right one is then refused.
  ASSERT_EQ(start(kOperator).status, 200);
  std::string code = mailer_.lastCode();
  // Picks a code that is sure to differ from the real one, even if that happens to be "000000".
  std::string wrong = code == "000000" ? "111111" : "000000";
  // Five is the default maxTries; the try after them fails although its code is right.
  for (int i = 0; i < 5; i++) EXPECT_EQ(verify(kOperator, wrong).status, 401);
  EXPECT_EQ(verify(kOperator, code).status, 401);

  // An expired code.
  ASSERT_EQ(start(kOperator).status, 200);
  code = mailer_.lastCode();
  // Exactly the code's lifetime: at ten minutes the code no longer counts.
  clock_.advance(10min);
  EXPECT_EQ(verify(kOperator, code).status, 401);

  // An email not on the list gets the very same reply, and no mail.
  size_t mails = mailer_.mails().size();
  auto known = start(kOperator);
  auto unknown = start("stranger@example.org");
  // Status and body are compared with the listed operator's, so the reply does not show whether an
  // email is on the list.
  EXPECT_EQ(unknown.status, known.status);
  EXPECT_EQ(unknown.body, known.body);
  // One more mail for two requests: the operator's.
  EXPECT_EQ(mailer_.mails().size(), mails + 1);
  // Answered like a wrong code, again without telling that the email is unknown.
  EXPECT_EQ(verify("stranger@example.org", "123456").status, 401);

  // Five codes an hour per email from one address (three so far); the
  // sixth request answers alike but mails nothing.
  mails = mailer_.mails().size();
  EXPECT_EQ(start(kOperator).body, known.body);
  EXPECT_EQ(start(kOperator).body, known.body);
  // The fourth and fifth codes of the hour still go out; the sixth request below leaves this count
  // as it is.
  EXPECT_EQ(mailer_.mails().size(), mails + 2);
  EXPECT_EQ(start(kOperator).body, known.body);
  EXPECT_EQ(mailer_.mails().size(), mails + 2);
}

// Two limits work together here: five codes an hour for an email from one address, and a slower
// pace once the email has had ten codes from all addresses. The mails add up to 5 + 1 + 4 = 10
// before the slow pace is tested.
TEST_F(PortalTest, AnotherAddressCannotSpendTheOperatorsCodesOrBudget) {
  const std::string attacker = "10.6.6.6:5000", other = "10.7.7.7:5000", op = "127.0.0.1:40000";
  // Someone who knows the email asks again and again from an address of
  // their own: five codes are mailed, then nothing more, all answered alike.
  auto first = start(kOperator, attacker);
  // Ten requests with the one above, of which five lead to a mail.
  for (int i = 0; i < 9; i++) EXPECT_EQ(start(kOperator, attacker).body, first.body);
  EXPECT_EQ(mailer_.mails().size(), 5u);
  // The operator still gets a code, and the attacker's later requests
  // replace nothing.
  ASSERT_EQ(start(kOperator, op).status, 200);
  ASSERT_EQ(mailer_.mails().size(), 6u);
  std::string code = mailer_.lastCode();
  // Four requests stay below this address's own limit of five, so each is mailed and the email
  // reaches ten codes within the hour.
  for (int i = 0; i < 4; i++) start(kOperator, other);
  ASSERT_EQ(mailer_.mails().size(), 10u);
  // A code counts only from the address that asked for it.
  EXPECT_EQ(verify(kOperator, code, attacker).status, 401);
  // Still accepted after the refusal just above: a try from another address does not use up the
  // code, and the codes mailed since to other addresses did not replace it.
  EXPECT_EQ(verify(kOperator, code, op).status, 200);

  // Ten codes for the email within the hour: from now on one per 30 s,
  // whoever asks, and a log line says so; the operator is slowed, not
  // locked out.
  EXPECT_EQ(start(kOperator, op).body, first.body);
  // The request was answered as usual, yet nothing was mailed.
  EXPECT_EQ(mailer_.mails().size(), 10u);
  auto slowed = logged("sign-in slowed");
  ASSERT_EQ(slowed.size(), 1u);
  EXPECT_NE(slowed[0].find("10 codes for this email within the hour"), std::string::npos) << slowed[0];
  // One interval of the slow pace; the next request is mailed again as the eleventh code.
  clock_.advance(30s);
  ASSERT_EQ(start(kOperator, op).status, 200);
  ASSERT_EQ(mailer_.mails().size(), 11u);
  EXPECT_EQ(verify(kOperator, mailer_.lastCode(), op).status, 200);
}

// Wrong codes are counted per email over a day, whatever address they come from. That is a
// separate count from the five tries of a single code.
TEST_F(PortalTest, TenWrongCodesADayPauseTheEmail) {
  ASSERT_EQ(start(kOperator).status, 200);
  // Kept to show later that the pause also drops a code that was still good.
  std::string code = mailer_.lastCode();
  std::string wrong = code == "000000" ? "111111" : "000000";
  // Wrong codes from several addresses, with or without a code of theirs.
  for (int i = 0; i < 9; i++) EXPECT_EQ(verify(kOperator, wrong, strf("10.0.0.%d:1", i % 3)).status, 401);
  EXPECT_TRUE(logged("sign-in paused").empty());
  // The tenth comes from yet another address that never asked for a code. It is the request that
  // sets off the pause, and it already gets the 429.
  auto tenth = verify(kOperator, wrong, "10.0.0.9:1");
  EXPECT_EQ(tenth.status, 429);
  EXPECT_EQ(errorOf(tenth), "too many wrong codes for this email: ask for a new code in 15 minutes");
  ASSERT_EQ(logged("sign-in paused").size(), 1u);
  // The code is gone and nothing is checked or mailed for 15 minutes.
  EXPECT_EQ(verify(kOperator, code).status, 429);
  size_t mails = mailer_.mails().size();
  // Asking for a code is answered with 200 even during the pause; that nothing goes out shows only
  // in the number of mails.
  EXPECT_EQ(start(kOperator).status, 200);
  EXPECT_EQ(mailer_.mails().size(), mails);
  clock_.advance(15min);
  EXPECT_EQ(verify(kOperator, code).status, 429) << "the old code was dropped; one more wrong code pauses again";
  // Waits out the second pause, which the try with the dropped code set off.
  clock_.advance(15min);
  ASSERT_EQ(start(kOperator).status, 200);
  ASSERT_EQ(mailer_.mails().size(), mails + 1);
  // The day's count does not keep the operator out: once the pause is over, a new code works at
  // the first try.
  EXPECT_EQ(verify(kOperator, mailer_.lastCode()).status, 200);
  // An unlisted email pauses alike: the answers do not tell them apart.
  for (int i = 0; i < 9; i++) EXPECT_EQ(verify("stranger@example.org", wrong).status, 401);
  // Same tenth try, same 429, although no code was ever issued for this email.
  EXPECT_EQ(verify("stranger@example.org", wrong).status, 429);
}

// Moves the queue by hand, so that each retry can be placed on the fake clock: the mail is tried
// at 0 s, 1 s and 3 s.
TEST_F(PortalTest, SignInMailGoesOutFromAQueueWithTheSameReplyForEveryEmail) {
  // The mail server is down: a listed and an unlisted email get the same
  // answer; the code waits in the queue.
  mailer_.failNext(2);
  // Sent with call() rather than start(), which would already have tried to deliver the mail.
  auto known = call(request("POST", "login/start", R"({"Email":"op@example.org"})"));
  auto unknown = call(request("POST", "login/start", R"({"Email":"stranger@example.org"})"));
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(unknown.status, known.status);
  EXPECT_EQ(unknown.body, known.body);
  EXPECT_EQ(unknown.headers.get("Content-Type"), known.headers.get("Content-Type"));
  // The result counts mails delivered, so a failed attempt gives 0; the attempts are counted by
  // the mailer.
  EXPECT_EQ(portal_->sendQueuedMail(), 0u);
  EXPECT_EQ(mailer_.attempts(), 1) << "one mail queued: the listed email's";
  EXPECT_EQ(portal_->sendQueuedMail(), 0u) << "not yet due again";
  // Tried again after 1 s, then 2 s.
  clock_.advance(1s);
  // The second attempt, at 1 s, uses up the last of the two failures. The next one is due 2 s
  // later.
  EXPECT_EQ(portal_->sendQueuedMail(), 0u);
  clock_.advance(1s);
  // At 2 s the mail is not due, and nothing is tried.
  EXPECT_EQ(portal_->sendQueuedMail(), 0u);
  clock_.advance(1s);
  EXPECT_EQ(portal_->sendQueuedMail(), 1u);
  // Three, not four: the call at 2 s made no attempt.
  EXPECT_EQ(mailer_.attempts(), 3);
  EXPECT_EQ(verify(kOperator, mailer_.lastCode()).status, 200);
  auto failed = logged("mail failed");
  ASSERT_EQ(failed.size(), 2u);
  // The wait doubles: this is the failure at 1 s, which put the third attempt at 3 s.
  EXPECT_NE(failed[1].find(R"("retry_in_ms":"2000")"), std::string::npos) << failed[1];
  for (const auto& line : logger_.lines()) EXPECT_EQ(line.find(mailer_.lastCode()), std::string::npos) << line;

  // A mail that cannot go out before its code ends is dropped, and logged.
  mailer_.failNext(1000);
  ASSERT_EQ(call(request("POST", "login/start", R"({"Email":"op@example.org"})")).status, 200);
  // Twelve rounds of 60 s carry the clock to 12 minutes, past the code's lifetime of ten, and the
  // 1000 failures outlast them. Rounds after the drop find an empty queue, so the drop is logged
  // once.
  for (int i = 0; i < 12; i++) {
    portal_->sendQueuedMail();
    clock_.advance(60s);
  }
  EXPECT_EQ(logged("mail dropped").size(), 1u);
  mailer_.failNext(0);
  // The mail server works again, and still nothing goes out: the mail has left the queue.
  EXPECT_EQ(portal_->sendQueuedMail(), 0u);
}

// The one test that leaves the sender thread on, so nothing here calls sendQueuedMail().
TEST_F(PortalTest, TheSenderThreadDeliversAndRetriesByItself) {
  Options o;
  // The retry falls due on the fake clock, while the thread waits in real time; a short idle lets
  // it notice soon that the clock has moved.
  o.mail.idle = 5ms;
  // Replaces the portal SetUp made. The new one is built first and the old one destroyed after, so
  // for a moment both use the same store.
  portal_ = std::make_unique<Portal>(*store_, clock_, logger_, mailer_, o);
  mailer_.failNext(1);
  ASSERT_EQ(call(request("POST", "login/start", R"({"Email":"op@example.org"})")).status, 200);
  // The clock may move only after the first attempt. Moved earlier, the retry would be set one
  // second after the new time, and nothing here would make it due.
  ASSERT_TRUE(mailer_.waitAttempts(1));
  clock_.advance(1s);  // the retry is due
  ASSERT_TRUE(mailer_.waitAttempts(2));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (mailer_.mails().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(mailer_.mails().size(), 1u);
  EXPECT_EQ(verify(kOperator, mailer_.lastCode()).status, 200);
}

// Makes one change of each of two kinds, then reads them back through the route with its paging,
// its time filter and its refusals.
TEST_F(PortalTest, AuditRouteListsEveryChangeForOperatorsOnly) {
  std::string cookie = signIn();
  consentedPeer();
  std::string id = tcw::NewID();
  ASSERT_EQ(call(request("POST", "test-control/jobs",
                         R"({"peer":")" + std::string(kPeer) + R"(","command":{"id":")" + id + R"(","op":"plugin.list"}})",
                         cookie))
                .status,
            200);
  ASSERT_EQ(call(request("POST", "test-control/revoke", R"({"peer":")" + std::string(kPeer) + R"("})", cookie)).status,
            200);
  auto all = call(request("GET", "audit", "", cookie));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.headers.get("Content-Type"), "application/json");
  auto rows = (*json::parse(all.body))["audit"];
  // Exactly two rows: signing in and the device's own poll write none.
  ASSERT_EQ(rows.size(), 2u);
  // The route lists the oldest row first, as paging forward needs; store_->audit(), used in other
  // tests, gives the newest first.
  EXPECT_EQ(rows[0]["action"], "job");
  EXPECT_EQ(rows[0]["actor"], kOperator);
  EXPECT_EQ(rows[0]["peer"], kPeer);
  EXPECT_EQ(rows[0]["op"], "plugin.list");
  EXPECT_EQ(rows[0]["job"], id);
  EXPECT_EQ(rows[1]["action"], "revoke");
  // The fake clock has not moved since the changes, so the times can be compared exactly.
  EXPECT_EQ(rows[0]["at"], clock_.nowMillis());

  // Paged on seq; since filters by time.
  auto page = *json::parse(call(request("GET", "audit?limit=1", "", cookie)).body);
  ASSERT_EQ(page["audit"].size(), 1u);
  // after takes the seq of the last row already read and leaves that row out, so the next page
  // starts with the revocation.
  auto next = *json::parse(call(request("GET", strf("audit?limit=1&after=%lld", page["audit"][0]["seq"].get<long long>()),
                                        "", cookie)).body);
  ASSERT_EQ(next["audit"].size(), 1u);
  EXPECT_EQ(next["audit"][0]["action"], "revoke");
  // One millisecond past both rows, so none is left.
  auto later = *json::parse(call(request("GET", strf("audit?since=%lld", (long long)clock_.nowMillis() + 1), "", cookie)).body);
  EXPECT_EQ(later["audit"].size(), 0u);

  // 0 and 1001 lie just outside the allowed limits. "1e3" is a number to some parsers but is
  // refused here: plain digits are expected.
  for (const char* bad : {"audit?limit=0", "audit?limit=1001", "audit?since=-1", "audit?after=x", "audit?since=1e3"})
    EXPECT_EQ(call(request("GET", bad, "", cookie)).status, 400) << bad;
  EXPECT_EQ(call(request("GET", "audit")).status, 401);
  // The audit is read-only: a POST to the route is answered as an unknown path, even with a
  // session.
  EXPECT_EQ(call(request("POST", "audit", "{}", cookie)).status, 404);
}

// Makes audit inserts fail inside the database and checks for a job, a revocation and a run that
// the change itself is gone too. That holds only while the change and its audit row share one
// transaction.
TEST_F(PortalTest, AChangeWhoseAuditCannotBeWrittenIsNotMade) {
  // Session and device must exist before the trigger does; afterwards the test wants failures from
  // the changes alone.
  std::string cookie = signIn();
  consentedPeer();
  sqlite3* db = nullptr;
  // A second connection to the same file. The trigger becomes part of the database's schema, so it
  // also acts on inserts made through the store's connection and stays when this one is closed.
  ASSERT_EQ(sqlite3_open((dir_ / "cloud.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER audit_down BEFORE INSERT ON audit BEGIN "
                         "SELECT RAISE(ABORT, 'audit unavailable'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::string id = tcw::NewID();
  auto job = call(request(
      "POST", "test-control/jobs",
      R"({"peer":")" + std::string(kPeer) + R"(","command":{"id":")" + id + R"(","op":"plugin.list"}})", cookie));
  EXPECT_EQ(job.status, 500) << job.body;
  EXPECT_EQ(errorOf(job), "storage unavailable");
  // The job's own insert must have been rolled back; the inner optional is empty when no job has
  // this id.
  EXPECT_FALSE(*store_->job(id)) << "no job without its audit row";
  auto revoke = call(request("POST", "test-control/revoke", R"({"peer":")" + std::string(kPeer) + R"("})", cookie));
  EXPECT_EQ(revoke.status, 500);
  EXPECT_EQ((*store_->peer(kPeer))->sessionState, "active");
  auto run = call(request("POST", "test-control/runs", R"({"plan":"platform","peers":[")" + std::string(kPeer) + R"("]})",
                          cookie));
  EXPECT_EQ(run.status, 500);
  // No run is left behind either, which would otherwise be listed although it was refused.
  EXPECT_TRUE(store_->runs(10)->empty());
}

// One row per refusal. Besides the status, each must have the JSON content type and a non-empty
// error text.
TEST_F(PortalTest, RequestRefusalsTable) {
  std::string cookie = signIn();
  consentedPeer();
  std::string id = tcw::NewID();
  std::string good = R"({"peer":")" + std::string(kPeer) + R"(","command":{"id":")" + id + R"(","op":"plugin.list"}})";
  // Queued for real, because two rows need it: "duplicate id" sends it again, and "no image" asks
  // for the picture of a job that exists but has no frame.
  ASSERT_EQ(call(request("POST", "test-control/jobs", good, cookie)).status, 200);

  // Well formed but not valid: it decodes, and validation refuses it. The portal is expected to
  // answer with the validator's own words, so they are taken from the validator here instead of
  // being written out.
  std::string badCmd = R"({"id":")" + tcw::NewID() + R"(","op":"computer.exec"})";
  auto decoded = tcw::DecodeCommand(badCmd);
  ASSERT_TRUE(decoded);
  auto validated = tcw::Validate(*decoded);
  ASSERT_FALSE(validated);

  auto noHeader = request("POST", "test-control/jobs", good, cookie);
  noHeader.headers.del("X-Requested-With");
  // Shows that the header rule also covers sign-in, where there is no session yet, and that the
  // value counts, not just the header's presence.
  auto otherHeader = request("POST", "login/start", R"({"Email":"op@example.org"})");
  otherHeader.headers.set("X-Requested-With", "XMLHttpRequest");

  struct Case {
    const char* name;
    http::Request req;
    int status;
    std::string error;  // empty: any
  };
  // The unknown cookie has the right length of 64, so it is refused because no session has it and
  // not for its shape.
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
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error) << c.name;
    }
  }
}

// Takes one job the whole way: queued by the operator, claimed and answered by the base, read back
// with its picture, and found in the audit.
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
  // One second past the 60 s a device counts as online after its last poll.
  clock_.advance(61s);
  EXPECT_EQ((*json::parse(call(request("GET", "test-control/devices", "", cookie)).body))["devices"][0]["online"], false);

  std::string id = tcw::NewID();
  // Stands for text an operator types on the remote machine. It is part of the command, and the
  // last check makes sure that no log line repeats it.
  std::string secret = "typed-secret-text";
  std::string body = R"({"peer":")" + std::string(kPeer) + R"(","command":{"id":")" + id +
                     R"(","op":"computer.text","frame":")" + tcw::NewID() +
                     R"(","x":1,"y":1,"text":")" + secret + R"("}})";
  auto q = call(request("POST", "test-control/jobs", body, cookie));
  // The device has just been shown as offline, and the job is accepted all the same: it waits for
  // the base. Runs behave differently and queue nothing for an offline base.
  ASSERT_EQ(q.status, 200) << q.body;
  auto job = call(request("GET", "test-control/job/" + id, "", cookie));
  ASSERT_EQ(job.status, 200);
  auto jv = *json::parse(job.body);
  EXPECT_EQ(jv["status"], "queued");
  EXPECT_EQ(jv["session"], (*store_->peer(kPeer))->session);
  EXPECT_EQ(jv["actor"], kOperator);
  // The default job lifetime, 2 * 60 * 1000 ms.
  EXPECT_EQ(jv["expires"].get<int64_t>() - jv["created"].get<int64_t>(), 120000);

  // The base takes the job and answers with a frame: the image comes back
  // byte for byte, the record without it.
  auto claimed = store_->claim(kPeer, (*store_->peer(kPeer))->session, clock_.nowMillis());
  // Checks the store's result first and then that a job was really there; a job has to be claimed
  // before its result is reported.
  ASSERT_TRUE(claimed && *claimed);
  store::AgentCall c{kPeer, "key", clock_.nowMillis(), tcw::NewID(), (*store_->peer(kPeer))->session,
                     (*store_->peer(kPeer))->consented, "lab-pc", "linux / base", "v0.1.0", true};
  // The length is given because the data holds zero bytes, at which a constructor taking a plain C
  // string would stop.
  std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF\0binary\xff\xd9", 18);
  // The picture travels beside the reply text, not inside it: the text has the frame's id and
  // size, the bytes are stored on their own.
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
  // Keeps a browser from guessing another type from the bytes.
  EXPECT_EQ(img.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(img.body, jpeg);

  ASSERT_EQ(call(request("POST", "test-control/revoke", R"({"peer":")" + std::string(kPeer) + R"("})", cookie)).status, 200);
  EXPECT_EQ((*store_->peer(kPeer))->sessionState, "revoked");

  auto audit = store_->audit(10);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 2u);
  // The store lists the newest row first, so the revocation comes before the job.
  EXPECT_EQ((*audit)[0].action, "revoke");
  EXPECT_EQ((*audit)[1].actor, kOperator);
  EXPECT_EQ((*audit)[1].op, "computer.text");
  EXPECT_EQ((*audit)[1].job, id);
  for (const auto& line : logger_.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// A held read of a job answers the moment the job ends (the store's
// job-ended announcement), or at its deadline with the job as it stands;
// what cannot wait is answered at once, as without a wait.
TEST_F(PortalTest, HeldJobReadAnswersWhenTheJobEnds) {
  std::string cookie = signIn();
  consentedPeer();
  auto session = *json::parse(call(request("GET", "session", "", cookie)).body);
  // Tells the page how long a wait it may ask for.
  EXPECT_EQ(session["job_wait"], kMaxJobWait);

  // Queues a job and returns its id. Nothing claims it until answerNext() is called, so it stays
  // open for as long as a test needs.
  auto queue = [&] {
    std::string id = tcw::NewID();
    auto q = call(request(
        "POST", "test-control/jobs",
        R"({"peer":")" + std::string(kPeer) + R"(","command":{"id":")" + id + R"(","op":"computer.info"}})", cookie));
    EXPECT_EQ(q.status, 200) << q.body;
    return id;
  };
  // Turns the callback into a future. The answer may come from the portal's thread after this
  // lambda has returned, so the promise is shared and not a local variable.
  auto serve = [&](const http::Request& r) {
    auto p = std::make_shared<std::promise<http::Response>>();
    auto f = p->get_future();
    EXPECT_TRUE(Portal::holds(r)) << r.path << "?" << r.rawQuery;
    portal_->serve(r, http::Responder([p](http::Response out) { p->set_value(std::move(out)); }));
    return f;
  };

  std::string id = queue();
  auto held = serve(request("GET", "test-control/job/" + id + "?wait=25", "", cookie));
  // Shows that the read is really held: with the job still queued there is no answer.
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
  // Taken before the base claims and reports, so the recorded latency includes that work and is an
  // upper bound for the wake-up.
  auto endedAt = std::chrono::steady_clock::now();
  answerNext(R"({"id":"$ID","ok":true})");
  // The 20 s are shorter than the 25 s the read asked for. An answer in this time comes from the
  // job's end and not from the deadline.
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  auto latency = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - endedAt);
  auto r = held.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ((*json::parse(r.body))["status"], "ok");
  // Recorded and not checked, so that a slow machine does not fail the test.
  RecordProperty("wake_latency_us", static_cast<int>(latency.count()));

  struct Case {
    std::string name, query, cookie;
    int status;
    std::string jobStatus;  // of a 200
  };
  // Left unanswered until the end of the test: the rows below, the timed wait and the dropped wait
  // use it as a job that is still open.
  std::string pending = queue();
  std::string unknown = tcw::NewID();
  std::vector<Case> cases = {
      {"final job", id + "?wait=25", cookie, 200, "ok"},
      {"no wait asked", pending + "?wait=0", cookie, 200, "queued"},
      {"not a number", pending + "?wait=1s", cookie, 400, ""},
      {"negative", pending + "?wait=-1", cookie, 400, ""},
      {"unknown job", unknown + "?wait=25", cookie, 404, ""},
      {"not an id", "xyz?wait=25", cookie, 404, ""},
      {"signed out", pending + "?wait=25", "", 401, ""},
  };
  for (const auto& c : cases) {
    auto f = serve(request("GET", "test-control/job/" + c.query, "", c.cookie));
    // Again less than the 25 s asked for, so a row that was wrongly held fails here. "1s" is
    // refused because of its unit, and wait=0 reads the job as it stands.
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << c.name;
    auto out = f.get();
    EXPECT_EQ(out.status, c.status) << c.name << ": " << out.body;
    if (c.status == 200) EXPECT_EQ((*json::parse(out.body))["status"], c.jobStatus) << c.name;
  }
  // Not held: the image, and a read without the parameter.
  EXPECT_FALSE(Portal::holds(request("GET", "test-control/job/" + pending + "/image?wait=5", "", cookie)));
  EXPECT_FALSE(Portal::holds(request("GET", "test-control/job/" + pending, "", cookie)));

  // At its deadline a wait answers with the job still pending.
  auto timed = serve(request("GET", "test-control/job/" + pending + "?wait=1", "", cookie));
  // The deadline runs in real time: the fake clock is not moved here, and the answer still comes
  // after the one second asked for.
  ASSERT_EQ(timed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ((*json::parse(timed.get().body))["status"], "queued");

  // A client that goes away is dropped: its wait ends without an answer.
  auto r2 = request("GET", "test-control/job/" + pending + "?wait=25", "", cookie);
  Context gone = Context::withCancel(Context::background());
  r2.ctx = gone;
  // Atomic because an answer would be written from the portal's thread.
  std::atomic<bool> answered{false};
  portal_->serve(r2, http::Responder([&](http::Response out) { answered = out.status == 200; }));
  // Cancelled after serve() has taken the request, as when a client disconnects while it waits.
  gone.cancel();
  // A later wait, answered after the dropped one's job ended: by then the
  // dropped wait would have been answered too.
  std::string later = queue();
  auto after = serve(request("GET", "test-control/job/" + later + "?wait=25", "", cookie));
  answerNext(R"({"id":"$ID","ok":true})");
  // Two answers, because two jobs are open by now: the one of the dropped wait and the later one.
  answerNext(R"({"id":"$ID","ok":true})");
  ASSERT_EQ(after.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(after.get().status, 200);
  EXPECT_FALSE(answered);
}

// Ids that differ only in case name one job: the portal keeps the id, and
// the command's, in lower case, and finds the job by either spelling.
TEST_F(PortalTest, JobIdsThatDifferOnlyInCaseAreOneJob) {
  std::string cookie = signIn();
  consentedPeer();
  std::string id = tcw::NewID();
  std::string upper = id;
  // toupper() is undefined for negative values, which a plain char can have; hence the cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The member order and the spaces around the colon are unusual on purpose. If the portal parsed
  // the command and wrote it out again, they would be lost and the comparison with the stored text
  // would fail.
  auto jobBody = [&](const std::string& jobId) {
    return R"({"peer":")" + std::string(kPeer) + R"(","command":{"op":"plugin.list", "id" : ")" + jobId + R"("}})";
  };
  auto added = call(request("POST", "test-control/jobs", jobBody(upper), cookie));
  ASSERT_EQ(added.status, 200) << added.body;
  auto v = *json::parse(added.body);
  EXPECT_EQ(v["id"], id);
  EXPECT_EQ(v["command"]["id"], id);
  // Only the id's value changed: the rest of the command is as it was sent.
  EXPECT_EQ((*store_->job(id))->command, R"({"op":"plugin.list", "id" : ")" + id + R"("})");
  // Refused as a duplicate in either spelling, the stored one and the one it was first sent in.
  EXPECT_EQ(call(request("POST", "test-control/jobs", jobBody(id), cookie)).status, 409);
  EXPECT_EQ(call(request("POST", "test-control/jobs", jobBody(upper), cookie)).status, 409);
  auto shown = call(request("GET", "test-control/job/" + upper, "", cookie));
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ((*json::parse(shown.body))["id"], id);
}

// Five devices, the second of them waiting for approval, are listed in pages; then that device is
// approved and given its first job.
TEST_F(PortalTest, DeviceListIsPagedAndAWaitingDeviceIsApproved) {
  std::string cookie = signIn();
  std::vector<std::string> peers;
  for (int i = 0; i < 5; i++) {
    // Padded with zeros to a fixed width, so the order of the texts is the order of the numbers
    // and peers is already sorted as the pages should be.
    std::string peer = strf("PEER%048d", i);
    peers.push_back(peer);
    store::AgentCall c{peer, "key", clock_.nowMillis(), tcw::NewID(), tcw::NewID(), clock_.nowMillis() - 1000,
                       "pc-" + std::to_string(i), "windows / base", "v0.1.0", true};
    if (i == 1) c.enrolment = store::Enrolment::approve;
    // The waiting device gets "admitted" from its poll as well. That it waits shows in its record,
    // as enrolment "pending", and in the device list.
    ASSERT_EQ(store_->poll(c, clock_.nowMillis())->admission, store::Admission::admitted);
  }
  // The query is added to the target and split off by the http library's own function, which
  // overwrites the path and query that request() had set.
  auto get = [&](const std::string& route, const std::string& query) {
    auto r = request("GET", "test-control/" + route, "", cookie);
    r.target += query;
    http::splitTarget(r.target, r.path, r.rawQuery);
    return call(r);
  };
  // Pages of two in peer order, with the pending device among them.
  std::vector<std::string> seen;
  std::string after;
  // Five devices in pages of two take three pages (2, 2, 1). The bound on pages ends the test if
  // "next" keeps coming back.
  for (int pages = 0;; pages++) {
    ASSERT_LT(pages, 5);
    auto r = get("devices", "?limit=2" + (after.empty() ? "" : "&after=" + after));
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = *json::parse(r.body);
    ASSERT_LE(v["devices"].size(), 2u);
    for (const auto& d : v["devices"]) {
      seen.push_back(d["peer"]);
      if (d["peer"] == peers[1]) {
        EXPECT_EQ(d["state"], "pending");
        // It polled at the same moment as the others, but a waiting device is not shown as online.
        EXPECT_EQ(d["online"], false);
      }
    }
    // A missing "next" marks the last page; otherwise its value goes back as "after".
    if (!v.contains("next")) break;
    after = v["next"];
  }
  // One comparison covers three faults of paging: gaps, repeats and wrong order.
  EXPECT_EQ(seen, peers);
  // The page's monitor, in its one call, lists the devices in use.
  auto monitor = get("monitor", "");
  ASSERT_EQ(monitor.status, 200);
  auto m = *json::parse(monitor.body);
  // Five devices less the waiting one.
  EXPECT_EQ(m["devices"].size(), 4u);
  EXPECT_FALSE(m.contains("next"));
  for (const auto& d : m["devices"]) EXPECT_NE(d["peer"], peers[1]);
  for (const char* bad : {"?limit=0", "?limit=1001", "?limit=x", "?limit=-1"}) {
    auto r = get("devices", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(errorOf(r), "limit must be 1 to 1000") << bad;
  }

  // A waiting device gets no job until an operator approves it.
  std::string job = R"({"peer":")" + peers[1] + R"(","command":{"id":")" + tcw::NewID() + R"(","op":"plugin.list"}})";
  auto refused = call(request("POST", "test-control/jobs", job, cookie));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(errorOf(refused), "the device awaits approval");
  auto approve = [&](const std::string& peer) {
    return call(request("POST", "test-control/approve", R"({"peer":")" + peer + R"("})", cookie));
  };
  EXPECT_EQ(approve("NOPE").status, 404);
  auto noHeader = request("POST", "test-control/approve", R"({"peer":")" + peers[1] + R"("})", cookie);
  noHeader.headers.del("X-Requested-With");
  EXPECT_EQ(call(noHeader).status, 403);
  // The request without the header was refused before it changed anything.
  EXPECT_EQ((*store_->peer(peers[1]))->enrolment, "pending");
  auto ok = approve(peers[1]);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ((*store_->peer(peers[1]))->enrolment, "admitted");
  // The very body that was refused above, with the same job id. Had the refusal left a job behind,
  // this would be a 409 for a duplicate id.
  EXPECT_EQ(call(request("POST", "test-control/jobs", job, cookie)).status, 200);
  auto audit = store_->audit(10);
  ASSERT_TRUE(audit);
  // The approval and the job. The refused job, the unknown peer and the request without the header
  // left no row.
  ASSERT_EQ(audit->size(), 2u);
  EXPECT_EQ((*audit)[1].action, "approve");
  EXPECT_EQ((*audit)[1].actor, kOperator);
  EXPECT_EQ((*audit)[1].peer, peers[1]);
  // Approving again changes nothing and writes no row.
  EXPECT_EQ(approve(peers[1]).status, 200);
  // Only a real change is audited: the repeated approval is answered with 200 and the count stays
  // at two.
  EXPECT_EQ(store_->audit(10)->size(), 2u);
}

// A frame stored before media types were checked is not served as
// whatever it claims to be.
TEST_F(PortalTest, StoredFrameOfAnotherMediaTypeIsNotServed) {
  std::string cookie = signIn();
  consentedPeer();
  std::string id = tcw::NewID();
  ASSERT_EQ(call(request("POST", "test-control/jobs",
                         R"({"peer":")" + std::string(kPeer) + R"(","command":{"id":")" + id + R"(","op":"plugin.list"}})",
                         cookie))
                .status,
            200);
  auto p = *store_->peer(kPeer);
  // The claim comes first, as a result is reported for a job the base has taken.
  ASSERT_TRUE(*store_->claim(kPeer, p->session, clock_.nowMillis()));
  store::AgentCall c{kPeer, "key", clock_.nowMillis(), tcw::NewID(), p->session, p->consented, "lab-pc",
                     "linux / base", "v0.1.0", true};
  // The type is the one the base claims. As text/html, the content would be shown as a page of the
  // portal's own site if the image route passed it on.
  ASSERT_TRUE(store_->report(c, store::ResultCall{id, "{}", true, store::FrameImage{"text/html", "<script>"}},
                             clock_.nowMillis()));
  auto img = call(request("GET", "test-control/job/" + id + "/image", "", cookie));
  EXPECT_EQ(img.status, 404);
  EXPECT_EQ(img.headers.get("Content-Type"), "application/json");
}

// Plays the base for two runs, one where each step succeeds and one with a failing step, and
// checks the order of the operations and the report.
TEST_F(PortalTest, RunsQueueStepsOneAfterAnotherAndReportEach) {
  std::string cookie = signIn();
  consentedPeer();
  auto post = call(request("POST", "test-control/runs", R"({"plan":"platform","peers":[")" + std::string(kPeer) + R"("]})",
                           cookie));
  ASSERT_EQ(post.status, 200) << post.body;
  std::string runId = json::getString(*json::parse(post.body), "id");
  ASSERT_TRUE(tcw::ValidID(runId));

  // One job at a time: the second is queued only once the first ended.
  auto info = answerNext(R"({"id":"$ID","ok":true,"data":{"hostname":"lab"}})");
  EXPECT_EQ(json::getString(*json::parse(info.command), "op"), "computer.info");
  // Jobs queued by the step runner carry the name of the operator who started the run.
  EXPECT_EQ(info.actor, kOperator);
  auto list = answerNext(R"({"id":"$ID","ok":true,"data":[]})");
  EXPECT_EQ(json::getString(*json::parse(list.command), "op"), "plugin.list");
  std::string jpeg("\xff\xd8jpeg\xff\xd9", 8);
  auto cap = answerNext(R"({"id":"$ID","ok":true,"frame":{"id":"f1","width":4,"height":3,"at":1,"mime":"image/jpeg"}})",
                        store::FrameImage{"image/jpeg", jpeg});
  EXPECT_EQ(json::getString(*json::parse(cap.command), "op"), "computer.capture");

  // Polled, because the worker thread closes the run some time after the last result was stored.
  auto report = waitFor("test-control/run/" + runId, cookie, [](const json::Value& v) { return v["status"] != "running"; });
  EXPECT_EQ(report["status"], "complete");
  EXPECT_EQ(report["plan"], "platform");
  ASSERT_EQ(report["steps"].size(), 3u);
  EXPECT_EQ(report["steps"][0]["op"], "computer.info");
  EXPECT_EQ(report["steps"][0]["status"], "ok");
  EXPECT_EQ(report["steps"][0]["reply"]["data"]["hostname"], "lab");
  EXPECT_TRUE(report["steps"][0]["duration"].is_number_integer());
  EXPECT_EQ(report["steps"][2]["job"], cap.id);
  // Relative to the portal's prefix, so it can be passed to request() as it is; the read below
  // does that.
  EXPECT_EQ(report["steps"][2]["image"], "test-control/job/" + cap.id + "/image");
  EXPECT_FALSE(report["steps"][2]["reply"]["frame"].contains("data")) << "frames are referenced, not inlined";
  EXPECT_EQ(call(request("GET", std::string(report["steps"][2]["image"]), "", cookie)).body, jpeg);

  // A failing step fails the run; the diagnostic plan's operations.
  post = call(request("POST", "test-control/runs", R"({"plan":"diagnostic","peers":[")" + std::string(kPeer) + R"("]})",
                      cookie));
  ASSERT_EQ(post.status, 200);
  std::string second = json::getString(*json::parse(post.body), "id");
  std::vector<std::string> ops;
  ops.push_back(json::getString(*json::parse(answerNext(R"({"id":"$ID","ok":true})").command), "op"));
  // The second step fails, and the base still gets the two steps after it: a failure does not end
  // the run early.
  ops.push_back(json::getString(
      *json::parse(answerNext(R"({"id":"$ID","ok":false,"code":"plugin_disabled","error":"off"})").command), "op"));
  ops.push_back(json::getString(*json::parse(answerNext(R"({"id":"$ID","ok":true})").command), "op"));
  ops.push_back(json::getString(*json::parse(answerNext(R"({"id":"$ID","ok":true})").command), "op"));
  EXPECT_EQ(ops, (std::vector<std::string>{"status", "peers", "channels", "ui.state"}));
  report = waitFor("test-control/run/" + second, cookie, [](const json::Value& v) { return v["status"] != "running"; });
  // Three of the four steps went well; one failure is enough to fail the run.
  EXPECT_EQ(report["status"], "failed");
  // The report uses its own words for a step's outcome: the base's code "plugin_disabled" reads
  // "permission_denied" here.
  EXPECT_EQ(report["steps"][1]["status"], "permission_denied");

  auto runs = *json::parse(call(request("GET", "test-control/runs", "", cookie)).body);
  ASSERT_EQ(runs["runs"].size(), 2u);
  EXPECT_EQ(runs["runs"][0]["id"], second) << "newest first";
  EXPECT_EQ(runs["runs"][1]["status"], "complete");
  EXPECT_TRUE(runs["runs"][1]["created"].is_number_integer());
}

TEST_F(PortalTest, RunsOnAnOfflineBaseFailAtOnceAndRefusalsAnswerErrors) {
  std::string cookie = signIn();
  consentedPeer();
  clock_.advance(61s);  // the base's last poll is too old: offline
  auto post = call(request("POST", "test-control/runs", R"({"plan":"platform","peers":[")" + std::string(kPeer) + R"("]})",
                           cookie));
  // Starting the run succeeds even so; that the base is offline shows in the report, step by step.
  ASSERT_EQ(post.status, 200);
  auto report = waitFor("test-control/run/" + json::getString(*json::parse(post.body), "id"), cookie,
                        [](const json::Value& v) { return v["status"] != "running"; });
  EXPECT_EQ(report["status"], "failed");
  for (const auto& step : report["steps"]) {
    EXPECT_EQ(step["status"], "device_unavailable");
    EXPECT_FALSE(step.contains("job")) << "nothing queued for an offline base";
  }

  struct Case {
    std::string body;
    int status;
  };
  std::string peer = kPeer;
  // The list of peers must be there, hold texts, and have at least one entry and no repeats. An
  // unknown peer in an otherwise valid list gives 404 and not 400.
  std::vector<Case> cases = {
      {R"({"plan":"other","peers":[")" + peer + R"("]})", 400},
      {R"({"plan":"platform","peers":[]})", 400},
      {R"({"plan":"platform"})", 400},
      {R"({"plan":"platform","peers":[1]})", 400},
      {R"({"plan":"platform","peers":[")" + peer + R"(",")" + peer + R"("]})", 400},
      {R"({"plan":"platform","peers":["NOPE"]})", 404},
      {"not json", 400},
  };
  for (const auto& c : cases) {
    auto r = call(request("POST", "test-control/runs", c.body, cookie));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_FALSE(errorOf(r).empty()) << c.body;
  }
  EXPECT_EQ(call(request("GET", "test-control/run/" + tcw::NewID(), "", cookie)).status, 404);
  // The part after "run/" is taken as an id and not resolved as a path, so this does not reach the
  // session route.
  EXPECT_EQ(call(request("GET", "test-control/run/../session", "", cookie)).status, 404);
}

// Stops the portal between the first and second step of a run and reads the run through a new
// portal on the same store.
TEST_F(PortalTest, ARunInterruptedByAStopFailsWithAReason) {
  std::string cookie = signIn();
  consentedPeer();
  auto post = call(request("POST", "test-control/runs", R"({"plan":"platform","peers":[")" + std::string(kPeer) + R"("]})",
                           cookie));
  std::string runId = json::getString(*json::parse(post.body), "id");
  answerNext(R"({"id":"$ID","ok":true})");
  // The step is recorded by the worker thread. Without this wait the portal could stop before it
  // was, and the check for a finished first step at the end would have nothing to find.
  waitFor("test-control/run/" + runId, cookie, [](const json::Value& v) { return v["steps"][0]["status"] == "ok"; });
  portal_.reset();  // the service stops with the run under way

  // The next process: its runner is gone; once the lease has passed the run
  // reads "failed" with the reason.
  portal_ = std::make_unique<Portal>(*store_, clock_, logger_, mailer_, testOptions());
  // Longer than the lease, which nobody renews once the old portal is gone. Until it has passed,
  // the run could still belong to a live runner.
  clock_.advance(std::chrono::minutes(4));
  cookie = signIn();
  auto report = *json::parse(call(request("GET", "test-control/run/" + runId, "", cookie)).body);
  // Nothing else touches the run in between: the read itself finds it abandoned and reports it as
  // failed.
  EXPECT_EQ(report["status"], "failed");
  EXPECT_EQ(report["reason"], kRunInterrupted);
  EXPECT_EQ(report["steps"][0]["status"], "ok") << "what was done stays in the report";
}

// A model that answers from a script and keeps what it was asked.
class ScriptedModel final : public Model {
 public:
  // Keeps the prompt before deciding the outcome, so failed calls are recorded as well.
  Result<std::string> complete(const Context&, const std::vector<ChatMessage>& messages) override {
    std::lock_guard lock(mu_);
    prompts_.push_back(messages);
    if (!error_.empty()) return fail(Error(error_));
    return std::string("答复");
  }
  // Stays in force for later calls; an empty text would make the model answer again.
  void failWith(std::string text) {
    std::lock_guard lock(mu_);
    error_ = std::move(text);
  }
  std::vector<std::vector<ChatMessage>> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }

 private:
  std::mutex mu_;  // guards prompts_ and error_
  std::vector<std::vector<ChatMessage>> prompts_;
  std::string error_;
};

// Built as a JSON value and not by splicing, so the text may hold any characters. The peer is
// written even when empty, which stands for a task without a base.
std::string taskBody(const std::string& id, const std::string& peer, const std::string& text) {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["peer"] = peer;
  json::Value m = json::Value::object();
  m["role"] = "user";
  m["content"] = text;
  v["messages"] = json::Value::array({m});
  return json::dump(v);
}

// Without a model the assistant still runs its checks on the base and writes the summary itself.
// The test then covers repeated ids, a task without a base, and the view of a second operator.
TEST_F(PortalTest, AssistantTaskOfflineRunsTheChecksAndSummarises) {
  std::string cookie = signIn();
  consentedPeer();
  EXPECT_EQ(call(request("GET", "assistant/tasks", "", cookie)).body, R"({"task":null})");
  std::string id = tcw::NewID();
  auto post = call(request("POST", "assistant/tasks", taskBody(id, kPeer, "检查底座"), cookie));
  ASSERT_EQ(post.status, 200) << post.body;
  auto task = (*json::parse(post.body))["task"];
  EXPECT_EQ(task["id"], id);
  EXPECT_EQ(task["peer"], kPeer);
  // The reply comes before any check has run; progress is read from assistant/tasks.
  EXPECT_EQ(task["status"], "running");
  EXPECT_EQ(task["device"], "lab-pc");
  EXPECT_EQ(task["request"], "检查底座");
  EXPECT_FALSE(std::string(task["message"]).empty());

  // The same id again: the same task. Another one while it runs: refused.
  auto again = call(request("POST", "assistant/tasks", taskBody(id, kPeer, "检查底座"), cookie));
  EXPECT_EQ(again.status, 200);
  // Posting with the same id again is harmless: a page that lost the reply can repeat the request
  // without starting a second task.
  EXPECT_EQ((*json::parse(again.body))["task"]["id"], id);
  auto second = call(request("POST", "assistant/tasks", taskBody(tcw::NewID(), kPeer, "再来"), cookie));
  // One running task per operator: a different id has to wait until this one ends.
  EXPECT_EQ(second.status, 409);
  EXPECT_FALSE(errorOf(second).empty());

  auto info = answerNext(R"({"id":"$ID","ok":true,"data":{"hostname":"lab-host","cpu":{"count":4}}})");
  EXPECT_EQ(info.actor, kOperator);
  answerNext(R"({"id":"$ID","ok":false,"code":"plugin_crashed","error":"x"})");
  task = waitFor("assistant/tasks", cookie, [](const json::Value& v) { return v["task"]["status"] != "running"; })["task"];
  // A failed check does not fail the task, unlike a step of a test run; it is shown in the step
  // and mentioned in the summary.
  EXPECT_EQ(task["status"], "complete");
  ASSERT_EQ(task["steps"].size(), 2u);
  EXPECT_EQ(task["steps"][0]["op"], "computer.info");
  EXPECT_EQ(task["steps"][0]["status"], "ok");
  EXPECT_EQ(task["steps"][0]["data"]["hostname"], "lab-host");
  EXPECT_EQ(task["steps"][1]["status"], "unavailable");
  EXPECT_FALSE(task["steps"][1].contains("data"));
  std::string message = task["message"];
  // The summary says that the assistant is offline ("离线"), names the host from the first check and
  // reports that the second gave no valid reply.
  EXPECT_NE(message.find("离线"), std::string::npos) << message;
  EXPECT_NE(message.find("lab-host"), std::string::npos) << message;
  EXPECT_NE(message.find("未取得有效回执"), std::string::npos) << message;

  // The audit names the checks; a new task is allowed now.
  auto audit = *store_->audit(10);
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[0].action, "assistant");
  EXPECT_EQ(call(request("POST", "assistant/tasks", taskBody(tcw::NewID(), "", "你好"), cookie)).status, 200);
  task = waitFor("assistant/tasks", cookie, [](const json::Value& v) { return v["task"]["status"] != "running"; })["task"];
  EXPECT_EQ(task["status"], "complete");
  EXPECT_FALSE(task.contains("peer")) << "no base: no peer member";
  // No base, so there is nothing to check and the answer comes without steps.
  EXPECT_EQ(task["steps"].size(), 0u);
  EXPECT_NE(std::string(task["message"]).find("离线"), std::string::npos);

  // Another operator neither sees this task nor may take its id.
  ASSERT_TRUE(store_->addOperator("other@example.org", clock_.nowMillis(), {}));
  ASSERT_EQ(start("other@example.org").status, 200);
  auto v = verify("other@example.org", mailer_.lastCode());
  std::string set = v.headers.get("Set-Cookie");
  // The cookie's value again starts at 14, after "ostrel_portal=".
  std::string other = set.substr(14, 64);
  EXPECT_EQ(call(request("GET", "assistant/tasks", "", other)).body, R"({"task":null})");
  // An id in use by another operator is refused. Answering as for a repeated id would show that
  // operator's task.
  EXPECT_EQ(call(request("POST", "assistant/tasks", taskBody(id, "", "x"), other)).status, 409);
}

// Each body breaks one rule: a malformed id, no messages, a role that is not allowed, empty
// content, content one byte too long, a last message that is not the user's, one message too many,
// and an unknown peer.
TEST_F(PortalTest, AssistantMessagesAreValidated) {
  std::string cookie = signIn();
  std::string id = tcw::NewID();
  std::string many = "[";
  // The "<=" is meant: it makes one message more than the limit.
  for (size_t i = 0; i <= kMaxMessages; i++) many += std::string(i ? "," : "") + R"({"role":"user","content":"x"})";
  many += "]";
  std::vector<std::pair<std::string, int>> cases = {
      {R"({"id":"abc","messages":[{"role":"user","content":"x"}]})", 400},
      {R"({"id":")" + id + R"(","messages":[]})", 400},
      {R"({"id":")" + id + R"(","messages":[{"role":"system","content":"x"}]})", 400},
      {R"({"id":")" + id + R"(","messages":[{"role":"user","content":""}]})", 400},
      {R"({"id":")" + id + R"(","messages":[{"role":"user","content":")" + std::string(kMaxMessageBytes + 1, 'a') +
           R"("}]})",
       400},
      {R"({"id":")" + id + R"(","messages":[{"role":"user","content":"x"},{"role":"assistant","content":"y"}]})", 400},
      {R"({"id":")" + id + R"(","messages":)" + many + "}", 400},
      {R"({"id":")" + id + R"(","peer":"NOPE","messages":[{"role":"user","content":"x"}]})", 404},
  };
  for (const auto& [body, status] : cases) {
    auto r = call(request("POST", "assistant/tasks", body, cookie));
    // Cut to 120 characters, because one of the bodies holds a message longer than the size limit
    // and would flood the output.
    EXPECT_EQ(r.status, status) << body.substr(0, 120);
    EXPECT_FALSE(errorOf(r).empty());
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  }
  EXPECT_EQ(call(request("POST", "assistant/chat", R"({"messages":[{"role":"bot","content":"x"}]})", cookie)).status, 400);
  auto chat = call(request("POST", "assistant/chat", R"({"messages":[{"role":"user","content":"x"}]})", cookie));
  // Chat without a model is not an error: it is answered with a text that says the assistant is
  // offline.
  EXPECT_EQ(chat.status, 200);
  EXPECT_NE(json::getString(*json::parse(chat.body), "message").find("离线"), std::string::npos);
  EXPECT_EQ(call(request("GET", "assistant/tasks", "")).status, 401);
}

TEST_F(PortalTest, AssistantAsksTheModelWithABoundedPrompt) {
  // Local to the test, while portal_ lives on in the fixture; hence the reset at the end.
  ScriptedModel model;
  portal_ = std::make_unique<Portal>(*store_, clock_, logger_, mailer_, testOptions(), &model);
  std::string cookie = signIn();
  consentedPeer();
  json::Value body = json::Value::object();
  body["id"] = tcw::NewID();
  body["peer"] = kPeer;
  body["messages"] = json::Value::array();
  // Eleven messages, m0 to m10. Even numbers are the user's, so the list ends with a user message
  // as the portal demands.
  for (int i = 0; i < 11; i++) {
    json::Value m = json::Value::object();
    m["role"] = i % 2 ? "assistant" : "user";
    m["content"] = strf("m%d", i);
    body["messages"].push_back(m);
  }
  ASSERT_EQ(call(request("POST", "assistant/tasks", json::dump(body), cookie)).status, 200);
  answerNext(R"({"id":"$ID","ok":true,"data":{"hostname":"lab-host"}})");
  answerNext(R"({"id":"$ID","ok":true,"data":[]})");
  auto task = waitFor("assistant/tasks", cookie, [](const json::Value& v) { return v["task"]["status"] != "running"; })["task"];
  EXPECT_EQ(task["status"], "complete");
  EXPECT_EQ(task["message"], "答复");
  auto prompts = model.prompts();
  // The model is asked once per task, after the checks, and not once for each check.
  ASSERT_EQ(prompts.size(), 1u);
  const auto& p = prompts[0];
  // The two extra messages are the instructions and the check results. From m3 to m10 there are
  // eight of the eleven messages, which is the value kPromptMessages must have for the next checks
  // to hold.
  ASSERT_EQ(p.size(), 2 + kPromptMessages);
  EXPECT_EQ(p[0].role, "system");
  EXPECT_NE(p[1].content.find("lab-host"), std::string::npos) << "the check results go to the model";
  EXPECT_EQ(p[2].content, "m3") << "only the newest messages";
  EXPECT_EQ(p.back().content, "m10");

  // A failing model fails the task with its message.
  model.failWith("DeepSeek 请求失败（HTTP 500）");
  ASSERT_EQ(call(request("POST", "assistant/tasks", taskBody(tcw::NewID(), "", "你好"), cookie)).status, 200);
  task = waitFor("assistant/tasks", cookie, [](const json::Value& v) { return v["task"]["status"] != "running"; })["task"];
  EXPECT_EQ(task["status"], "failed");
  // The model's error text reaches the operator unchanged, as the task's message.
  EXPECT_EQ(task["message"], "DeepSeek 请求失败（HTTP 500）");
  auto chat = call(request("POST", "assistant/chat", R"({"messages":[{"role":"user","content":"x"}]})", cookie));
  // Chat has no record in which a failure could be shown, so the request itself fails, with the
  // same text.
  EXPECT_EQ(chat.status, 502);
  EXPECT_EQ(errorOf(chat), "DeepSeek 请求失败（HTTP 500）");
  portal_.reset();  // before the model it uses
}

// A model that holds every call until released.
class HeldModel final : public Model {
 public:
  // Announces the call and then blocks the calling thread without a time limit, so a test must
  // call release() before it joins that thread or destroys the portal. Once released, later calls
  // pass straight through.
  Result<std::string> complete(const Context&, const std::vector<ChatMessage>&) override {
    std::unique_lock lock(mu_);
    calls_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return std::string("答复");
  }
  void waitForCall() {
    // The count is kept, so a call that came before this wait is seen as well.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards calls_ and released_
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
};

// Holds one chat request inside the model while a second one arrives from the same operator.
TEST_F(PortalTest, OneChatAnswerPerOperatorAtATime) {
  HeldModel model;
  portal_ = std::make_unique<Portal>(*store_, clock_, logger_, mailer_, testOptions(), &model);
  std::string cookie = signIn();
  const std::string body = R"({"messages":[{"role":"user","content":"x"}]})";
  http::Response first;
  // On a thread of its own, because handle() returns only after the model has answered.
  std::thread t([&] { first = call(request("POST", "assistant/chat", body, cookie)); });
  // Makes the overlap certain: the second request is sent only when the first has reached the
  // model.
  model.waitForCall();
  auto second = call(request("POST", "assistant/chat", body, cookie));
  // EXPECT and not ASSERT while the thread runs: leaving the test early would destroy a thread
  // that was not joined, which ends the whole process.
  EXPECT_EQ(second.status, 409);
  EXPECT_FALSE(errorOf(second).empty());
  model.release();
  // The join comes before first is read; the other thread writes it.
  t.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(call(request("POST", "assistant/chat", body, cookie)).status, 200) << "free again";
  // The model ends with this test body, so the portal that uses it has to go first.
  portal_.reset();
}

// Checks the mailer that writes mails to files: who may read them, and what its log line gives
// away.
TEST(Outbox, OwnerOnlyFilesAndALogLineWithoutTheMail) {
  auto dir = std::filesystem::temp_directory_path() / strf("ostrel-outbox-%d", getpid());
  std::filesystem::remove_all(dir);
  ostrel::testing::MemoryLogger logger;
  // Neither the outbox nor the directory above it exists at this point; the mailer has to create
  // both.
  auto mailer = outboxMailer((dir / "outbox").string(), logger);
  ASSERT_TRUE(mailer->send(Context::background(), Mail{"op@example.org", "Ostrel sign-in code", "Your Ostrel sign-in code is 493817."}));
  // The word struct is needed, as the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(stat((dir / "outbox").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 for the directory, 0600 for
  // the mail, whatever the umask of the process.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dir / "outbox"), {});
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lines = logger.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The log names the file, so that whoever runs the service can find the mail, and leaves out the
  // code it holds.
  EXPECT_NE(lines[0].find(files[0].string()), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("493817"), std::string::npos) << lines[0];
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::cloud::portal
