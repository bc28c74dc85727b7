#include <cstdlib>

#include "core/http/curl_trust.h"

namespace ostrel::http::curl {

// libcurl is built with OpenSSL, whose compiled-in bundle path means nothing
// on Windows: without the variables the anchors are the system's certificate
// store (CURLSSLOPT_NATIVE_CA). With either variable set, only the anchors it
// names are trusted, as on POSIX (a private CA pins the peer).
void ConfigureTrust(CURL* easy) {
  const char* f = std::getenv("SSL_CERT_FILE");
  const char* d = std::getenv("SSL_CERT_DIR");
  bool file = f && *f;
  bool dir = d && *d;
  if (file) curl_easy_setopt(easy, CURLOPT_CAINFO, f);
  if (dir) curl_easy_setopt(easy, CURLOPT_CAPATH, d);
  if (!file && !dir) curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace ostrel::http::curl
