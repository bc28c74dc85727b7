#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/agent/protect.h"

namespace ostrel::agent {
namespace {

namespace fs = std::filesystem;

TEST(ProtectDirectory, TightensModeAndRefusesWhatItCannotProtect) {
  fs::path dir = fs::temp_directory_path() / ("protect-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "state");
  ::chmod((dir / "state").c_str(), 0755);
  ASSERT_TRUE(ProtectDirectory(dir / "state"));
  struct stat st;
  ::stat((dir / "state").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  fs::create_symlink(dir / "state", dir / "link");
  auto link = ProtectDirectory(dir / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text().rfind("protect agent state: ", 0), 0u);

  auto missing = ProtectDirectory(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "state").c_str(), 12345, 12345), 0);
    auto foreign = ProtectDirectory(dir / "state");
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().text().find("owned by user 12345"), std::string::npos);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::agent
