// A plugin's standard output: the reply line reader and the reply decoder.
// The first input byte picks the line limit (below 0x80: that many bytes, so
// that small inputs reach the limit; else the real 3 MiB), the rest is the
// output stream. Lines come back exactly as the stream splits at line feeds,
// less one carriage return before each, until the first line over the limit,
// which fails with "plugin response too large"; the stream's end is "EOF".
// Every line that decodes as a Reply survives re-encoding.
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/modules/testcontrolwire/wire.h"
#include "foundation/plugin/process.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace ostrel;

constexpr size_t kReplyLimit = 3 << 20;
int streamFd = -1;
int wakeFd = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  streamFd = memfd_create("plugin-output", MFD_CLOEXEC);
  wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (streamFd < 0 || wakeFd < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t limit = data[0] < 0x80 ? data[0] : kReplyLimit;
  std::string_view stream = fuzz::text(data + 1, size - 1);
  FUZZ_CHECK(ftruncate(streamFd, 0) == 0);
  FUZZ_CHECK(pwrite(streamFd, stream.data(), stream.size(), 0) == ssize_t(stream.size()));
  FUZZ_CHECK(lseek(streamFd, 0, SEEK_SET) == 0);
  plugin::LineReader reader(streamFd, wakeFd);

  size_t at = 0;
  for (;;) {
    auto line = plugin::readLine(reader, limit);
    if (at == stream.size()) {
      FUZZ_CHECK(!line && line.error().message() == plugin::kErrEOF);
      break;
    }
    size_t nl = stream.find('\n', at);
    size_t end = nl == std::string_view::npos ? stream.size() : nl;
    std::string_view want = stream.substr(at, end - at);
    if (want.ends_with('\r')) want.remove_suffix(1);
    if (want.size() > limit) {
      FUZZ_CHECK(!line && line.error().message() == plugin::kErrResponseTooLarge);
      break;  // the rest of that line is still in the reader
    }
    FUZZ_CHECK(line && *line == want);
    at = nl == std::string_view::npos ? stream.size() : nl + 1;

    if (auto reply = testcontrolwire::DecodeReply(*line)) {
      auto text = testcontrolwire::Encode(*reply);
      FUZZ_CHECK(text.has_value());
      auto again = testcontrolwire::DecodeReply(*text);
      FUZZ_CHECK(again && *again == *reply);
    }
  }
  return 0;
}
