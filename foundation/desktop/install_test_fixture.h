// The fixture of the desktop installation's tests: the cases every platform
// shares (install_test.cpp) and each platform's own
// (install_linux_test.cpp, install_windows_test.cpp), which also gives the
// place the installation writes to.
#pragma once

#include <gtest/gtest.h>

#include <memory>

namespace ostrel::desktop::testsupport {

class InstallTest : public ::testing::Test {
 protected:
  // Where the installation writes during the test, and how to put it back
  // afterwards: the platform's.
  struct Sandbox;

  void SetUp() override;
  void TearDown() override;
  // True when no installation is left where this platform puts one.
  bool nothingInstalled() const;

  std::shared_ptr<Sandbox> sandbox_;
};

}  // namespace ostrel::desktop::testsupport
