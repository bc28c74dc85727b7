#include <csignal>

#include "cloud/cmd/ostrel-cloud/app.h"

int main(int argc, char** argv) {
  // Interrupts are taken by the serving loop with sigwait; blocked here,
  // before any thread starts, so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return ostrel::cloud::app::Run(std::vector<std::string>(argv + 1, argv + argc));
}
