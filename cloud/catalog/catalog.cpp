#include "cloud/catalog/catalog.h"

#include "core/errors/error.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/release/manifest.h"

namespace ostrel::cloud::catalog {
namespace {

constexpr std::string_view kCatalogFile = "catalog.json";
// The largest file served: the catalog and packages are far smaller (1 MiB
// and 64 MiB at most); anything bigger is not ours.
constexpr int64_t kFileLimit = 64 << 20;

http::Response notFound() { return http::plainText(404, "404 page not found"); }

}  // namespace

bool Host::handles(const http::Request& r) { return r.path.starts_with(kPrefix) || r.path == "/platform"; }

http::Response Host::serve(const http::Request& r) const {
  if (!handles(r)) return notFound();
  if (r.method != "GET" && r.method != "HEAD") {
    auto res = http::plainText(405, "method not allowed");
    res.headers.set("Allow", "GET, HEAD");
    return res;
  }
  std::string_view name = std::string_view(r.path).substr(std::min(r.path.size(), kPrefix.size()));
  bool isCatalog = name == kCatalogFile;
  if (!isCatalog && !release::ValidPackageFileName(name)) return notFound();

  // One component, opened relative to the folder, never through a link.
  auto file = configfile::OpenFile::OpenEntry(dir_, name);
  if (!file) return notFound();
  auto st = file->Stat();
  if (!st || st->kind != configfile::Kind::File || st->size > kFileLimit) return notFound();
  // Size, modification time and file identity: changes whenever the release
  // tool writes the file again (it replaces files atomically).
  std::string etag = strf("\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st->size),
                          static_cast<unsigned long long>(st->modifiedNanos), static_cast<unsigned long long>(st->identity));
  http::Response res;
  res.headers.set("Content-Type", isCatalog ? "application/json" : "application/zip");
  res.headers.set("ETag", etag);
  res.headers.set("Cache-Control", "no-cache");
  res.headers.set("X-Content-Type-Options", "nosniff");
  std::string inm = r.headers.get("If-None-Match");
  if (!inm.empty() && (inm == etag || inm == "*" || inm.find(etag) != std::string::npos)) {
    res.status = 304;
    res.headers.del("Content-Type");
    return res;
  }
  auto body = file->ReadUpTo(static_cast<size_t>(st->size));
  if (!body || body->size() != static_cast<size_t>(st->size)) return http::plainText(500, "read failed");
  res.status = 200;
  res.body = std::move(*body);
  res.omitBody = r.method == "HEAD";
  return res;
}

}  // namespace ostrel::cloud::catalog
