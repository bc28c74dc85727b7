// A window around a small fixture handler, to check the scheme bridge on its
// own: the page fetches and posts through "ostrel://app/" and reports what
// it saw; the report is written to the path given and the window quits.
//
//   window_probe <report-file> [--hidden] [--show-first] [--quit-first] [--stay] [--survive-int]
//
// --show-first and --quit-first call Show or Quit before Run; --stay keeps
// the window after the report; --survive-int makes SIGINT harmless to the
// probe itself (as the program's own interrupt watch does), not to the
// processes it starts.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/desktop/window.h"

using ostrel::desktop::Shell;
using ostrel::desktop::Window;
namespace http = ostrel::http;

namespace {

constexpr const char* kToken = "probe-token-0123";
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; frame-ancestors 'none'";

constexpr const char* kPage = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8">
<meta name="ostrel-token" content="__TOKEN__">
<title>probe</title><link rel="stylesheet" href="/style.css"></head>
<body><h1 id="heading">探针</h1><script src="/probe.js"></script></body></html>
)";

constexpr const char* kStyle = "body { background: #142538; color: #fff; }\n";

constexpr const char* kScript = R"JS(
(async () => {
  const out = {};
  const token = document.querySelector('meta[name="ostrel-token"]').content;
  out.token = token;
  const sent = JSON.stringify({big: 'x'.repeat(200000) + '\u00e9"<&'});
  try {
    const r = await fetch('/api/echo?a=1&b=%20c', {method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Ostrel-Token': token}, body: sent});
    out.fetchStatus = r.status;
    out.fetchContentType = r.headers.get('Content-Type');
    out.fetchProbeHeader = r.headers.get('X-Probe');
    const echo = await r.json();
    out.fetchBodyMatches = echo.body === sent;
    delete echo.body;
    out.fetchEcho = echo;
  } catch (e) { out.fetchError = String(e); }
  await new Promise(done => {
    const x = new XMLHttpRequest();
    x.open('PUT', '/api/echo/%E4%B8%AD');
    x.setRequestHeader('X-Ostrel-Token', token);
    x.onload = () => { out.xhrStatus = x.status; const e = JSON.parse(x.responseText); out.xhrEcho = e; done(); };
    x.onerror = () => { out.xhrError = 'network error'; done(); };
    x.send('hello');
  });
  const order = [];
  await Promise.all([
    fetch('/api/slow').then(r => r.text()).then(() => order.push('slow')),
    fetch('/api/fast').then(r => r.text()).then(() => order.push('fast'))]);
  out.order = order;
  const nf = await fetch('/missing');
  out.notFound = [nf.status, await nf.text()];
  const na = await fetch('/api/empty', {method: 'DELETE'});
  out.empty = [na.status, await na.text()];
  for (let i = 0; i < 200 && !window.__probeReady; i++) await new Promise(r => setTimeout(r, 50));
  out.ready = !!window.__probeReady;
  out.background = getComputedStyle(document.body).backgroundColor;
  try { await fetch('https://127.0.0.1:9/'); out.offsite = 'reached'; } catch (e) { out.offsite = 'blocked'; }
  await fetch('/api/report', {method: 'POST', body: JSON.stringify(out)});
})();
)JS";

http::Response reply(int status, std::string contentType, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.set("Content-Security-Policy", kPolicy);
  if (!contentType.empty()) r.headers.set("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_probe <report-file> [--hidden] [--show-first] [--quit-first] [--stay] [--survive-int]\n");
    return 2;
  }
  std::string reportPath = argv[1];
  bool stay = false;
  Window window;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--hidden") window.StartHidden = true;
    if (a == "--show-first") window.Show();
    if (a == "--quit-first") window.Quit();
    if (a == "--stay") stay = true;
    if (a == "--survive-int") {
      struct sigaction sa {};
      sa.sa_handler = [](int) {};
      sigaction(SIGINT, &sa, nullptr);
    }
  }
  window.Ready = [](Shell& shell) { Window::Eval(shell, "window.__probeReady = true;"); };

  auto handler = [&](const http::Request& req) -> http::Response {
    if (req.path == "/" && req.method == "GET") {
      std::string page = kPage;
      page.replace(page.find("__TOKEN__"), 9, kToken);
      return reply(200, "text/html; charset=utf-8", page);
    }
    if (req.path == "/style.css") return reply(200, "text/css; charset=utf-8", kStyle);
    if (req.path == "/probe.js") return reply(200, "text/javascript; charset=utf-8", kScript);
    if (req.path.starts_with("/api/echo")) {
      nlohmann::ordered_json echo;
      echo["method"] = req.method;
      echo["target"] = req.target;
      echo["path"] = req.path;
      echo["query"] = req.rawQuery;
      echo["a"] = req.query("a");
      echo["b"] = req.query("b");
      echo["token"] = req.headers.get("X-Ostrel-Token");
      echo["contentType"] = req.headers.get("Content-Type");
      echo["remote"] = req.remoteAddress;
      echo["body"] = req.body;
      http::Response r = reply(201, "application/json; charset=utf-8", echo.dump());
      r.headers.set("X-Probe", "yes");
      return r;
    }
    if (req.path == "/api/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return reply(200, "text/plain; charset=utf-8", "slow");
    }
    if (req.path == "/api/fast") return reply(200, "text/plain; charset=utf-8", "fast");
    if (req.path == "/api/empty") return reply(405, "", "");
    if (req.path == "/api/report" && req.method == "POST") {
      std::ofstream(reportPath, std::ios::binary) << req.body;
      http::Response r = reply(200, "application/json; charset=utf-8", "{\"ok\":true}\n");
      if (!stay) r.afterSend = [&window] { window.Quit(); };
      return r;
    }
    return reply(404, "text/plain; charset=utf-8", "404 page not found\n");
  };

  auto result = window.Run("Ostrel probe", handler, false);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}
