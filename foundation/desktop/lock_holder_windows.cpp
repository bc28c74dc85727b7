// The second instance of the lock test: takes the lock of a state directory
// and role, publishes the given URL with the token "tok", says "held" on its
// output and keeps the lock until its input ends.
#include <cstdio>
#include <string>

#include "foundation/desktop/lock.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ostrel_lock_holder STATE ROLE URL\n");
    return 2;
  }
  auto lock = ostrel::desktop::Acquire(argv[1], argv[2]);
  if (!lock) {
    std::printf("error: %s\n", lock.error().text().c_str());
    return 1;
  }
  if (auto r = (*lock)->Publish(argv[3], "tok"); !r) {
    std::printf("error: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  (*lock)->Close();
  return 0;
}
