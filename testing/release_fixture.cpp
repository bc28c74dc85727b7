/*
 * Builds signed plugin packages and the temporary folders that hold them. An executable and a
 * manifest are packed into an archive, which is written to disk, hashed and described by a build
 * record signed with the development key. The key is loaded once and shared by the whole process.
 * Failures to read, pack or write come back as results, while a missing key, a failed signature or
 * no usable folder aborts.
 */
#include "testing/release_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/errors/macros.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/release/sign.h"

namespace ostrel::testing {

namespace fs = std::filesystem;

// A new private folder in the temporary folder ($TMPDIR, else /tmp, on POSIX).
TempDir::TempDir() {
  // Each try draws 6 random bytes, 12 hex digits in the name. Only a true result from MakeDir is
  // accepted; otherwise a new name is tried, up to 100 times.
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string p = (fs::temp_directory_path() / ("ostrel-test-" + crypto::hex(crypto::randomBytes(6)))).string();
    auto made = configfile::MakeDir(p, configfile::Access::OwnerOnly);
    if (made && *made) {
      path_ = p;
      return;
    }
  }
  std::abort();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return (fs::path(path_) / name).string(); }

const crypto::PrivateKey& devReleaseKey() {
  // A function-local static is initialised once, even when several threads make the first call.
  static const crypto::PrivateKey key = [] {
    auto k = plugin::publish::readPrivateKey(OSTREL_DEV_RELEASE_KEY);
    if (!k) {
      fprintf(stderr, "development release key: %s\n", k.error().text().c_str());
      std::abort();
    }
    return *k;
  }();
  return key;
}

bool devKeyIsBuiltIn() { return plugin::publish::publicKeyHex(devReleaseKey()) == release::releasePublicKeyHex(); }

void signWithDevKey(release::Build& b) {
  if (!release::signBuild(b, devReleaseKey())) std::abort();
}

release::Build devSignedBuild(std::string_view archive, const std::string& name, const std::string& component,
                              const std::string& version) {
  const auto& platform = plugin::packagePlatform();
  release::Build b{.OS = std::string(platform.os), .Arch = std::string(platform.arch), .Component = component,
                   .Name = name, .SHA256 = crypto::hex(crypto::sha256(archive)), .Size = int64_t(archive.size()),
                   .Version = version};
  // Signed last, because the signature covers fields set above, such as the digest and version.
  signWithDevKey(b);
  return b;
}

plugin::Manifest sampleManifest(const std::string& id, const std::string& version) {
  return plugin::Manifest{.Protocol = 1, .ID = id, .Name = "Test " + id, .Version = version,
                          .Executable = plugin::kExecutableEntry, .Description = "test plugin " + id,
                          .Operations = {id + ".echo"}, .Permissions = {"system.read"}};
}

// The literal is split after \x7f because E would be read as another hex digit. The explicit
// length 8 keeps its final zero byte; 56 more give 64 bytes.
std::string sampleExecutable() { return std::string("\x7f" "ELF\x02\x01\x01\x00", 8) + std::string(56, '\0'); }

Result<TestPackage> describeArchive(const std::string& dir, const std::string& fileName, std::string archive,
                                    const plugin::Manifest& manifest) {
  std::string path = (fs::path(dir) / fileName).string();
  // The bytes are not checked as an archive, so a faulty one still gets a matching digest and
  // signature.
  OSTREL_TRY(configfile::Write(path, archive, configfile::Access::OwnerOnly));
  release::Build build = devSignedBuild(archive, fileName, "plugin-" + manifest.ID, manifest.Version);
  plugin::Package package{.ID = manifest.ID, .Name = manifest.Name, .Description = manifest.Description, .Build = build};
  // The archive is moved only here, after the write and the hash have read it.
  return TestPackage{std::move(path), std::move(archive), std::move(package)};
}

Result<TestPackage> makeSignedPackageFromBytes(const std::string& dir, const plugin::Manifest& manifest,
                                               std::string_view executable) {
  // For id "demo" and version "1.0.0" the file is "demo-1.0.0.zip".
  OSTREL_ASSIGN_OR_RETURN(auto archive, plugin::publish::packPackage(json::dump(plugin::toJson(manifest)), executable));
  return describeArchive(dir, manifest.ID + "-" + manifest.Version + ".zip", std::move(archive), manifest);
}

Result<TestPackage> makeSignedPackage(const std::string& dir, const plugin::Manifest& manifest,
                                      const std::string& exePath) {
  OSTREL_ASSIGN_OR_RETURN(auto exe, configfile::Read(exePath, plugin::kMaxPackageSize));
  return makeSignedPackageFromBytes(dir, manifest, exe);
}

}  // namespace ostrel::testing
