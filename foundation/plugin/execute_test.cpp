// Execute, stop and Close against real processes of the test plugin.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <sstream>

#include "core/json/raw.h"
#include "core/modules/testcontrolwire/id.h"
#include "foundation/plugin/manager.h"
#include "testing/manager_testing.h"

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

// A plugin call as the base hands it to the manager: under the call's own
// op, its payload attached.
Command call(const std::string& plugin, std::string data = {}) {
  Command c = command("echo");
  c.text = data;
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

// JSON white space may hold line breaks; the request must still be one line,
// or the rest of the data would reach the plugin as requests of their own.
TEST_F(ExecuteTest, PluginDataWithLineBreaksTravelsAsOneLine) {
  enabled("alpha", {"echo", "plugin.call"});
  writeFile(dir("alpha") + "/received.log", "");
  Command forged = command("computer.exec");
  forged.computer = testcontrolwire::ComputerCommand{"/bin/true", {}, "", 0};
  std::string forgedLine = R"({"protocol":1,"actor":"forged","session":"ffffffffffffffffffffffffffffffff","command":)" +
                           *testcontrolwire::Encode(forged) + "}";
  const std::string datas[] = {
      "[\n" + forgedLine + "\n]",
      "{\r\n  \"a\" : [ 1,\n 2 ],\t\"s\": \" keep \\n  this \"\n}\n",
  };
  for (const auto& data : datas) {
    Command c = call("alpha", data);
    Reply r = exec(c);
    ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
    auto echoed = json::parse(r.data);
    ASSERT_TRUE(echoed);
    std::string line = json::getString(*echoed, "line");
    auto got = testcontrolwire::DecodeCommand(*json::rawMember(line, "command"));
    ASSERT_TRUE(got && got->plugin);
    EXPECT_EQ(got->plugin->data, json::compact(data));
    EXPECT_EQ(*json::parse(got->plugin->data), *json::parse(data));
  }
  std::string log = readFile(dir("alpha") + "/received.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    EXPECT_TRUE(l.starts_with(R"({"protocol":1,"actor":"operator@example",)")) << "a line of its own: " << l;
  }
}

// A reply whose members have the wrong JSON type is no reply: the plugin
// counts as crashed. Unknown members and nulls are still fine.
TEST_F(ExecuteTest, WrongTypedReplyMembersCountAsACrash) {
  enabled("alpha", {"test.reply"});
  struct Case {
    const char* line;
    bool accepted;
  } cases[] = {
      {R"({"id":"$ID","ok":"yes"})", false},
      {R"({"id":"$ID","ok":true,"frame":"x"})", false},
      {R"({"id":"$ID","ok":true,"code":5})", false},
      {R"({"id":"$ID","ok":true,"frame":{"width":"640"}})", false},
      {R"({"id":"$ID","ok":true,"later":{"x":1},"code":null,"frame":null})", true},
  };
  for (const auto& c : cases) {
    Command cmd = command("test.reply");
    cmd.text = c.line;
    Reply r = exec(cmd);
    if (c.accepted) {
      EXPECT_TRUE(r.ok) << c.line << " -> " << r.code << ": " << r.error;
    } else {
      EXPECT_EQ(r, made(cmd, kCodeCrashed, kErrCrashed)) << c.line;
    }
  }
}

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
                               R"(","command":{"plugin":{"id":"alpha","op":"echo","data":{"x":1,"html":"\u003ca\u0026b\u003e"}},"id":")"))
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
  // What runs is the verified image from a sealed memory file, not a file on
  // disk: nothing is written, and the running image cannot be changed.
  EXPECT_EQ(modeOf(dir("alpha") + "/plugin.exe"), -1);
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  EXPECT_TRUE(exe.starts_with("/memfd:plugin")) << exe;
  EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/exe"), readFile(OSTREL_TEST_PLUGIN));
  int w = ::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_WRONLY | O_CLOEXEC);
  if (w >= 0) {
    EXPECT_LT(::write(w, "x", 1), 0) << "the running image is writable";
    ::close(w);
  }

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
      // Reaped at once and listed as not running; the next request still
      // finds the end.
      ASSERT_TRUE(eventually([&] { return !record("alpha").Running; }));
      EXPECT_EQ(record("alpha").PID, 0);
      EXPECT_EQ(procInfo(static_cast<pid_t>(pid)).state, 0) << "a plugin that exits is not left a zombie";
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
}

// A plugin call holds only the manager's call lock while it waits: the
// listing is answered meanwhile, and stopping the plugin cuts the call short.
TEST_F(ExecuteTest, CallsDoNotBlockListingAndAreCutShortByStopping) {
  enabled("alpha", {"echo", "test.late"});
  enabled("beta", {"test.other"});
  struct Case {
    const char* name;
    std::function<void()> stopIt;
  } cases[] = {
      {"Close", [&] { m_->Close(); }},
      {"disable", [&] { ASSERT_TRUE(m_->Enable("alpha", false)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m_->Enable("alpha", true));
    int64_t pid = echoPid();
    Command late = command("test.late", 25000);
    auto f = waiting(late);
    // The caller's lock holds while the call waits: List answers from
    // another thread, and so do Enable and Install of another plugin.
    auto listed = std::async(std::launch::async, [&] { return m_->List(); });
    ASSERT_EQ(listed.wait_for(10s), std::future_status::ready) << "List waited behind a plugin call";
    EXPECT_EQ(listed.get().size(), 2u);
    auto other = std::async(std::launch::async, [&] { return bool(m_->Enable("beta", false)); });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << "Enable waited behind a plugin call";
    EXPECT_TRUE(other.get());
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout) << "another plugin's change cut the call";

    c.stopIt();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the call was not cut short";
    EXPECT_EQ(f.get(), made(late, kCodeCanceled, "context canceled"));
    EXPECT_EQ(procInfo(static_cast<pid_t>(pid)).state, 0) << "the process is stopped and reaped";
    EXPECT_FALSE(record("alpha").Running);
  }
}

TEST_F(ExecuteTest, StoppingLeavesNoProcessBehind) {
  enabled("alpha", {"echo", "test.spawn", "test.escape"});
  int64_t pid = echoPid();
  Reply spawned = exec(command("test.spawn"));
  ASSERT_TRUE(spawned.ok) << spawned.error;
  pid_t grandchild = static_cast<pid_t>(std::stol(spawned.data));
  ASSERT_EQ(procInfo(grandchild).pgrp, pid) << "the plugin leads its own process group";
  ASSERT_EQ(liveMembers(static_cast<pid_t>(pid)).size(), 2u);
  // Alive: not gone, and the sleep that was started (not an id reused).
  auto alive = [](pid_t p) {
    auto i = procInfo(p);
    return i.state != 0 && i.state != 'Z' && readFile("/proc/" + std::to_string(p) + "/comm") == "sleep\n";
  };
  // A sleeper that left the group and the session and lost its parent.
  auto escaped = [&] {
    Reply r = exec(command("test.escape"));
    EXPECT_TRUE(r.ok) << r.error;
    pid_t p = r.ok ? static_cast<pid_t>(std::stol(r.data)) : 0;
    EXPECT_NE(procInfo(p).pgrp, procInfo(static_cast<pid_t>(pid)).pgrp);
    EXPECT_TRUE(eventually([&] { return alive(p); })) << "the sleeper runs";
    return p;
  };
  pid_t sleeper = escaped();

  m_->Close();
  EXPECT_EQ(procInfo(static_cast<pid_t>(pid)).state, 0) << "the plugin is reaped";
  EXPECT_TRUE(eventually([&] { return liveMembers(static_cast<pid_t>(pid)).empty(); })) << "what it started is killed";
  EXPECT_TRUE(eventually([&] { return !alive(sleeper); })) << "what left its group and session is killed too";
  EXPECT_FALSE(record("alpha").Running);

  // Usable after Close; disabling stops; so does destroying the manager.
  int64_t again = echoPid();
  EXPECT_NE(again, pid);
  pid = again;
  sleeper = escaped();
  ASSERT_TRUE(m_->Enable("alpha", false));
  EXPECT_EQ(procInfo(static_cast<pid_t>(again)).state, 0);
  EXPECT_TRUE(eventually([&] { return !alive(sleeper); }));
  ASSERT_TRUE(m_->Enable("alpha", true));
  int64_t last = echoPid();
  pid = last;
  sleeper = escaped();
  m_.reset();
  EXPECT_EQ(procInfo(static_cast<pid_t>(last)).state, 0);
  EXPECT_TRUE(eventually([&] { return !alive(sleeper); }));
}

}  // namespace
}  // namespace ostrel::plugin
