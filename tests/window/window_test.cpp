// Process-level tests of the native window and the per-user install. They
// run the real programs under the X server named by $DISPLAY (ctest starts
// them inside xvfb-run) with HOME pointed at a temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gdesktopappinfo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/context/context.h"
#include "core/http/client.h"
#include "tests/window/xclient.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel::windowtest::XClient;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kCenterTitle = "Ostrel 控制中心";
const char* const kBaseTitle = "Ostrel 插件底座";
// Generous: WebKit's first start on a loaded machine (or a sanitizer build).
constexpr auto kDeadline = 90s;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls cond until it holds or the deadline passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline = kDeadline) {
  auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A scratch folder, optionally with a named folder inside it as the path.
struct TempDir {
  fs::path root, path;
  explicit TempDir(const std::string& inner = "") {
    char tmpl[] = "/tmp/ostrel-window-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    root = path = fs::path(tmpl);
    if (!inner.empty()) {
      path /= inner;
      fs::create_directories(path);
    }
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

fs::path procPath(pid_t pid, const char* what) { return fs::path("/proc") / std::to_string(pid) / what; }

// A started program; killed at destruction if still running.
class Proc {
 public:
  // ownGroup: the program leads a process group of its own, as a program
  // started from a terminal does.
  Proc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& logDir,
       bool ownGroup = false) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (env.count(key) || key.starts_with("XDG_")) continue;
      envStrings.push_back(kv);
    }
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    out_ = logDir / "stdout.txt";
    err_ = logDir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    if (ownGroup) {
      posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attrs, 0);
    }
    if (posix_spawn(&pid_, args[0], &actions, &attrs, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attrs);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Proc() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool running() {
    poll();
    return pid_ > 0 && !status_;
  }
  // The exit status, or nullopt when it did not end in time (then killed).
  std::optional<int> wait(std::chrono::milliseconds deadline = kDeadline) {
    if (!waitFor([&] { return !running(); }, deadline)) return std::nullopt;
    return status_;
  }
  std::string output() const { return readFile(out_); }
  std::string errors() const { return readFile(err_); }

 private:
  void poll() {
    if (pid_ <= 0 || status_) return;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

struct Endpoint {
  std::string url, token;
};

std::optional<Endpoint> readEndpoint(const fs::path& file) {
  std::string text = readFile(file);
  if (text.empty()) return std::nullopt;
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return Endpoint{v.value("url", ""), v.value("token", "")};
}

ostrel::Result<ostrel::http::Response> call(const Endpoint& ep, const std::string& method, const std::string& path) {
  ostrel::http::Client client({.timeout = 10000ms});
  ostrel::http::OutgoingRequest req;
  req.method = method;
  req.url = ep.url + path;
  req.headers.set("X-Ostrel-Token", ep.token);
  if (method == "POST") req.hasBody = true;
  return client.send(ostrel::Context::background(), req);
}

// A capture of the whole screen as RGB triplets.
struct Screen {
  int width = 0, height = 0;
  std::string rgb;
  size_t count(unsigned char r, unsigned char g, unsigned char b) const {
    size_t n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
      if (static_cast<unsigned char>(rgb[i]) == r && static_cast<unsigned char>(rgb[i + 1]) == g &&
          static_cast<unsigned char>(rgb[i + 2]) == b) {
        ++n;
      }
    }
    return n;
  }
  size_t colours() const {
    std::set<std::string> seen;
    for (size_t i = 0; i + 2 < rgb.size() && seen.size() < 1000; i += 3) seen.insert(rgb.substr(i, 3));
    return seen.size();
  }
};

// ImageMagick's import of the root window, as a binary PPM.
std::optional<Screen> captureScreen(const fs::path& ppm) {
  std::string cmd = "import -window root -depth 8 'ppm:" + ppm.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::string data = readFile(ppm);
  Screen s;
  int maxval = 0, consumed = 0;
  if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &s.width, &s.height, &maxval, &consumed) != 3 || maxval != 255) {
    return std::nullopt;
  }
  s.rgb = data.substr(static_cast<size_t>(consumed) + 1);
  if (s.rgb.size() < static_cast<size_t>(s.width) * s.height * 3) return std::nullopt;
  return s;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.ok()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    // Everything a program might write for the user goes to a scratch home.
    env_ = {{"HOME", home_.path.string()}};
  }

  Proc start(const std::string& binary, std::vector<std::string> args, const fs::path& logDir, bool ownGroup = false) {
    args.insert(args.begin(), binary);
    fs::create_directories(logDir);
    return Proc(args, env_, logDir, ownGroup);
  }

  // The program's shown window, waiting for it.
  unsigned long windowOf(Proc& p, const char* title) {
    unsigned long w = 0;
    waitFor([&] { return (w = x_.find(p.pid(), title)) != 0 || !p.running(); });
    return w;
  }

  XClient x_;
  TempDir home_{"home"};
  TempDir work_;
  std::map<std::string, std::string> env_;
};

TEST_F(WindowTest, SchemeBridgeCarriesRequestsAndReplies) {
  fs::path report = work_.path / "report.json";
  Proc p = start(WINDOW_PROBE_BIN, {report.string()}, work_.path / "probe");
  auto status = p.wait();
  ASSERT_TRUE(status) << "the probe did not finish; stderr:\n" << p.errors();
  ASSERT_EQ(*status, 0) << p.errors();
  auto r = nlohmann::json::parse(readFile(report));
  SCOPED_TRACE(r.dump(2));
  EXPECT_FALSE(r.contains("fetchError"));
  // fetch POST: status, reply headers (Content-Type visible to the page), the
  // request as the handler saw it, a 200 kB body byte for byte.
  EXPECT_EQ(r["fetchStatus"], 201);
  EXPECT_EQ(r["fetchContentType"], "application/json; charset=utf-8");
  EXPECT_EQ(r["fetchProbeHeader"], "yes");
  EXPECT_EQ(r["fetchBodyMatches"], true);
  EXPECT_EQ(r["fetchEcho"]["method"], "POST");
  EXPECT_EQ(r["fetchEcho"]["target"], "/api/echo?a=1&b=%20c");
  EXPECT_EQ(r["fetchEcho"]["path"], "/api/echo");
  EXPECT_EQ(r["fetchEcho"]["b"], " c");
  EXPECT_EQ(r["fetchEcho"]["token"], "probe-token-0123");
  EXPECT_EQ(r["fetchEcho"]["contentType"], "application/json");
  EXPECT_EQ(r["fetchEcho"]["remote"], "");
  // XHR with another method, a percent-encoded path and a text body.
  EXPECT_EQ(r["xhrStatus"], 201);
  EXPECT_EQ(r["xhrEcho"]["method"], "PUT");
  EXPECT_EQ(r["xhrEcho"]["path"], "/api/echo/中");
  EXPECT_EQ(r["xhrEcho"]["body"], "hello");
  // A slow handler does not hold up a fast one: they run off the GUI thread.
  EXPECT_EQ(r["order"], nlohmann::json::array({"fast", "slow"}));
  EXPECT_EQ(r["notFound"], nlohmann::json::array({404, "404 page not found\n"}));
  EXPECT_EQ(r["empty"], nlohmann::json::array({405, ""}));
  // The Ready hook ran a script in the page; the style sheet passed the CSP.
  EXPECT_EQ(r["ready"], true);
  EXPECT_EQ(r["background"], "rgb(20, 37, 56)");
  EXPECT_EQ(r["offsite"], "blocked");
}

TEST_F(WindowTest, ShowAndQuitBeforeTheShellStarts) {
  // Quit before Run: the shell ends as soon as it has started.
  Proc quitFirst = start(WINDOW_PROBE_BIN, {(work_.path / "r1.json").string(), "--quit-first"}, work_.path / "q");
  EXPECT_EQ(quitFirst.wait(), 0) << quitFirst.errors();

  // Show before Run overrides a hidden start.
  fs::path report = work_.path / "r2.json";
  Proc showFirst = start(WINDOW_PROBE_BIN, {report.string(), "--hidden", "--show-first", "--stay"}, work_.path / "s");
  unsigned long w = windowOf(showFirst, "Ostrel probe");
  ASSERT_NE(w, 0u) << showFirst.errors();
  EXPECT_TRUE(waitFor([&] { return x_.viewable(w); }));
  // Without hide-on-close a close request ends the shell.
  ASSERT_TRUE(waitFor([&] { return fs::exists(report); }));
  x_.requestClose(w);
  EXPECT_EQ(showFirst.wait(), 0) << showFirst.errors();
}

TEST_F(WindowTest, PageComesBackAfterAnInterruptKillsWebKitsProcesses) {
  // Ctrl+C in a terminal interrupts the whole process group, WebKit's
  // helpers included; the program survives it and must get its page back.
  fs::path report = work_.path / "report.json";
  Proc p = start(WINDOW_PROBE_BIN, {report.string(), "--stay", "--survive-int"}, work_.path / "probe", true);
  ASSERT_TRUE(waitFor([&] { return fs::exists(report) || !p.running(); }));
  ASSERT_TRUE(p.running()) << p.errors();
  fs::remove(report);
  ASSERT_EQ(kill(-p.pid(), SIGINT), 0);
  ASSERT_TRUE(waitFor([&] { return fs::exists(report); })) << "the page did not load again";
  EXPECT_TRUE(p.running());
  auto r = nlohmann::json::parse(readFile(report), nullptr, false);
  EXPECT_EQ(r["fetchBodyMatches"], true) << r.dump();
  unsigned long w = x_.find(p.pid(), "Ostrel probe");
  ASSERT_NE(w, 0u);
  x_.requestClose(w);
  EXPECT_EQ(p.wait(), 0) << p.errors();
}

class NativeSmokeTest : public WindowTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(NativeSmokeTest, WritesTheRecordAndEnds) {
  const std::string role = GetParam();
  const std::string bin = role == "center" ? OSTREL_CENTER_BIN : OSTREL_BASE_BIN;
  Proc version = start(bin, {"--version"}, work_.path / "version");
  ASSERT_EQ(version.wait(), 0);
  std::string expectedVersion = version.output();
  ASSERT_FALSE(expectedVersion.empty());
  expectedVersion.pop_back();

  fs::path state = work_.path / "state";
  auto begin = Clock::now();
  Proc p = start(bin, {"--native-smoke", "--state", state.string()}, work_.path / "smoke");
  fs::path record = state / "native-smoke.json";
  ASSERT_TRUE(waitFor([&] { return fs::exists(record) || !p.running(); })) << p.errors();
  auto toRecord = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  auto status = p.wait();
  ASSERT_TRUE(status) << "did not end after the smoke record; stderr:\n" << p.errors();
  EXPECT_EQ(*status, 0) << p.errors();
  std::printf("[ figure ] %s: start to smoke record %lld ms\n", role.c_str(), static_cast<long long>(toRecord.count()));

  std::string text = readFile(record);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex(R"re(\{"heading":"([^"]+)","native_webview":true,"role":"([a-z]+)","version":"([^"]+)"\})re")))
      << text;
  EXPECT_EQ(m[2], role);
  EXPECT_EQ(m[3], expectedVersion);
  struct stat st {};
  ASSERT_EQ(stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(state / (role + "-endpoint.json")));
}

INSTANTIATE_TEST_SUITE_P(Roles, NativeSmokeTest, ::testing::Values("center", "base"));

// SIGTERM (or SIGINT) with a window open ends the program in both roles: the
// window quits with the run, and everything stops in order.
class SignalWithWindowTest : public WindowTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SignalWithWindowTest, SigtermClosesTheWindowAndEnds) {
  const std::string role = GetParam();
  const std::string bin = role == "center" ? OSTREL_CENTER_BIN : OSTREL_BASE_BIN;
  fs::path state = work_.path / "state";
  Proc p = start(bin, {"--state", state.string()}, work_.path / "run");
  unsigned long w = windowOf(p, role == "center" ? kCenterTitle : kBaseTitle);
  ASSERT_NE(w, 0u) << p.errors();
  fs::path endpoint = state / (role + "-endpoint.json");
  ASSERT_TRUE(waitFor([&] { return readEndpoint(endpoint).has_value(); }));
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  auto status = p.wait(30s);
  ASSERT_TRUE(status) << "still running 30 s after SIGTERM; stderr:\n" << p.errors();
  EXPECT_EQ(*status, 0) << p.errors();
  EXPECT_FALSE(fs::exists(endpoint));
}

INSTANTIATE_TEST_SUITE_P(Roles, SignalWithWindowTest, ::testing::Values("center", "base"));

TEST_F(WindowTest, BaseCloseHidesAndASecondStartShowsAgain) {
  fs::path state = work_.path / "state";
  Proc p = start(OSTREL_BASE_BIN, {"--state", state.string()}, work_.path / "base");
  unsigned long w = windowOf(p, kBaseTitle);
  ASSERT_NE(w, 0u) << p.errors();
  ASSERT_TRUE(waitFor([&] { return x_.viewable(w); }));
  std::optional<Endpoint> ep;
  ASSERT_TRUE(waitFor([&] { return (ep = readEndpoint(state / "base-endpoint.json")).has_value(); }));

  // The page is drawn: the sidebar's navy is on screen, among many colours.
  fs::create_directories(ARTIFACT_DIR);
  std::optional<Screen> screen;
  bool drawn = waitFor([&] {
    screen = captureScreen(work_.path / "screen.ppm");
    return screen && screen->count(0x14, 0x25, 0x38) > 100000 && screen->colours() > 20;
  });
  std::system(("import -window root '" + std::string(ARTIFACT_DIR) + "/window-base.png' 2>/dev/null").c_str());
  ASSERT_TRUE(drawn) << "sidebar colour not on screen; see " << ARTIFACT_DIR << "/window-base.png";

  x_.requestClose(w);
  ASSERT_TRUE(waitFor([&] { return !x_.viewable(w); })) << "close request did not hide the window";
  EXPECT_TRUE(p.running());
  auto meta = call(*ep, "GET", "/api/meta");
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->status, 200);
  EXPECT_NE(meta->body.find("\"role\":\"base\""), std::string::npos) << meta->body;

  Proc second = start(OSTREL_BASE_BIN, {"--state", state.string()}, work_.path / "second");
  EXPECT_EQ(second.wait(), 0) << second.errors();
  EXPECT_EQ(second.errors(), "");
  EXPECT_TRUE(waitFor([&] { return x_.viewable(w); })) << "a second start did not show the window";

  // The quit request ends the program although closes only hide.
  auto quit = call(*ep, "POST", "/api/local/quit");
  ASSERT_TRUE(quit) << quit.error().text();
  EXPECT_EQ(p.wait(), 0) << p.errors();
  EXPECT_FALSE(fs::exists(state / "base-endpoint.json"));
}

TEST_F(WindowTest, CenterCloseEndsTheProgram) {
  fs::path state = work_.path / "state";
  Proc p = start(OSTREL_CENTER_BIN, {"--state", state.string()}, work_.path / "center");
  unsigned long w = windowOf(p, kCenterTitle);
  ASSERT_NE(w, 0u) << p.errors();
  ASSERT_TRUE(waitFor([&] { return x_.viewable(w) && fs::exists(state / "center-endpoint.json"); }));
  x_.requestClose(w);
  auto status = p.wait();
  ASSERT_TRUE(status) << "close request did not end the program";
  EXPECT_EQ(*status, 0) << p.errors();
  EXPECT_FALSE(fs::exists(state / "center-endpoint.json"));
}

TEST_F(WindowTest, BackgroundStartStaysHiddenUntilShown) {
  for (std::string role : {"base", "center"}) {
    SCOPED_TRACE(role);
    fs::path state = work_.path / ("state-" + role);
    Proc p = start(role == "base" ? OSTREL_BASE_BIN : OSTREL_CENTER_BIN, {"--background", "--state", state.string()},
                   work_.path / ("bg-" + role));
    std::optional<Endpoint> ep;
    ASSERT_TRUE(waitFor([&] { return (ep = readEndpoint(state / (role + "-endpoint.json"))).has_value() || !p.running(); }))
        << p.errors();
    ASSERT_TRUE(ep) << p.errors();
    unsigned long w = windowOf(p, role == "base" ? kBaseTitle : kCenterTitle);
    ASSERT_NE(w, 0u) << "the hidden window was never created";
    auto meta = call(*ep, "GET", "/api/meta");
    ASSERT_TRUE(meta && meta->status == 200);
    EXPECT_FALSE(x_.viewable(w)) << "a background start showed its window";

    auto show = call(*ep, "POST", "/api/local/show");
    ASSERT_TRUE(show && show->status == 200);
    EXPECT_TRUE(waitFor([&] { return x_.viewable(w); })) << "show did not show the window";

    auto quit = call(*ep, "POST", "/api/local/quit");
    ASSERT_TRUE(quit);
    EXPECT_EQ(p.wait(), 0) << p.errors();
  }
}

// Launches a desktop entry the way a GLib-based desktop does; returns the pid.
pid_t launchEntry(const fs::path& entry, const std::map<std::string, std::string>& env) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return -1;
  GAppLaunchContext* ctx = g_app_launch_context_new();
  for (const auto& [k, v] : env) g_app_launch_context_setenv(ctx, k.c_str(), v.c_str());
  pid_t pid = -1;
  GError* error = nullptr;
  g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, ctx, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
      [](GDesktopAppInfo*, GPid p, gpointer out) { *static_cast<pid_t*>(out) = p; }, &pid, &error);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_object_unref(ctx);
  g_object_unref(info);
  return pid;
}

std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

TEST_F(WindowTest, InstallAndUninstallForAUser) {
  // A home whose path needs quoting in Exec lines.
  TempDir home("a home 'with' \"quotes\"");
  env_["HOME"] = home.path.string();
  const fs::path dir = home.path / ".local/share/Ostrel/base";
  const fs::path copy = dir / "ostrel-base";
  const std::set<std::string> installed = {".local/share/Ostrel/base/ostrel-base", "Desktop/Ostrel base.desktop",
                                           ".config/autostart/ostrel-base.desktop"};
  for (int round = 0; round < 2; ++round) {
    Proc p = start(OSTREL_BASE_BIN, {"--install"}, work_.path / "install");
    ASSERT_EQ(p.wait(), 0) << p.errors();
    EXPECT_EQ(p.errors(), "");
    EXPECT_EQ(filesUnder(home.path), installed);
    EXPECT_EQ(readFile(copy), readFile(OSTREL_BASE_BIN));
  }
  Proc center = start(OSTREL_CENTER_BIN, {"--install"}, work_.path / "install-center");
  ASSERT_EQ(center.wait(), 0) << center.errors();
  EXPECT_TRUE(fs::exists(home.path / "Desktop/Ostrel center.desktop"));
  EXPECT_FALSE(fs::exists(home.path / ".config/autostart/ostrel-center.desktop"));

  // The log-in entry starts the copy, in its folder, hidden.
  pid_t pid = launchEntry(home.path / ".config/autostart/ostrel-base.desktop", env_);
  ASSERT_GT(pid, 0);
  fs::path endpoint = dir / "state/base-endpoint.json";
  std::optional<Endpoint> ep;
  bool up = waitFor([&] { return (ep = readEndpoint(endpoint)).has_value(); });
  EXPECT_EQ(fs::read_symlink(procPath(pid, "exe")), copy);
  EXPECT_EQ(fs::read_symlink(procPath(pid, "cwd")), dir);
  unsigned long w = up ? x_.find(pid, kBaseTitle) : 0;
  if (w) {
    EXPECT_FALSE(x_.viewable(w));
  }
  // Quit as soon as the console answers, maybe before the window runs: the
  // program must end all the same.
  if (up) {
    auto q = call(*ep, "POST", "/api/local/quit");
    EXPECT_TRUE(q && q->status == 200);
  }
  bool ended = waitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(up) << "the installed copy did not start from its log-in entry";
  EXPECT_TRUE(ended);

  // Installing from the installed copy copies nothing.
  struct stat before {}, after {};
  ASSERT_EQ(stat(copy.c_str(), &before), 0);
  Proc again = start(copy.string(), {"--install"}, work_.path / "install-again");
  ASSERT_EQ(again.wait(), 0) << again.errors();
  ASSERT_EQ(stat(copy.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  for (int round = 0; round < 2; ++round) {
    Proc p = start(OSTREL_BASE_BIN, {"--uninstall"}, work_.path / "uninstall");
    ASSERT_EQ(p.wait(), 0) << p.errors();
    EXPECT_FALSE(fs::exists(home.path / "Desktop/Ostrel base.desktop"));
    EXPECT_FALSE(fs::exists(home.path / ".config/autostart/ostrel-base.desktop"));
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(fs::is_directory(dir / "state"));
    EXPECT_TRUE(fs::exists(home.path / "Desktop/Ostrel center.desktop"));
  }
}

}  // namespace
