// Strict base64 against OpenSSL's encoder. Every input the strict decoder
// accepts re-encodes to itself (less the line breaks it skips) and decodes to
// what OpenSSL decodes from it; any bytes, encoded by OpenSSL in one block or
// in its 64-column lines, decode back to themselves; our encoder writes
// exactly OpenSSL's block encoding.
#include <openssl/evp.h>

#include <string>

#include "core/crypto/crypto.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace ostrel;

std::string opensslBlock(std::span<const uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int(data.size()));
  out.resize(size_t(n));
  return out;
}

std::string opensslLines(std::span<const uint8_t> data) {
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  EVP_EncodeInit(ctx);
  std::string out(data.size() * 2 + 80, '\0');
  int n = 0, total = 0;
  EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, data.data(), int(data.size()));
  total = n;
  EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &n);
  EVP_ENCODE_CTX_free(ctx);
  out.resize(size_t(total + n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);

  // The input as base64 text.
  std::string_view text = fuzz::text(data, size);
  if (auto decoded = crypto::unbase64(text)) {
    std::string stripped;
    for (char c : text)
      if (c != '\r' && c != '\n') stripped += c;
    FUZZ_CHECK(crypto::base64(*decoded) == stripped);
    // OpenSSL's block decoder is lenient, never stricter: it must agree here.
    std::string out(stripped.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(stripped.data()), int(stripped.size()));
    FUZZ_CHECK(n >= 0);
    size_t pad = stripped.ends_with("==") ? 2 : stripped.ends_with("=") ? 1 : 0;
    out.resize(size_t(n) - pad);
    FUZZ_CHECK(crypto::Bytes(out.begin(), out.end()) == *decoded);
  }

  // The input as bytes to encode.
  std::string block = opensslBlock(bytes);
  FUZZ_CHECK(crypto::base64(bytes) == block);
  auto back = crypto::unbase64(block);
  FUZZ_CHECK(back.has_value() && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
  auto lines = crypto::unbase64(opensslLines(bytes));
  FUZZ_CHECK(lines.has_value() && std::equal(lines->begin(), lines->end(), bytes.begin(), bytes.end()));
  return 0;
}
