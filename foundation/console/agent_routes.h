// The plugin base's part of the local API: the agent's status, the consent
// and the plugin switches. Each handler answers one request for one agent;
// the server calls them once the token has matched and the agent exists.
//
// Thread safety: stateless; the agent guards its own state.
#pragma once

#include <functional>
#include <string>

#include "core/errors/error.h"

#include "core/http/message.h"

namespace ostrel::agent {
class Agent;
}

namespace ostrel::console::agentroutes {

// The body of every agent POST; missing members are false or empty.
struct Body {
  bool enabled = false;
  std::string name;
  std::string id;
};

// GET "/api/status": 200 with the agent's snapshot.
http::Response status(agent::Agent& a, const http::Request& r);
// The catalog installation of the plugin named by the body's id; absent
// without a catalog, and "/api/plugin/install" then answers 404.
using Install = std::function<Result<>(const Body&)>;

// Any POST once the agent exists: decodes the body strictly (400 on error,
// before the path is looked at), then serves the path or answers 404.
http::Response post(agent::Agent& a, const http::Request& r, const Install& install = {});

// The three operations, after decoding: 200 {"ok":true} or 400 {"error"}.
http::Response config(agent::Agent& a, const Body& b);
http::Response enable(agent::Agent& a, const Body& b);
http::Response remove(agent::Agent& a, const Body& b);

}  // namespace ostrel::console::agentroutes
