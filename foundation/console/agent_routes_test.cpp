// The plugin base's API: status, consent and plugin switches, with the
// strict decoder, through the whole console handler.
#include <gtest/gtest.h>

#include "foundation/agent/agent.h"
#include "foundation/console/agent_routes.h"
#include "foundation/console/server.h"
#include "testing/release_fixture.h"

namespace ostrel::console {
namespace {

const std::string kToken = std::string(64, 'c');

http::Request req(std::string method, std::string target, std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  EXPECT_TRUE(http::splitTarget(target, r.path, r.rawQuery));
  r.headers.set("Host", "127.0.0.1:4567");
  r.headers.set("X-Ostrel-Token", kToken);
  r.body = std::move(body);
  return r;
}

struct Base {
  ostrel::testing::TempDir dir;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<const Server> server;
  Base() {
    agent::Options o;
    o.hostName = "host-b";
    o.transport = [](const Context&, const http::OutgoingRequest&) -> Result<http::Response> { return fail("offline"); };
    agent = *agent::Agent::New(dir.path(), "https://127.0.0.1:9", o);
    Deps d;
    d.role = "base";
    d.token = kToken;
    d.agent = agent;
    server = New(std::move(d));
  }
};

TEST(AgentRoutes, StatusIsTheSnapshot) {
  Base b;
  auto r = b.server->ServeHTTP(req("GET", "/api/status"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, json::dump(agent::toJson(b.agent->Snapshot())) + "\n");
  EXPECT_NE(r.body.find(R"("state":"off","events":[],"plugins":[])"), std::string::npos) << r.body;
}

TEST(AgentRoutes, PostBodiesAndPaths) {
  Base b;
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/api/config", "", 400, R"({"error":"EOF"})"},
      {"POST", "/api/config", R"({"enabled":true,"name":"x","heading":"h"})", 400, R"({"error":"json: unknown field \"heading\""})"},
      {"POST", "/api/config", R"({"enabled":true}{})", 400, R"({"error":"one JSON object required"})"},
      {"POST", "/api/config", R"({"name":")" + std::string(16400, 'n') + R"("})", 400, R"({"error":"http: request body too large"})"},
      {"POST", "/api/config", R"({"enabled":true,"name":"   "})", 400, R"({"error":"name must contain 1–128 bytes"})"},
      {"POST", "/api/nothing", "{}", 404, "404 page not found"},
      {"POST", "/api/local/smoke", R"({"heading":"h"})", 400, R"({"error":"json: unknown field \"heading\""})"},
      {"POST", "/api/plugin/enable", R"({"id":"absent","enabled":true})", 400, R"({"error":"plugin not installed"})"},
      {"POST", "/api/plugin/remove", R"({"id":"absent"})", 400, R"({"error":"plugin not installed"})"},
      {"PUT", "/api/config", "{}", 405, ""},
      {"GET", "/api/config", "", 405, ""},
      {"POST", "/api/config", R"({"enabled":true,"name":" lab "})", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    auto r = b.server->ServeHTTP(req(c.method, c.path, c.body));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60);
    std::string body = r.body;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(body, c.reply) << c.path;
  }
  auto s = b.agent->Snapshot();
  EXPECT_TRUE(s.config.enabled);
  EXPECT_EQ(s.config.name, "lab");
  EXPECT_EQ(s.state, agent::kStateConnecting);
}

TEST(AgentRoutes, CenterRoleServesNoneOfThem) {
  Deps d;
  d.role = "center";
  d.token = kToken;
  auto s = New(std::move(d));
  for (auto [method, path] : {std::pair{"GET", "/api/status"}, std::pair{"POST", "/api/config"}}) {
    auto r = s->ServeHTTP(req(method, path, "{}"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

}  // namespace
}  // namespace ostrel::console
