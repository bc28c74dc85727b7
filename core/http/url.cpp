/*
 * Both functions hold what libcurl allocates only for the length of the call and return plain
 * copies; failure is an empty optional.
 */
#include "core/http/url.h"

#include <curl/curl.h>

#include <memory>

namespace ostrel::http {

namespace {
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
}  // namespace

std::optional<URLParts> ParseURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto get = [&](CURLUPart part, std::string* to) {
    char* v = nullptr;
    CURLUcode rc = curl_url_get(u.get(), part, &v, 0);
    if (rc == CURLUE_OK && to) *to = v;
    curl_free(v);
    return rc == CURLUE_OK;
  };
  URLParts out;
  if (!get(CURLUPART_SCHEME, &out.scheme) || !get(CURLUPART_HOST, &out.host)) return std::nullopt;
  if (!get(CURLUPART_PATH, &out.path) || out.path.empty()) out.path = "/";
  // With a null target, get only tells whether the part is there, since libcurl returns an error
  // code for a missing one.
  out.userInfo = get(CURLUPART_USER, nullptr) || get(CURLUPART_PASSWORD, nullptr);
  return out;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  // curl_getdate needs a terminated string, which a string_view does not promise.
  std::string date(text);
  time_t t = curl_getdate(date.c_str(), nullptr);
  if (t == -1) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace ostrel::http
