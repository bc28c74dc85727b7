// A mutex the thread-safety analysis understands, and its scoped locks.
// std::mutex carries no capability attributes in libstdc++, so members
// annotated GUARDED_BY(mu_) need mu_ to be a Mutex for clang to check them.
//
// Lock: held for a scope (std::lock_guard). UniqueLock: held for a scope but
// lendable to a std::condition_variable, whose waits release and retake the
// lock inside libstdc++, out of the analysis' sight; a predicate that reads
// guarded members is written as a loop around wait() in the caller's scope,
// or as a lambda annotated REQUIRES(mu).
//
// Thread safety: as std::mutex.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/sync/thread_annotations.h"

namespace ostrel::sync {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~Lock() RELEASE() { mu_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& mu_;
};

class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  // Released and taken again around a stretch that must run unlocked.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // For std::condition_variable::wait*; the lock is held again when they
  // return.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace ostrel::sync
