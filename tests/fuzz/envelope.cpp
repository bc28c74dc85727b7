// VerifyEnvelope on request bodies. Nobody can sign without the key, so an
// accepted body must carry one of the seed envelopes' signed texts: any other
// acceptance is a forgery that a mutation slipped through. An accepted body's
// verified bytes are the body a receiver's parser reads, and the peer is the
// one its key record names.
#include <set>

#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/modules/testcontrolwire/envelope.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/signed_seeds.h"

namespace {

using namespace ostrel;
using namespace ostrel::testcontrolwire;

std::set<std::string> signedTexts;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const auto& text : fuzz::seedEnvelopes()) {
    auto e = DecodeEnvelope(text);
    if (!e || !VerifyEnvelope(text)) std::abort();
    signedTexts.insert(SigningBytes(*e));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::text(data, size);
  auto v = VerifyEnvelope(text);
  if (!v) return 0;
  Envelope signedPart{.peer = v->peer, .at = v->at, .nonce = v->nonce, .body = v->body};
  FUZZ_CHECK(signedTexts.contains(SigningBytes(signedPart)));

  auto whole = json::parse(text);
  FUZZ_CHECK(whole && whole->is_object() && whole->contains("body"));
  auto body = json::parse(v->body);
  FUZZ_CHECK(body && body->is_object() && *body == (*whole)["body"]);
  auto record = crypto::unbase64(json::getString(*whole, "public"));
  FUZZ_CHECK(record && PeerID(*record) == v->peer);
  (void)DecodeAgent(v->body);
  return 0;
}
