// Hashing, randomness, encodings and Ed25519 over OpenSSL.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace ostrel::crypto {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

inline std::span<const uint8_t> view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// SHA-256 of data.
Digest sha256(std::span<const uint8_t> data);
inline Digest sha256(std::string_view s) { return sha256(view(s)); }

// Incremental SHA-256 for streams and large files.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> data);
  Digest finish();

 private:
  void* ctx_;
};

// Bytes from the operating system's CSPRNG. Aborts the process if the source
// cannot deliver: no caller may continue with weaker randomness.
void randomBytes(std::span<uint8_t> out);
Bytes randomBytes(size_t n);

// Lower-case hexadecimal.
std::string hex(std::span<const uint8_t> data);
// Decodes hexadecimal of either letter case; fails on odd length or a non-hex
// character.
Result<Bytes> unhex(std::string_view text);

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64(std::span<const uint8_t> data);
inline std::string base64(std::string_view s) { return base64(view(s)); }
// Strict standard base64: line breaks (CR, LF) are skipped; any other
// character outside the alphabet, missing or wrong padding, or non-zero
// trailing bits fail.
Result<Bytes> unbase64(std::string_view text);

// Byte-for-byte comparison whose time does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Ed25519 (RFC 8032, pure). A private key is 64 bytes: the 32-byte seed, then
// the 32-byte public key.
using PublicKey = std::array<uint8_t, 32>;
using PrivateKey = std::array<uint8_t, 64>;
using Signature = std::array<uint8_t, 64>;

PrivateKey ed25519FromSeed(std::span<const uint8_t, 32> seed);
PrivateKey ed25519Generate();
Result<Signature> ed25519Sign(const PrivateKey& key, std::span<const uint8_t> message);
bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message, std::span<const uint8_t> signature);

}  // namespace ostrel::crypto
