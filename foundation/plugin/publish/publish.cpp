#include "foundation/plugin/publish/publish.h"

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>

#include "core/errors/macros.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/release/manifest.h"
#include "core/modules/release/sign.h"

namespace ostrel::plugin::publish {

namespace fs = std::filesystem;

namespace {

struct Digested {
  std::string sha256;
  int64_t size = 0;
};

// The SHA-256 and size of a file of any size, read in chunks.
Result<Digested> digestFile(const std::string& path) {
  crypto::Sha256 hash;
  auto total = configfile::ReadChunks(path, INT64_MAX, [&](std::string_view chunk) { hash.update(crypto::view(chunk)); });
  if (!total) return fail(total.error());
  return Digested{crypto::hex(hash.finish()), *total};
}

// Anything at path, a dangling link included.
bool exists(const std::string& path) { return configfile::StatLink(path).has_value(); }

std::string zipText(zip_error_t* e) { return zip_error_strerror(e); }

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// Adds one entry with its compression method and Unix mode.
Result<> addEntry(zip_t* za, const ZipEntry& e) {
  const char* name = e.name.c_str();
  zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
  if (!s) return fail(strf("add %s: %s", name, zip_strerror(za)));
  zip_int64_t idx = zip_file_add(za, name, s, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(s);
    return fail(strf("add %s: %s", name, zip_strerror(za)));
  }
  if (zip_set_file_compression(za, zip_uint64_t(idx), e.method, 0) != 0 ||
      zip_file_set_external_attributes(za, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, e.mode << 16) != 0) {
    return fail(strf("add %s: %s", name, zip_strerror(za)));
  }
  return {};
}

}  // namespace

std::string publicKeyHex(const crypto::PrivateKey& key) {
  return crypto::hex(std::span<const uint8_t>(key.data() + 32, 32));
}

Result<crypto::PrivateKey> generateKeyPair(const std::string& dir) {
  std::string keyPath = (fs::path(dir) / kKeyFile).string();
  std::string pubPath = (fs::path(dir) / kPublicFile).string();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    OSTREL_TRY(configfile::MakeDirs(dir, configfile::Access::OwnerOnly));
  }
  // A key is never replaced: losing the old private key would orphan every
  // build signed with it.
  for (const auto& p : {keyPath, pubPath}) {
    if (exists(p)) return fail(strf("%s already exists; refusing to replace a release key", p.c_str()));
  }
  crypto::PrivateKey key = crypto::ed25519Generate();
  std::string raw(reinterpret_cast<const char*>(key.data()), key.size());
  OSTREL_TRY(configfile::Write(keyPath, raw, configfile::Access::OwnerOnly));
  if (auto r = configfile::Write(pubPath, publicKeyHex(key) + "\n", configfile::Access::OthersRead); !r) {
    (void)configfile::Remove(keyPath);
    return fail(r.error());
  }
  return key;
}

Result<crypto::PrivateKey> readPrivateKey(const std::string& path) {
  OSTREL_ASSIGN_OR_RETURN(auto raw, configfile::Read(path, 64));
  if (raw.size() != 64) return fail(strf("%s is not a 64-byte Ed25519 private key", path.c_str()));
  crypto::PrivateKey key;
  std::copy(raw.begin(), raw.end(), key.begin());
  crypto::PrivateKey derived = crypto::ed25519FromSeed(std::span<const uint8_t, 32>(key.data(), 32));
  if (derived != key) return fail(strf("%s is damaged: its public half does not belong to its seed", path.c_str()));
  return key;
}

Result<std::string> zipArchive(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) {
    std::string text = zipText(&error);
    zip_error_fini(&error);
    return fail("create archive: " + text);
  }
  zip_t* za = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (!za) {
    std::string text = zipText(&error);
    zip_error_fini(&error);
    return fail("create archive: " + text);
  }
  zip_source_keep(buffer.get());  // the archive now holds a reference; keep ours past its close
  zip_error_fini(&error);
  for (const auto& e : entries) {
    if (auto r = addEntry(za, e); !r) {
      zip_discard(za);
      return fail(r.error());
    }
  }
  if (zip_close(za) != 0) {
    std::string text = zip_strerror(za);
    zip_discard(za);
    return fail("write archive: " + text);
  }

  zip_source_t* src = buffer.get();
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(src) != 0) {
    return fail("read archive: " + zipText(zip_source_error(src)));
  }
  out.resize(st.size);
  zip_int64_t n = zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  if (n < 0 || zip_uint64_t(n) != st.size) return fail("read archive: " + zipText(zip_source_error(src)));

  return out;
}

Result<std::string> packPackage(std::string_view manifestJson, std::string_view executable) {
  if (int64_t(manifestJson.size()) > kMaxManifestSize) {
    return fail(strf("plugin.json is larger than %lld bytes", (long long)kMaxManifestSize));
  }
  OSTREL_ASSIGN_OR_RETURN(auto manifest, parseManifest(manifestJson), "plugin.json");
  OSTREL_TRY(manifest.Validate(), "plugin.json");
  OSTREL_TRY(checkExecutable(executable));

  auto out = zipArchive({{kManifestEntry, std::string(manifestJson)},
                         {kExecutableEntry, std::string(executable), 8, 0100755}});
  if (!out) return fail(out.error());
  // The tool never hands out a package the program would refuse.
  OSTREL_TRY(inspectPackage(*out), "check package");
  return out;
}

Result<release::Build> signBytes(const crypto::PrivateKey& key, std::string_view data, const std::string& name,
                                 const SignRequest& request) {
  release::Build b{.OS = request.os, .Arch = request.arch, .Form = request.form, .Component = request.component,
                   .Name = name, .SHA256 = crypto::hex(crypto::sha256(data)), .Size = int64_t(data.size()),
                   .Version = request.version};
  OSTREL_TRY(release::signBuild(b, key));
  return b;
}

Result<release::Build> signFile(const crypto::PrivateKey& key, const SignRequest& request) {
  OSTREL_ASSIGN_OR_RETURN(auto d, digestFile(request.file));
  release::Build b{.OS = request.os,
                   .Arch = request.arch,
                   .Form = request.form,
                   .Component = request.component,
                   .Name = fs::path(request.file).filename().string(),
                   .SHA256 = d.sha256,
                   .Size = d.size,
                   .Version = request.version};
  OSTREL_TRY(release::signBuild(b, key));
  return b;
}

Result<> checkFileAgainst(const std::string& path, const release::Build& build) {
  OSTREL_ASSIGN_OR_RETURN(auto d, digestFile(path));
  if (d.size != build.Size) {
    return fail(
        strf("%s is %lld bytes, the build record says %lld", path.c_str(), (long long)d.size, (long long)build.Size));
  }
  if (d.sha256 != build.SHA256) return fail(strf("%s does not match the build record's sha256", path.c_str()));
  return {};
}

Result<Catalog> writeCatalog(const crypto::PrivateKey& key, const std::string& version,
                                                  const std::string& outDir, const std::vector<std::string>& packages) {
  const auto& platform = packagePlatform();
  std::string publicHex = publicKeyHex(key);
  std::vector<Package> entries;
  std::vector<std::string> archives;
  std::set<std::string> names, ids;
  for (const auto& path : packages) {
    std::string name = fs::path(path).filename().string();
    if (!release::ValidPackageFileName(name)) {
      return fail(strf("%s: invalid package filename (must end in .zip)", path.c_str()));
    }
    if (!names.insert(name).second) return fail(strf("%s: another package has the file name %s", path.c_str(), name.c_str()));
    OSTREL_ASSIGN_OR_RETURN(auto bytes, configfile::Read(path, kMaxPackageSize));
    OSTREL_ASSIGN_OR_RETURN(auto contents, inspectPackage(bytes), "%s", path.c_str());
    const Manifest& m = contents.manifest;
    if (!ids.insert(m.ID).second) return fail(strf("%s: another package has the plugin id %s", path.c_str(), m.ID.c_str()));
    SignRequest request{.component = "plugin-" + m.ID, .version = m.Version, .os = std::string(platform.os),
                        .arch = std::string(platform.arch)};
    OSTREL_ASSIGN_OR_RETURN(auto build, signBytes(key, bytes, name, request));
    OSTREL_TRY(release::verifyBuildWith(publicHex, build, build.Version), "%s", path.c_str());
    entries.push_back(Package{.ID = m.ID, .Name = m.Name, .Description = m.Description, .Build = build});
    archives.push_back(std::move(bytes));
  }

  OSTREL_TRY(configfile::MakeDirs(outDir, configfile::Access::OthersRead));
  for (size_t i = 0; i < entries.size(); i++) {
    std::string dest = (fs::path(outDir) / entries[i].Build.Name).string();
    OSTREL_TRY(configfile::Write(dest, archives[i], configfile::Access::OthersRead));
  }
  Catalog catalog{.Version = version, .Packages = std::move(entries), .Downloads = std::vector<release::Build>{}};
  std::string catalogPath = (fs::path(outDir) / kCatalogFile).string();
  OSTREL_TRY(configfile::Write(catalogPath, json::dump(toJson(catalog)) + "\n", configfile::Access::OthersRead));
  return catalog;
}

}  // namespace ostrel::plugin::publish
