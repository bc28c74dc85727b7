// Devices and jobs: the device list, queueing a validated command for a
// plugin base, a job's record and its capture, admitting a base that waits
// for approval, and revoking a base's grant. Every state change leaves an
// audit row (who, when, peer, op; never the command's text or arguments).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <string>
#include <variant>

#include "cloud/portal/portal.h"
#include "cloud/store/store.h"
#include "core/context/clock.h"
#include "core/http/message.h"
#include "core/log/log.h"

namespace ostrel::cloud::portal {

inline constexpr size_t kDevicePage = 1000;

class Jobs {
 public:
  Jobs(store::Store& store, Clock& clock, log::Logger& logger, const Options& options)
      : store_(store), clock_(clock), logger_(logger), options_(options) {}

  // One page of devices in peer order: ?limit=N (1-1000, default 1000) and
  // ?after=<the previous page's "next">; {"devices": [...], "next": cursor}
  // with "next" only when another page follows. Devices waiting for
  // approval are listed only when pending is true.
  http::Response devices(const http::Request& r, bool pending);
  http::Response add(const http::Request& r, const std::string& actor);
  // rest: "<id>" or "<id>/image".
  http::Response show(const std::string& rest);
  http::Response revoke(const http::Request& r, const std::string& actor);
  // {"peer": id}: admits a pending or revoked device.
  http::Response approve(const http::Request& r, const std::string& actor);

 private:
  // The known peer named by a {"peer": id} body, or the refusal to answer.
  std::variant<std::string, http::Response> knownPeer(const http::Request& r);
  store::Store& store_;
  Clock& clock_;
  log::Logger& logger_;
  const Options& options_;
};

}  // namespace ostrel::cloud::portal
