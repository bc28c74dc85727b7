// The parts of plugin containment that every platform shares: the wait for
// the end of the process the containment waits for.
#include "foundation/plugin/containment_exit.h"

namespace ostrel::plugin {

Containment::~Containment() {
  end();
  if (waiter_.joinable()) {
    if (ended()) {
      waiter_.join();
    } else {
      waiter_.detach();  // it holds its own reference to the exit state
    }
  }
}

bool Containment::ended() const {
  sync::Lock lock(exit_->mu);
  return exit_->ended;
}

bool Containment::waitEnded(std::chrono::milliseconds d) const {
  sync::UniqueLock lock(exit_->mu);
  return exit_->cv.wait_for(lock.native(), d, [&]() REQUIRES(exit_->mu) { return exit_->ended; });
}

}  // namespace ostrel::plugin
