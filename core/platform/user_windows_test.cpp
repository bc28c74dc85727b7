// The user's folders on Windows: the data folder is what %LocalAppData%
// says (and its absence is an error in the program's words), the others are
// the shell's known folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/platform/user.h"

namespace ostrel::platform {
namespace {

// Sets or removes %LOCALAPPDATA% for the test's duration.
class LocalAppData {
 public:
  explicit LocalAppData(const char* value) {
    if (const char* v = std::getenv("LOCALAPPDATA")) old_ = v;
    ::_putenv_s("LOCALAPPDATA", value);
  }
  ~LocalAppData() { ::_putenv_s("LOCALAPPDATA", old_ ? old_->c_str() : ""); }

 private:
  std::optional<std::string> old_;
};

TEST(User, DataHomeIsLocalAppDataOrNamedMissing) {
  {
    LocalAppData v("C:\\Users\\someone\\AppData\\Local");
    auto d = dataHome();
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(*d, "C:\\Users\\someone\\AppData\\Local");
  }
  {
    LocalAppData v("");
    auto d = dataHome();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "%LocalAppData% is not defined");
  }
}

TEST(User, KnownFoldersAndTheAccountName) {
  for (auto [name, folder] : {std::pair{"home", home()}, std::pair{"config", configHome()}}) {
    ASSERT_TRUE(folder) << name << ": " << folder.error().text();
    std::filesystem::path p = *folder;
    EXPECT_TRUE(p.is_absolute()) << name << ": " << *folder;
    EXPECT_TRUE(std::filesystem::is_directory(p)) << name << ": " << *folder;
  }
  EXPECT_NE(userName(), "");
  EXPECT_NE(userName(), "unknown");
}

}  // namespace
}  // namespace ostrel::platform
