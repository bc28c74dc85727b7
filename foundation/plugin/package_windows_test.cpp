/*
 * Checks the Windows platform values and that checkExecutable looks only at the first two bytes,
 * where case and order count and shorter input is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/plugin/sdk.h"

namespace ostrel::plugin {
namespace {

TEST(WindowsPackage, PlatformValuesAndTheExecutableCheck) {
  EXPECT_EQ(packagePlatform().os, "windows");
  EXPECT_EQ(packagePlatform().arch, "amd64");
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"MZ", true},
      {std::string("MZ\x90\0", 4) + std::string(1000, 'x'), true},
      {"M", false},
      {"", false},
      {"mz", false},
      {"ZM", false},
      {"\x7f"
       "ELF",
       false},
  };
  for (const auto& c : cases) {
    auto r = checkExecutable(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.bytes;
    // The error is read only from a failed result, so a wrong success is reported once, above.
    if (!c.ok && !r) EXPECT_EQ(r.error().text(), "Windows plugin executable required");
  }
}

}  // namespace
}  // namespace ostrel::plugin
