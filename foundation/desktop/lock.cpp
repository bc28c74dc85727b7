// The parts of the instance lock that every platform shares: the endpoint
// file and the show request a second start sends.
#include <chrono>

#include "core/errors/macros.h"
#include "core/http/client.h"
#include "core/json/json.h"
#include "core/json/record.h"
#include "core/modules/configfile/configfile.h"
#include "foundation/desktop/lock.h"

namespace ostrel::desktop {

namespace {

// An endpoint file holds a URL and a token; anything larger is not one.
constexpr size_t kMaxEndpointSize = 64 * 1024;

}  // namespace

std::string endpointFile(const std::string& stateDir, std::string_view role) {
  return stateDir + "/" + std::string(role) + "-endpoint.json";
}

// Asks the instance named by the endpoint file to show its window. Every
// failure is ignored: the caller ends with "already running" regardless.
void signalRunning(const std::string& path, std::chrono::milliseconds limit) {
  auto text = configfile::Read(path, kMaxEndpointSize);
  if (!text) return;
  auto e = decodeEndpoint(*text);
  if (!e) return;
  auto port = loopbackPort(e->url);
  if (!port) return;
  http::Client client(http::ClientOptions{limit, 1 << 20});
  http::OutgoingRequest req;
  req.method = "POST";
  // Rebuilt from the parsed port: nothing else of the file's URL is used.
  req.url = "http://127.0.0.1:" + std::to_string(*port) + "/api/local/show";
  req.headers.set("X-Ostrel-Token", e->token);
  req.hasBody = true;
  (void)client.send(Context::background(), req);
}

std::optional<uint16_t> loopbackPort(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view port = url.substr(prefix.size());
  if (port.ends_with('/')) port.remove_suffix(1);
  // Digits only: "1@127.0.0.2:80" (user information), "80/x", "80?q" fail.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::string encodeEndpoint(const Endpoint& e) {
  json::Value v = json::Value::object();
  v["url"] = e.url;
  v["token"] = e.token;
  return json::dump(v);
}

Result<Endpoint> decodeEndpoint(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(auto v, json::parse(text));
  Endpoint e;
  OSTREL_TRY(json::Record(v, "endpoint").read("url", e.url).read("token", e.token).done());
  return e;
}

Result<> Lock::Publish(const std::string& url, const std::string& token) {
  return configfile::Write(path_, encodeEndpoint({url, token}), configfile::Access::OwnerOnly);
}

Lock::~Lock() { Close(); }

}  // namespace ostrel::desktop
