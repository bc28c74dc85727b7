// Plugin child processes and the lines they answer with.
//
// A Process is one running plugin executable: started with no arguments in its
// plugin directory, the application's environment, standard input and output
// on pipes, standard error discarded, in a process group of its own and
// inside a containment (containment.h), so that stopping it also ends
// whatever it started, however that left its group or session. No other
// descriptor of ours reaches it: every descriptor we open is close-on-exec,
// and everything above standard error is closed before the program runs.
//
// The containment's wait task notices at once when the plugin has ended:
// the plugin is reaped as soon as it exits, whatever it left behind is
// killed with it, and exited() tells. Nothing is ever signalled by a
// process id that may have been freed.
//
// request() runs one write-a-line/read-a-line exchange on a task of its own
// and hands the outcome to a callback, so that the owner can stop waiting
// (time-out, cancellation) while the exchange is blocked; stop() interrupts
// such a task before it closes the pipes.
//
// Thread safety: a Process belongs to one owner, which calls its methods from
// one thread at a time (the plugin manager does so under its lock). The
// request task touches only the pipes and the reader and calls back on its own
// thread; the containment's wait task touches only its exit state, under its
// internal mutex (a leaf lock: nothing is called while it is held).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/errors/error.h"
#include "foundation/plugin/containment.h"

namespace ostrel::plugin {

inline constexpr size_t kReaderBufferSize = 4096;
inline constexpr const char* kErrResponseTooLarge = "plugin response too large";
inline constexpr const char* kErrEOF = "EOF";
inline constexpr const char* kErrInterrupted = "plugin process stopped";

// A buffered reader (kReaderBufferSize bytes) on the read end of a pipe. Bytes
// read beyond one line stay buffered for the next line. Reads wait on the pipe
// and on a wake-up descriptor; once that is signalled every read fails with
// kErrInterrupted. Windows has no wake-up descriptor (-1): a read there ends
// when the plugin's side of the pipe closes, which ending its Job does.
class LineReader {
 public:
  LineReader(int fd, int wakeFd) : fd_(fd), wake_(wakeFd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next piece of input: the bytes up to and including the next line
  // feed, or the whole buffer when it is full without one, or what is left
  // when the input ends without one. kErrEOF when the input has ended and
  // nothing is buffered; a read error as the system's error.
  Result<std::string_view> piece();

 private:
  // The platform part: one read of what is there into buf_[w_..]. It
  // advances w_ by what it read, sets eof_ at the end of input, and may
  // return having read nothing (interrupted, or woken when the pipe is
  // readable); piece() then looks again.
  Result<> fill();

  int fd_;
  int wake_;
  char buf_[kReaderBufferSize];
  size_t r_ = 0;  // first unread byte
  size_t w_ = 0;  // end of buffered bytes
  bool eof_ = false;
};

// One line without its line end (a line feed, and a carriage return before
// it). The end of input also ends a line that has bytes. More than limit
// bytes before the line end fail with kErrResponseTooLarge; a line of exactly
// limit bytes is accepted. With nothing read, the end of input is kErrEOF and
// a read error is returned as such.
Result<std::string> readLine(LineReader& reader, size_t limit);

class Process {
 public:
  // Starts program (made absolute) with no arguments in dir. Fails with the
  // system's error when a pipe or the process cannot be created.
  static Result<std::unique_ptr<Process>> start(const std::string& program, const std::string& dir,
                                                const ContainmentOptions& containment = {});
  // Starts the executable bytes image the same way, from a sealed copy in
  // memory rather than from a file: what runs is exactly what the caller
  // checked, and nothing is written to disk.
  static Result<std::unique_ptr<Process>> startImage(std::string_view image, const std::string& dir,
                                                     const ContainmentOptions& containment = {});

  // Stops the process (stop with the default grace) if that has not happened.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  process::ProcessId pid() const { return contained_->pid(); }
  // The cgroup directory holding the plugin, or "" (containment.h).
  const std::string& cgroup() const { return contained_->cgroup(); }

  // Starts the request task: write line to the process's input, then read one
  // line of at most limit bytes from its output; done receives the line or
  // the failure, on the task's thread, and must not block. A previous task
  // is waited for first (it has ended when its callback has run).
  void request(std::string line, size_t limit, std::function<void(Result<std::string>)> done);

  // True once the process has ended, and everything it started with it.
  bool exited() const { return contained_->ended(); }

  // Ends the process: interrupts a running request task and waits for it,
  // closes the process's input, ends the process and everything it started
  // (Containment::end with grace). The exit result is not examined.
  // Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(4));

 private:
  // Makes the pipes, starts program inside a containment and wraps the result.
  static Result<std::unique_ptr<Process>> launch(Program program, const ContainmentOptions& containment);
  Process(std::unique_ptr<Containment> contained, int in, int out, int wake);

  std::unique_ptr<Containment> contained_;
  int in_;    // write end of the child's standard input; -1 once closed
  int out_;   // read end of the child's standard output
  int wake_;  // eventfd; signalled by stop() to interrupt the request task
  std::unique_ptr<LineReader> reader_;
  std::thread task_;  // the current (or last) request task
  bool stopped_ = false;
  // The sealed executable of startImage where the system runs it from a file
  // that must stay while the process runs (Windows); empty elsewhere.
  std::optional<process::Image> image_;
};

}  // namespace ostrel::plugin
