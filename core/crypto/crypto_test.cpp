/*
 * Checks the crypto functions against fixed answers, by round trips and with inputs they must
 * refuse. Hashes, keys and signatures are compared as hex text, so a failed check prints readable
 * values, and most tests therefore lean on hex and unhex being right.
 */
#include "core/crypto/crypto.h"

#include <gtest/gtest.h>

namespace ostrel::crypto {
namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Crypto, Sha256KnownAnswersAndStreaming) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  // Splitting "abc" over two updates must not change the digest: only the joined bytes count.
  h.update(view("a"));
  h.update(view("bc"));
  EXPECT_EQ(hex(h.finish()), hex(sha256("abc")));
}

TEST(Crypto, HexRoundTripAndRefusals) {
  // Mixed letter case is deliberate: "aB" must decode to the single byte 0xab.
  EXPECT_EQ(str(unhex("4142aB").value()), "AB\xab");
  EXPECT_FALSE(unhex("abc").has_value());
  EXPECT_FALSE(unhex("zz").has_value());
  EXPECT_EQ(hex(view("\x01\xff")), "01ff");
}

TEST(Crypto, StrictBase64) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9v\r\nYmFy", true, "foobar"},
      {"Zm\n9v", true, "foo"},
      {"Zm9v ", false, ""},
      {" Zm9v", false, ""},
      {"Zg=", false, ""},
      {"Zg", false, ""},
      {"Zh==", false, ""},  // non-zero trailing bits
      {"Z===", false, ""},
      {"Zg==Zg==", false, ""},
      {"Zm9-", false, ""},
      {"Zm9_", false, ""},
      {"Z=g=", false, ""},
  };
  // The input is printed in brackets so that a leading or trailing space shows in the failure
  // message.
  for (const auto& c : cases) {
    auto r = unbase64(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << "[" << c.in << "]";
    if (r && c.ok) {
      EXPECT_EQ(str(*r), c.out) << c.in;
    }
  }
  // Lengths 0 to 6 cover each remainder modulo 3, and so each amount of padding, with and without
  // full groups before it.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) EXPECT_EQ(str(unbase64(base64(s)).value()), s);
}

TEST(Crypto, Ed25519Rfc8032Vector1) {
  // RFC 8032 section 7.1, test 1.
  auto seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
  PrivateKey k = ed25519FromSeed(std::span<const uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(hex(std::span(k).subspan(32)), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signatures are deterministic, so the same key and message can be checked against fixed
  // bytes.
  auto sig = ed25519Sign(k, {}).value();
  EXPECT_EQ(hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519Verify(std::span(k).subspan(32), {}, sig));
  // One flipped bit must be enough to make verification fail.
  sig[0] ^= 1;
  EXPECT_FALSE(ed25519Verify(std::span(k).subspan(32), {}, sig));
  // A 31-byte key must be refused by the length test, before OpenSSL sees it.
  EXPECT_FALSE(ed25519Verify(std::span(k).subspan(0, 31), {}, sig));
}

TEST(Crypto, RandomAndConstantTimeEqual) {
  EXPECT_NE(hex(randomBytes(16)), hex(randomBytes(16)));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace ostrel::crypto
