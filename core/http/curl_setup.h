// The libcurl set-up every outgoing transfer of the programs shares, HTTP(S)
// and SMTP alike: the process-wide initialisation, the common options of an
// easy handle, and a transfer that ends as soon as its Context is done.
// client.h builds the HTTP client on it; other protocols (the cloud's mailer)
// use it directly.
//
// Thread safety: GlobalInit may be called from any thread (it runs once).
// Configure and Perform use only the handles given to them.
#pragma once

#include <curl/curl.h>

#include <chrono>

#include "core/context/context.h"

namespace ostrel::http::curl {

// curl_global_init, once per process.
void GlobalInit();

// The options of every transfer: no signals, an overall time-out (the smaller
// of timeout and what is left of ctx's deadline), and the trust anchors
// (curl_trust.h): the private ones named by SSL_CERT_FILE / SSL_CERT_DIR when
// set and not empty, else the system's. Certificate verification is never
// switched off.
void Configure(CURL* easy, const Context& ctx, std::chrono::milliseconds timeout);

// Runs easy to its end on multi (whose connection cache may be kept between
// calls), returning as soon as ctx is done: the wait is woken at once, not at
// the next progress tick. cancelled tells that ctx ended it; code is then
// meaningless.
struct Outcome {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
};
Outcome Perform(const Context& ctx, CURL* easy, CURLM* multi);

}  // namespace ostrel::http::curl
