#include "core/modules/testcontrolwire/envelope.h"

#include <gtest/gtest.h>

#include "core/json/raw.h"
#include "core/modules/testcontrolwire/id.h"

namespace ostrel::testcontrolwire {
namespace {

crypto::PrivateKey testKey() {
  std::array<uint8_t, 32> seed;
  for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(i + 1);
  return crypto::ed25519FromSeed(seed);
}

KeyRecord recordOf(const crypto::PrivateKey& k) {
  return PublicKeyRecord(std::span<const uint8_t, 32>(k.data() + 32, 32));
}

Agent pollBody() {
  Agent a;
  a.action = "poll";
  a.consent = std::string(kConsentScheme);
  a.session = "00112233445566778899aabbccddeeff";
  a.consented = 1765000000000;
  a.name = "lab-pc";
  a.os = "linux / base";
  a.version = "v0.1.0";
  return a;
}

constexpr const char* kPeer = "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf";
constexpr const char* kPollBody =
    R"({"auto_test":false,"action":"poll","consent":"portal-v1","session":"00112233445566778899aabbccddeeff",)"
    R"("consented":1765000000000,"expires":0,"name":"lab-pc","os":"linux / base","version":"v0.1.0"})";

TEST(Envelope, KnownAnswers) {
  crypto::PrivateKey key = testKey();
  EXPECT_EQ(crypto::hex(std::span<const uint8_t>(key.data() + 32, 32)),
            "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");
  KeyRecord record = recordOf(key);
  EXPECT_EQ(crypto::base64(record), "CAESIHm1Vi6P5lT5QHixEuipi6eQH4U65pW+1+DjkQutBJZk");
  EXPECT_EQ(PeerID(record), kPeer);

  KeyRecord zero = PublicKeyRecord(std::array<uint8_t, 32>{});
  EXPECT_EQ(PeerID(zero), "12D3KooW9pNAk8aiBuGVQtWRdbkLmo5qVL3e2h5UxbN2Nz9ttwiw");

  auto body = Encode(pollBody());
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, kPollBody);

  auto e = BuildEnvelope(key, kPeer, 1765000000123, "0123456789abcdef0123456789abcdef", *body);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->signature,
            "+ibXgxyJHaN1uuVu7hL+LDN49QmQeIHStZQKQbrN4Yv/mHmWnS0IjcnYiCBq7x26KmJxWkcBWtNK4jzywneNDQ==");
  EXPECT_EQ(e->publicKey.size(), 48u);
  EXPECT_EQ(e->signature.size(), 88u);

  auto text = Encode(*e);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(R"({"peer":")") + kPeer +
                       R"(","public":"CAESIHm1Vi6P5lT5QHixEuipi6eQH4U65pW+1+DjkQutBJZk","at":1765000000123,)"
                       R"("nonce":"0123456789abcdef0123456789abcdef","body":)" +
                       kPollBody + R"(,"signature":")" + e->signature + R"("})");
}

TEST(PeerID, EveryKeyGivesTheSameShape) {
  std::array<uint8_t, 32> ff;
  ff.fill(0xFF);
  std::vector<std::string> ids = {PeerID(PublicKeyRecord(std::array<uint8_t, 32>{})), PeerID(PublicKeyRecord(ff))};
  for (int i = 0; i < 50; i++) ids.push_back(PeerID(recordOf(crypto::ed25519Generate())));
  for (const auto& id : ids) {
    EXPECT_EQ(id.size(), 52u) << id;
    EXPECT_EQ(id.substr(0, 8), "12D3KooW") << id;
  }
}

TEST(SigningBytes, CoversPeerTimeNonceAndBodyOnly) {
  Envelope e{"peer", "pub", 42, "nonce", "", "sig"};
  const std::string empty =
      "ostrelx-cloud-test/v1\nPOST\n/api/account/test-control/agent\npeer\n42\nnonce\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(SigningBytes(e), empty);

  Envelope other = e;
  other.publicKey = "x";
  other.signature = "y";
  EXPECT_EQ(SigningBytes(other), empty);
  for (auto change : {+[](Envelope& v) { v.peer += "x"; }, +[](Envelope& v) { v.at++; },
                      +[](Envelope& v) { v.nonce += "x"; }, +[](Envelope& v) { v.body = "{}"; }}) {
    Envelope c = e;
    change(c);
    EXPECT_NE(SigningBytes(c), empty);
  }
  e.at = -1765000000123;
  EXPECT_NE(SigningBytes(e).find("\n-1765000000123\n"), std::string::npos);
}

TEST(Agent, OmitsEmptyMembersAndRoundTrips) {
  Agent poll = pollBody();
  auto text = Encode(poll);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("computer_control"), std::string::npos);
  EXPECT_EQ(text->find("\"job\""), std::string::npos);
  EXPECT_EQ(text->find("\"reply\""), std::string::npos);

  Agent result = pollBody();
  result.computer_control = true;
  result.action = "result";
  result.job = "ffeeddccbbaa99887766554433221100";
  result.reply = Reply{.id = result.job, .ok = true, .data = R"({"a" : [1, 2]})"};
  text = Encode(result);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"computer_control":true,"auto_test":false,"action":"result",)")) << *text;
  EXPECT_TRUE(text->ends_with(
      R"("job":"ffeeddccbbaa99887766554433221100","reply":{"id":"ffeeddccbbaa99887766554433221100","ok":true,"data":{"a" : [1, 2]}}})"))
      << *text;
  auto back = DecodeAgent(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, result);
}

TEST(Agent, WrongTypedMembersAreDecodingErrors) {
  struct Case {
    Result<Agent> got;
    const char* want;
  } cases[] = {
      {DecodeAgent(R"({"computer_control":"true"})"), "decode Agent: member \"computer_control\": string is not a boolean"},
      {DecodeAgent(R"({"consented":"1"})"), "decode Agent: member \"consented\": string is not an integer"},
      {DecodeAgent(R"({"reply":{"ok":1}})"), "decode Agent: member \"ok\": number is not a boolean"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().text(), c.want);
  }
  auto e = DecodeEnvelope(R"({"peer":"p","at":"1","body":{}})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "decode Envelope: member \"at\": string is not an integer");
  EXPECT_TRUE(DecodeAgent(R"({"name":null,"unknown":[1]})"));
}

class Verify : public ::testing::Test {
 protected:
  crypto::PrivateKey key = testKey();

  std::string signedRequest(const std::string& body, int64_t at = 1765000000123,
                            const std::string& nonce = "0123456789abcdef0123456789abcdef") {
    auto e = BuildEnvelope(key, kPeer, at, nonce, body);
    EXPECT_TRUE(e);
    auto text = Encode(*e);
    EXPECT_TRUE(text);
    return *text;
  }
  // Replaces the first occurrence of from in s.
  static std::string replaced(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  }
};

TEST_F(Verify, AcceptsWhatWasSigned) {
  std::string request = signedRequest(kPollBody);
  auto v = VerifyEnvelope(request);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->peer, kPeer);
  EXPECT_EQ(v->at, 1765000000123);
  EXPECT_EQ(v->nonce, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(v->body, kPollBody);
  EXPECT_EQ(v->publicKey, DecodeEnvelope(request)->publicKey);

  // Through the clock-reading builder.
  FakeClock clock(1765000000999);
  auto fresh = NewEnvelope(key, kPeer, clock, pollBody());
  ASSERT_TRUE(fresh) << fresh.error().text();
  v = VerifyEnvelope(*fresh);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->at, 1765000000999);
  EXPECT_TRUE(ValidID(v->nonce));
  EXPECT_EQ(v->body, kPollBody);
}

TEST_F(Verify, HashesTheBodyBytesAsTheyArrive) {
  // Escapes and spacing that a re-encoding would change.
  const std::string body = R"({ "name" : "a\u003cb\/c", "n" : 1.0E2 ,"s":"}\"{"  })";
  std::string request = signedRequest(body);
  // The request around the body may be spaced freely too.
  request = replaced(request, R"("body":)", "\n \"body\" :\t ");
  auto v = VerifyEnvelope(request);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->body, body);

  // The same object, compacted, is not what was signed.
  auto compact = replaced(request, body, R"({"name":"a<b/c","n":100.0,"s":"}\"{"})");
  auto bad = VerifyEnvelope(compact);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "envelope signature does not verify");
}

TEST_F(Verify, RefusesChangesAfterSigning) {
  const std::string request = signedRequest(kPollBody);
  auto otherKey = crypto::ed25519Generate();
  KeyRecord otherRecord = recordOf(otherKey);
  std::string otherPublic = crypto::base64(otherRecord);
  std::string record = crypto::base64(recordOf(key));

  struct Case {
    const char* what;
    std::string request;
    std::string want;
  } cases[] = {
      {"body", replaced(request, "lab-pc", "lab-pd"), "envelope signature does not verify"},
      {"nonce", replaced(request, "0123456789abcdef0123456789abcdef", "1123456789abcdef0123456789abcdef"),
       "envelope signature does not verify"},
      {"time", replaced(request, "1765000000123", "1765000000124"), "envelope signature does not verify"},
      // a peer changed alone no longer matches the key
      {"peer", replaced(request, kPeer, PeerID(otherRecord)), "envelope peer does not match its public key"},
      // another key with its own matching peer: the signature is not its own
      {"key swapped", replaced(replaced(request, record, otherPublic), kPeer, PeerID(otherRecord)),
       "envelope signature does not verify"},
      {"public swapped", replaced(request, record, otherPublic), "envelope peer does not match its public key"},
      {"public not base64", replaced(request, record, record.substr(0, 47) + "*"),
       "envelope public key is not an Ed25519 key record"},
      {"public too short", replaced(request, record, crypto::base64(std::string(32, 'a'))),
       "envelope public key is not an Ed25519 key record"},
      {"wrong prefix", replaced(request, record, "CAISIHm1Vi6P5lT5QHixEuipi6eQH4U65pW+1+DjkQutBJZk"),
       "envelope public key is not an Ed25519 key record"},
      {"signature cut", replaced(request, "==\"}", "\"}"), "envelope signature does not verify"},
      {"body as string", replaced(request, kPollBody, json::dump(json::Value(kPollBody))),
       "envelope body must be a JSON object"},
      {"no body", replaced(request, std::string(R"("body":)") + kPollBody + ",", ""),
       "envelope body must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto v = VerifyEnvelope(c.request);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().text(), c.want) << c.what;
  }
  EXPECT_FALSE(VerifyEnvelope("not json"));
  EXPECT_FALSE(VerifyEnvelope("[]"));
}

TEST_F(Verify, RepeatedBodyMemberIsCheckedAsTheLastOne) {
  // A repeated member is read as its last occurrence everywhere, so the
  // returned body is always the one that was signed.
  std::string request = signedRequest(kPollBody);
  std::string twice = replaced(request, R"("body":)", R"("body":{"action":"disable"},"body":)");
  auto v = VerifyEnvelope(twice);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->body, kPollBody);
  std::string after = replaced(request, R"(,"signature")", R"(,"body":{"action":"disable"},"signature")");
  EXPECT_FALSE(VerifyEnvelope(after));
}

}  // namespace
}  // namespace ostrel::testcontrolwire
