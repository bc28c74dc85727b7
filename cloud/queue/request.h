// Internal to the queue: checking one agent request (envelope, time, body
// rules) and the JSON answers, free of any event loop so they can be tested
// on their own.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cloud/store/store.h"
#include "core/errors/error.h"
#include "core/http/message.h"
#include "core/modules/testcontrolwire/envelope.h"

namespace ostrel::cloud::queue {

// Bounds of the peer fields an agent reports: its name (as the agent keeps
// it), and its os and version, which the queue only stores and shows.
inline constexpr size_t kNameLimit = 128;
inline constexpr size_t kPeerFieldLimit = 256;

// The reply stored in place of one whose frame has a media type the portal
// does not serve.
inline constexpr const char* kFrameRefusedCode = "invalid_frame";
inline constexpr const char* kFrameRefusedText = "capture refused: frame media type must be image/jpeg or image/png";

// A refused request's error carries the HTTP status of its answer (400,
// 401, 403, 405 or 413) as a code of this category; its text is the
// answer's "error".
const std::error_category& refusalCategory();
Error refusal(int status, std::string text);
// The status of a refusal; 400 for an error that carries none.
int refusalStatus(const Error& e);

struct AgentRequest {
  store::AgentCall call;
  testcontrolwire::Agent body;
};

// The checks that need no storage: method, media type, size, envelope,
// time against now, the Agent body's rules and a consent time not ahead of
// now.
Result<AgentRequest> checkRequest(const http::Request& r, int64_t now);

// The Agent body's rules, on the body bytes of an envelope already verified.
Result<testcontrolwire::Agent> checkAgentBody(std::string_view text);

// Refuses, from its header alone, an agent request whose declared body is
// over the limit, as JSON like every other refusal and before any of the body
// is read. Other paths, and bodies within the limit or of undeclared length,
// pass (the server's own body limit still cuts off the latter).
std::optional<http::Response> admitHeader(const http::Request& r);

// The reply of a "result" as stored: the Reply without the frame's image,
// which travels separately, and the job id in lower case. A frame of any
// media type but image/jpeg and image/png is dropped and the reply becomes a
// failure (kFrameRefusedCode). Refused when job or reply is missing or they
// name different jobs.
Result<store::ResultCall> resultOf(const testcontrolwire::Agent& body);

// Answers.
// 200 {"job": <Job>} with the command spliced in byte for byte.
http::Response jobResponse(const store::Job& job);
http::Response noJobResponse();

}  // namespace ostrel::cloud::queue
