// The signed plugin catalog and package downloads.
//
// The catalog document lists plugin packages, each with a release build
// record signed by the release key. getCatalog fetches it, checks every
// package's signature and file name, and hands it on; install fetches the
// catalog afresh, downloads the named package from the catalog's directory
// and passes the bytes to the plugin manager, which holds them against the
// signed record before it stores anything.
//
// Downloads: HTTPS only, no user information in the address, no cookies, no
// redirects ("download redirect refused"), 90 seconds overall, status 200
// only ("download failed"), at most limit bytes ("download too large", told
// by reading one byte more), ended early when the Context is done.
//
// Thread safety: a Catalog is immutable; every call fetches on its own
// transfer, so any number may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/http/message.h"
#include "core/json/json.h"
#include "core/modules/release/manifest.h"
#include "foundation/plugin/sdk.h"

namespace ostrel::console {

inline constexpr size_t kCatalogLimit = 1 << 20;     // the catalog document
inline constexpr size_t kPackageLimit = 64 << 20;    // one package file
inline constexpr const char* kErrHTTPSRequired = "HTTPS download required";
inline constexpr const char* kErrRedirect = "download redirect refused";
inline constexpr const char* kErrDownloadFailed = "download failed";
inline constexpr const char* kErrTooLarge = "download too large";
inline constexpr const char* kErrFileName = "invalid package filename";
inline constexpr const char* kErrNotFound = "package not found";

// The address of a package file next to the catalog: the catalog URL without
// a final "catalog.json", then name escaped as one path segment.
std::string packageURL(std::string_view catalogURL, std::string_view name);

// Installs verified package bytes (the plugin manager's Install).
using PackageInstaller = std::function<Result<>(const plugin::Package&, std::string_view archive)>;

class Catalog {
 public:
  explicit Catalog(std::string url, std::chrono::milliseconds timeout = std::chrono::seconds(90));

  // One HTTPS download of at most limit bytes.
  Result<std::string> fetch(const Context& ctx, const std::string& address, size_t limit) const;
  // Fetches, parses and verifies the catalog.
  Result<plugin::Catalog> getCatalog(const Context& ctx) const;
  // Installs the first package listed under id.
  Result<> install(const Context& ctx, const std::string& id, const PackageInstaller& installer) const;

  // GET "/api/catalog": 200 with the catalog, 502 {"error": text}.
  http::Response serveCatalog(const Context& ctx) const;

  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
};

}  // namespace ostrel::console
