// Plugin manifests and packages.
//
// A plugin is delivered as a package: a ZIP archive holding exactly
// "plugin.json" (a Manifest) and "plugin.exe" (the executable), described by
// a signed release Build inside a catalog entry Package. This module checks
// manifests (Validate), opens and checks archives held in memory
// (inspectPackage) and checks a stored package file against its signed record
// (verifyPackageFile). The platform's package values (build os/arch, the
// executable format) come from packagePlatform().
//
// JSON: one encoder and one decoder per record, members in declaration order,
// every member always written. Decoders ignore unknown members, give missing
// ones their zero value and refuse a member of the wrong type.
//
// Thread safety: all functions are pure or read-only and may be called from
// any thread; the id pattern is compiled once, on first use, and then shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/json/json.h"
#include "core/modules/release/manifest.h"

namespace ostrel::plugin {

// Bounds of a package.
inline constexpr int64_t kMaxPackageSize = 64 << 20;  // archive and each entry
inline constexpr int64_t kMaxManifestSize = 16384;    // plugin.json

inline constexpr const char* kManifestEntry = "plugin.json";
inline constexpr const char* kExecutableEntry = "plugin.exe";

// Error texts.
inline constexpr const char* kErrInvalidManifest = "invalid plugin manifest or unsupported protocol";
inline constexpr const char* kErrOperation = "invalid or duplicate operation";
inline constexpr const char* kErrTooLarge = "package too large";
inline constexpr const char* kErrEntries = "package must contain only plugin.json and plugin.exe";
inline constexpr const char* kErrEntry = "invalid package entry";
inline constexpr const char* kErrMissingManifest = "missing plugin manifest";
inline constexpr const char* kErrDigest = "plugin package digest/size mismatch";

// The plugin manifest, stored as plugin.json in the package.
struct Manifest {
  int64_t Protocol = 0;
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Executable;
  std::string Description;
  std::vector<std::string> Operations;
  std::vector<std::string> Permissions;

  // No error when the manifest is acceptable, else the first failure.
  Result<> Validate() const;
  // True when op is one of Operations (exact comparison).
  bool Allows(std::string_view op) const;

  bool operator==(const Manifest&) const = default;
};

// One catalog entry; also the descriptor handed to the plugin manager.
struct Package {
  std::string ID;
  std::string Name;
  std::string Description;
  release::Build Build;

  bool operator==(const Package&) const = default;
};

// The four permission names a manifest may declare.
inline constexpr std::string_view kPermissions[] = {"system.read", "process.execute", "desktop.capture",
                                                    "desktop.input"};

// True when id matches the plugin id pattern ^[a-z][a-z0-9-]{0,47}$. The
// manager's directory scan and Install use the same test. (Job, session and
// nonce ids are another form: testcontrolwire::ValidID.)
bool ValidPluginID(std::string_view id);

json::Value toJson(const Manifest& m);
Result<Manifest> manifestFromJson(const json::Value& v);
Result<Manifest> parseManifest(std::string_view text);

json::Value toJson(const Package& p);
Result<Package> packageFromJson(const json::Value& v);
Result<Package> parsePackage(std::string_view text);

// A plugin catalog document: "version", "packages", "downloads" in that
// order. A list that is missing (or null) stays absent and is written as
// null; an empty one is written as []. The downloads are passed through.
struct Catalog {
  std::string Version;
  std::optional<std::vector<Package>> Packages;
  std::optional<std::vector<release::Build>> Downloads;

  bool operator==(const Catalog&) const = default;
};

json::Value toJson(const Catalog& c);
Result<Catalog> catalogFromJson(const json::Value& v);
Result<Catalog> parseCatalog(std::string_view text);

// What inspectPackage found in an archive.
struct PackageContents {
  Manifest manifest;
  std::string executable;  // the bytes of plugin.exe
};

// Opens an archive held in memory and checks its layout, manifest and
// executable. On error nothing of the archive is to be used.
Result<PackageContents> inspectPackage(std::string_view archive);
inline Result<PackageContents> inspectPackage(std::span<const uint8_t> archive) {
  return inspectPackage(std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size()));
}

// Succeeds when the file at path is the one the signed record describes:
// the signature verifies (the build's own Version as fallback), and the file's
// size and lower-case SHA-256 equal the record's, within kMaxPackageSize.
Result<> verifyPackageFile(const std::string& path, const release::Build& build);

// The size-and-digest test of verifyPackageFile on bytes already in memory
// (read with the same 64 MiB + 1 bound). The signature is the caller's to
// check first. Lets a caller verify and then use the very bytes it read.
Result<> matchPackageBytes(std::string_view archive, const release::Build& build);

// The package values of the platform this program is built for.
struct PackagePlatform {
  std::string_view os;    // a package build's os
  std::string_view arch;  // a package build's arch
  std::string_view executableError;  // why an executable is refused
};
const PackagePlatform& packagePlatform();
// Succeeds when bytes look like an executable of this platform (the check is
// of the format's magic bytes only); else packagePlatform().executableError.
Result<> checkExecutable(std::string_view bytes);

}  // namespace ostrel::plugin
