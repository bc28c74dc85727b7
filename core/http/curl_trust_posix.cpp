#include <cstdlib>

#include "core/http/curl_trust.h"

namespace ostrel::http::curl {

// Without the variables libcurl's built-in bundle path is the system's.
void ConfigureTrust(CURL* easy) {
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(easy, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(easy, CURLOPT_CAPATH, d);
}

}  // namespace ostrel::http::curl
