#include "core/modules/testcontrolwire/envelope.h"

#include <algorithm>
#include <vector>

#include "core/errors/macros.h"
#include "core/modules/testcontrolwire/codec.h"
#include "core/modules/testcontrolwire/id.h"

namespace ostrel::testcontrolwire {

namespace {
constexpr uint8_t kKeyPrefix[4] = {0x08, 0x01, 0x12, 0x20};
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}  // namespace

KeyRecord PublicKeyRecord(std::span<const uint8_t, 32> publicKey) {
  KeyRecord r;
  std::copy(std::begin(kKeyPrefix), std::end(kKeyPrefix), r.begin());
  std::copy(publicKey.begin(), publicKey.end(), r.begin() + 4);
  return r;
}

std::string PeerID(std::span<const uint8_t> record) {
  // Identity multihash: code 0x00, then the length. The length is an unsigned
  // varint, one byte for every record shorter than 128 bytes (the 36-byte
  // key record gives 0x24).
  std::vector<uint8_t> n{0x00};
  size_t len = record.size();
  while (len >= 0x80) {
    n.push_back(static_cast<uint8_t>(len | 0x80));
    len >>= 7;
  }
  n.push_back(static_cast<uint8_t>(len));
  n.insert(n.end(), record.begin(), record.end());

  size_t zeros = 0;
  while (zeros < n.size() && n[zeros] == 0) zeros++;
  // Base 58 by repeated division of the big-endian number, least significant
  // digit first.
  std::string digits;
  std::vector<uint8_t> num(n.begin() + zeros, n.end());
  while (!num.empty()) {
    unsigned rem = 0;
    std::vector<uint8_t> quotient;
    quotient.reserve(num.size());
    for (uint8_t b : num) {
      unsigned cur = rem * 256 + b;
      uint8_t q = static_cast<uint8_t>(cur / 58);
      rem = cur % 58;
      if (!quotient.empty() || q != 0) quotient.push_back(q);
    }
    digits.push_back(kBase58[rem]);
    num = std::move(quotient);
  }
  std::string out(zeros, '1');
  out.append(digits.rbegin(), digits.rend());
  return out;
}

std::string SigningBytes(const Envelope& e) {
  std::string s = "ostrelx-cloud-test/v1\nPOST\n";
  s += kAgentPath;
  s += '\n';
  s += e.peer;
  s += '\n';
  s += std::to_string(e.at);
  s += '\n';
  s += e.nonce;
  s += '\n';
  s += crypto::hex(crypto::sha256(e.body));
  return s;
}

namespace detail {

template <class Out>
void encode(Out& o, const Agent& v) {
  omitEmpty(o, "computer_control", v.computer_control);
  o.put("auto_test", v.auto_test);
  o.put("action", v.action);
  o.put("consent", v.consent);
  o.put("session", v.session);
  o.put("consented", v.consented);
  o.put("expires", v.expires);
  o.put("name", v.name);
  o.put("os", v.os);
  o.put("version", v.version);
  omitEmpty(o, "job", v.job);
  if (v.reply) o.record("reply", *v.reply);
}

template <class Out>
void encode(Out& o, const Envelope& v) {
  o.put("peer", v.peer);
  o.put("public", v.publicKey);
  o.put("at", v.at);
  o.put("nonce", v.nonce);
  o.raw("body", v.body);
  o.put("signature", v.signature);
}

namespace {

Result<Agent> decodeAgent(const In& in) {
  Members m(in);
  Agent a;
  a.computer_control = m.boolean("computer_control");
  a.auto_test = m.boolean("auto_test");
  a.action = m.str("action");
  a.consent = m.str("consent");
  a.session = m.str("session");
  a.consented = m.integer("consented");
  a.expires = m.integer("expires");
  a.name = m.str("name");
  a.os = m.str("os");
  a.version = m.str("version");
  a.job = m.str("job");
  a.reply = nestedRecord<Reply>(m, "reply", decodeReply);
  OSTREL_TRY(m.done());
  return a;
}

Result<Envelope> decodeEnvelope(const In& in) {
  Members m(in);
  Envelope e;
  e.peer = m.str("peer");
  e.publicKey = m.str("public");
  e.at = m.integer("at");
  e.nonce = m.str("nonce");
  e.body = m.raw("body");
  e.signature = m.str("signature");
  OSTREL_TRY(m.done());
  return e;
}

}  // namespace
}  // namespace detail

Result<std::string> Encode(const Agent& v) { return detail::encodeText(v, "Agent"); }
Result<json::Value> ToValue(const Agent& v) { return detail::encodeValue(v, "Agent"); }
Result<Agent> DecodeAgent(std::string_view text) {
  return detail::decodeText<Agent>(text, "Agent", detail::decodeAgent);
}
Result<std::string> Encode(const Envelope& v) { return detail::encodeText(v, "Envelope"); }
Result<Envelope> DecodeEnvelope(std::string_view text) {
  return detail::decodeText<Envelope>(text, "Envelope", detail::decodeEnvelope);
}

Result<Envelope> BuildEnvelope(const crypto::PrivateKey& key, std::string peer, int64_t at, std::string nonce,
                               std::string body) {
  Envelope e;
  e.peer = std::move(peer);
  KeyRecord record = PublicKeyRecord(std::span<const uint8_t, 32>(key.data() + 32, 32));
  e.publicKey = crypto::base64(record);
  e.at = at;
  e.nonce = std::move(nonce);
  e.body = std::move(body);
  OSTREL_ASSIGN_OR_RETURN(auto sig, crypto::ed25519Sign(key, crypto::view(SigningBytes(e))), "sign envelope");
  e.signature = crypto::base64(sig);
  return e;
}

Result<std::string> NewEnvelope(const crypto::PrivateKey& key, std::string_view peer, Clock& clock,
                                const Agent& body) {
  OSTREL_ASSIGN_OR_RETURN(auto text, Encode(body));
  OSTREL_ASSIGN_OR_RETURN(auto e, BuildEnvelope(key, std::string(peer), clock.nowMillis(), NewID(), std::move(text)));
  return Encode(e);
}

Result<Verified> VerifyEnvelope(std::string_view requestBody) {
  OSTREL_ASSIGN_OR_RETURN(auto e, DecodeEnvelope(requestBody));
  // The raw bytes of an object always begin with its brace.
  if (e.body.empty() || e.body.front() != '{') return fail("envelope body must be a JSON object");

  auto record = crypto::unbase64(e.publicKey);
  if (!record || record->size() != 36 || !std::equal(std::begin(kKeyPrefix), std::end(kKeyPrefix), record->begin()))
    return fail("envelope public key is not an Ed25519 key record");
  if (e.peer != PeerID(*record)) return fail("envelope peer does not match its public key");

  auto sig = crypto::unbase64(e.signature);
  std::span<const uint8_t> publicKey(record->data() + 4, 32);
  if (!sig || sig->size() != 64 || !crypto::ed25519Verify(publicKey, crypto::view(SigningBytes(e)), *sig))
    return fail("envelope signature does not verify");
  return Verified{std::move(e.peer), e.at, std::move(e.nonce), std::move(e.body), std::move(e.publicKey)};
}

}  // namespace ostrel::testcontrolwire
