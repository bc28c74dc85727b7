#include "core/http/client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace ostrel::http {

namespace {

struct Global {
  Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Transfer {
  const Context* ctx;
  CURL* curl;
  size_t maxBody;
  size_t maxErrorBody;
  bool tooLarge = false;
  bool cut = false;  // a non-200 body reached maxErrorBody
  std::string body;
  Headers headers;
  bool sawStatusLine = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->maxErrorBody) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 && t->body.size() + len > t->maxErrorBody) {
      t->body.append(data, t->maxErrorBody - t->body.size());
      t->cut = true;
      return 0;  // ends the transfer; the reply stands on its status
    }
  }
  if (t->body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers = Headers();  // a new reply (e.g. after 100 Continue)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

// Whether url names this machine's loopback interface. Such a request never
// goes through a proxy: the proxy would see the local token.
bool loopbackURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view h = host;
    loopback = h.starts_with("127.") || h == "localhost" || h.ends_with(".localhost") || h == "[::1]";
    curl_free(host);
  }
  curl_url_cleanup(u);
  return loopback;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Client::Client(ClientOptions options) : options_(options) { static Global g; }

Result<Response> Client::send(const Context& ctx, const OutgoingRequest& request) const {
  if (auto err = ctx.err()) return fail(*err);
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return fail("http client: cannot create a transfer");
  CURL* c = curl.get();
  Transfer t{&ctx, c, options_.maxBody, options_.maxErrorBody};

  auto timeout = options_.timeout;
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
    if (left < timeout) timeout = std::max(left, std::chrono::milliseconds(1));
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Other requests follow the standard proxy variables (http_proxy,
  // https_proxy, ALL_PROXY, no_proxy) as libcurl reads them.
  if (loopbackURL(request.url)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);

  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.hasBody) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.hasBody || !request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& [k, v] : request.headers.all()) list = curl_slist_append(list, (k + ": " + v).c_str());
  // Never wait for "100 Continue".
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistFree> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && t.cut) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (t.tooLarge) return fail(strf("%s %s: reply body larger than %zu bytes", request.method.c_str(), request.url.c_str(), options_.maxBody));
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.err()) return fail(Error(strf("%s %s", request.method.c_str(), request.url.c_str()), *ctx.err()));
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return fail(Error(strf("%s %s", request.method.c_str(), request.url.c_str()), Error::of(Errc::deadlineExceeded, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)")));
    return fail(Error(strf("%s %s", request.method.c_str(), request.url.c_str()), Error(curl_easy_strerror(rc))));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status < 400) return fail(Error(strf("%s %s", request.method.c_str(), request.url.c_str()), Error(options_.redirectError)));
  Response r;
  r.status = static_cast<int>(status);
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  return r;
}

}  // namespace ostrel::http
