// Publishing plugins: release key files, package archives, signed build
// records and catalogs. The release tool is its command line; test fixtures
// make signed packages with it.
//
// Thread safety: all functions may be called from any thread; functions that
// write files write each one atomically (configfile::Write).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/errors/error.h"
#include "core/modules/release/manifest.h"
#include "foundation/plugin/sdk.h"

namespace ostrel::plugin::publish {

inline constexpr const char* kKeyFile = "release.key";
inline constexpr const char* kPublicFile = "release.pub";
inline constexpr const char* kCatalogFile = "catalog.json";

// Lower-case hexadecimal of a public key.
std::string publicKeyHex(const crypto::PrivateKey& key);

// Writes dir/release.key (the 64-byte private key, mode 0600) and
// dir/release.pub (the public key in hexadecimal and a line feed). Refuses to
// replace an existing key; creates dir (0700) when missing.
Result<crypto::PrivateKey> generateKeyPair(const std::string& dir);

// Reads a 64-byte private key file and checks that its public half belongs to
// its seed.
Result<crypto::PrivateKey> readPrivateKey(const std::string& path);

// One entry of an archive made by zipArchive.
struct ZipEntry {
  std::string name;
  std::string data;
  int method = 8;             // ZIP compression method: 8 deflated, 0 stored
  uint32_t mode = 0100644;    // Unix file type and permissions (0120777: a link)
};
// A ZIP archive of the entries in the given order. No checks: test fixtures
// make faulty packages with it.
Result<std::string> zipArchive(const std::vector<ZipEntry>& entries);

// A package archive holding plugin.json and plugin.exe, both deflated, in
// that order; checked with inspectPackage before it is returned.
Result<std::string> packPackage(std::string_view manifestJson, std::string_view executable);

// A signed build record for a file: name is its base name, sha256 and size
// its content's.
struct SignRequest {
  std::string file;
  std::string component;
  std::string version;
  std::string os;
  std::string arch;
  std::string form;
};
Result<release::Build> signFile(const crypto::PrivateKey& key, const SignRequest& request);

// The same for bytes in memory, named name.
Result<release::Build> signBytes(const crypto::PrivateKey& key, std::string_view data, const std::string& name,
                                 const SignRequest& request);

// Checks that the file at path has the record's size and lower-case digest.
Result<> checkFileAgainst(const std::string& path, const release::Build& build);

// Signs each package (component "plugin-<id>", version of its manifest, the
// platform's package os and arch), copies the packages into outDir and writes
// outDir/catalog.json last (no downloads). Returns the catalog written.
Result<Catalog> writeCatalog(const crypto::PrivateKey& key, const std::string& version,
                                                  const std::string& outDir, const std::vector<std::string>& packages);

}  // namespace ostrel::plugin::publish
