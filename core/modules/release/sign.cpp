#include "core/modules/release/sign.h"

#include "core/errors/macros.h"
#include "core/strings/strings.h"

namespace ostrel::release {

#ifndef OSTREL_RELEASE_PUBLIC_KEY
#error "OSTREL_RELEASE_PUBLIC_KEY must be defined by the build"
#endif

std::string_view releasePublicKeyHex() { return OSTREL_RELEASE_PUBLIC_KEY; }

std::string buildSignedBytes(const Build& b, std::string_view fallbackVersion) {
  std::string digest = b.SHA256;
  strings::LowerAsciiInPlace(digest);
  std::string_view version = strings::Trim(b.Version, strings::Space::ascii);
  if (version.empty()) version = fallbackVersion;

  std::string out = "ostrel-build-v1\n";
  out += "name=" + b.Name + "\n";
  out += "sha256=" + digest + "\n";
  out += "component=" + b.component() + "\n";
  out += "version=";
  out += version;
  out += "\n";
  return out;
}

Result<> verifyBuildWith(std::string_view publicKeyHex, const Build& b, std::string_view fallbackVersion) {
  // The order matters: an unsigned build says so even when the key is broken.
  if (blank(b.Sig)) return fail(kNotSigned);
  auto key = crypto::unhex(publicKeyHex);
  if (!key || key->size() != 32) return fail(kKeyUnusable);
  // The signature is decoded exactly as stored: line breaks are skipped by
  // the decoder, any other stray character (a trailing space) fails.
  auto sig = crypto::unbase64(b.Sig);
  if (!sig || sig->size() != 64) return fail(kBadSignature);
  std::string message = buildSignedBytes(b, fallbackVersion);
  if (!crypto::ed25519Verify(*key, crypto::view(message), *sig)) return fail(kBadSignature);
  return {};
}

Result<> VerifyBuild(const Build& b, std::string_view fallbackVersion) {
  return verifyBuildWith(releasePublicKeyHex(), b, fallbackVersion);
}

Result<> signBuild(Build& b, const crypto::PrivateKey& key) {
  OSTREL_ASSIGN_OR_RETURN(auto sig, crypto::ed25519Sign(key, crypto::view(buildSignedBytes(b, b.Version))));
  b.Sig = crypto::base64(sig);
  return {};
}

}  // namespace ostrel::release
