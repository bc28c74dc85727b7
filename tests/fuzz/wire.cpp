// Command, job and reply records from outside text: decoding, admission and
// re-encoding. A record that decodes must encode, and its encoding must decode
// to the same value and encode to the same text again; an admitted command
// stays admitted after that round trip.
#include "core/modules/testcontrolwire/wire.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace ostrel;
using namespace ostrel::testcontrolwire;

template <class T, class Decode>
void roundTrip(const T& v, Decode decode) {
  auto text = Encode(v);
  FUZZ_CHECK(text.has_value());  // raw members came from parsed text
  auto again = decode(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == v);
  auto text2 = Encode(*again);
  FUZZ_CHECK(text2.has_value() && *text2 == *text);
  // The value encoder says the same as the text encoder.
  auto value = ToValue(v);
  auto parsed = json::parse(*text);
  FUZZ_CHECK(value.has_value() && parsed.has_value() && *value == *parsed);
}

void command(const Command& c) {
  bool admitted = Validate(c).has_value();
  roundTrip(c, DecodeCommand);
  auto again = DecodeCommand(*Encode(c));
  FUZZ_CHECK(Validate(*again).has_value() == admitted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::text(data, size);
  if (auto c = DecodeCommand(text)) command(*c);
  if (auto j = DecodeJob(text)) {
    roundTrip(*j, DecodeJob);
    command(j->command);
  }
  if (auto r = DecodeReply(text)) roundTrip(*r, DecodeReply);
  return 0;
}
