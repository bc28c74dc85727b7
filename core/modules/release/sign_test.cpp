#include "core/modules/release/sign.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ostrel::release {
namespace {

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

struct Signed {
  crypto::PrivateKey key = crypto::ed25519Generate();
  std::string publicHex = crypto::hex(std::span<const uint8_t>(key.data() + 32, 32));
  Build build{.OS = "linux", .Arch = "amd64", .Form = "console", .Component = "plugin-demo", .Name = "demo.zip",
              .SHA256 = kDigest, .Size = 1234, .Version = "1.2.0"};
  Signed() {
    auto r = signBuild(build, key);
    EXPECT_TRUE(r);
  }
  Result<> verify(const Build& b) const { return verifyBuildWith(publicHex, b, b.Version); }
};

std::string errorOf(const Result<>& r) { return r ? "ok" : r.error().text(); }

TEST(SignedBytes, AreFiveLinesInTheFixedLayout) {
  Build b{.Component = "plugin-demo", .Name = "Demo Package.zip", .SHA256 = "ABCDEF", .Version = " 1.2 "};
  EXPECT_EQ(buildSignedBytes(b, "ignored"),
            "ostrel-build-v1\nname=Demo Package.zip\nsha256=abcdef\ncomponent=plugin-demo\nversion=1.2\n");
}

TEST(SignedBytes, ComponentAndVersionDefaults) {
  struct Case {
    std::string component, version, fallback, want;
  } cases[] = {
      {"", "1", "", "component=client\nversion=1\n"},
      {"client", "1", "", "component=client\nversion=1\n"},
      {" \t", "1", "", "component=client\nversion=1\n"},
      {"x", "", " 9 ", "component=x\nversion= 9 \n"},  // the fallback is used unchanged
      {"x", "  ", "", "component=x\nversion=\n"},
      {"x", "\t1.2\n", "9", "component=x\nversion=1.2\n"},
  };
  for (const auto& c : cases) {
    Build b{.Component = c.component, .Name = "n", .SHA256 = "d", .Version = c.version};
    EXPECT_EQ(buildSignedBytes(b, c.fallback), "ostrel-build-v1\nname=n\nsha256=d\n" + c.want)
        << "[" << c.component << "][" << c.version << "]";
  }
}

TEST(VerifyBuild, AcceptsTheSignedRecordAndChangesOutsideTheSignedBytes) {
  Signed s;
  EXPECT_EQ(errorOf(s.verify(s.build)), "ok");

  struct Case {
    const char* what;
    void (*edit)(Build&);
    const char* want;
  } cases[] = {
      {"size", [](Build& b) { b.Size++; }, "ok"},
      {"os", [](Build& b) { b.OS = "windows"; }, "ok"},
      {"arch", [](Build& b) { b.Arch = "arm64"; }, "ok"},
      {"form", [](Build& b) { b.Form = "gui"; }, "ok"},
      {"digest in upper case", [](Build& b) { for (char& c : b.SHA256) c = char(toupper(c)); }, "ok"},
      {"version with spaces", [](Build& b) { b.Version = " 1.2.0\t"; }, "ok"},
      {"name", [](Build& b) { b.Name = "demo2.zip"; }, kBadSignature},
      {"component", [](Build& b) { b.Component = "plugin-other"; }, kBadSignature},
      {"component blank", [](Build& b) { b.Component = ""; }, kBadSignature},
      {"version", [](Build& b) { b.Version = "1.2.1"; }, kBadSignature},
      {"digest", [](Build& b) { b.SHA256[0] = '8'; }, kBadSignature},
      {"sig of another key", [](Build& b) { EXPECT_TRUE(signBuild(b, crypto::ed25519Generate())); }, kBadSignature},
  };
  for (const auto& c : cases) {
    Build b = s.build;
    c.edit(b);
    EXPECT_EQ(errorOf(s.verify(b)), c.want) << c.what;
  }
}

TEST(VerifyBuild, ClientComponentSignsLikeABlankOne) {
  Signed s;
  s.build.Component = "";
  ASSERT_TRUE(signBuild(s.build, s.key));
  Build b = s.build;
  b.Component = "client";
  EXPECT_EQ(errorOf(s.verify(b)), "ok");
}

TEST(VerifyBuild, FallbackVersionStandsInForABlankVersion) {
  Signed s;
  s.build.Version = "";
  // signBuild signs with the record's own (blank) version as fallback.
  ASSERT_TRUE(signBuild(s.build, s.key));
  EXPECT_EQ(errorOf(verifyBuildWith(s.publicHex, s.build, "")), "ok");
  EXPECT_EQ(errorOf(verifyBuildWith(s.publicHex, s.build, "1.2.0")), kBadSignature);
}

TEST(VerifyBuild, SignatureTextIsDecodedStrictly) {
  Signed s;
  const std::string sig = s.build.Sig;
  ASSERT_EQ(sig.size(), 88u);
  struct Case {
    std::string sig;
    const char* want;
  } cases[] = {
      {sig.substr(0, 40) + "\n" + sig.substr(40), "ok"},
      {sig.substr(0, 40) + "\r\n" + sig.substr(40) + "\n", "ok"},
      {sig + " ", kBadSignature},
      {" " + sig, kBadSignature},
      {sig.substr(0, 40) + " " + sig.substr(40), kBadSignature},
      {sig.substr(0, 86), kBadSignature},                // padding removed
      {sig.substr(0, 86) + "=", kBadSignature},          // short padding
      {crypto::base64(std::string(63, 'x')), kBadSignature},  // wrong length
      {crypto::base64(std::string(65, 'x')), kBadSignature},
      {"!!!!", kBadSignature},
      {"   ", kNotSigned},
      {"\n", kNotSigned},
      {"", kNotSigned},
  };
  for (const auto& c : cases) {
    Build b = s.build;
    b.Sig = c.sig;
    EXPECT_EQ(errorOf(s.verify(b)), c.want) << "[" << c.sig << "]";
  }
}

TEST(VerifyBuild, UnusableKeyIsReportedOnlyForSignedBuilds) {
  Signed s;
  Build unsigned_ = s.build;
  unsigned_.Sig = "   ";
  std::string upper = s.publicHex;
  for (char& c : upper) c = char(toupper(c));
  struct Case {
    std::string key;
    const char* want;  // for the signed build
  } cases[] = {
      {"", kKeyUnusable},
      {s.publicHex.substr(0, 62), kKeyUnusable},
      {s.publicHex + "00", kKeyUnusable},
      {s.publicHex.substr(0, 63) + "g", kKeyUnusable},
      {s.publicHex.substr(0, 63), kKeyUnusable},
      {" " + s.publicHex, kKeyUnusable},
      {upper, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(verifyBuildWith(c.key, unsigned_, unsigned_.Version)), kNotSigned) << c.key;
    EXPECT_EQ(errorOf(verifyBuildWith(c.key, s.build, s.build.Version)), c.want) << c.key;
  }
}

TEST(VerifyBuild, UsesTheBuiltInKey) {
  std::string_view key = releasePublicKeyHex();
  ASSERT_EQ(key.size(), 64u);
  ASSERT_TRUE(crypto::unhex(key));

  Signed other;
  EXPECT_EQ(errorOf(VerifyBuild(other.build, other.build.Version)), kBadSignature);

  // With the default build setting the built-in key is the development key.
  std::ifstream in(OSTREL_SOURCE_DIR "/testing/keys/release.key", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(raw.size(), 64u);
  crypto::PrivateKey dev;
  std::copy(raw.begin(), raw.end(), dev.begin());
  if (crypto::hex(std::span<const uint8_t>(dev.data() + 32, 32)) != key) GTEST_SKIP() << "built with a non-development release key";
  Build b = other.build;
  ASSERT_TRUE(signBuild(b, dev));
  EXPECT_EQ(errorOf(VerifyBuild(b, b.Version)), "ok");
}

}  // namespace
}  // namespace ostrel::release
