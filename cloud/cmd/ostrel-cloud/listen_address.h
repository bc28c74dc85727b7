// The -listen flag's value, parsed strictly: "HOST:PORT", HOST an IPv4
// address in dotted decimal or "localhost" (taken as 127.0.0.1), PORT 0 to
// 65535 in decimal digits only (0: a free port). The server listens on IPv4
// only, so a bracketed IPv6 address ("[::1]:8443") is refused by name.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace ostrel::cloud::app {

struct ListenAddress {
  std::string host;  // dotted decimal IPv4
  uint16_t port = 0;
};

// Errors read "listen address <text>: <what is wrong>".
Result<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace ostrel::cloud::app
