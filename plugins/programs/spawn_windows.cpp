// Windows: the output streams on pipes of our own whose reading ends are
// overlapped (read by taskio_windows.cpp) and never inherited; the program
// is started by the process launcher in a Job object of its own, created
// with kill on close and joined before the program runs, so that everything
// it starts is in the Job too: ending the Job ends all of the task, and the
// Job's last handle (held by the launcher until the program is reaped, and
// by this process) takes along whatever is left when it closes.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <system_error>

#include "core/platform/user.h"
#include "core/platform/windows_text.h"
#include "plugins/programs/spawn.h"
#include "plugins/programs/spawn_launch.h"

namespace ostrel::plugins::programs {

namespace {

using platform::win::Handle;

// A C runtime descriptor over a handle, closed with it.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.release()) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::_close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// A one-way pipe: an overlapped reading end for us, a plain writing end for
// the program. Anonymous pipes cannot be overlapped, so this is a named
// pipe of one instance under a name nobody else knows, joined at once by
// its writing end; the default security of a pipe lets other users read,
// never write, and the one instance is taken.
Result<std::pair<Fd, Fd>> makePipe() {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\ostrel-programs-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64());
  Handle read(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 1 << 16, 0, nullptr));
  if (!read.valid())
    return fail(Error::of(StartFailure::startFailed, describe("pipe", "", static_cast<int>(::GetLastError()))));
  Handle write(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write.valid())
    return fail(Error::of(StartFailure::startFailed, describe("pipe", "", static_cast<int>(::GetLastError()))));
  Fd r(::_open_osfhandle(reinterpret_cast<intptr_t>(read.get()), _O_RDONLY | _O_BINARY));
  if (r.fd < 0) return fail(Error::of(StartFailure::startFailed, "pipe: no descriptor for its reading end"));
  read.release();
  Fd w(::_open_osfhandle(reinterpret_cast<intptr_t>(write.get()), _O_WRONLY | _O_BINARY));
  if (w.fd < 0) return fail(Error::of(StartFailure::startFailed, "pipe: no descriptor for its writing end"));
  write.release();
  return std::pair<Fd, Fd>{std::move(r), std::move(w)};
}

}  // namespace

std::string describe(const char* what, const std::string& object, int err) {
  std::string text = std::error_code(err, std::system_category()).message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return std::string(what) + (object.empty() ? "" : " " + object) + ": " + text;
}

StartFailure programFailure(int err) {
  DWORD e = static_cast<DWORD>(err);
  if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) return StartFailure::permission;
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME || e == ERROR_BAD_PATHNAME ||
      e == ERROR_INVALID_DRIVE) {
    return StartFailure::notFound;
  }
  return StartFailure::startFailed;
}

std::string defaultDirectory() {
  if (auto home = platform::home(); home && !home->empty()) return *home;
  wchar_t drive[MAX_PATH];
  UINT n = ::GetSystemWindowsDirectoryW(drive, MAX_PATH);
  if (n >= 3 && n < MAX_PATH) return platform::win::Narrow(std::wstring_view(drive, 3));  // "C:\"
  return "C:\\";
}

Result<Spawned> start(const std::string& program, const std::vector<std::string>& args, const std::string& directory) {
  auto outPipe = makePipe();
  if (!outPipe) return fail(outPipe.error());
  auto errPipe = makePipe();
  if (!errPipe) return fail(errPipe.error());
  auto& [outR, outW] = *outPipe;
  auto& [errR, errW] = *errPipe;

  auto pid = process::Launch(launchOptions(program, args, directory, outW.fd, errW.fd));
  if (!pid) return fail(launchFailure(pid.error(), program, directory));
  return Spawned{*pid, outR.release(), errR.release()};
}

}  // namespace ostrel::plugins::programs
