// The child of the Windows launch test: does what its first argument names
// and reports on standard output (or the descriptor it is given).
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void put(int fd, const std::string& s) {
  ::_setmode(fd, _O_BINARY);
  (void)!::_write(fd, s.data(), static_cast<unsigned>(s.size()));
}

// A console the system gave this process (not a handle of the parent's).
bool ownConsole(intptr_t h) {
  DWORD mode;
  return ::GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode) != 0;
}

int run(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "args") {
    for (int i = 2; i < argc; i++) put(1, std::string("[") + argv[i] + "]\n");
    return 0;
  }
  if (mode == "fds" && argc > 2) {
    // Which descriptors 0-6 are open, written to the named one.
    int out = std::atoi(argv[2]);
    std::string open;
    for (int fd = 0; fd <= 6; fd++) {
      intptr_t h = ::_get_osfhandle(fd);
      if (h != -1 && h != -2 && !ownConsole(h)) open += std::to_string(fd);
    }
    put(out, open + "\n");
    return 0;
  }
  if (mode == "cwd") {
    char buf[MAX_PATH];
    put(1, std::string(::_getcwd(buf, sizeof buf) ? buf : "?") + "\n");
    return 0;
  }
  if (mode == "env" && argc > 2) {
    const char* v = std::getenv(argv[2]);
    put(1, std::string(v ? v : "unset") + "\n");
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "self") {
    char buf[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
    put(1, std::string(buf, n) + "\n");
    return 0;
  }
  if (mode == "null") {
    // Standard error is the null device: writing works, the type is a character device.
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    put(1, std::string(::GetFileType(h) == FILE_TYPE_CHAR ? "char" : "other") + "\n");
    return 0;
  }
  if (mode == "wait") {
    // Until standard input ends.
    char c;
    while (::_read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (mode == "sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "grandchild") {
    // Starts a grandchild that runs until it is ended, reports its id, then
    // waits for standard input to end ("wait") or exits at once ("exit").
    char self[MAX_PATH];
    ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::string cmd = std::string("\"") + self + "\" sleep";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessA(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return 3;
    put(1, std::to_string(pi.dwProcessId) + "\n");
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    if (argc > 2 && std::string(argv[2]) == "exit") return 0;
    char c;
    while (::_read(0, &c, 1) > 0) {
    }
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
