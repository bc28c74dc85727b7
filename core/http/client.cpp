#include "core/http/client.h"

#include <mutex>
#include <vector>

#include "core/http/cookie_jar_impl.h"
#include "core/http/curl_setup.h"
#include "core/http/url.h"
#include "core/sync/mutex.h"

namespace ostrel::http {

namespace {

struct Transfer {
  CURL* curl;
  size_t maxBody;
  size_t maxErrorBody;
  bool skipNotOKBody;
  std::optional<size_t> keepBody;
  bool tooLarge = false;
  bool cut = false;  // the body was ended early on purpose
  bool firstBytes = true;
  std::string body;
  Headers headers;
};

long statusOf(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->firstBytes) {
    t->firstBytes = false;
    if (t->skipNotOKBody && statusOf(t->curl) != 200) {
      t->cut = true;
      return 0;  // ends the transfer; the reply stands on its status
    }
    // One allocation for a body whose length is announced (within the limit).
    curl_off_t announced = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    size_t limit = t->keepBody ? *t->keepBody : t->maxBody;
    if (announced > 0) t->body.reserve(std::min<size_t>(static_cast<size_t>(announced), limit + 1));
  }
  if (t->keepBody) {
    t->body.append(data, std::min(len, *t->keepBody - t->body.size()));
    if (t->body.size() < *t->keepBody) return len;
    // Enough: the exchange ends here, without waiting for the rest of a
    // large, slow or endless reply.
    t->cut = true;
    return 0;
  }
  if (t->maxErrorBody && statusOf(t->curl) != 200 && t->body.size() + len > t->maxErrorBody) {
    t->body.append(data, t->maxErrorBody - t->body.size());
    t->cut = true;
    return 0;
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

// Whether url names this machine's loopback interface. Such a request never
// goes through a proxy: the proxy would see the local token.
bool loopbackURL(const std::string& url) {
  auto parts = ParseURL(url);
  if (!parts) return false;
  std::string_view h = parts->host;
  return h.starts_with("127.") || h == "localhost" || h.ends_with(".localhost") || h == "[::1]";
}

bool isRedirect(Redirects rule, long status, const Headers& headers) {
  if (rule == Redirects::anyStatus3xx) return status >= 300 && status < 400;
  bool code = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return code && !headers.get("Location").empty();
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Multi = std::unique_ptr<CURLM, MultiFree>;

}  // namespace

// Idle multi handles, whose connection caches hold keep-alive connections.
// Every call still gets a fresh easy handle: libcurl 7.88's curl_easy_reset
// loses an easy handle's pending cookie-file list without freeing it.
struct Client::Pool {
  static constexpr size_t kIdle = 16;
  sync::Mutex mu;  // guards idle; never held during a transfer
  std::vector<Multi> idle GUARDED_BY(mu);

  Multi take() {
    {
      sync::Lock lock(mu);
      if (!idle.empty()) {
        Multi m = std::move(idle.back());
        idle.pop_back();
        return m;
      }
    }
    return Multi(curl_multi_init());
  }
  void give(Multi m) {
    sync::Lock lock(mu);
    if (idle.size() < kIdle) idle.push_back(std::move(m));
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  curl::GlobalInit();
  if (options_.pool) pool_ = std::make_shared<Pool>();
}

Result<Response> Client::send(const Context& ctx, const OutgoingRequest& request) const {
  auto what = [&] { return strf("%s %s", request.method.c_str(), request.url.c_str()); };
  if (auto err = ctx.err()) return fail(*err);
  Multi multi = pool_ ? pool_->take() : Multi(curl_multi_init());
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl || !multi) return fail("http client: cannot create a transfer");
  CURL* c = curl.get();
  Transfer t{c, options_.maxBody, options_.maxErrorBody, options_.skipNotOKBody, request.keepBody};

  curl::Configure(c, ctx, options_.timeout);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options_.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (options_.pathAsIs) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (options_.readBuffer) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, options_.readBuffer);
  if (options_.jar) options_.jar->impl().attach(c);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Other requests follow the standard proxy variables (http_proxy,
  // https_proxy, ALL_PROXY, no_proxy) as libcurl reads them.
  if (loopbackURL(request.url)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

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
  // Never wait for "100 Continue", and no header of libcurl's own choosing.
  list = curl_slist_append(list, "Expect:");
  if (!request.headers.has("Accept")) list = curl_slist_append(list, "Accept:");
  std::unique_ptr<curl_slist, SlistFree> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  curl::Outcome done = curl::Perform(ctx, c, multi.get());
  long status = statusOf(c);
  // The jar's lock is taken when the handle lets go of the share: not under
  // the pool's.
  curl.reset();
  if (pool_) pool_->give(std::move(multi));

  if (done.cancelled) return fail(Error(what(), ctx.err().value_or(Error(kContextCanceled))));
  CURLcode rc = done.code;
  if (rc == CURLE_WRITE_ERROR && t.cut) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (t.tooLarge)
      return fail(Error(what(), Error::of(std::errc::file_too_large, strf("reply body larger than %zu bytes", options_.maxBody))));
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail(Error(what(), Error::of(Errc::deadlineExceeded, options_.timeoutError)));
    return fail(Error(what(), Error(curl_easy_strerror(rc))));
  }
  if (isRedirect(options_.redirects, status, t.headers)) return fail(Error(what(), Error(options_.redirectError)));
  Response r;
  r.status = static_cast<int>(status);
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  return r;
}

}  // namespace ostrel::http
