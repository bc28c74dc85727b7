#include "foundation/application/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "core/context/context.h"
#include "core/http/server.h"
#include "core/json/json.h"
#include "core/modules/buildinfo/buildinfo.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/testcontrolwire/id.h"
#include "foundation/agent/agent.h"
#include "foundation/agent/protect.h"
#include "foundation/application/flags.h"
#include "foundation/application/signals.h"
#include "foundation/console/server.h"
#include "foundation/desktop/install.h"
#include "foundation/desktop/lock.h"
#include "foundation/desktop/window.h"
#include "foundation/platform/profile.h"

namespace ostrel::application {

namespace {

const char* const kDefaultPortal = "https://portal.ostrel.io";
const char* const kDefaultCloud = "https://cloud.ostrel.io";

struct Options {
  std::string state;
  bool headless = false, background = false, install = false, uninstall = false, version = false, nativeSmoke = false;
  std::string portal, cloud, catalog;
};

Result<Options> parseFlags(std::string_view role, const std::vector<std::string>& args) {
  Options o;
  FlagSet fs("ostrel-" + std::string(role));
  fs.text("state", &o.state, "", "isolated state directory");
  fs.toggle("headless", &o.headless, "serve the local management UI without a window");
  fs.toggle("background", &o.background, "start the base window hidden");
  fs.toggle("install", &o.install, std::string(platform::kInstallHelp));
  fs.toggle("uninstall", &o.uninstall, "remove startup and shortcut; keep local data");
  fs.toggle("version", &o.version, "print version");
  fs.toggle("native-smoke", &o.nativeSmoke, std::string(platform::kNativeSmokeHelp));
  fs.text("portal", &o.portal, kDefaultPortal, "HTTPS operator API");
  fs.text("cloud", &o.cloud, kDefaultCloud, "HTTPS agent queue");
  fs.text("catalog", &o.catalog, std::string(kDefaultCloud) + "/platform/catalog.json", "signed plugin catalog URL");
  if (auto r = fs.parse(args); !r) return fail(r.error());
  return o;
}

// Creates dir and its missing parents with mode (subject to the umask).
Result<> mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error(strf("mkdir %s", dir.c_str()), Error::fromErrno(ENOTDIR)));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = mkdirAll(dir.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(Error(strf("mkdir %s", dir.c_str()), Error::fromErrno(errno)));
  return {};
}

}  // namespace

const char* const kSmokeScript = R"JS((function () {
  var polls = 0;
  var timer = setInterval(function () {
    polls++;
    var el = document.getElementById("heading");
    var text = el ? el.textContent : "";
    if (text) {
      clearInterval(timer);
      var meta = document.querySelector('meta[name="ostrel-token"]');
      fetch("/api/local/smoke", {
        method: "POST",
        headers: {"Content-Type": "application/json", "X-Ostrel-Token": meta ? meta.content : ""},
        body: JSON.stringify({heading: text})
      });
    } else if (polls >= 100) {
      clearInterval(timer);
    }
  }, 100);
})();)JS";

Result<> run(std::string_view role, const std::vector<std::string>& args) {
  auto parsed = parseFlags(role, args);
  if (!parsed) return fail(parsed.error());
  Options o = std::move(*parsed);

  if (o.version) {
    std::printf("%s\n", buildinfo::Version().c_str());
    return {};
  }
  if (o.install) return desktop::Install(role);
  if (o.nativeSmoke && o.state.empty()) return fail("native smoke requires an isolated --state directory");
  if (o.uninstall) return desktop::Uninstall(role);

  std::string stateDir = o.state;
  if (stateDir.empty()) {
    auto d = platform::defaultStateDir(role);
    if (!d) return fail(d.error());
    stateDir = *d;
  }
  if (auto r = mkdirAll(stateDir, 0700); !r) return r;
  if (auto r = agent::ProtectDirectory(stateDir); !r) return r;

  auto lock = desktop::Acquire(stateDir, role);
  if (!lock) {
    if (lock.error().text() == desktop::kAlreadyRunning) return {};
    return fail(lock.error());
  }
  // From here the lock's destructor releases it on every path.

  Context runCtx = Context::withCancel(Context::background());
  SignalWatch signals(runCtx);

  // Role "base": the agent, its loop on a thread of its own, stopped in order
  // (loop ended, plugin manager closed) on every way out of run().
  std::shared_ptr<agent::Agent> cloudAgent;
  std::optional<agent::LoopThread> agentLoop;
  if (role == "base") {
    auto a = agent::Agent::New(stateDir, o.cloud);
    if (!a) return fail(a.error());
    cloudAgent = *a;
    agentLoop.emplace(cloudAgent, runCtx);
  }

  std::string token = testcontrolwire::NewID() + testcontrolwire::NewID();
  // The console and the window are shared with request threads and the
  // smoke-quit task, which may still be running when run() returns; they keep
  // what they use alive until the process ends.
  std::shared_ptr<console::Server> server = console::New(std::string(role), token, cloudAgent, o.portal, o.catalog);
  auto window = std::make_shared<desktop::Window>();
  window->StartHidden = o.background;
  std::weak_ptr<desktop::Window> weakWindow = window;
  server->Show = [weakWindow] {
    if (auto w = weakWindow.lock()) w->Show();
  };
  server->Quit = [runCtx, weakWindow] {
    runCtx.cancel();
    if (auto w = weakWindow.lock()) w->Quit();
  };
  server->Install = [r = std::string(role)] { return desktop::Install(r); };
  if (o.nativeSmoke) {
    auto quit = server->Quit;
    server->Smoke = [stateDir, r = std::string(role), quit](const std::string& heading) -> Result<> {
      if (heading.empty() || heading.size() > 128) return fail("native UI not ready");
      json::Value record = json::Value::object();
      record["heading"] = heading;
      record["native_webview"] = true;
      record["role"] = r;
      record["version"] = buildinfo::Version();
      if (auto w = configfile::Write(stateDir + "/native-smoke.json", json::dump(record), 0600); !w) return w;
      std::thread([quit] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        quit();
      }).detach();
      return {};
    };
    window->Ready = [](desktop::Shell& shell) { desktop::Window::eval(shell, kSmokeScript); };
  }

  auto guarded = server->guarded();
  http::ServerOptions serverOptions;
  serverOptions.runInline = console::nonBlocking;
  auto listener = http::Server::listen("127.0.0.1", 0, [server, guarded](const http::Request& r) { return guarded(r); }, serverOptions);
  if (!listener) return fail(listener.error());
  if (auto r = (*lock)->Publish("http://" + (*listener)->address(), token); !r) {
    (*listener)->close();
    return r;
  }

  Result<> result;
  if (o.headless) {
    runCtx.wait();
  } else {
    const char* title = role == "center" ? "Ostrel 控制中心" : "Ostrel 插件底座";
    result = window->Run(title, [server](const http::Request& r) { return server->ServeHTTP(r); }, role == "base");
  }

  // Shutdown, in order: cancel the run, stop the plugins (base), close the
  // server with its connections, release the lock and the endpoint file.
  runCtx.cancel();
  if (agentLoop) agentLoop->stop();
  (*listener)->close();
  (*lock)->Close();
  return result;
}

int Main(std::string_view role, const std::vector<std::string>& args) {
  auto r = run(role, args);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace ostrel::application
