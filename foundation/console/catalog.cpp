#include "foundation/console/catalog.h"

#include <memory>

#include "core/errors/macros.h"
#include "core/http/client.h"
#include "core/http/url.h"
#include "core/modules/release/manifest.h"
#include "core/modules/release/sign.h"
#include "foundation/console/server.h"

namespace ostrel::console {

namespace {

// An https address without user information.
bool httpsAddress(const std::string& address) {
  auto parts = http::ParseURL(address);
  return parts && parts->scheme == "https" && !parts->userInfo;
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

Catalog::Catalog(std::string url, std::chrono::milliseconds timeout) : url_(std::move(url)), timeout_(timeout) {}

Result<std::string> Catalog::fetch(const Context& ctx, const std::string& address, size_t limit) const {
  if (!httpsAddress(address)) return fail(kErrHTTPSRequired);
  std::string what = "Get \"" + address + "\"";
  if (auto err = ctx.err()) return fail(Error(what, *err));
  // A client of its own: no cookie jar, no extra headers, no redirects.
  http::ClientOptions o;
  o.timeout = timeout_;
  o.maxBody = limit;
  o.redirects = http::Redirects::withLocation;
  o.redirectError = kErrRedirect;
  o.timeoutError = "context deadline exceeded (Client.Timeout exceeded)";
  o.httpsOnly = true;
  // The address is fetched as given, "." segments included.
  o.pathAsIs = true;
  // The body of a refused reply is not read.
  o.skipNotOKBody = true;
  // Large reads: a package is up to 64 MiB.
  o.readBuffer = 512L * 1024;
  http::OutgoingRequest request;
  request.url = address;
  auto reply = http::Client(std::move(o)).send(ctx, request);
  if (!reply) {
    if (reply.error().is(std::errc::file_too_large)) return fail(kErrTooLarge);
    // "GET <address>: <cause>" told as "Get "<address>": <cause>".
    const Error* cause = reply.error().cause();
    return fail(cause ? Error(what, *cause) : reply.error());
  }
  if (reply->status != 200) return fail(kErrDownloadFailed);
  return std::move(reply->body);
}

Result<plugin::Catalog> Catalog::getCatalog(const Context& ctx) const {
  OSTREL_ASSIGN_OR_RETURN(auto bytes, fetch(ctx, url_, kCatalogLimit));
  auto doc = plugin::parseCatalog(bytes);
  if (!doc) return fail(doc.error());
  if (doc->Packages) {
    for (const auto& p : *doc->Packages) {
      OSTREL_TRY(release::VerifyBuild(p.Build, p.Build.Version));
      if (!release::ValidPackageFileName(p.Build.Name)) return fail(kErrFileName);
    }
  }
  return doc;
}

Result<> Catalog::install(const Context& ctx, const std::string& id, const PackageInstaller& installer) const {
  OSTREL_ASSIGN_OR_RETURN(auto doc, getCatalog(ctx));  // afresh: nothing is cached between requests
  const plugin::Package* pkg = nullptr;
  if (doc.Packages) {
    for (const auto& p : *doc.Packages) {
      if (p.ID == id) {
        pkg = &p;
        break;
      }
    }
  }
  if (!pkg) return fail(kErrNotFound);
  OSTREL_ASSIGN_OR_RETURN(auto bytes, fetch(ctx, packageURL(url_, pkg->Build.Name), kPackageLimit));
  return installer(*pkg, bytes);
}

http::Response Catalog::serveCatalog(const Context& ctx) const {
  auto doc = getCatalog(ctx);
  if (!doc) return failReply(502, doc.error().text());
  return jsonReply(200, plugin::toJson(*doc));
}

}  // namespace ostrel::console
