#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/application/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = ostrel::application::Main("center", args);
  // Tasks still running (the agent's loop, open requests) are not waited for.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
