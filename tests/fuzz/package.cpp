// inspectPackage on archive bytes. What it accepts has a valid manifest that
// survives its own encoding and an executable of this platform within the
// size bound. The run's -malloc_limit_mb (package.options) holds every single
// allocation under the 64 MiB bounds, however large the sizes an archive
// claims.
#include "foundation/plugin/sdk.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  auto contents = plugin::inspectPackage(std::span<const uint8_t>(data, size));
  if (!contents) return 0;
  FUZZ_CHECK(contents->manifest.Validate().has_value());
  FUZZ_CHECK(plugin::checkExecutable(contents->executable).has_value());
  FUZZ_CHECK(int64_t(contents->executable.size()) <= plugin::kMaxPackageSize);
  auto again = plugin::parseManifest(json::dump(plugin::toJson(contents->manifest)));
  FUZZ_CHECK(again && *again == contents->manifest);
  return 0;
}
