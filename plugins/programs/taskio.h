// What a task's supervisor waits on: output on the program's two streams,
// the program's end, and a wake-up from another thread (a cancel, the
// shutdown).
//
// Linux (taskio_linux.cpp): poll on the pipes, an eventfd and a pidfd (or a
// short poll interval where the kernel has no pidfds). Windows
// (taskio_windows.cpp): overlapped reads on the pipes, an event and the
// process handle, through WaitForMultipleObjects.
//
// Thread safety: wake() may be called from any thread; everything else
// belongs to the supervisor thread (and to the caller of make and attach
// before the supervisor starts).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/errors/error.h"
#include "core/process/launch.h"

namespace ostrel::plugins::programs {

class TaskIo {
 public:
  // The wake-up, made before the program starts: a failure starts nothing.
  static Result<TaskIo> make();
  TaskIo(TaskIo&&) noexcept;
  TaskIo& operator=(TaskIo&&) noexcept;
  ~TaskIo();

  // Takes over the program's output streams (the reading ends of
  // Spawned::out and Spawned::err) and watches its end.
  void attach(process::ProcessId program, int out, int err);

  // Makes the running or the next wait() return with woken set.
  void wake();

  struct Events {
    bool woken = false;   // wake() was called
    bool ended = false;   // the program may have ended (check HasEnded)
    bool failed = false;  // waiting itself failed: stop supervising
  };
  // Waits at most timeoutMs (negative: without limit) for output, a
  // wake-up or, with watchEnd, the program's end. Output read is handed to
  // sink(stream, bytes), stream 0 being standard output and 1 standard
  // error; a stream whose writers have all gone is closed.
  Events wait(int timeoutMs, bool watchEnd, const std::function<void(int, std::string_view)>& sink);

  // Whether the stream (0 or 1) is still open.
  bool open(int stream) const;
  // Closes both streams and stops watching the program; wake() still works.
  void close();

 private:
  struct State;
  explicit TaskIo(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace ostrel::plugins::programs
