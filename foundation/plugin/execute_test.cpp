// Execute, stop and Close against real processes of the test plugin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "core/json/raw.h"
#include "core/modules/testcontrolwire/id.h"
#include "foundation/plugin/manager.h"
#include "foundation/plugin/manager_testing.h"

namespace ostrel::plugin {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ostrel::testing::TempDir;
using testcontrolwire::Command;
using testcontrolwire::PluginCommand;
using testcontrolwire::Reply;

constexpr const char* kActor = "operator@example";
constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

Command command(std::string op, int64_t bytes = 0) {
  Command c;
  c.id = testcontrolwire::NewID();
  c.op = std::move(op);
  c.bytes = bytes;
  return c;
}

Command call(const std::string& plugin, std::string data = {}) {
  Command c = command("plugin.call");
  c.plugin = PluginCommand{plugin, "echo", std::move(data)};
  return c;
}

Reply made(const Command& c, const char* code, std::string error) {
  Reply r;
  r.id = c.id;
  r.code = code;
  r.error = std::move(error);
  return r;
}

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ostrel::testing::devKeyIsBuiltIn()) << "tests need the development release key";
    reopen();
  }

  std::string root() const { return tmp_.file("plugins"); }
  std::string dir(const std::string& id) const { return root() + "/" + id; }

  void reopen() {
    m_.reset();
    auto m = NewManager(root(), clock_);
    ASSERT_TRUE(m) << m.error().text();
    m_ = std::move(*m);
  }

  // Installs the test plugin as id with ops and enables it.
  void enabled(const std::string& id, std::vector<std::string> ops, bool enable = true) {
    const auto& p = testPackage(manifestFor(id, "1.0.0", std::move(ops)));
    ASSERT_TRUE(m_->Install(p.package, p.archive));
    if (enable) {
      ASSERT_TRUE(m_->Enable(id, true));
    }
  }

  Reply exec(const Command& c, const Context& ctx = Context::background()) { return m_->Execute(ctx, kActor, kSession, c); }

  // Runs c on another thread and returns once Execute is waiting for the reply.
  std::future<Reply> waiting(const Command& c, const Context& ctx = Context::background()) {
    auto f = std::async(std::launch::async, [this, c, ctx] { return exec(c, ctx); });
    EXPECT_TRUE(eventually([&] { return clock_.sleepers() > 0; }));
    return f;
  }

  const Installed& record(const std::string& id) {
    list_ = m_->List();
    for (const auto& r : list_)
      if (r.Manifest.ID == id) return r;
    ADD_FAILURE() << "no record " << id;
    static Installed none;
    return none;
  }

  // The process id and directory of the plugin serving an echo request.
  std::pair<int64_t, std::string> echoFrom(const Command& c) {
    Reply r = exec(c);
    EXPECT_TRUE(r.ok) << r.code << ": " << r.error;
    auto data = json::parse(r.data);
    if (!data) return {0, ""};
    return {json::getInt(*data, "pid"), json::getString(*data, "cwd")};
  }
  int64_t echoPid() { return echoFrom(command("echo")).first; }

  TempDir tmp_;
  FakeClock clock_;
  std::unique_ptr<Manager> m_;
  std::vector<Installed> list_;
};

TEST_F(ExecuteTest, EchoCarriesTheRequestLine) {
  enabled("alpha", {"echo", "plugin.call", "test.print"});
  Command c = call("alpha", R"({"x": 1, "html": "<a&b>"})");
  c.text = "<script>&\xe2\x80\xa8\xe2\x80\xa9";
  Reply r = exec(c);
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  EXPECT_EQ(r.id, c.id);
  auto data = json::parse(r.data);
  ASSERT_TRUE(data) << r.data;

  std::string line = json::getString(*data, "line");
  EXPECT_TRUE(line.starts_with(R"({"protocol":1,"actor":"operator@example","session":")" + std::string(kSession) +
                               R"(","command":{"plugin":{"id":"alpha","op":"echo","data":{"x": 1, "html": "\u003ca\u0026b\u003e"}},"id":")"))
      << line;
  EXPECT_NE(line.find(R"("text":"\u003cscript\u003e\u0026\u2028\u2029")"), std::string::npos) << line;
  for (std::string_view raw : {"<", ">", "&", "\xe2\x80\xa8", "\xe2\x80\xa9"}) EXPECT_EQ(line.find(raw), std::string::npos) << raw;
  auto got = testcontrolwire::DecodeCommand(*json::rawMember(line, "command"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*json::parse(got->plugin->data), *json::parse(c.plugin->data));
  got->plugin->data = c.plugin->data;
  EXPECT_EQ(*got, c);

  int64_t pid = json::getInt(*data, "pid");
  EXPECT_EQ(json::getString(*data, "cwd"), fs::canonical(dir("alpha")).string());
  EXPECT_EQ(json::getInt(*data, "args"), 0);
  EXPECT_TRUE(record("alpha").Running);
  EXPECT_EQ(record("alpha").PID, pid);
  auto stored = parseInstalled(readFile(dir("alpha") + "/installed.json"));
  EXPECT_FALSE(stored->Running);
  EXPECT_EQ(readFile(dir("alpha") + "/installed.json").find("\"pid\""), std::string::npos);
  EXPECT_EQ(modeOf(dir("alpha") + "/plugin.exe"), 0700);
  EXPECT_EQ(readFile(dir("alpha") + "/plugin.exe"), readFile(OSTREL_TEST_PLUGIN));

  // The process serves later requests; stray prints never reach the stream.
  EXPECT_TRUE(exec(command("test.print")).ok);
  EXPECT_EQ(echoPid(), pid);
}

TEST_F(ExecuteTest, Routing) {
  enabled("alpha", {"echo", "plugin.call"});
  enabled("beta", {"echo", "plugin.call"});
  enabled("gamma", {"echo", "plugin.call", "test.print", "only.gamma"}, false);
  enabled("epsilon", {"test.print"});

  struct Case {
    const char* name;
    Command cmd;
    std::string servedBy;  // empty: a reply made by the manager
    const char* code = nullptr;
    const char* error = nullptr;
  };
  Command echoNamed = command("echo");
  echoNamed.plugin = PluginCommand{"beta", "echo", ""};
  std::vector<Case> cases = {
      {"two plugins declare the op", command("echo"), "", kCodeAmbiguous, kErrAmbiguous},
      {"the plugin part decides", echoNamed, "beta"},
      {"plugin.call to alpha", call("alpha"), "alpha"},
      {"plugin.call naming nobody", command("plugin.call"), "", kCodeAmbiguous, kErrAmbiguous},
      {"one enabled provider, one disabled", command("test.print"), "epsilon"},
      {"named plugin disabled", call("gamma"), "", kCodeDisabled, kErrDisabled},
      {"named plugin unknown", call("delta"), "", kCodeDisabled, kErrDisabled},
      {"only a disabled plugin declares it", command("only.gamma"), "", kCodeDisabled, kErrDisabled},
      {"nobody declares it", command("unknown"), "", kCodeDisabled, kErrDisabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_->Close();
    Reply r = exec(c.cmd);
    if (c.servedBy.empty()) {
      EXPECT_EQ(r, made(c.cmd, c.code, c.error));
    } else {
      EXPECT_TRUE(r.ok) << r.code << ": " << r.error;
      EXPECT_EQ(r.id, c.cmd.id);
    }
    std::vector<std::string> running;
    for (const auto& rec : m_->List())
      if (rec.Running) running.push_back(rec.Manifest.ID);
    EXPECT_EQ(running, c.servedBy.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.servedBy});
  }
}

TEST_F(ExecuteTest, EndedContextAnswersCanceledWithoutStarting) {
  enabled("alpha", {"echo"});
  Context canceled = Context::withCancel(Context::background());
  canceled.cancel();
  Context expired = Context::withDeadline(Context::background(), Context::Clock::now() - 1s);
  Command c = command("echo");
  EXPECT_EQ(exec(c, canceled), made(c, kCodeCanceled, "context canceled"));
  EXPECT_EQ(exec(c, expired), made(c, kCodeCanceled, "context deadline exceeded"));
  Command unknown = command("unknown");
  EXPECT_EQ(exec(unknown, expired), made(unknown, kCodeCanceled, "context deadline exceeded"));
  EXPECT_FALSE(record("alpha").Running);
  EXPECT_EQ(modeOf(dir("alpha") + "/plugin.exe"), -1);
}

TEST_F(ExecuteTest, TimeoutStopsTheProcessAndTheNextRequestStartsAnother) {
  enabled("alpha", {"echo", "test.late"});
  int64_t first = echoPid();
  Command late = command("test.late", 25000);
  auto f = waiting(late);
  clock_.advance(kReplyTimeout - 1ms);
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout) << "answered before 20 s had passed";
  clock_.advance(1ms);
  EXPECT_EQ(f.get(), made(late, kCodeTimeout, kErrTimeout));
  EXPECT_EQ(procInfo(static_cast<pid_t>(first)).state, 0) << "the timed-out process must be killed and reaped";
  EXPECT_FALSE(record("alpha").Running);
  EXPECT_EQ(record("alpha").Error, "") << "a time-out is not a crash";
  int64_t second = echoPid();
  EXPECT_NE(second, first);
}

TEST_F(ExecuteTest, ContextEndingWhileWaitingStopsTheProcess) {
  enabled("alpha", {"echo", "test.late"});
  struct Case {
    const char* name;
    std::function<Context()> ctx;
    const char* want;
  } cases[] = {
      {"canceled", [] { return Context::withCancel(Context::background()); }, "context canceled"},
      {"deadline", [] { return Context::withTimeout(Context::background(), 2s); }, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t pid = echoPid();
    Context ctx = c.ctx();
    Command late = command("test.late", 25000);
    std::future<Reply> f;
    if (std::string(c.name) == "canceled") {
      f = waiting(late, ctx);
      ctx.cancel();
    } else {
      f = std::async(std::launch::async, [&] { return exec(late, ctx); });
    }
    EXPECT_EQ(f.get(), made(late, kCodeCanceled, c.want));
    EXPECT_EQ(procInfo(static_cast<pid_t>(pid)).state, 0);
    EXPECT_FALSE(record("alpha").Running);
  }
}

// Each bad answer makes the request "plugin_crashed", stops the process and
// records the text; the next request is served by a new process.
TEST_F(ExecuteTest, CrashedRequests) {
  enabled("alpha", {"echo", "test.die", "test.log", "test.size", "test.crash"});
  struct Case {
    const char* name;
    Command cmd;
    std::string error;
  } cases[] = {
      {"exits without answering", command("test.die"), kErrCrashed},
      {"log line before the reply", command("test.log"), kErrCrashed},
      {"reply line one byte over 3 MiB", command("test.size", kMaxReplyLine + 1), kErrCrashed},
      {"the plugin reports its own crash", command("test.crash"), "the plugin's own crash report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t before = echoPid();
    Reply r = exec(c.cmd);
    EXPECT_EQ(r, made(c.cmd, kCodeCrashed, c.error)) << "the plugin's own reply passes unchanged";
    EXPECT_EQ(procInfo(static_cast<pid_t>(before)).state, 0);
    EXPECT_FALSE(record("alpha").Running);
    EXPECT_EQ(record("alpha").Error, c.error);
    EXPECT_TRUE(record("alpha").Enabled);
    EXPECT_NE(echoPid(), before);
  }

  // A reply line of exactly 3 MiB is accepted and keeps the process.
  int64_t pid = echoPid();
  Command big = command("test.size", kMaxReplyLine);
  Reply r = exec(big);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(testcontrolwire::Encode(r)->size(), kMaxReplyLine) << "the reply passes unchanged";
  EXPECT_EQ(echoPid(), pid);

  // Reinstalling the same version clears the recorded error.
  ASSERT_TRUE(m_->Enable("alpha", false));
  const auto& p = testPackage(manifestFor("alpha", "1.0.0", {"echo", "test.die", "test.log", "test.size", "test.crash"}));
  ASSERT_TRUE(m_->Install(p.package, p.archive));
  EXPECT_EQ(record("alpha").Error, "");
}

TEST_F(ExecuteTest, BadAnswerIsNoticedAtTheNextRequest) {
  enabled("alpha", {"echo", "test.exit", "test.twice"});
  struct Case {
    const char* name;
    const char* op;
  } cases[] = {
      {"process exited after answering", "test.exit"},
      {"second reply line read as the next answer", "test.twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t pid = echoPid();
    EXPECT_TRUE(exec(command(c.op)).ok);
    if (std::string(c.op) == "test.exit") {
      ASSERT_TRUE(eventually([&] { return procInfo(static_cast<pid_t>(pid)).state == 'Z'; }));
    }
    Command next = command("echo");
    EXPECT_EQ(exec(next), made(next, kCodeCrashed, kErrCrashed));
    EXPECT_EQ(procInfo(static_cast<pid_t>(pid)).state, 0);
    EXPECT_EQ(record("alpha").Error, kErrCrashed);
    EXPECT_NE(echoPid(), pid) << "the request after it starts a new process";
  }
}

TEST_F(ExecuteTest, VerificationBeforeEveryStart) {
  enabled("alpha", {"echo"});
  std::string zip = dir("alpha") + "/package.zip";
  std::string good = readFile(zip);

  std::string bad = good;
  bad[bad.size() / 2] ^= 1;
  writeFile(zip, bad);
  Command c = command("echo");
  EXPECT_EQ(exec(c), made(c, kCodeIntegrity, kErrDigest));
  EXPECT_TRUE(record("alpha").Enabled) << "a failed verification does not quarantine";
  EXPECT_FALSE(record("alpha").Running);
  writeFile(zip, good);
  EXPECT_NE(echoPid(), 0);

  // The manifest in the record no longer matches the package's.
  m_->Close();
  auto rec = parseInstalled(readFile(dir("alpha") + "/installed.json"));
  rec->Manifest.Operations.push_back("extra");
  writeFile(dir("alpha") + "/installed.json", json::dump(toJson(*rec)));
  reopen();
  ASSERT_FALSE(record("alpha").Quarantined);
  c = command("echo");
  EXPECT_EQ(exec(c), made(c, kCodeIntegrity, kErrManifestChanged));

  // The executable cannot be written.
  rec->Manifest.Operations.pop_back();
  writeFile(dir("alpha") + "/installed.json", json::dump(toJson(*rec)));
  reopen();
  fs::remove(dir("alpha") + "/plugin.exe");
  fs::create_directories(dir("alpha") + "/plugin.exe/blocker");
  c = command("echo");
  Reply r = exec(c);
  EXPECT_EQ(r.code, kCodeStart);
  EXPECT_TRUE(r.error.starts_with("rename onto " + dir("alpha") + "/plugin.exe: ")) << r.error;
  EXPECT_FALSE(record("alpha").Running);
}

TEST_F(ExecuteTest, StoppingLeavesNoProcessBehind) {
  enabled("alpha", {"echo", "test.spawn"});
  int64_t pid = echoPid();
  Reply spawned = exec(command("test.spawn"));
  ASSERT_TRUE(spawned.ok) << spawned.error;
  pid_t grandchild = static_cast<pid_t>(std::stol(spawned.data));
  ASSERT_EQ(procInfo(grandchild).pgrp, pid) << "the plugin leads its own process group";
  ASSERT_EQ(liveMembers(static_cast<pid_t>(pid)).size(), 2u);

  m_->Close();
  EXPECT_EQ(procInfo(static_cast<pid_t>(pid)).state, 0) << "the plugin is reaped";
  EXPECT_TRUE(eventually([&] { return liveMembers(static_cast<pid_t>(pid)).empty(); })) << "what it started is killed";
  EXPECT_FALSE(record("alpha").Running);

  // Usable after Close; disabling stops; so does destroying the manager.
  int64_t again = echoPid();
  EXPECT_NE(again, pid);
  ASSERT_TRUE(m_->Enable("alpha", false));
  EXPECT_EQ(procInfo(static_cast<pid_t>(again)).state, 0);
  ASSERT_TRUE(m_->Enable("alpha", true));
  int64_t last = echoPid();
  m_.reset();
  EXPECT_EQ(procInfo(static_cast<pid_t>(last)).state, 0);
}

}  // namespace
}  // namespace ostrel::plugin
