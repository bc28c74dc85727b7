// The desktop installation, the cases every platform shares.
#include "foundation/desktop/install.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/desktop/install_test_fixture.h"

namespace ostrel::desktop::testsupport {
namespace {

TEST_F(InstallTest, UnknownRolesTouchNothing) {
  // Roles must match exactly: an empty name, another letter case and a trailing space are refused
  // like an unrelated word.
  for (std::string role : {"", "Base", "CENTER", "other", "base "}) {
    auto in = Install(role);
    ASSERT_FALSE(in) << role;
    EXPECT_EQ(in.error().text(), "unknown product");
    auto un = Uninstall(role);
    ASSERT_FALSE(un) << role;
    EXPECT_EQ(un.error().text(), "unknown product");
  }
  // Both functions check the role before looking up a folder, so not even a directory may appear.
  EXPECT_TRUE(nothingInstalled());
}

}  // namespace
}  // namespace ostrel::desktop::testsupport
