// The plugin stand-in of the process test. Started with no arguments it
// answers each input line:
//   "pid"        its process id
//   "cwd"        its working directory
//   "spawn"      starts a grandchild (this program with "sleep") and answers its id
//   "spawn-exit" the same, then exits at once, leaving the grandchild behind
//   "hang"       never answers
//   "exit"       exits with status 3
//   anything else is echoed.
// Started with "sleep" it waits forever.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

unsigned long spawn() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "sleep") == 0) {
    Sleep(INFINITE);
    return 0;
  }
  char line[8192];
  while (std::fgets(line, sizeof line, stdin)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l == "pid") {
      std::printf("%lu\n", GetCurrentProcessId());
    } else if (l == "cwd") {
      char dir[MAX_PATH];
      GetCurrentDirectoryA(MAX_PATH, dir);
      std::printf("%s\n", dir);
    } else if (l == "spawn" || l == "spawn-exit") {
      std::printf("%lu\n", spawn());
      std::fflush(stdout);
      if (l == "spawn-exit") return 0;
    } else if (l == "hang") {
      Sleep(INFINITE);
    } else if (l == "exit") {
      return 3;
    } else {
      std::printf("%s\n", l.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
