#include "foundation/console/catalog.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <memory>

#include "core/modules/release/sign.h"
#include "foundation/console/redirect.h"
#include "foundation/console/server.h"

namespace ostrel::console {

namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Global {
  Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// An https address without user information.
bool httpsAddress(const std::string& address) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  bool https = std::string_view(scheme) == "https";
  curl_free(scheme);
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* v = nullptr;
    CURLUcode rc = curl_url_get(u.get(), part, &v, 0);
    curl_free(v);
    if (rc == CURLUE_OK) return false;
  }
  return https;
}

struct Download {
  const Context* ctx;
  CURL* curl;
  size_t limit;
  std::string body;
  std::string location;  // of the last reply
  bool tooLarge = false;
  bool notOK = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    d->location.clear();
  } else if (line.size() > 9 && strncasecmp(line.data(), "Location:", 9) == 0) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (d->location.empty()) d->location = std::string(v);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  size_t len = size * n;
  if (d->body.empty()) {
    long status = 0;
    curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      d->notOK = true;  // the body of a refused reply is not read
      return 0;
    }
    // One allocation for a body whose length is announced (within the limit).
    curl_off_t announced = -1;
    curl_easy_getinfo(d->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0) d->body.reserve(std::min<size_t>(static_cast<size_t>(announced), d->limit + 1));
  }
  // One byte past the limit is enough to know.
  if (d->body.size() + len > d->limit) {
    d->tooLarge = true;
    return 0;
  }
  d->body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Download*>(user)->ctx->done() ? 1 : 0;
}

// Escapes name as one path segment: unreserved characters and "$&+:=@"
// stay, all else (including "/", ";", ",", "?", " " and "#") is %XX.
std::string escapeSegment(std::string_view s) { return http::percentEncode(s, "$&+:=@"); }

}  // namespace


std::string packageURL(std::string_view catalogURL, std::string_view name) {
  std::string base(catalogURL);
  if (base.ends_with("catalog.json")) base.resize(base.size() - 12);
  return base + escapeSegment(name);
}

// ---- downloads

Catalog::Catalog(std::string url, std::chrono::milliseconds timeout) : url_(std::move(url)), timeout_(timeout) {
  static Global g;
}

Result<std::string> Catalog::fetch(const Context& ctx, const std::string& address, size_t limit) const {
  if (!httpsAddress(address)) return fail(kErrHTTPSRequired);
  std::string what = "Get \"" + address + "\"";
  if (auto err = ctx.err()) return fail(Error(what, *err));
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return fail(Error(what, Error("cannot create a transfer")));
  CURL* c = curl.get();
  Download d{&ctx, c, limit};

  auto timeout = timeout_;
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
    if (left < timeout) timeout = std::max(left, std::chrono::milliseconds(1));
  }
  // A client of its own: no cookie engine, no extra headers, no redirects.
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The address is fetched as given, "." segments included.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &d);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Large reads: a package is up to 64 MiB.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (isRedirect(status, d.location)) return fail(Error(what, Error(kErrRedirect)));
  if (d.notOK) return fail(kErrDownloadFailed);
  if (d.tooLarge) return fail(kErrTooLarge);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.err()) return fail(Error(what, *ctx.err()));
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return fail(Error(what, Error::of(Errc::deadlineExceeded, "context deadline exceeded (Client.Timeout exceeded)")));
    return fail(Error(what, Error(curl_easy_strerror(rc))));
  }
  if (status != 200) return fail(kErrDownloadFailed);
  return std::move(d.body);
}

Result<plugin::Catalog> Catalog::getCatalog(const Context& ctx) const {
  auto bytes = fetch(ctx, url_, kCatalogLimit);
  if (!bytes) return fail(bytes.error());
  auto doc = plugin::parseCatalog(*bytes);
  if (!doc) return fail(doc.error());
  if (doc->Packages) {
    for (const auto& p : *doc->Packages) {
      if (auto r = release::VerifyBuild(p.Build, p.Build.Version); !r) return fail(r.error());
      const std::string& name = p.Build.Name;
      if (name.find('/') != std::string::npos || !name.ends_with(".zip")) return fail(kErrFileName);
    }
  }
  return doc;
}

Result<> Catalog::install(const Context& ctx, const std::string& id, const PackageInstaller& installer) const {
  auto doc = getCatalog(ctx);  // afresh: nothing is cached between requests
  if (!doc) return fail(doc.error());
  const plugin::Package* pkg = nullptr;
  if (doc->Packages) {
    for (const auto& p : *doc->Packages) {
      if (p.ID == id) {
        pkg = &p;
        break;
      }
    }
  }
  if (!pkg) return fail(kErrNotFound);
  auto bytes = fetch(ctx, packageURL(url_, pkg->Build.Name), kPackageLimit);
  if (!bytes) return fail(bytes.error());
  return installer(*pkg, *bytes);
}

http::Response Catalog::serveCatalog(const Context& ctx) const {
  auto doc = getCatalog(ctx);
  if (!doc) return failReply(502, doc.error().text());
  return jsonReply(200, plugin::toJson(*doc));
}

}  // namespace ostrel::console
