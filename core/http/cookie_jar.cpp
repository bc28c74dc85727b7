/*
 * Keeps cookies and TLS sessions in a libcurl share handle, and reads or changes the cookies
 * through short-lived easy handles attached to it. libcurl locks the share through two callbacks
 * that take the mutex in Impl, the same one hold() hands out. Since that mutex is recursive, a
 * thread holding it can still call lines() and add().
 */
#include "core/http/cookie_jar.h"

#include "core/http/cookie_jar_impl.h"
#include "core/http/curl_setup.h"

namespace ostrel::http {

namespace {

void lockShare(CURL*, curl_lock_data, curl_lock_access, void* user) { static_cast<CookieJar::Impl*>(user)->mu.lock(); }
void unlockShare(CURL*, curl_lock_data, void* user) { static_cast<CookieJar::Impl*>(user)->mu.unlock(); }

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// An easy handle on the jar, for operations without a transfer.
std::unique_ptr<CURL, EasyFree> jarHandle(const CookieJar::Impl& impl) {
  std::unique_ptr<CURL, EasyFree> e(curl_easy_init());
  if (e) impl.attach(e.get());
  return e;
}

}  // namespace

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {
  curl::GlobalInit();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  // The callbacks receive this pointer, so the Impl must keep its address for as long as the share
  // lives.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Runs before impl_ is destroyed, as the cleanup still calls the lock callbacks.
CookieJar::~CookieJar() { curl_share_cleanup(impl_->share); }

std::vector<std::string> CookieJar::lines() const {
  std::vector<std::string> out;
  auto e = jarHandle(*impl_);
  curl_slist* raw = nullptr;
  if (!e || curl_easy_getinfo(e.get(), CURLINFO_COOKIELIST, &raw) != CURLE_OK) return out;
  for (curl_slist* i = raw; i; i = i->next) out.emplace_back(i->data);
  curl_slist_free_all(raw);
  return out;
}

bool CookieJar::add(const std::string& line) const {
  auto e = jarHandle(*impl_);
  return e && curl_easy_setopt(e.get(), CURLOPT_COOKIELIST, line.c_str()) == CURLE_OK;
}

std::unique_lock<std::recursive_mutex> CookieJar::hold() const { return std::unique_lock(impl_->mu); }

}  // namespace ostrel::http
