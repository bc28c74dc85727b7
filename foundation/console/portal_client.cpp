#include "foundation/console/portal_client.h"

#include "foundation/console/redirect.h"
#include "core/sync/mutex.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace ostrel::console {

namespace {

struct Global {
  Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
void globalInit() { static Global g; }

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct UrlParts {
  std::string scheme, host, path;
};

std::optional<UrlParts> urlParts(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts out;
  auto get = [&](CURLUPart part, std::string& to) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, 0) != CURLUE_OK) return false;
    to = v;
    curl_free(v);
    return true;
  };
  if (!get(CURLUPART_SCHEME, out.scheme) || !get(CURLUPART_HOST, out.host)) return std::nullopt;
  if (!get(CURLUPART_PATH, out.path) || out.path.empty()) out.path = "/";
  return out;
}

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (true) {
    size_t t = line.find('\t', i);
    if (t == std::string_view::npos) {
      f.push_back(line.substr(i));
      return f;
    }
    f.push_back(line.substr(i, t - i));
    i = t + 1;
  }
}

// One line of CURLINFO_COOKIELIST (Netscape format) as a cookie.
std::optional<JarCookie> fromNetscape(std::string_view line) {
  JarCookie c;
  static constexpr std::string_view httpOnly = "#HttpOnly_";
  if (line.starts_with(httpOnly)) {
    c.httpOnly = true;
    line.remove_prefix(httpOnly.size());
  }
  auto f = splitTabs(line);
  if (f.size() < 7) return std::nullopt;
  c.domain = std::string(f[0]);
  c.includeSubdomains = f[1] == "TRUE";
  c.path = std::string(f[2]);
  c.secure = f[3] == "TRUE";
  c.expires = std::strtoll(std::string(f[4]).c_str(), nullptr, 10);
  c.name = std::string(f[5]);
  c.value = std::string(f[6]);
  return c;
}

std::string toNetscape(const JarCookie& c) {
  return std::string(c.httpOnly ? "#HttpOnly_" : "") + c.domain + "\t" + (c.includeSubdomains ? "TRUE" : "FALSE") + "\t" +
         c.path + "\t" + (c.secure ? "TRUE" : "FALSE") + "\t" + std::to_string(c.expires) + "\t" + c.name + "\t" + c.value;
}

std::vector<JarCookie> listOf(CURL* c) {
  std::vector<JarCookie> out;
  curl_slist* raw = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_COOKIELIST, &raw) != CURLE_OK) return out;
  Slist list(raw);
  for (curl_slist* i = raw; i; i = i->next) {
    if (auto ck = fromNetscape(i->data)) out.push_back(std::move(*ck));
  }
  return out;
}

// Whether s could have come from a Set-Cookie the engine takes: no control
// octets (a tab or line end would also break the jar line, and a NUL would
// cut the value short), no ';' that would end it, none of extra either.
bool cookieOctets(std::string_view s, std::string_view extra) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f || ch == ';' || extra.find(static_cast<char>(ch)) != std::string_view::npos) return false;
  }
  return true;
}

bool live(const JarCookie& c, int64_t now) { return c.expires == 0 || c.expires > now; }

bool domainMatches(const JarCookie& c, const std::string& host) {
  std::string_view d = c.domain;
  if (d.starts_with('.')) d.remove_prefix(1);
  if (d.size() == host.size()) return strncasecmp(d.data(), host.data(), d.size()) == 0;
  if (!c.includeSubdomains || host.size() <= d.size()) return false;
  size_t at = host.size() - d.size();
  return host[at - 1] == '.' && strncasecmp(host.data() + at, d.data(), d.size()) == 0;
}

bool pathMatches(std::string_view cookiePath, std::string_view path) {
  if (cookiePath.empty() || cookiePath == "/") return true;
  if (!path.starts_with(cookiePath)) return false;
  return path.size() == cookiePath.size() || cookiePath.back() == '/' || path[cookiePath.size()] == '/';
}

// The jar cookie called name that a request to url would carry first.
std::optional<JarCookie> pick(const std::vector<JarCookie>& all, const std::string& url, std::string_view name) {
  auto parts = urlParts(url);
  if (!parts) return std::nullopt;
  int64_t now = std::time(nullptr);
  std::optional<JarCookie> best;
  for (const auto& c : all) {
    if (c.name != name || !live(c, now) || !domainMatches(c, parts->host) || !pathMatches(c.path, parts->path)) continue;
    if (c.secure && strcasecmp(parts->scheme.c_str(), "https") != 0) continue;
    if (!best || c.path.size() > best->path.size()) best = c;
  }
  return best;
}

struct Transfer {
  size_t keepBody = 0;
  std::string body;
  std::optional<std::string> contentType;
  std::string location;
  std::vector<std::string> setCookies;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() < t->keepBody) t->body.append(data, std::min(len, t->keepBody - t->body.size()));
  return len;  // the rest is read and dropped
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new reply (after 1xx)
    t->contentType.reset();
    t->location.clear();
    t->setCookies.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (name.size() == 12 && strncasecmp(name.data(), "Content-Type", 12) == 0) {
    if (!t->contentType) t->contentType = std::string(value);
  } else if (name.size() == 10 && strncasecmp(name.data(), "Set-Cookie", 10) == 0) {
    t->setCookies.emplace_back(value);
  } else if (name.size() == 8 && strncasecmp(name.data(), "Location", 8) == 0) {
    if (t->location.empty()) t->location = std::string(value);
  }
  return size * n;
}

}  // namespace

struct PortalClient::Impl {
  std::chrono::milliseconds timeout;
  CURLSH* share = nullptr;
  // Guards the share's data; libcurl takes it through lockShare/unlockShare,
  // the jar's compound operations hold it across their steps. Recursive so
  // that those operations may call into libcurl while holding it. Taken
  // after poolMu_ never: the two are not held together.
  std::recursive_mutex shareMu;

  struct Slot {
    CURLM* multi = nullptr;  // keeps the connection cache between uses
    CURL* easy = nullptr;
  };
  sync::Mutex poolMu;  // guards idle
  std::vector<Slot> idle GUARDED_BY(poolMu);

  static void lockShare(CURL*, curl_lock_data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareMu.lock();
  }
  static void unlockShare(CURL*, curl_lock_data, void* user) { static_cast<Impl*>(user)->shareMu.unlock(); }

  // A pooled multi handle (its connection cache holds the keep-alive
  // connections) with a fresh easy handle: libcurl 7.88's curl_easy_reset
  // loses an easy handle's pending cookie-file list without freeing it, so a
  // reset handle leaked a little on every call. The old easy handle has no
  // share attached any more (send detaches it), so dropping it here, outside
  // poolMu, takes no lock of the share.
  Slot take() {
    Slot s;
    {
      sync::Lock lock(poolMu);
      if (!idle.empty()) {
        s = idle.back();
        idle.pop_back();
      }
    }
    if (!s.multi) s.multi = curl_multi_init();
    if (s.easy) curl_easy_cleanup(s.easy);
    s.easy = curl_easy_init();
    return s;
  }
  void give(Slot s) {
    sync::Lock lock(poolMu);
    if (idle.size() < 16) {
      idle.push_back(s);
      return;
    }
    curl_easy_cleanup(s.easy);
    curl_multi_cleanup(s.multi);
  }
  static void drop(Slot s) {
    if (s.easy) curl_easy_cleanup(s.easy);
    if (s.multi) curl_multi_cleanup(s.multi);
  }

  // An easy handle on the shared jar, for jar operations.
  Easy jarHandle() {
    Easy e(curl_easy_init());
    if (e) {
      curl_easy_setopt(e.get(), CURLOPT_SHARE, share);
      curl_easy_setopt(e.get(), CURLOPT_COOKIEFILE, "");
    }
    return e;
  }
};

std::optional<JarCookie> parseSetCookie(std::string_view header) {
  globalInit();
  // A private engine with no share: libcurl needs a domain to keep a cookie
  // added without a transfer, so one is appended (a later Domain attribute
  // wins in libcurl, and the domain is not used here).
  Easy e(curl_easy_init());
  if (!e || header.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  curl_easy_setopt(e.get(), CURLOPT_COOKIEFILE, "");
  std::string line = "Set-Cookie: " + std::string(header) + "; Domain=127.0.0.1";
  curl_easy_setopt(e.get(), CURLOPT_COOKIELIST, line.c_str());
  auto all = listOf(e.get());
  if (all.size() != 1) return std::nullopt;
  return all.front();
}

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "-"? digits, saturating at the int64 range; nothing for any other text.
std::optional<int64_t> maxAgeValue(std::string_view v) {
  bool negative = v.starts_with('-');
  if (negative) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    int digit = ch - '0';
    n = n > (INT64_MAX - digit) / 10 ? INT64_MAX : n * 10 + digit;
  }
  return negative ? -n : n;
}

}  // namespace

CookieLifetime cookieLifetime(std::string_view header) {
  globalInit();
  CookieLifetime out;
  size_t at = header.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = header.substr(at + 1);
    size_t next = rest.find(';');
    std::string_view attr = rest.substr(0, next);
    at = next == std::string_view::npos ? next : at + 1 + next;
    size_t eq = attr.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trimSpace(attr.substr(0, eq)), value = trimSpace(attr.substr(eq + 1));
    if (name.size() == 7 && strncasecmp(name.data(), "max-age", 7) == 0) {
      if (auto n = maxAgeValue(value)) out.maxAge = n;
    } else if (name.size() == 7 && strncasecmp(name.data(), "expires", 7) == 0) {
      std::string date(value);
      time_t t = curl_getdate(date.c_str(), nullptr);
      if (t != -1) out.expiresUnix = static_cast<int64_t>(t);
    }
  }
  return out;
}

PortalClient::PortalClient(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->timeout = timeout;
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

PortalClient::~PortalClient() {
  for (auto& s : impl_->idle) Impl::drop(s);
  curl_share_cleanup(impl_->share);
}

Result<PortalClient::Reply> PortalClient::send(const Context& ctx, std::string_view method, const std::string& url,
                                              std::string_view body,
                                              const std::vector<std::pair<std::string, std::string>>& headers,
                                              size_t keepBody) const {
  if (auto err = ctx.err()) return fail(*err);
  Impl::Slot slot = impl_->take();
  if (!slot.multi || !slot.easy) {
    Impl::drop(slot);
    return fail("portal client: cannot create a transfer");
  }
  CURL* c = slot.easy;
  Transfer t;
  t.keepBody = keepBody;

  auto timeout = impl_->timeout;
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
    if (left < timeout) timeout = std::max(left, std::chrono::milliseconds(1));
  }
  std::string methodText(method);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The path goes out as built: "." segments are the portal's to read.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
  if (method == "GET" && body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // No "100 Continue" wait, and no header of libcurl's own choosing.
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  Slist headerList(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  // The multi interface lets a cancelled Context wake the wait at once.
  CURLM* m = slot.multi;
  curl_multi_add_handle(m, c);
  uint64_t watch = ctx.onDone([m] { curl_multi_wakeup(m); });
  int running = 1;
  bool cancelled = false;
  CURLcode rc = CURLE_OK;
  while (true) {
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) break;
    if (ctx.done()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  if (watch) ctx.removeOnDone(watch);
  if (!cancelled && running == 0) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
    }
  }
  curl_multi_remove_handle(m, c);
  curl_easy_setopt(c, CURLOPT_SHARE, nullptr);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  impl_->give(slot);

  std::string what = methodText + " " + url;
  if (cancelled) return fail(Error(what, ctx.err().value_or(Error(kContextCanceled))));
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(Error(what, Error::of(Errc::deadlineExceeded, "time-out")));
  if (rc != CURLE_OK) return fail(Error(what, Error(curl_easy_strerror(rc))));
  if (isRedirect(status, t.location)) return fail(Error(what, Error("redirect refused")));
  Reply r;
  r.status = static_cast<int>(status);
  r.contentType = std::move(t.contentType);
  r.body = std::move(t.body);
  r.setCookies = std::move(t.setCookies);
  return r;
}

std::vector<JarCookie> PortalClient::cookies() const {
  Easy e = impl_->jarHandle();
  if (!e) return {};
  return listOf(e.get());
}

std::string PortalClient::cookieValue(const std::string& url, std::string_view name) const {
  auto c = pick(cookies(), url, name);
  return c ? c->value : "";
}

Result<> PortalClient::putCookie(const std::string& url, std::string_view name, std::string_view value,
                                std::string_view path, int64_t expiresUnix, bool secure, bool httpOnly) const {
  auto parts = urlParts(url);
  if (!parts || parts->host.empty()) return fail("cookie: invalid address");
  if (name.empty() || !cookieOctets(name, "=") || !cookieOctets(value, "")) return fail("cookie: invalid name or value");
  JarCookie c{parts->host, false, std::string(path), secure, httpOnly, expiresUnix, std::string(name), std::string(value)};
  Easy e = impl_->jarHandle();
  if (!e) return fail("cookie: cannot reach the jar");
  if (curl_easy_setopt(e.get(), CURLOPT_COOKIELIST, toNetscape(c).c_str()) != CURLE_OK) return fail("cookie: not taken");
  return {};
}

bool PortalClient::deleteIfValue(const std::string& url, std::string_view name, std::string_view value) const {
  // Read, compare and replace under the share's lock, so that a transfer
  // finishing meanwhile cannot slip a new value in between.
  std::lock_guard<std::recursive_mutex> lock(impl_->shareMu);
  Easy e = impl_->jarHandle();
  if (!e) return false;
  auto current = pick(listOf(e.get()), url, name);
  if (!current || current->value != value) return false;
  JarCookie gone = *current;
  gone.value = "";
  gone.expires = 1;  // long past: the engine treats it as deleted
  curl_easy_setopt(e.get(), CURLOPT_COOKIELIST, toNetscape(gone).c_str());
  return true;
}

}  // namespace ostrel::console
