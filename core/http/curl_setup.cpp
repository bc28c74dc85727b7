/*
 * Prepares an easy handle and drives it to its end through a multi handle. The curl_multi loop is
 * used because a blocking curl_easy_perform could not be woken when the Context ends.
 */
#include "core/http/curl_setup.h"

#include <algorithm>

#include "core/http/curl_trust.h"

namespace ostrel::http::curl {

void GlobalInit() {
  struct Global {
    Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  };
  static Global once;
}

void Configure(CURL* easy, const Context& ctx, std::chrono::milliseconds timeout) {
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
    // A zero time-out means no limit to libcurl, so a deadline passed 20 ms ago (left is -20)
    // becomes 1 ms.
    if (left < timeout) timeout = std::max(left, std::chrono::milliseconds(1));
  }
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  ConfigureTrust(easy);
}

Outcome Perform(const Context& ctx, CURL* easy, CURLM* multi) {
  Outcome out;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    out.code = CURLE_FAILED_INIT;
    return out;
  }
  // A wakeup sent between the done() check and the poll is remembered by libcurl, so the next poll
  // returns at once.
  uint64_t watch = ctx.onDone([multi] { curl_multi_wakeup(multi); });
  int running = 1;
  while (true) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      out.code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) break;
    if (ctx.done()) {
      out.cancelled = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  if (watch) ctx.removeOnDone(watch);
  if (!out.cancelled && running == 0) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) out.code = msg->data.result;
    }
  }
  // Detached on every path past the add, so multi can serve another transfer.
  curl_multi_remove_handle(multi, easy);
  return out;
}

}  // namespace ostrel::http::curl
