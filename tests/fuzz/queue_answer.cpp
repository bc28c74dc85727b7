// The agent queue's answer to an exchange, as the agent reads the body of a
// 200 reply: a JSON object whose member "job" holds the job handed out, or is
// null or absent.
//
// Properties: an answer is taken only when it is a JSON object; the job the
// agent reads is the one the object's last "job" member holds (the bytes the
// agent decodes and the parsed document agree); a job that decodes survives
// re-encoding, and its command's admission does not change on the way.
#include "core/json/json.h"
#include "core/json/raw.h"
#include "core/modules/testcontrolwire/wire.h"
#include "foundation/agent/agent.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace ostrel;
namespace tcw = ostrel::testcontrolwire;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = fuzz::text(data, size);
  auto answer = agent::decodeAnswer(body);
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) {
    FUZZ_CHECK(!answer);
    return 0;
  }
  auto member = doc->find("job");
  bool none = member == doc->end() || member->is_null();
  if (!answer) {
    // Only a job that does not decode makes a JSON object fail.
    FUZZ_CHECK(!none);
    auto raw = json::rawMember(body, "job");
    FUZZ_CHECK(raw && !tcw::DecodeJob(*raw));
    return 0;
  }
  FUZZ_CHECK(answer->has_value() == !none);
  if (none) return 0;

  const tcw::Job& job = **answer;
  auto raw = json::rawMember(body, "job");
  FUZZ_CHECK(raw.has_value());
  auto rawDoc = json::parse(*raw);
  FUZZ_CHECK(rawDoc && *rawDoc == *member);

  auto text = tcw::Encode(job);
  FUZZ_CHECK(text.has_value());
  auto again = tcw::DecodeJob(*text);
  FUZZ_CHECK(again && *again == job);
  FUZZ_CHECK(tcw::Validate(again->command).has_value() == tcw::Validate(job.command).has_value());
  return 0;
}
