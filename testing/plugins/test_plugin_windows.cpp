#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <string>

#include "testing/plugins/test_plugin_os.h"

namespace ostrel::testplugin {

int64_t ProcessId() { return ::GetCurrentProcessId(); }

// The sleeper is this program again (it has no "sleep" to run). The escape
// asks to break away from the Job; a Job that does not allow it refuses, and
// the sleeper is then started detached (no console, a group of its own),
// which still leaves it inside the Job.
int64_t SpawnSleeper(bool escape) {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return 0;
  std::wstring cmd = L"\"" + std::wstring(self, n) + L"\" --sleep-forever";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW;
  BOOL ok = FALSE;
  if (escape) {
    ok = ::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE,
                          CREATE_BREAKAWAY_FROM_JOB | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                          &si, &pi);
    flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  }
  if (!ok) ok = ::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
  if (!ok) return 0;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

void SleepForever() {
  for (;;) ::Sleep(INFINITE);
}

bool AppendLine(const std::string& path, const std::string& text) {
  int fd = ::_open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return false;
  bool written = ::_write(fd, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
  ::_close(fd);
  return written;
}

bool Exists(const std::string& path) { return ::_access(path.c_str(), 0) == 0; }

// Binary mode: the protocol's lines end in a line feed alone.
int ProtocolOutput() {
  int out = ::_dup(1);
  if (out < 0 || ::_dup2(2, 1) < 0) return -1;
  ::_setmode(out, _O_BINARY);
  ::_setmode(0, _O_BINARY);
  return out;
}

}  // namespace ostrel::testplugin
