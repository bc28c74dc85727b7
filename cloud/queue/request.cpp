#include "cloud/queue/request.h"

#include "cloud/queue/queue.h"
#include "cloud/store/job_json.h"
#include "core/http/json_reply.h"
#include "core/json/raw.h"
#include "core/modules/testcontrolwire/id.h"
#include "core/strings/strings.h"

namespace ostrel::cloud::queue {
namespace tcw = testcontrolwire;

namespace {

bool isJsonMediaType(std::string_view v) {
  auto semi = v.find(';');
  return strings::EqualFoldAscii(strings::Trim(v.substr(0, semi), strings::Space::httpOws), "application/json");
}

class RefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "agent request refused"; }
  std::string message(int status) const override { return strf("HTTP %d", status); }
};

std::unexpected<Error> refuse(int status, std::string text) { return fail(refusal(status, std::move(text))); }

}  // namespace

const std::error_category& refusalCategory() {
  static const RefusalCategory category;
  return category;
}

Error refusal(int status, std::string text) {
  return Error::of(std::error_code(status, refusalCategory()), std::move(text));
}

int refusalStatus(const Error& e) {
  std::error_code c = e.find(refusalCategory());
  return c ? c.value() : 400;
}

Result<AgentRequest> checkRequest(const http::Request& r, int64_t now) {
  if (r.method != "POST") return refuse(405, "method not allowed");
  if (r.body.size() > kBodyLimit) return refuse(413, "request body too large");
  if (!isJsonMediaType(r.headers.get("Content-Type"))) return refuse(400, "Content-Type application/json required");

  auto v = tcw::VerifyEnvelope(r.body);
  if (!v) return refuse(401, v.error().text());
  if (v->at < now - kClockSkewMillis || v->at > now + kClockSkewMillis)
    return refuse(401, "envelope time outside the accepted window");
  if (!tcw::ValidID(v->nonce)) return refuse(401, "envelope nonce must be an identifier");

  auto body = checkAgentBody(v->body);
  if (!body) return std::unexpected(std::move(body.error()));
  // A consent time ahead of the clock would be stored and then outrank the
  // agent's real consent for good (consent never goes back).
  if (body->consented > now + kClockSkewMillis) return refuse(400, "consent time is ahead of the server's clock");

  AgentRequest out;
  out.call.peer = std::move(v->peer);
  out.call.publicKey = std::move(v->publicKey);
  out.call.at = v->at;
  // One spelling per nonce, so that case cannot make a replay look new.
  out.call.nonce = v->nonce;
  strings::LowerAsciiInPlace(out.call.nonce);
  out.call.session = body->session;
  out.call.consented = body->consented;
  out.call.name = body->name;
  out.call.os = body->os;
  out.call.version = body->version;
  out.call.computerControl = body->computer_control;
  out.body = std::move(*body);
  return out;
}

Result<tcw::Agent> checkAgentBody(std::string_view text) {
  auto body = tcw::DecodeAgent(text);
  if (!body) return refuse(400, body.error().text());
  if (body->consent != tcw::kConsentScheme) return refuse(400, "unsupported consent");
  if (!tcw::ValidID(body->session)) return refuse(400, "consent session must be an identifier");
  if (body->consented <= 0) return refuse(400, "consent time required");
  if (body->name.empty() || body->name.size() > kNameLimit) return refuse(400, "name must be 1-128 bytes");
  if (body->os.size() > kPeerFieldLimit) return refuse(400, "os must be at most 256 bytes");
  if (body->version.size() > kPeerFieldLimit) return refuse(400, "version must be at most 256 bytes");
  if (body->action != "poll" && body->action != "result" && body->action != "disable")
    return refuse(400, "unknown action");
  return std::move(*body);
}

std::optional<http::Response> admitHeader(const http::Request& r) {
  if (r.path != tcw::kAgentPath) return std::nullopt;
  std::string length = r.headers.get("Content-Length");
  if (length.empty()) return std::nullopt;
  // Digits only (the server's parser has refused anything else); a length
  // too long to count is over the limit too.
  uint64_t n = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > kBodyLimit) break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n <= kBodyLimit) return std::nullopt;
  return http::JSONError(413, "request body too large");
}

Result<store::ResultCall> resultOf(const tcw::Agent& body) {
  if (!tcw::ValidID(body.job) || !body.reply) return refuse(400, "result requires a job id and a reply");
  if (!body.reply->id.empty() && store::canonicalId(body.reply->id) != store::canonicalId(body.job))
    return refuse(400, "reply names another job");
  store::ResultCall out;
  out.job = store::canonicalId(body.job);
  tcw::Reply stored = *body.reply;
  if (stored.frame && !store::frameMediaType(stored.frame->mime)) {
    // The portal sends a frame back with its media type as Content-Type:
    // only the image types it serves are kept. The job still ends (the
    // agent would otherwise offer this result for ever), as a failure that
    // says why, without the frame.
    stored.frame.reset();
    stored.ok = false;
    stored.code = kFrameRefusedCode;
    stored.error = kFrameRefusedText;
  }
  out.ok = stored.ok;
  if (stored.frame && !stored.frame->data.empty()) {
    out.frame = store::FrameImage{stored.frame->mime,
                                  std::string(stored.frame->data.begin(), stored.frame->data.end())};
    stored.frame->data.clear();
  }
  auto text = tcw::Encode(stored);
  if (!text) return refuse(400, text.error().text());
  out.reply = std::move(*text);
  return out;
}

http::Response jobResponse(const store::Job& j) {
  json::ObjectWriter answer;
  answer.putRaw("job", store::JobJSON(j));
  return http::JSONBodyReply(200, answer.finish());
}

http::Response noJobResponse() { return http::JSONBodyReply(200, R"({"job":null})"); }

}  // namespace ostrel::cloud::queue
