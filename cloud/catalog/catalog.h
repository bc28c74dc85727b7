// The catalog host: GET (and HEAD) /platform/catalog.json and
// /platform/<file>.zip, served from one folder as the release tool wrote
// it: exact bytes, Content-Length (the server derives it from the body), an
// ETag for revalidation, no listing, nothing outside the folder.
//
// A file name is served only when it keeps the package file-name rule
// (release::ValidPackageFileName) or is "catalog.json", is a regular
// file directly in the folder, and is not reached through a symbolic link.
//
// Thread safety: serve() may be called from any thread at the same time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/http/message.h"

namespace ostrel::cloud::catalog {

inline constexpr std::string_view kPrefix = "/platform/";

class Host {
 public:
  explicit Host(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // True for the paths this host answers (everything under kPrefix).
  static bool handles(const http::Request& r);
  http::Response serve(const http::Request& r) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace ostrel::cloud::catalog
