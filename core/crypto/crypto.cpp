/*
 * Wraps OpenSSL's EVP and RAND calls in functions that return plain values, and codes hex and
 * base64 by hand. Hashing, random bytes and key derivation abort the process when OpenSSL fails,
 * since their return types carry no error; decoding and signing return a Result, and verification
 * answers false. Key generation feeds randomBytes into ed25519FromSeed, whose 64-byte result is
 * the key ed25519Sign takes. Only a Sha256 object keeps state between calls, from its constructor
 * through update to finish.
 */
#include "core/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ostrel::crypto {

Digest sha256(std::span<const uint8_t> data) {
  Digest d;
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr) != 1) std::abort();
  return d;
}

// ctx_ is a void pointer, so the header needs no OpenSSL include. The digest is started here,
// which lets update or finish follow at once.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
}
// EVP_DigestFinal_ex closes the computation and no member starts it again, so an object yields one
// digest and takes no update afterwards.
Digest Sha256::finish() {
  Digest d;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n) != 1) std::abort();
  return d;
}

void randomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("fatal: the system random source failed\n", stderr);
    std::abort();
  }
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  randomBytes(b);
  return b;
}

std::string hex(std::span<const uint8_t> data) {
  static const char digits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Value of each byte in the standard alphabet, -1 for every other byte.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  // 0 is the value of 'A', so without this fill every byte outside the alphabet would decode as
  // 'A'.
  t.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();
// char may be signed; without the cast a byte above 0x7f would index before the table.
int b64Value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }
}  // namespace

Result<Bytes> unhex(std::string_view text) {
  if (text.size() % 2) return fail("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    // When both digits of a pair are bad, the message names the first.
    if (hi < 0 || lo < 0) return fail(strf("encoding/hex: invalid byte: %#02x", static_cast<unsigned>(static_cast<unsigned char>(text[hi < 0 ? 2 * i : 2 * i + 1]))));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64(std::span<const uint8_t> data) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Written through a pointer into storage sized once: a frame is hundreds of
  // kilobytes, and appending byte by byte costs a capacity check per byte.
  out.resize_and_overwrite((data.size() + 2) / 3 * 4, [&](char* o, size_t n) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes: "foo" is 0x666f6f,
    // giving 25, 38, 61 and 47, or "Zm9v".
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
      uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
      *o++ = alphabet[v >> 18];
      *o++ = alphabet[(v >> 12) & 63];
      *o++ = alphabet[(v >> 6) & 63];
      *o++ = alphabet[v & 63];
    }
    // One or two bytes may remain. They take the high end of the 24 bits and "=" fills the unused
    // places: "f" is 0x660000, giving 25 and 32, or "Zg==".
    size_t rest = data.size() - i;
    if (rest == 1) {
      uint32_t v = uint32_t(data[i]) << 16;
      *o++ = alphabet[v >> 18];
      *o++ = alphabet[(v >> 12) & 63];
      *o++ = '=';
      *o++ = '=';
    } else if (rest == 2) {
      uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
      *o++ = alphabet[v >> 18];
      *o++ = alphabet[(v >> 12) & 63];
      *o++ = alphabet[(v >> 6) & 63];
      *o++ = '=';
    }
    return n;
  });
  return out;
}

Result<Bytes> unbase64(std::string_view text) {
  // Line breaks are dropped in a copy; text without any (every frame this
  // program writes) is decoded in place.
  std::string clean;
  // in may point into clean, so clean must live as long as in does. Offsets in the errors below
  // count within in, after line breaks were dropped.
  std::string_view in = text;
  if (std::memchr(text.data(), '\r', text.size()) || std::memchr(text.data(), '\n', text.size())) {
    clean.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') clean += c;
    in = clean;
  }
  if (in.size() % 4) return fail("illegal base64 data: wrong length");
  // Sized as if there were no padding; the resize at the end cuts the one or two bytes that
  // padding takes away.
  Bytes out(in.size() / 4 * 3);
  uint8_t* o = out.data();
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  // Every quad but the last holds four alphabet bytes; one test of the four
  // values together keeps the loop free of branches per byte.
  size_t body = in.empty() ? 0 : in.size() - 4;
  for (size_t i = 0; i < body; i += 4) {
    int a = kBase64Values[s[i]], b = kBase64Values[s[i + 1]], c = kBase64Values[s[i + 2]], d = kBase64Values[s[i + 3]];
    // A table value is 0 to 63 or -1, so the OR is negative exactly when one of the four is -1.
    // "=" is refused here too: "Zg==Zg==" fails at byte 2.
    if ((a | b | c | d) < 0) {
      size_t bad = i;
      while (kBase64Values[s[bad]] >= 0) bad++;
      return fail(strf("illegal base64 data at input byte %zu", bad));
    }
    uint32_t n = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    *o++ = static_cast<uint8_t>(n >> 16);
    *o++ = static_cast<uint8_t>(n >> 8);
    *o++ = static_cast<uint8_t>(n);
  }
  // An empty text has no last quad, and the loop below would read past its end.
  if (in.empty()) return out;
  // The last quad: padding allowed in its third and fourth place only.
  size_t i = body;
  int v[4];
  int pad = 0;
  for (int j = 0; j < 4; j++) {
    char c = in[i + j];
    if (c == '=' && j >= 2) {
      v[j] = 0;
      pad++;
      continue;
    }
    // After one "=" only another may follow, so "Zg=v" fails at byte 3.
    if (pad) return fail(strf("illegal base64 data at input byte %zu", i + j));
    v[j] = b64Value(c);
    if (v[j] < 0) return fail(strf("illegal base64 data at input byte %zu", i + j));
  }
  if (pad == 1 && in[i + 2] == '=') return fail(strf("illegal base64 data at input byte %zu", i + 2));
  // "Zh==" gives 25 and 33, so n is 0x661000: the data byte is 0x66, and the 0x1000 left below it
  // is refused at byte 1.
  uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
  // Non-canonical encodings (bits set beyond the data) are refused.
  if ((pad == 2 && (n & 0xFFFF)) || (pad == 1 && (n & 0xFF)))
    return fail(strf("illegal base64 data at input byte %zu", i + 3 - pad));
  *o++ = static_cast<uint8_t>(n >> 16);
  if (pad < 2) *o++ = static_cast<uint8_t>(n >> 8);
  if (pad < 1) *o++ = static_cast<uint8_t>(n);
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides, so unequal sizes must be settled first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
}  // namespace

PrivateKey ed25519FromSeed(std::span<const uint8_t, 32> seed) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  if (!k) std::abort();
  PrivateKey out;
  std::copy(seed.begin(), seed.end(), out.begin());
  // n goes in as the room behind the seed and comes back as the length written, which must fill
  // the second half exactly.
  size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(k.get(), out.data() + 32, &n) != 1 || n != 32) std::abort();
  return out;
}

PrivateKey ed25519Generate() {
  std::array<uint8_t, 32> seed;
  randomBytes(seed);
  return ed25519FromSeed(seed);
}

Result<Signature> ed25519Sign(const PrivateKey& key, std::span<const uint8_t> message) {
  // Only the seed half is read. OpenSSL derives the public key from it again, so the stored one
  // plays no part in signing.
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32));
  if (!k) return fail("ed25519: bad private key");
  MdCtx ctx(EVP_MD_CTX_new());
  Signature sig;
  size_t n = sig.size();
  // Ed25519 does its own hashing: the digest argument stays null and the whole message goes in
  // with one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != 64)
    return fail("ed25519: signing failed");
  return sig;
}

bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  // The lengths are tested first because the key constructor is told 32 bytes and would read
  // beyond a shorter span.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), 32));
  if (!k) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
  // EVP_DigestVerify can also return a negative value on errors, which would convert to true, so
  // only 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace ostrel::crypto
