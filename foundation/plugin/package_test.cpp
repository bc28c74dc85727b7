/*
 * Tests inspectPackage on archives built in memory and verifyPackageFile on files in a temporary
 * directory. Both outcomes are reduced to one string, "ok" or the error text, so a table row can
 * expect success or a particular failure in the same way. Archives with false sizes, wrong
 * checksums or a repeated name start out well formed and are then altered in place by patchEntry.
 * The file tests share a fixture that makes a signed package, and they sign a changed record again
 * where the signature must still hold.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <fstream>

#include "core/modules/release/sign.h"
#include "foundation/plugin/sdk.h"
#include "testing/release_fixture.h"

namespace ostrel::plugin {
namespace {

using testing::ZipEntry;

// Must stay shorter than kMaxManifestSize: ManifestSizeBound subtracts its size from that limit to
// work out the padding.
const std::string kManifest =
    R"({"protocol":1,"id":"demo","name":"Demo","version":"1.0.0","executable":"plugin.exe",)"
    R"("description":"d","operations":["demo.echo"],"permissions":["system.read"]})";
// Has to pass checkExecutable, because rows that expect "ok" use it as it stands or with bytes
// appended.
const std::string kExe = testing::sampleExecutable();

// A failed build is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then gets an empty string, which inspectPackage refuses.
std::string zipOf(const std::vector<ZipEntry>& entries) {
  auto z = testing::zipArchive(entries);
  EXPECT_TRUE(z) << z.error().text();
  return z ? *z : std::string();
}

std::string errorOf(const Result<PackageContents>& r) { return r ? "ok" : r.error().text(); }

// Copies the bytes because a header can start at any offset, aligned or not. Zip fields are
// little-endian, so the plain copy is right on a little-endian host. The caller keeps at + 4
// within s.
uint32_t le32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
void put32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
uint16_t le16(const std::string& s, size_t at) {
  uint16_t v;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

// Rewrites the local and central headers of the entry called name: its name
// (same length) and optionally its uncompressed size and CRC. Both headers
// change together, so the archive stays self-consistent.
struct Patch {
  // Empty keeps the old name. A different length would shift the bytes behind it and break the
  // offsets stored in the archive.
  std::string newName;
  // A negative value leaves the field alone, here and in crc. The wider type keeps -1 apart from
  // every 32-bit value that can be written.
  int64_t size = -1;
  int64_t crc = -1;
};
// Looks for header signatures at every offset instead of following the central directory. A
// signature that turns up by chance inside entry data is passed over unless the name matches there
// too.
void patchEntry(std::string& z, const std::string& name, const Patch& p) {
  int patched = 0;
  // A central header has 46 fixed bytes and a local one 30, so this bound keeps all the fixed
  // fields read below inside z.
  for (size_t i = 0; i + 46 <= z.size(); i++) {
    uint32_t sig = le32(z, i);
    size_t nameAt, sizeAt, crcAt, nameLen;
    // The bytes "PK", 3, 4 read as a little-endian number; the central header has "PK", 1, 2.
    if (sig == 0x04034b50) {
      nameLen = le16(z, i + 26), nameAt = i + 30, sizeAt = i + 22, crcAt = i + 14;
    } else if (sig == 0x02014b50) {
      // The central header has one more two-byte field near its start, so the shared fields lie
      // two bytes later: the CRC at 16 instead of 14, the size at 24 instead of 22.
      nameLen = le16(z, i + 28), nameAt = i + 46, sizeAt = i + 24, crcAt = i + 16;
    } else {
      continue;
    }
    if (nameLen != name.size() || z.compare(nameAt, nameLen, name) != 0) continue;
    if (!p.newName.empty()) z.replace(nameAt, nameLen, p.newName);
    // Only the uncompressed size changes. The compressed size stays true, so libzip still finds
    // all of the entry's data.
    if (p.size >= 0) put32(z, sizeAt, uint32_t(p.size));
    if (p.crc >= 0) put32(z, crcAt, uint32_t(p.crc));
    patched++;
  }
  // One local and one central header. A failure here leaves only this function; the calling test
  // goes on.
  ASSERT_EQ(patched, 2) << name;
}

uint32_t crcOf(const std::string& data) {
  // The CRC libzip wrote for this data, read back from an archive of it.
  std::string z = zipOf({{"x", data}});
  // The only entry's local header starts at offset 0, so its CRC is at 14, as in patchEntry.
  return le32(z, 14);
}

TEST(InspectPackage, ReturnsManifestAndExecutable) {
  auto r = inspectPackage(zipOf({{"plugin.json", kManifest}, {"plugin.exe", kExe}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->manifest.ID, "demo");
  EXPECT_EQ(r->manifest.Operations, std::vector<std::string>{"demo.echo"});
  EXPECT_EQ(r->executable, kExe);

  // Either order, stored or deflated.
  r = inspectPackage(zipOf({{"plugin.exe", kExe, ZIP_CM_STORE}, {"plugin.json", kManifest, ZIP_CM_STORE}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->executable, kExe);
}

// The expected text shows which step refuses the archive. Names and links are judged entry by
// entry, a missing or unparsable manifest after that loop, then the manifest's values, and the
// executable last.
TEST(InspectPackage, LayoutRules) {
  const std::string big(2 << 20, 'x');
  struct Case {
    const char* what;
    // Where a row gives a mode, 0120777 carries the symbolic link type that isSymlink looks for,
    // while 0100000 is a regular file without permission bits. The folder with 040755 is refused
    // for its name.
    std::vector<ZipEntry> entries;
    std::string want;
  } cases[] = {
      {"only the executable", {{"plugin.exe", kExe}}, kErrMissingManifest},
      {"only the manifest", {{"plugin.json", kManifest}}, kErrMissingManifest},
      {"a third file", {{"plugin.json", kManifest}, {"plugin.exe", kExe}, {"readme.txt", "hi"}}, kErrEntries},
      {"a third file first", {{"readme.txt", "hi"}, {"plugin.json", kManifest}, {"plugin.exe", kExe}}, kErrEntries},
      {"manifest in a folder", {{"x/plugin.json", kManifest}, {"plugin.exe", kExe}}, kErrEntries},
      {"manifest with a leading slash", {{"/plugin.json", kManifest}, {"plugin.exe", kExe}}, kErrEntries},
      {"manifest with a capital", {{"Plugin.json", kManifest}, {"plugin.exe", kExe}}, kErrEntries},
      {"executable with a capital", {{"plugin.json", kManifest}, {"plugin.EXE", kExe}}, kErrEntries},
      {"folder entry", {{"plugin.json", kManifest}, {"plugin.exe", kExe}, {"plugin/", "", ZIP_CM_STORE, 040755}}, kErrEntries},
      {"executable as a link", {{"plugin.json", kManifest}, {"plugin.exe", kExe, ZIP_CM_STORE, 0120777}}, kErrEntries},
      {"manifest as a link", {{"plugin.json", "plugin.exe", ZIP_CM_STORE, 0120777}, {"plugin.exe", kExe}}, kErrEntries},
      {"executable mode bits do not matter", {{"plugin.json", kManifest}, {"plugin.exe", kExe, ZIP_CM_DEFLATE, 0100000}}, "ok"},
      {"manifest not JSON", {{"plugin.json", "{"}, {"plugin.exe", kExe}}, kErrMissingManifest},
      {"manifest an array", {{"plugin.json", "[]"}, {"plugin.exe", kExe}}, kErrMissingManifest},
      {"manifest member of wrong type", {{"plugin.json", R"({"protocol":"1"})"}, {"plugin.exe", kExe}}, kErrMissingManifest},
      {"manifest invalid", {{"plugin.json", R"({"protocol":2})"}, {"plugin.exe", kExe}}, kErrInvalidManifest},
      {"manifest with bad permission",
       {{"plugin.json", R"({"protocol":1,"id":"a","name":"A","version":"1","executable":"plugin.exe","operations":["x"],"permissions":["root"]})"},
        {"plugin.exe", kExe}},
       "unknown permission root"},
      {"windows executable", {{"plugin.json", kManifest}, {"plugin.exe", "MZ\x90"}}, "Linux plugin executable required"},
      {"empty executable", {{"plugin.json", kManifest}, {"plugin.exe", ""}}, "Linux plugin executable required"},
      {"bare ELF magic", {{"plugin.json", kManifest}, {"plugin.exe", "\x7f" "ELF"}}, "ok"},
      {"large executable", {{"plugin.json", kManifest}, {"plugin.exe", "\x7f" "ELF" + big}}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(inspectPackage(zipOf(c.entries))), c.want) << c.what;
}

TEST(InspectPackage, ManifestSizeBound) {
  // Trailing spaces are valid JSON whitespace, so the padding changes the size and nothing else.
  std::string fits = kManifest + std::string(kMaxManifestSize - kManifest.size(), ' ');
  ASSERT_EQ(fits.size(), 16384u);
  EXPECT_EQ(errorOf(inspectPackage(zipOf({{"plugin.json", fits}, {"plugin.exe", kExe}}))), "ok");
  // With 16385 bytes the manifest is present but reported as missing, because both conditions
  // share one check.
  EXPECT_EQ(errorOf(inspectPackage(zipOf({{"plugin.json", fits + " "}, {"plugin.exe", kExe}}))), kErrMissingManifest);
}

TEST(InspectPackage, ArchiveReaderErrorsPassThrough) {
  EXPECT_EQ(errorOf(inspectPackage(std::string("not a zip at all"))), "Not a zip archive");
  // Stopped by inspectPackage's own test for empty input, which borrows libzip's text.
  EXPECT_EQ(errorOf(inspectPackage(std::string())), "Not a zip archive");
  EXPECT_EQ(errorOf(inspectPackage(std::string(22, '\0'))), "Not a zip archive");
  // An empty but well-formed archive: only its end record.
  std::string empty("PK\x05\x06", 4);
  // Four signature bytes and 18 zeros make the 22-byte end record with an entry count of 0, so the
  // entry loop never runs and the check after it fails.
  empty += std::string(18, '\0');
  EXPECT_EQ(errorOf(inspectPackage(empty)), kErrMissingManifest);
  // A cut archive.
  std::string z = zipOf({{"plugin.json", kManifest}, {"plugin.exe", kExe}});
  EXPECT_NE(errorOf(inspectPackage(z.substr(0, z.size() - 10))), "ok");
  // Compression methods other than stored and deflated are refused even when
  // libzip could read them.
  if (zip_compression_method_supported(ZIP_CM_BZIP2, 1)) {
    // The condition asks about compression, not just reading, because zipOf has to write this
    // entry.
    z = zipOf({{"plugin.json", kManifest}, {"plugin.exe", kExe, ZIP_CM_BZIP2}});
    EXPECT_EQ(errorOf(inspectPackage(z)), "Compression method not supported");
  }
}

// With n real bytes, a declared size of n - 1 lets readEntry ask for n, so the extra byte shows;
// with n + 1 the data ends one byte short.
TEST(InspectPackage, DamagedAndMisdeclaredEntries) {
  const std::string exe = kExe + std::string(4000, 'e');
  // The name plugin.exf is as long as plugin.exe, so it can be renamed in place. Left unpatched it
  // would be refused as an unknown entry.
  const std::string base = zipOf({{"plugin.json", kManifest}, {"plugin.exf", exe}});
  const std::string baseStored = zipOf({{"plugin.json", kManifest}, {"plugin.exf", exe, ZIP_CM_STORE}});
  struct Case {
    const char* what;
    const std::string* archive;
    Patch patch;
    // kErrEntries means the entry was refused before its data was read, kErrEntry that readEntry
    // failed.
    std::string want;
  } cases[] = {
      {"renamed into place", &base, {"plugin.exe"}, "ok"},
      // The checksum still matches all the data: only the byte count shows
      // that the entry inflates past its declared size.
      {"longer than declared", &base, {"plugin.exe", int64_t(exe.size()) - 1}, kErrEntry},
      {"longer than declared, stored", &baseStored, {"plugin.exe", int64_t(exe.size()) - 1}, kErrEntry},
      {"shorter than declared", &base, {"plugin.exe", int64_t(exe.size()) + 1}, kErrEntry},
      {"longer than declared, checksum of the declared part", &base,
       {"plugin.exe", int64_t(exe.size()) - 1, crcOf(exe.substr(0, exe.size() - 1))}, kErrEntry},
      {"checksum mismatch", &base, {"plugin.exe", -1, crcOf(exe) ^ 1}, kErrEntry},
      {"declared over 64 MiB", &base, {"plugin.exe", kMaxPackageSize + 1}, kErrEntries},
      {"declared exactly 64 MiB (then short)", &base, {"plugin.exe", kMaxPackageSize}, kErrEntry},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, since patchEntry changes the archive it is given.
    std::string z = *c.archive;
    patchEntry(z, "plugin.exf", c.patch);
    EXPECT_EQ(errorOf(inspectPackage(z)), c.want) << c.what;
  }
}

TEST(InspectPackage, NameTwiceIsALayoutFault) {
  for (std::string twice : {"plugin.json", "plugin.exe"}) {
    // A third entry with a name of the same length, renamed into a clash.
    std::string other = twice.substr(0, twice.size() - 1) + "_";
    // For "plugin.json" the third entry is "plugin.jso_", so the archive is written with three
    // distinct names.
    std::string z = zipOf({{"plugin.json", kManifest}, {"plugin.exe", kExe}, {other, kExe}});
    patchEntry(z, other, {twice});
    // The clash gives this text whether libzip refuses it while opening or the loop finds the name
    // already kept.
    EXPECT_EQ(errorOf(inspectPackage(z)), kErrEntries) << twice;
  }
}

// Four magic bytes and kMaxPackageSize - 3 zeros make an entry one byte over the limit.
TEST(InspectPackage, EntryOver64MiBIsRefusedBeforeReading) {
  // Zeros deflate to almost nothing: the archive is small, the entry is not.
  std::string z = zipOf({{"plugin.json", kManifest}, {"plugin.exe", "\x7f" "ELF" + std::string(kMaxPackageSize - 3, '\0')}});
  // Under 1 MiB, so the limit on the archive itself cannot be what refuses it.
  EXPECT_LT(z.size(), 1u << 20);
  EXPECT_EQ(errorOf(inspectPackage(z)), kErrEntries);
}

TEST(InspectPackage, ArchiveSizeBound) {
  // A stored executable padded so that the archive is exactly 64 MiB.
  std::string probe = zipOf({{"plugin.json", kManifest}, {"plugin.exe", kExe, ZIP_CM_STORE}});
  // What the archive holds besides the executable. A stored entry takes exactly its own length, so
  // this stays the same when the executable grows.
  int64_t overhead = int64_t(probe.size() - kExe.size());
  std::string exe = kExe + std::string(size_t(kMaxPackageSize - overhead) - kExe.size(), 'p');
  std::string z = zipOf({{"plugin.json", kManifest}, {"plugin.exe", exe, ZIP_CM_STORE}});
  ASSERT_EQ(int64_t(z.size()), kMaxPackageSize);
  auto r = inspectPackage(z);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->executable.size(), exe.size());
  // The size is checked before libzip opens the archive, so this byte is never parsed.
  z.push_back('\0');
  EXPECT_EQ(errorOf(inspectPackage(z)), kErrTooLarge);
}

class VerifyPackageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The package is signed with the development key, so its record verifies only where that key
    // is built in. After a skip or a fatal failure here gtest does not run the test body.
    if (!testing::devKeyIsBuiltIn()) GTEST_SKIP() << "built with a non-development release key";
    auto p = testing::makeSignedPackageFromBytes(dir.path(), testing::sampleManifest("demo"), kExe);
    ASSERT_TRUE(p) << p.error().text();
    pkg = *p;
  }
  std::string check(const release::Build& b, const std::string& path) {
    auto r = verifyPackageFile(path, b);
    return r ? "ok" : r.error().text();
  }
  testing::TempDir dir;
  // Filled by SetUp. Tests edit copies of its build record, not the record itself.
  testing::TestPackage pkg;
};

TEST_F(VerifyPackageFile, AcceptsTheFileItsSignedRecordDescribes) {
  EXPECT_EQ(check(pkg.package.Build, pkg.path), "ok");
}

// The rows follow the order in verifyPackageFile: the signature first, then reading the file, then
// size and digest.
TEST_F(VerifyPackageFile, RefusesRecordsAndFilesThatDiffer) {
  const release::Build& b = pkg.package.Build;
  std::string upper = b.SHA256;
  for (char& c : upper) c = char(toupper(c));
  std::string longer = dir.file("longer.zip");
  // The temporary stream closes when this statement ends, so the file is complete before it is
  // read.
  ASSERT_TRUE(std::ofstream(longer, std::ios::binary) << pkg.archive << 'x');

  struct Case {
    const char* what;
    release::Build build;
    std::string path;
    std::string want;
  } cases[] = {
      // The signature covers the digest in lower case, so this one verifies
      // and then fails the exact comparison.
      {"digest in upper case", [&] { auto c = b; c.SHA256 = upper; return c; }(), pkg.path, kErrDigest},
      {"size one less", [&] { auto c = b; c.Size--; return c; }(), pkg.path, kErrDigest},
      {"file one byte longer", b, longer, kErrDigest},
      {"record for the longer file, size unchanged",
       [&] {
         auto c = b;
         c.SHA256 = crypto::hex(crypto::sha256(pkg.archive + "x"));
         // Signed again after the digest changed, so the record verifies, the digest matches the
         // longer file and only the size differs.
         testing::signWithDevKey(c);
         return c;
       }(),
       longer, kErrDigest},
      {"unsigned", [&] { auto c = b; c.Sig = ""; return c; }(), pkg.path, release::kNotSigned},
      {"version edited", [&] { auto c = b; c.Version = "9.9.9"; return c; }(), pkg.path, release::kBadSignature},
      // The signature is checked before the file is opened.
      {"bad signature, missing file", [&] { auto c = b; c.Name = "x.zip"; return c; }(), dir.file("missing.zip"),
       release::kBadSignature},
      {"missing file", b, dir.file("missing.zip"), "open " + dir.file("missing.zip") + ": no such file or directory"},
      {"a directory", b, dir.path(), "read " + dir.path() + ": is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.build, c.path), c.want) << c.what;
}

TEST_F(VerifyPackageFile, RefusesFilesOver64MiBEvenWhenTheRecordAgrees) {
  // A sparse file of 64 MiB + 1 zero bytes and a record that describes it
  // truly.
  std::string path = dir.file("huge.zip");
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kMaxPackageSize + 1), 0);
  ::close(fd);
  // Hashes the same content piece by piece: 64 blocks of 1 MiB and one byte, 67108865 in all.
  crypto::Sha256 h;
  std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 64; i++) h.update(crypto::view(zeros));
  // The length is given because a view made from the literal alone would stop at the zero byte and
  // be empty.
  h.update(crypto::view(std::string_view("\0", 1)));
  release::Build b = pkg.package.Build;
  b.SHA256 = crypto::hex(h.finish());
  b.Size = kMaxPackageSize + 1;
  testing::signWithDevKey(b);
  // Size and digest both agree with the record, so only matchBuild's upper limit can refuse the
  // file.
  EXPECT_EQ(check(b, path), kErrDigest);
}

}  // namespace
}  // namespace ostrel::plugin
