// The host stand-in of the process test: starts the plugin stand-in (its
// first argument) as a plugin process in the folder given second, has it
// start a grandchild, prints "<plugin id> <grandchild id>" and then waits
// until it is ended: what a host that dies leaves behind is the test's
// question.
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "foundation/plugin/process.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto p = ostrel::plugin::Process::start(argv[1], argv[2]);
  if (!p) {
    std::printf("error: %s\n", p.error().text().c_str());
    return 1;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string grand;
  (*p)->request("spawn\n", 1 << 16, [&](ostrel::Result<std::string> r) {
    std::lock_guard<std::mutex> lock(mu);
    grand = r ? *r : "0";
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  std::printf("%lld %s\n", static_cast<long long>((*p)->pid()), grand.c_str());
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
