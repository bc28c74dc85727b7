// The agent queue's intake of one agent request, before any storage: the
// envelope, its time and nonce, the Agent body's rules, and a result's reply
// as the store would keep it.
//
// The first input byte picks the surface: bit 0 takes the rest as the Agent
// body of an envelope already verified (so that mutations reach the body
// rules past the signature), else the rest is the whole request body as the
// queue receives it, at the time the seed envelopes were signed.
//
// Properties: nobody can sign without the key, so an accepted request carries
// one of the seed envelopes' signed texts; its peer is the one its key record
// names, its nonce is kept in one spelling, and its body is what the body
// rules accept on their own, with a consent time not ahead of the clock. An
// accepted body keeps every rule and is accepted again after re-encoding. A
// stored result names the job of the body (in lower case), keeps the reply
// without the image bytes, and the image apart; a frame of a media type the
// portal does not serve is dropped and the reply fails.
#include <set>

#include "cloud/queue/queue.h"
#include "cloud/queue/request.h"
#include "core/crypto/crypto.h"
#include "core/modules/testcontrolwire/envelope.h"
#include "core/modules/testcontrolwire/id.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/signed_seeds.h"

namespace {

using namespace ostrel;
using namespace ostrel::cloud::queue;
namespace tcw = ostrel::testcontrolwire;

// The seed envelopes were signed at this time (and up to 2 ms later).
constexpr int64_t kNow = 1765432100000;
std::set<std::string> signedTexts;

void result(const tcw::Agent& body) {
  auto r = resultOf(body);
  if (!r) return;
  FUZZ_CHECK(tcw::ValidID(body.job) && body.reply && r->job == ostrel::cloud::store::canonicalId(body.job));
  auto stored = tcw::DecodeReply(r->reply);
  FUZZ_CHECK(stored.has_value());
  tcw::Reply want = *body.reply;
  // A frame the portal would not serve is dropped and the reply fails.
  if (want.frame && !ostrel::cloud::store::frameMediaType(want.frame->mime)) {
    want.frame.reset();
    want.ok = false;
    want.code = kFrameRefusedCode;
    want.error = kFrameRefusedText;
  }
  FUZZ_CHECK(r->ok == want.ok);
  bool image = want.frame && !want.frame->data.empty();
  FUZZ_CHECK(r->frame.has_value() == image);
  if (image) {
    FUZZ_CHECK(r->frame->mime == want.frame->mime &&
               r->frame->bytes == std::string(want.frame->data.begin(), want.frame->data.end()));
    want.frame->data.clear();
  }
  FUZZ_CHECK(*stored == want);
}

void body(const tcw::Agent& b) {
  FUZZ_CHECK(b.consent == tcw::kConsentScheme && tcw::ValidID(b.session) && b.consented > 0);
  FUZZ_CHECK(!b.name.empty() && b.name.size() <= kNameLimit);
  FUZZ_CHECK(b.os.size() <= kPeerFieldLimit && b.version.size() <= kPeerFieldLimit);
  FUZZ_CHECK(b.action == "poll" || b.action == "result" || b.action == "disable");
  auto text = tcw::Encode(b);
  FUZZ_CHECK(text.has_value());
  auto again = checkAgentBody(*text);
  FUZZ_CHECK(again && *again == b);
  if (b.action == "result") result(b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const auto& text : fuzz::seedEnvelopes()) {
    auto e = tcw::DecodeEnvelope(text);
    if (!e || !tcw::VerifyEnvelope(text)) std::abort();
    signedTexts.insert(tcw::SigningBytes(*e));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz::text(data + 1, size - 1);
  if (data[0] & 1) {
    if (auto b = checkAgentBody(rest)) body(*b);
    return 0;
  }

  http::Request r;
  r.method = "POST";
  r.path = std::string(tcw::kAgentPath);
  r.target = r.path;
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  r.body = std::string(rest);
  r.remoteAddress = "127.0.0.1:40000";
  auto checked = checkRequest(r, kNow);
  if (!checked) {
    int status = refusalStatus(checked.error());
    FUZZ_CHECK(status == 400 || status == 401 || status == 413);
    return 0;
  }
  const auto& call = checked->call;
  auto v = tcw::VerifyEnvelope(rest);
  FUZZ_CHECK(v.has_value());
  tcw::Envelope signedPart{.peer = v->peer, .at = v->at, .nonce = v->nonce, .body = v->body};
  FUZZ_CHECK(signedTexts.contains(tcw::SigningBytes(signedPart)));
  FUZZ_CHECK(call.peer == v->peer && call.at == v->at);
  FUZZ_CHECK(tcw::ValidID(call.nonce));
  for (char c : call.nonce) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  auto record = crypto::unbase64(call.publicKey);
  FUZZ_CHECK(record && tcw::PeerID(*record) == call.peer);

  auto alone = checkAgentBody(v->body);
  FUZZ_CHECK(alone && *alone == checked->body);
  FUZZ_CHECK(call.session == alone->session && call.consented == alone->consented && call.name == alone->name);
  FUZZ_CHECK(call.consented <= kNow + kClockSkewMillis);
  body(checked->body);
  return 0;
}
