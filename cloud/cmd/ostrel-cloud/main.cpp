/*
 * Ignores SIGPIPE, so that writing to a closed socket returns an error instead of ending the
 * process, then hands the arguments to Run.
 */
#include <csignal>

#include "cloud/cmd/ostrel-cloud/app.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return ostrel::cloud::app::Run(std::vector<std::string>(argv + 1, argv + argc));
}
