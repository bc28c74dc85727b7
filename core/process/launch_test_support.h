// What the launcher's tests share (launch_test.cpp) and what each platform's
// test file gives them (launch_linux_test.cpp, launch_windows_test.cpp): the
// program the cases run, the cases' system-specific parts, pipes and the
// environment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/process/launch.h"

namespace ostrel::process::testsupport {

namespace fs = std::filesystem;

// Closes the descriptor fd of this process.
void closeDescriptor(int fd);

// A pipe whose ends this object closes; neither end is inherited.
struct Pipe {
  int r = -1, w = -1;
  Pipe();  // the platform's
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) closeDescriptor(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) closeDescriptor(w);
    w = -1;
  }
};

// Everything written to fd until every writer has closed it (at most 30 s:
// a descriptor leaked to another process would keep the pipe open).
std::string readAll(int fd);

inline std::string fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Sets the variable name of this process's environment; nullptr removes it.
void setEnv(const char* name, const char* value);

// A new, empty directory for the test called name, as the system spells it
// to a child.
fs::path makeTestDirectory(const std::string& name);

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = makeTestDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// A case of the options test: the program run with args after its own name,
// standard input on a pipe that stays open until the output has ended; what
// the child writes to report (a descriptor number of the child's) is
// compared with want, in which "$PID" stands for the launched id and "$DIR"
// for the test directory. judge, when set, checks what was written in place
// of want.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(LaunchOptions&, const fs::path& dir)> setUp;
  int report;
  std::string want;
  std::function<void(const std::string& got)> judge = nullptr;
};

struct OptionCases {
  std::string program;  // its path
  std::string argv0;
  // Set for the test and put back after it: OSTREL_LAUNCH_TEST=inherited
  // and what else the cases need.
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<OptionCase> cases;
};

// The program sealed for the image case: its path and the image's name.
std::pair<std::string, std::string> sealedProgram();
// The options cases; image is the sealed program.
OptionCases optionCases(const Image& image);

// A launch that must fail at step with the system's error code.
struct FailureCase {
  const char* name;
  std::string path;
  bool searchPath;
  std::string dir;
  LaunchStep step;
  int code;
};

// The name of a file in the test directory that holds text, not a program.
extern const char* const kPlainFile;
// The failure cases; plain is the path of such a file.
std::vector<FailureCase> failureCases(const std::string& plain);

}  // namespace ostrel::process::testsupport
