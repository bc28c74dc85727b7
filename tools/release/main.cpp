// ostrel-release: keys, packages, signed build records and catalogs for
// whoever publishes plugins.
#include <iostream>

#include "tools/release/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = ostrel::releasetool::run(args, std::cout, stderr);
  std::cout.flush();
  return std::cout.fail() ? 1 : status;
}
