// VerifyBuild on build records. Only the development key signs here, so an
// accepted record must have the signed bytes of one of the seed records: a
// mutation may change what is not signed (os, arch, form, size, the digest's
// letter case, white space around the version) but nothing that is.
#include <set>

#include "core/modules/release/sign.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/signed_seeds.h"

namespace {

using namespace ostrel;

std::set<std::string> signedTexts;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const auto& b : fuzz::seedBuilds()) {
    if (!release::VerifyBuild(b, b.Version)) std::abort();
    signedTexts.insert(release::buildSignedBytes(b, b.Version));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto b = release::parseBuild(fuzz::text(data, size));
  if (!b) return 0;
  // Every caller passes the build's own version as the fallback; a foreign
  // fallback must not open a door either.
  for (const std::string& fallback : {b->Version, std::string("1.0")}) {
    if (!release::VerifyBuild(*b, fallback)) continue;
    FUZZ_CHECK(signedTexts.contains(release::buildSignedBytes(*b, fallback)));
  }
  return 0;
}
