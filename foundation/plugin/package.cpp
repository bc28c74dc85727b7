// Package archives (inspectPackage) and stored package files
// (verifyPackageFile).
#include <zip.h>

#include <algorithm>
#include <map>
#include <memory>

#include "core/crypto/crypto.h"
#include "core/errors/macros.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/release/sign.h"
#include "foundation/plugin/sdk.h"

namespace ostrel::plugin {

namespace {

struct ArchiveDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;
using Entry = std::unique_ptr<zip_file_t, EntryClose>;

std::string zipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

std::string zipErrorText(zip_error_t* e) { return zip_error_strerror(e); }

bool isSymlink(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) return false;
  // Only Unix-style creators keep a file mode in the high half; others (FAT,
  // NTFS...) cannot express a link.
  if (opsys != ZIP_OPSYS_UNIX && opsys != ZIP_OPSYS_OS_X) return false;
  // The Unix file type bits of the mode: a symbolic link.
  constexpr zip_uint32_t kTypeMask = 0170000, kSymlink = 0120000;
  return ((attributes >> 16) & kTypeMask) == kSymlink;
}

// Reads entry i wholly. Reads never ask for more than declared + 1 bytes, so
// an entry that inflates past its declared size is caught on the first extra
// byte (libzip itself does not notice when the checksum matches), and one
// that ends early fails too.
Result<std::string> readEntry(zip_t* za, zip_uint64_t i, zip_uint64_t declared) {
  Entry f(zip_fopen_index(za, i, 0));
  if (!f) return fail(zipErrorText(zip_get_error(za)));
  // Inflated straight into one buffer of the declared size (bounded by the
  // caller): no growing copies, no zero-filling of up to 64 MiB.
  std::string data;
  bool failed = false;
  data.resize_and_overwrite(size_t(declared) + 1, [&](char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      zip_int64_t r = zip_fread(f.get(), p + got, n - got);
      if (r < 0) failed = true;
      if (r <= 0) break;
      got += size_t(r);
    }
    return got;
  });
  if (failed || data.size() != declared) return fail(kErrEntry);
  if (zip_fclose(f.release()) != 0) return fail(kErrEntry);
  return data;
}

}  // namespace

Result<PackageContents> inspectPackage(std::string_view archive) {
  if (int64_t(archive.size()) > kMaxPackageSize) return fail(kErrTooLarge);
  // libzip reads zero bytes as a new, empty archive; no download is that.
  if (archive.empty()) return fail(zipErrorText(ZIP_ER_NOZIP));

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) {
    std::string text = zipErrorText(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  Archive za(zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &error));
  if (!za) {
    zip_source_free(source);
    // With ZIP_CHECKCONS libzip refuses a name that occurs twice while
    // opening; that is a layout fault like any other extra entry.
    bool duplicate = zip_error_code_zip(&error) == ZIP_ER_EXISTS;
    std::string text = zipErrorText(&error);
    zip_error_fini(&error);
    return fail(duplicate ? std::string(kErrEntries) : text);
  }
  zip_error_fini(&error);

  std::map<std::string, std::string> kept;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0) return fail(zipErrorText(zip_get_error(za.get())));
    // Names are compared as raw bytes, before any code-page conversion.
    std::string name = st.name ? st.name : "";
    bool known = name == kManifestEntry || name == kExecutableEntry;
    bool sized = (st.valid & ZIP_STAT_SIZE) && st.size <= zip_uint64_t(kMaxPackageSize);
    if (!known || isSymlink(za.get(), zip_uint64_t(i)) || kept.contains(name) || !sized) return fail(kErrEntries);
    // Packages hold stored or deflated entries only; libzip would also
    // accept methods that other package readers cannot.
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return fail(zipErrorText(ZIP_ER_COMPNOTSUPP));
    }
    OSTREL_ASSIGN_OR_RETURN(auto data, readEntry(za.get(), zip_uint64_t(i), st.size));
    kept.emplace(std::move(name), std::move(data));
  }

  auto manifestEntry = kept.find(kManifestEntry);
  if (kept.size() != 2 || manifestEntry == kept.end() || int64_t(manifestEntry->second.size()) > kMaxManifestSize) {
    return fail(kErrMissingManifest);
  }
  auto manifest = parseManifest(manifestEntry->second);
  if (!manifest) return fail(kErrMissingManifest);
  OSTREL_TRY(manifest->Validate());
  std::string& executable = kept[kExecutableEntry];
  OSTREL_TRY(checkExecutable(executable));
  return PackageContents{std::move(*manifest), std::move(executable)};
}

namespace {
Result<> matchBuild(int64_t size, const std::string& digest, const release::Build& build) {
  if (size != build.Size || size > kMaxPackageSize || digest != build.SHA256) return fail(kErrDigest);
  return {};
}
}  // namespace

Result<> matchPackageBytes(std::string_view archive, const release::Build& build) {
  return matchBuild(static_cast<int64_t>(archive.size()), crypto::hex(crypto::sha256(archive)), build);
}

Result<> verifyPackageFile(const std::string& path, const release::Build& build) {
  OSTREL_TRY(release::VerifyBuild(build, build.Version));

  // At most kMaxPackageSize + 1 bytes are read: enough to tell an oversize
  // file without hashing all of it.
  crypto::Sha256 hash;
  auto total = configfile::ReadChunks(path, kMaxPackageSize + 1, [&](std::string_view chunk) { hash.update(crypto::view(chunk)); });
  if (!total) return fail(total.error());
  return matchBuild(*total, crypto::hex(hash.finish()), build);
}

}  // namespace ostrel::plugin
