#include "cloud/cmd/ostrel-cloud/listen_address.h"

#include <arpa/inet.h>

namespace ostrel::cloud::app {

Result<ListenAddress> parseListenAddress(std::string_view text) {
  auto refuse = [&](const char* what) {
    return fail(strf("listen address %.*s: %s", static_cast<int>(text.size()), text.data(), what));
  };
  if (text.starts_with('['))
    return refuse("IPv6 addresses are not supported; give an IPv4 address such as 127.0.0.1:8443");
  // Taking the last colon lets "::1:8443" split into "::1" and "8443"; the colon left in the host
  // then gets the IPv6 message below.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse("want HOST:PORT, for example 127.0.0.1:8443");
  std::string host(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  // Five digits make at most 99999, so value cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return refuse("the port must be a number from 0 to 65535");
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return refuse("the port must be a number from 0 to 65535");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return refuse("the port must be a number from 0 to 65535");
  if (host == "localhost") host = "127.0.0.1";
  if (host.find(':') != std::string::npos)
    return refuse("IPv6 addresses are not supported; give an IPv4 address such as 127.0.0.1:8443");
  in_addr a{};
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &a) != 1)
    return refuse("the host must be an IPv4 address (such as 127.0.0.1 or 0.0.0.0) or localhost");
  return ListenAddress{host, static_cast<uint16_t>(value)};
}

}  // namespace ostrel::cloud::app
