// Release build records and release manifests.
//
// A Build names one downloadable file (name, SHA-256, size) together with the
// platform, form, component and version it is for, and carries an Ed25519
// signature over its signed bytes (see sign.h). A Manifest lists builds for
// several platforms; BuildFor picks the one that fits a running program.
//
// JSON: one encoder and one decoder per record, members in declaration order,
// optional members left out when empty. Decoders ignore unknown members, give
// missing ones their zero value and refuse a member of the wrong type.
//
// Thread safety: plain values; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/json/json.h"

namespace ostrel::release {

struct Manifest;

// One downloadable file.
struct Build {
  std::string OS;
  std::string Arch;
  std::string Form;       // blank stands for "console"
  std::string Component;  // blank stands for "client"
  std::string Name;
  std::string SHA256;     // 64 lower-case hexadecimal characters
  int64_t Size = 0;
  std::string Version;    // blank stands for the enclosing list's version
  std::string Sig;        // standard base64 of the 64-byte Ed25519 signature

  // Component as stored unless blank, else "client".
  std::string component() const;
  // Form as stored unless blank, else "console".
  std::string form() const;
  // The effective version: Version trimmed of white space if anything is
  // left, otherwise the manifest's Version exactly as stored.
  std::string VersionIn(const Manifest& m) const;

  bool operator==(const Build&) const = default;
};

// Identifies a running program when looking up its build. Not serialised.
struct SelfID {
  std::string OS;
  std::string Arch;
  std::string Form;
  std::string Component;

  // Component unless blank, else "client".
  std::string component() const;
  // "<component> <OS>/<Arch> <Form>"; an empty Form leaves a trailing space.
  std::string String() const;
};

// A release manifest: builds of one version for several platforms.
struct Manifest {
  int64_t Schema = 0;
  std::string Version;
  std::string Notes;
  std::string Updated;
  std::string Downloads;
  std::vector<Build> Builds;

  // The first build, in stored order, whose OS, Arch, form() and component()
  // equal the id's OS, Arch, Form (as given, no default) and component(),
  // compared exactly; an empty Build and false when none fits.
  std::pair<Build, bool> BuildFor(const SelfID& id) const;
};

// True when s is empty or made only of white space.
bool blank(std::string_view s);

// The file-name rule of a plugin package, the same wherever a name is made,
// served or taken from a catalog: ends in ".zip" (lower case) and holds no
// "/" or NUL, so that it names one entry of one folder.
bool ValidPackageFileName(std::string_view name);

json::Value toJson(const Build& b);
Result<Build> buildFromJson(const json::Value& v);
Result<Build> parseBuild(std::string_view text);

json::Value toJson(const Manifest& m);
Result<Manifest> manifestFromJson(const json::Value& v);
Result<Manifest> parseManifest(std::string_view text);

}  // namespace ostrel::release
