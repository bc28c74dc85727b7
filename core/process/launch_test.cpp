// The launcher against real children, the same cases on every platform;
// the programs and the system's answers are the platform test file's.
#include "core/process/launch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "core/process/launch_test_support.h"

namespace ostrel::process::testsupport {
namespace {

TEST_F(LaunchTest, Options) {
  auto [sealedPath, sealedName] = sealedProgram();
  auto image = Image::Seal(fileBytes(sealedPath), sealedName.c_str());
  ASSERT_TRUE(image) << image.error().text();
  const OptionCases all = optionCases(*image);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : all.environment) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setEnv(name.c_str(), value.c_str());
  }
  for (const auto& c : all.cases) {
    SCOPED_TRACE(c.name);
    Pipe in, out;
    LaunchOptions o;
    o.path = all.program;
    o.argv = {all.argv0};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.fds = {{0, in.r}, {c.report, out.w}};
    if (c.setUp) c.setUp(o, dir_);
    auto id = Launch(o);
    ASSERT_TRUE(id) << id.error().code.message();
    out.closeWrite();
    std::string got = readAll(out.r);
    in.closeWrite();
    auto status = Wait(*id);
    ASSERT_TRUE(status) << status.error().text();
    if (c.judge) {
      c.judge(got);
    } else {
      std::string want = c.want;
      for (auto [from, to] :
           {std::pair<std::string, std::string>{"$PID", std::to_string(*id)}, {"$DIR", dir_.string()}}) {
        if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
      }
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(status->code, 0);
  }
  for (const auto& [name, old] : saved) setEnv(name.c_str(), old ? old->c_str() : nullptr);
}

TEST_F(LaunchTest, FailuresNameTheirStep) {
  std::string plain = (dir_ / kPlainFile).string();
  std::ofstream(plain) << "not a program";
  for (const auto& c : failureCases(plain)) {
    SCOPED_TRACE(c.name);
    LaunchOptions o;
    o.path = c.path;
    o.searchPath = c.searchPath;
    o.dir = c.dir;
    auto id = Launch(o);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().step, c.step);
    EXPECT_EQ(id.error().code.value(), c.code) << id.error().code.message();
  }
}

}  // namespace
}  // namespace ostrel::process::testsupport
