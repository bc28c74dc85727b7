#include <io.h>
#include <windows.h>

#include <vector>

#include "core/platform/windows_text.h"
#include "plugins/programs/taskio.h"

namespace ostrel::plugins::programs {

namespace {

using platform::win::Handle;

// One output stream: its descriptor (owning the handle) and the overlapped
// read that is pending on it between waits.
struct Stream {
  int fd = -1;
  HANDLE handle = INVALID_HANDLE_VALUE;
  Handle event;  // manual reset, set when the read completes
  OVERLAPPED ov{};
  bool pending = false;
  std::vector<char> buf = std::vector<char>(1 << 16);

  void close() {
    if (fd < 0) return;
    if (pending) {
      DWORD got = 0;
      ::CancelIoEx(handle, &ov);
      ::GetOverlappedResult(handle, &ov, &got, TRUE);  // the buffer is ours again
      pending = false;
    }
    ::_close(fd);
    fd = -1;
    handle = INVALID_HANDLE_VALUE;
  }

  // Starts a read when none is pending; false when the stream has ended.
  bool arm() {
    if (pending) return true;
    ::ResetEvent(event.get());
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    // Completed at once or pending, the event is set when data is there,
    // and GetOverlappedResult collects it.
    if (::ReadFile(handle, buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      pending = true;
      return true;
    }
    return false;
  }
};

}  // namespace

struct TaskIo::State {
  Handle wake;     // manual reset: a cancel or shutdown is pending
  Handle process;  // the program, for its end
  Stream streams[2];

  ~State() { closeStreams(); }
  void closeStreams() {
    for (auto& s : streams) s.close();
    process.reset();
  }
};

TaskIo::TaskIo(std::unique_ptr<State> s) : s_(std::move(s)) {}
TaskIo::TaskIo(TaskIo&&) noexcept = default;
TaskIo& TaskIo::operator=(TaskIo&&) noexcept = default;
TaskIo::~TaskIo() = default;

Result<TaskIo> TaskIo::make() {
  auto s = std::make_unique<State>();
  s->wake.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!s->wake.valid()) return fail(wrapf(platform::win::LastError(), "wake-up event"));
  for (auto& st : s->streams) {
    st.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!st.event.valid()) return fail(wrapf(platform::win::LastError(), "read event"));
  }
  return TaskIo(std::move(s));
}

void TaskIo::attach(process::ProcessId program, int out, int err) {
  int fds[2] = {out, err};
  for (int i = 0; i < 2; i++) {
    s_->streams[i].fd = fds[i];
    s_->streams[i].handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fds[i]));
  }
  // The launcher holds the program's handle until it is reaped, so its id
  // cannot name another process while we open it.
  s_->process.reset(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(program)));
}

void TaskIo::wake() { ::SetEvent(s_->wake.get()); }

bool TaskIo::open(int stream) const { return s_->streams[stream].fd >= 0; }

void TaskIo::close() { s_->closeStreams(); }

TaskIo::Events TaskIo::wait(int timeoutMs, bool watchEnd, const std::function<void(int, std::string_view)>& sink) {
  State& s = *s_;
  Events ev;
  HANDLE waitOn[4];
  DWORD n = 0;
  for (auto& st : s.streams) {
    if (st.fd < 0) continue;
    if (!st.arm()) {
      st.close();
      continue;
    }
    waitOn[n++] = st.event.get();
  }
  waitOn[n++] = s.wake.get();
  bool watching = watchEnd && s.process.valid();
  if (watching) waitOn[n++] = s.process.get();
  // Without a handle to the program (it could not be opened) its end is
  // looked for often.
  if (watchEnd && !watching && (timeoutMs < 0 || timeoutMs > 20)) timeoutMs = 20;
  DWORD r = ::WaitForMultipleObjects(n, waitOn, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  if (r == WAIT_FAILED) {
    ev.failed = true;
    return ev;
  }
  // Everything that is ready, not only the first object signalled.
  for (int i = 0; i < 2; i++) {
    Stream& st = s.streams[i];
    if (st.fd < 0 || !st.pending || ::WaitForSingleObject(st.event.get(), 0) != WAIT_OBJECT_0) continue;
    DWORD got = 0;
    BOOL ok = ::GetOverlappedResult(st.handle, &st.ov, &got, FALSE);
    st.pending = false;
    if (ok && got > 0) {
      sink(i, std::string_view(st.buf.data(), got));
    } else if (!ok && ::GetLastError() != ERROR_MORE_DATA) {
      st.close();  // ERROR_BROKEN_PIPE: every writer has gone
    }
  }
  if (::WaitForSingleObject(s.wake.get(), 0) == WAIT_OBJECT_0) {
    ::ResetEvent(s.wake.get());
    ev.woken = true;
  }
  if (watchEnd) ev.ended = !watching || ::WaitForSingleObject(s.process.get(), 0) == WAIT_OBJECT_0;
  return ev;
}

}  // namespace ostrel::plugins::programs
