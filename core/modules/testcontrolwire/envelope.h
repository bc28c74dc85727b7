// The signed envelope of the agent queue, and the peer identifier.
//
// Every request the plugin base sends to the agent queue is one Envelope: the
// sender's peer identifier and public key record, the time, a fresh nonce, the
// body record (Agent) embedded byte for byte, and an Ed25519 signature over
// SigningBytes. The receiver checks it with VerifyEnvelope; freshness of `at`
// and replay of `nonce` are the receiver's policy, not checked here.
//
// Thread safety: records are plain values; every function is pure (NewEnvelope
// reads the given clock and the random source) and may be called from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context/clock.h"
#include "core/crypto/crypto.h"
#include "core/errors/error.h"
#include "core/json/json.h"
#include "core/modules/testcontrolwire/wire.h"

namespace ostrel::testcontrolwire {

// The request path that enters the signed text.
inline constexpr std::string_view kAgentPath = "/api/account/test-control/agent";
// A "result" request with this header (value "1") asks the queue to answer
// with the peer's next job as a poll would, saving the poll's round trip. A
// queue that does so sets the same header on its answer; without it the
// answer's job is not the agent's to run (a queue that knows nothing of this
// hands out work only to polls).
inline constexpr std::string_view kNextJobHeader = "Ostrel-Next-Job";
// A "poll" with this header (value "1") asks the queue to answer at once,
// with null when no job waits, instead of holding it: the base sends it
// until it knows itself connected (after a start or a lost connection under
// a consent the queue already has). A queue that does so sets the same header
// on its answer; any other ignores it and holds the poll as before.
inline constexpr std::string_view kAnswerNowHeader = "Ostrel-Answer-Now";
// The consent scheme this program acts under (Agent::consent).
inline constexpr std::string_view kConsentScheme = "portal-v1";

// Public key record: 0x08 0x01 0x12 0x20, then the 32-byte Ed25519 public key.
using KeyRecord = std::array<uint8_t, 36>;
KeyRecord PublicKeyRecord(std::span<const uint8_t, 32> publicKey);

// The 52-character peer identifier of a key record: base58 of 0x00, the
// record's length, the record; one "1" per leading zero byte.
std::string PeerID(std::span<const uint8_t> record);

// The body record of every envelope. Members in this order; computer_control
// is left out when false, job when empty, reply when absent.
struct Agent {
  bool computer_control = false;
  bool auto_test = false;
  std::string action;   // "poll", "result" or "disable"
  std::string consent;  // kConsentScheme
  std::string session;
  int64_t consented = 0;  // Unix milliseconds
  int64_t expires = 0;
  std::string name;
  std::string os;
  std::string version;
  std::string job;
  std::optional<Reply> reply;
  bool operator==(const Agent&) const = default;
};

// The whole request body sent to the agent queue.
struct Envelope {
  std::string peer;
  std::string publicKey;  // JSON "public": the key record, standard base64
  int64_t at = 0;         // Unix milliseconds
  std::string nonce;
  std::string body;  // raw JSON: the exact bytes that were hashed
  std::string signature;  // standard base64 of the 64-byte signature
  bool operator==(const Envelope&) const = default;
};

Result<std::string> Encode(const Agent& v);
Result<json::Value> ToValue(const Agent& v);
Result<Agent> DecodeAgent(std::string_view text);
// The body is spliced in verbatim; encoding fails when it is not well-formed.
Result<std::string> Encode(const Envelope& v);
Result<Envelope> DecodeEnvelope(std::string_view text);

// The signed text: "ostrelx-cloud-test/v1", "POST", kAgentPath, peer, at in
// decimal, nonce and the lower-case hex SHA-256 of the body bytes, joined by
// line feeds. public and signature do not enter it.
std::string SigningBytes(const Envelope& e);

// Builds and signs one envelope. key is the 64-byte private key (seed, then
// public key); peer is PeerID of its key record, computed once by the caller;
// body is the encoded Agent record.
Result<Envelope> BuildEnvelope(const crypto::PrivateKey& key, std::string peer, int64_t at, std::string nonce,
                               std::string body);

// One request body ready to send: encodes body, reads the clock once, draws a
// fresh nonce, signs, and encodes the envelope.
Result<std::string> NewEnvelope(const crypto::PrivateKey& key, std::string_view peer, Clock& clock,
                                const Agent& body);

// What a verified envelope proves.
struct Verified {
  std::string peer;
  int64_t at = 0;
  std::string nonce;
  std::string body;       // the exact body bytes that were signed
  std::string publicKey;  // the key record as sent (standard base64)
};

// Checks a request body as the agent queue receives it: the envelope parses,
// its body is a JSON object (taken as the exact bytes of the request), public
// is strict base64 of a 36-byte Ed25519 key record, peer is PeerID of that
// record, and signature verifies over SigningBytes.
Result<Verified> VerifyEnvelope(std::string_view requestBody);

}  // namespace ostrel::testcontrolwire
