// Compiled by analysis_check.cmake twice: as it stands it must compile, and
// with OSTREL_PROBE_UNLOCKED defined the analysis must refuse it.
#include <condition_variable>

#include "core/sync/mutex.h"

namespace {

class Counter {
 public:
  void add() {
    ostrel::sync::Lock lock(mu_);
    n_++;
    changed_.notify_all();
  }
  int waitAbove(int floor) {
    ostrel::sync::UniqueLock lock(mu_);
    changed_.wait(lock.native(), [&]() REQUIRES(mu_) { return n_ > floor; });
    return n_;
  }
#ifdef OSTREL_PROBE_UNLOCKED
  int peek() { return n_; }
#endif

 private:
  ostrel::sync::Mutex mu_;
  std::condition_variable changed_;
  int n_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Counter c;
  c.add();
  return c.waitAbove(0) == 1 ? 0 : 1;
}
