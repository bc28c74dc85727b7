// What the programs plugin's tests share (programs_test.cpp) and what each
// platform's test file gives them (programs_posix_test.cpp,
// programs_windows_test.cpp): the programs the cases run, with what each
// platform answers.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "plugins/common/installed_testing.h"

namespace ostrel::plugins::testsupport {

inline Command exec(std::string program, std::vector<std::string> args = {}, std::string dir = {},
                    int64_t timeout = 0) {
  Command c = op("computer.exec");
  c.computer = testcontrolwire::ComputerCommand{std::move(program), std::move(args), std::move(dir), timeout};
  return c;
}

inline Command task(const char* name, const std::string& id) {
  Command c = op(name);
  c.job = id;
  return c;
}

// The numbers printed on separate lines of text.
inline std::vector<int64_t> pidsIn(const std::string& text) {
  std::vector<int64_t> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) out.push_back(std::stoll(line));
  }
  return out;
}

class ProgramsTest : public ::testing::Test {
 protected:
  InstalledPlugins plugins_{"programs"};
  ostrel::testing::TempDir tmp_;
};

// A program that ends by itself, and how.
struct EndingProgram {
  const char* name;
  Command command;
  int64_t exitCode;  // -1: none, it was killed by signal
  int64_t signal;
  const char* out;
  const char* err;
};
std::vector<EndingProgram> endingPrograms();

// A program that cannot start, and the reply code that says why.
struct UnstartableProgram {
  const char* name;
  Command command;
  const char* code;
};
// tmp: a directory the cases may write to.
std::vector<UnstartableProgram> unstartablePrograms(const ostrel::testing::TempDir& tmp);

// A program that prints about 1.3 MB, and what it prints.
std::pair<Command, std::string> largeOutput();
// A program that writes 3,000,000 NUL bytes to standard output and as many
// to standard error.
Command nulOutput();

}  // namespace ostrel::plugins::testsupport
