// Test fixtures for signed builds and plugin packages.
//
// Signs with the development release key of testing/keys, which the program
// trusts when it is built with the default (empty) OSTREL_RELEASE_PUBLIC_KEY.
// Builds package archives with libzip, from valid or deliberately faulty
// parts.
//
// Thread safety: all functions may be called from any thread; TempDir is a
// plain owner of one directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/errors/error.h"
#include "core/modules/release/manifest.h"
#include "foundation/plugin/sdk.h"
#include "foundation/plugin/publish/publish.h"

namespace ostrel::testing {

using plugin::publish::ZipEntry;
using plugin::publish::zipArchive;

// A fresh directory under $TMPDIR (else /tmp), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// The development release private key (testing/keys/release.key).
const crypto::PrivateKey& devReleaseKey();
// True when the program under test trusts the development key.
bool devKeyIsBuiltIn();

// Sets b.Sig to the development key's signature of b.
void signWithDevKey(release::Build& b);

// A build record for archive bytes named name, for this platform's package
// os and arch, signed with the development key.
release::Build devSignedBuild(std::string_view archive, const std::string& name, const std::string& component,
                              const std::string& version);

// A manifest that passes Validate: protocol 1, plugin.exe, one operation
// "<id>.echo", permission "system.read".
plugin::Manifest sampleManifest(const std::string& id, const std::string& version = "1.0.0");

// The bytes of a minimal file that passes the platform's executable check.
std::string sampleExecutable();

struct TestPackage {
  std::string path;     // the archive file written into the directory
  std::string archive;  // its bytes
  plugin::Package package;
};

// Packs manifest and the executable at exePath (plugin.json, plugin.exe,
// deflated) into dir/<id>-<version>.zip and describes it by a Package whose
// build is signed with the development key: component "plugin-<id>", the
// manifest's version, this platform's os and arch.
Result<TestPackage> makeSignedPackage(const std::string& dir, const plugin::Manifest& manifest,
                                      const std::string& exePath);
// The same from executable bytes, and with any archive bytes (faulty ones
// included): archive is written as dir/<fileName>.
Result<TestPackage> makeSignedPackageFromBytes(const std::string& dir, const plugin::Manifest& manifest,
                                               std::string_view executable);
Result<TestPackage> describeArchive(const std::string& dir, const std::string& fileName, std::string archive,
                                    const plugin::Manifest& manifest);

}  // namespace ostrel::testing
