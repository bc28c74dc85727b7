// A cookie jar for the HTTP client: libcurl's cookie engine held in a share
// handle that every transfer of the clients given the jar attaches to. Nothing
// here parses Set-Cookie by hand; cookies go in and come out as the lines
// libcurl's CURLOPT_COOKIELIST / CURLINFO_COOKIELIST speak (Netscape lines,
// "#HttpOnly_" prefix, or "Set-Cookie: ..." going in). An expired cookie stays
// listed until the next transfer: readers filter by expiry. The share also
// keeps TLS sessions, so that repeated calls resume them.
//
// Thread safety: every member may be called from any thread. The share's data
// is guarded by one recursive mutex that libcurl takes through its lock
// callbacks; hold() lets a caller keep it across a read-compare-replace, so
// that no transfer sees a half-done change. No other lock is taken while it
// is held by the jar's own members.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::http {

class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Every cookie as libcurl lists it, one Netscape line each.
  std::vector<std::string> lines() const;
  // Feeds one line as CURLOPT_COOKIELIST takes it; false when libcurl refuses
  // it outright (a line it cannot use is dropped silently by libcurl).
  bool add(const std::string& line) const;
  // Holds the jar's lock until the returned lock ends.
  std::unique_lock<std::recursive_mutex> hold() const;

  struct Impl;  // the share and its lock (client.cpp attaches transfers)
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::http
