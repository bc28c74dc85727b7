// inspectPackage on archive bytes. What it accepts has a valid manifest that
// survives its own encoding and an executable of this platform within the
// size bound. The run's -malloc_limit_mb (package.options) holds every single
// allocation under the 64 MiB bounds, however large the sizes an archive
// claims.
//
// Mutated archives rarely get past the entries' checksums, so an input that
// does not begin like a ZIP file is taken as the text of plugin.json and
// packed, beside a valid executable, the way the release tool packs it: that
// reaches the manifest rules through the same call.
#include "foundation/plugin/sdk.h"
#include "testing/release_fixture.h"
#include "tests/fuzz/fuzz.h"
#include "foundation/plugin/publish/publish.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  std::string_view input = fuzz::text(data, size);
  std::string packed;
  if (!input.starts_with("PK")) {
    static const std::string executable = testing::sampleExecutable();
    auto archive = plugin::publish::zipArchive({{plugin::kManifestEntry, std::string(input), 0},
                                            {plugin::kExecutableEntry, executable, 0, 0100755}});
    if (!archive) return 0;
    packed = std::move(*archive);
    input = packed;
  }
  auto contents = plugin::inspectPackage(input);
  if (!contents) return 0;
  FUZZ_CHECK(contents->manifest.Validate().has_value());
  FUZZ_CHECK(plugin::checkExecutable(contents->executable).has_value());
  FUZZ_CHECK(int64_t(contents->executable.size()) <= plugin::kMaxPackageSize);
  auto again = plugin::parseManifest(json::dump(plugin::toJson(contents->manifest)));
  FUZZ_CHECK(again && *again == contents->manifest);
  return 0;
}
