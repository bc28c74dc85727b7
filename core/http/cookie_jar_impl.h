// The inside of a CookieJar, for the client's transfers.
#pragma once

#include <curl/curl.h>

#include <mutex>

#include "core/http/cookie_jar.h"

namespace ostrel::http {

struct CookieJar::Impl {
  CURLSH* share = nullptr;
  std::recursive_mutex mu;  // guards the share's data (cookies, TLS sessions)

  // Makes easy use the jar: its cookies go out, the reply's come in.
  void attach(CURL* easy) const {
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  }
};

}  // namespace ostrel::http
