// Reading URLs and HTTP dates with libcurl's own readers, so that what the
// code checks about an address is what the client will send to.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::http {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // "[::1]" for an IPv6 literal
  std::string path;    // "/" when the URL has none
  bool userInfo = false;  // a user or password before "@"
};

// Empty for text libcurl does not read as an absolute URL.
std::optional<URLParts> ParseURL(const std::string& url);

// Seconds since 1970 of an HTTP date (the three forms HTTP allows, and what
// else curl_getdate takes); empty when unreadable.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace ostrel::http
