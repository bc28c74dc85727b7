#include "foundation/application/app.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "core/context/context.h"
#include "core/errors/macros.h"
#include "core/flags/flags.h"
#include "core/http/dispatcher.h"
#include "core/http/server.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/modules/buildinfo/buildinfo.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/testcontrolwire/id.h"
#include "core/stop/stop.h"
#include "foundation/agent/agent.h"
#include "foundation/agent/protect.h"
#include "foundation/console/catalog.h"
#include "foundation/console/operator_store.h"
#include "foundation/console/portal_client.h"
#include "foundation/console/proxy.h"
#include "foundation/console/secret_key.h"
#include "foundation/console/server.h"
#include "foundation/console/start_codes.h"
#include "foundation/desktop/install.h"
#include "foundation/desktop/lock.h"
#include "foundation/desktop/window.h"
#include "foundation/platform/profile.h"
#include "foundation/plugin/manager.h"

namespace ostrel::application {

namespace {

const char* const kDefaultPortal = "https://portal.ostrel.io";
const char* const kDefaultCloud = "https://cloud.ostrel.io";
// Workers of the console's request pool, and how long shutdown waits for
// requests still at work once they were cancelled.
constexpr size_t kWorkers = 32;
constexpr auto kStopLimit = std::chrono::seconds(5);

struct Options {
  std::string state;
  bool headless = false, background = false, install = false, uninstall = false, version = false, nativeSmoke = false;
  std::string portal, cloud, catalog;
};

Result<Options> parseFlags(std::string_view role, const std::vector<std::string>& args) {
  Options o;
  flags::FlagSet fs("ostrel-" + std::string(role));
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
  OSTREL_TRY(fs.parse(args));
  return o;
}

// Lets the control centre's portal sign-in survive a restart: the operator
// store's key lives in the desktop's secret service. Without one (or while it
// is locked) the console runs without a store, and one line says why.
void rememberOperator(console::OperatorStore& store, const std::string& stateDir,
                      const std::shared_ptr<log::Logger>& logger) {
  // The key is filed under the directory's absolute spelling.
  auto key = console::OperatorKey("center", std::filesystem::absolute(stateDir).lexically_normal().string());
  if (!key) {
    logger->write("the operator sign-in is not remembered", {{"error", key.error().text()}});
    return;
  }
  auto r = store.RememberOperator(stateDir + "/operator.sealed", *key, logger);
  OPENSSL_cleanse(key->data(), key->size());
  if (!r) logger->write("the remembered operator sign-in was not restored", {{"error", r.error().text()}});
}

// The script the native-smoke mode runs in the page once it is ready.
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
  OSTREL_ASSIGN_OR_RETURN(auto parsed, parseFlags(role, args));
  Options o = std::move(parsed);
  // The program's log lines, "[<role>] ...", on standard error; shared with
  // the parts that may log after run() has returned (request threads).
  auto logger = std::make_shared<log::TextLogger>(stderr, std::string(role));

  if (o.version) {
    std::printf("%s\n", buildinfo::Version().c_str());
    return {};
  }
  if (o.install) return desktop::Install(role);
  if (o.nativeSmoke && o.state.empty()) return fail("native smoke requires an isolated --state directory");
  if (o.uninstall) return desktop::Uninstall(role);

  std::string stateDir = o.state;
  if (stateDir.empty()) {
    OSTREL_ASSIGN_OR_RETURN(auto d, platform::defaultStateDir(role));
    stateDir = d;
  }
  OSTREL_TRY(configfile::MakeDirs(stateDir, configfile::Access::OwnerOnly));
  OSTREL_TRY(agent::ProtectDirectory(stateDir));

  auto lock = desktop::Acquire(stateDir, role);
  if (!lock) {
    if (lock.error().is(Errc::alreadyRunning)) return {};
    return fail(lock.error());
  }
  // From here the lock's destructor releases it on every path.

  Context runCtx = Context::withCancel(Context::background());
  stop::Watch signals(runCtx);

  // Role "base": the agent, its loop on a thread of its own, stopped in order
  // (loop ended, plugin manager closed) on every way out of run().
  std::shared_ptr<agent::Agent> cloudAgent;
  std::optional<agent::LoopThread> agentLoop;
  if (role == "base") {
    OSTREL_ASSIGN_OR_RETURN(auto a, agent::Agent::New(stateDir, o.cloud));
    cloudAgent = a;
    agentLoop.emplace(cloudAgent, runCtx);
  }

  std::string token = testcontrolwire::NewID() + testcontrolwire::NewID();
  // One pool runs the console's blocking requests, from the listener and the
  // window alike, and the after-send actions (quit).
  auto logLine = [logger](const std::string& line) { logger->write(line, {}); };
  auto pool = std::make_shared<http::Dispatcher>(kWorkers, logLine);
  auto window = std::make_shared<desktop::Window>();
  window->StartHidden = o.background;
  window->Pool = pool;
  std::weak_ptr<desktop::Window> weakWindow = window;
  // However the run ends (quit request, signal), the window goes with it.
  uint64_t windowWatch = runCtx.onDone([weakWindow] {
    if (auto w = weakWindow.lock()) w->Quit();
  });

  // One-time start links for a window that is a browser outside the program
  // (the guard redeems them).
  auto startCodes = std::make_shared<console::StartCodes>();
  console::Deps deps;
  deps.role = std::string(role);
  deps.token = token;
  deps.startCodes = startCodes;
  deps.hooks.show = [weakWindow] {
    if (auto w = weakWindow.lock()) w->Show();
  };
  deps.hooks.quit = [runCtx, weakWindow] {
    runCtx.cancel();
    if (auto w = weakWindow.lock()) w->Quit();
  };
  deps.hooks.install = [r = std::string(role)] { return desktop::Install(r); };
  if (o.nativeSmoke) {
    // The console ends the program through the quit hook once the reply to
    // a recorded smoke run is out.
    deps.hooks.smoke = [stateDir, r = std::string(role)](const std::string& heading) -> Result<> {
      if (heading.empty() || heading.size() > 128) return fail("native UI not ready");
      json::Value record = json::Value::object();
      record["heading"] = heading;
      record["native_webview"] = true;
      record["role"] = r;
      record["version"] = buildinfo::Version();
      return configfile::Write(stateDir + "/native-smoke.json", json::dump(record), configfile::Access::OwnerOnly);
    };
    window->Ready = [](desktop::Shell& shell) { desktop::Window::Eval(shell, kSmokeScript); };
  }
  deps.catalog = std::make_shared<console::Catalog>(o.catalog);
  deps.agent = cloudAgent;
  if (role == "center") {
    // The operator portal: one client whose cookie jar holds the operator's
    // session, the store that remembers it, the proxy that uses both.
    auto client = std::make_shared<console::PortalClient>();
    deps.operators = std::make_shared<console::OperatorStore>(client, o.portal, "center");
    rememberOperator(*deps.operators, stateDir, logger);
    deps.proxy = std::make_shared<console::Proxy>(o.portal, client, deps.operators);
  }
  // Shared with request threads, which may still hold it while run() ends.
  std::shared_ptr<const console::Server> server = console::New(std::move(deps));

  auto guard = server->HTTPGuard([server](const http::Request& r) { return server->ServeHTTP(r); });
  http::ListenerOptions listenerOptions = console::listenerOptions(server);
  listenerOptions.dispatcher = pool;
  listenerOptions.log = logLine;
  auto listener = http::Listener::listen(
      "127.0.0.1", 0, [server, guard](const http::Request& r) { return guard(r); }, listenerOptions);
  if (!listener) {
    runCtx.removeOnDone(windowWatch);
    return fail(listener.error());
  }

  Result<> result;
  if (auto r = (*lock)->Publish("http://" + (*listener)->address(), token); !r) {
    result = r;
  } else if (o.headless) {
    runCtx.wait();
  } else {
    window->StartLink = [startCodes, url = "http://" + (*listener)->address()] {
      return url + "/?code=" + startCodes->Issue();
    };
    window->BrowserProfile = stateDir + "/browser";
    const char* title = role == "center" ? "Ostrel 控制中心" : "Ostrel 插件底座";
    result = window->Run(title, [server](const http::Request& r) { return server->ServeHTTP(r); }, role == "base");
  }

  // Shutdown, in order: cancel the run (the window, if still open, quits),
  // stop the plugins (base), close the listener (its requests are cancelled
  // and waited for, within a bound), join the pool's workers (the window's
  // requests too), release the lock and the endpoint file. Nothing of ours
  // is left running when this returns.
  runCtx.cancel();
  runCtx.removeOnDone(windowWatch);
  // The agent's loop ends and its plugin manager closes: no plugin process
  // is left once this returns.
  if (agentLoop) agentLoop->stop();
  (*listener)->close();
  pool->close(kStopLimit);
  (*lock)->Close();
  return result;
}

}  // namespace

int Main(std::string_view role, const std::vector<std::string>& args) {
  auto r = run(role, args);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace ostrel::application
