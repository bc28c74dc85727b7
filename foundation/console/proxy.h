// The portal proxy: forwards an allow-listed set of the UI's calls under
// "/api/cloud/" to the operator portal's administration API, with the
// operator's session cookie from the portal client's jar, and keeps the
// operator store in step with sign-ins and ended sessions.
//
// Nothing of the UI's request reaches the portal but its method, the rest of
// its path and its body (at most 16,384 bytes): not its query (but for the
// "wait" of a job read, below), its cookies, the local token or any other
// header. The portal's reply reaches the UI as its status, its Content-Type
// and at most 3 MiB of its body; the call ends as soon as 3 MiB have
// arrived, however much more the portal would send.
//
// A GET of "test-control/job/<id>" carries the query parameter "wait" on to
// the portal when its value is a whole number of seconds (one to four
// digits): a portal that offers it holds the read until the job ends.
//
// Thread safety: a Proxy is read-only after construction; serve may run on
// any number of threads at once (the jar and the store lock internally).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/http/message.h"

namespace ostrel::console {

class PortalClient;
class OperatorStore;

inline constexpr std::string_view kCloudPrefix = "/api/cloud/";
inline constexpr size_t kProxyBodyLimit = 16384;
inline constexpr size_t kProxyReplyLimit = 3 << 20;

// Whether (method, rest path) is forwarded at all.
bool allowedCloud(std::string_view method, std::string_view rest);

class Proxy {
 public:
  // portal is the operator portal's base URL.
  Proxy(std::string portal, std::shared_ptr<const PortalClient> client, std::shared_ptr<OperatorStore> store);

  // Answers a request whose decoded path starts with "/api/cloud/". The
  // upstream call ends when ctx is done (the UI abandoned its request).
  http::Response serve(const Context& ctx, const http::Request& r) const;

  // The upstream address of a rest path, or empty when one cannot be built.
  std::string upstream(std::string_view rest) const;

 private:
  std::string base_;  // portal without trailing "/", then "/api/admin/"
  std::shared_ptr<const PortalClient> client_;
  std::shared_ptr<OperatorStore> store_;
};

}  // namespace ostrel::console
