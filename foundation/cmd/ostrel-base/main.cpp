#include <string>
#include <vector>

#include "foundation/application/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Main returns once every part of the program has stopped.
  return ostrel::application::Main("base", args);
}
