// Signatures of release build records.
//
// A build's signed bytes are five lines, each ended by a line feed:
//   ostrel-build-v1
//   name=<Name as stored>
//   sha256=<SHA256 in lower case>
//   component=<component()>
//   version=<Version trimmed, or the fallback when that leaves nothing>
// OS, Arch, Form, Size and Sig are not signed; size and content are bound
// through the digest, which callers compare with the file itself.
//
// VerifyBuild checks Sig against the release public key built into the
// program (the build setting OSTREL_RELEASE_PUBLIC_KEY, 64 hex characters),
// decoded on every call; nothing caches it.
//
// Thread safety: all functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/crypto/crypto.h"
#include "core/errors/error.h"
#include "core/modules/release/manifest.h"

namespace ostrel::release {

// Error texts, passed on unchanged by every caller.
inline constexpr const char* kNotSigned = "this build is not signed";
inline constexpr const char* kKeyUnusable = "built-in release key is unusable";
inline constexpr const char* kBadSignature = "this build's signature does not verify";

// Succeeds when b carries a valid signature by the release public key.
// fallbackVersion is signed in place of a blank Version; callers pass the
// build's own Version.
Result<> VerifyBuild(const Build& b, std::string_view fallbackVersion);

// VerifyBuild against the given public key (hexadecimal) instead of the
// built-in one: for the publisher's tool and for tests.
Result<> verifyBuildWith(std::string_view publicKeyHex, const Build& b, std::string_view fallbackVersion);

// The bytes that are signed for b with the fallback version.
std::string buildSignedBytes(const Build& b, std::string_view fallbackVersion);

// Publisher side: sets b.Sig to the signature of b's signed bytes (the
// fallback is b's own Version) by key.
Result<> signBuild(Build& b, const crypto::PrivateKey& key);

// The built-in release public key as configured at build time (hexadecimal).
std::string_view releasePublicKeyHex();

}  // namespace ostrel::release
