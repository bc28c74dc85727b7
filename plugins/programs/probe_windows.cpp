// The program that the programs plugin's Windows tests run. Its arguments
// are steps, done in order:
//   out TEXT | err TEXT   write TEXT to standard output | error
//   args                  write every later argument as [arg] and stop
//   pwd                   write the working directory and a line break
//   stdin                 write how many bytes standard input held
//   big N                 write N bytes "0123456789…" (lines of 10 digits)
//   nul N                 write N zero bytes to both streams
//   child                 start this program with "sleep 300" (a
//                         grandchild of the plugin) and write its id and a
//                         line break
//   sleep S               sleep S seconds
//   exit N                end with exit code N
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void writeTo(HANDLE h, const std::string& s) {
  DWORD done = 0;
  size_t at = 0;
  while (at < s.size() && ::WriteFile(h, s.data() + at, static_cast<DWORD>(s.size() - at), &done, nullptr)) at += done;
}

std::string utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE), err = ::GetStdHandle(STD_ERROR_HANDLE);
  for (int i = 1; i < argc; i++) {
    std::wstring step = argv[i];
    auto next = [&]() -> std::wstring { return i + 1 < argc ? argv[++i] : L""; };
    if (step == L"out") {
      writeTo(out, utf8(next().c_str()));
    } else if (step == L"err") {
      writeTo(err, utf8(next().c_str()));
    } else if (step == L"args") {
      std::string s;
      for (i++; i < argc; i++) s += "[" + utf8(argv[i]) + "]";
      writeTo(out, s);
      return 0;
    } else if (step == L"pwd") {
      wchar_t dir[MAX_PATH];
      ::GetCurrentDirectoryW(MAX_PATH, dir);
      writeTo(out, utf8(dir) + "\n");
    } else if (step == L"stdin") {
      HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
      char buf[4096];
      DWORD got = 0;
      size_t total = 0;
      while (::ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) total += got;
      writeTo(out, std::to_string(total));
    } else if (step == L"big") {
      long n = std::wcstol(next().c_str(), nullptr, 10);
      std::string s;
      s.reserve(static_cast<size_t>(n));
      for (long k = 0; k < n; k++) s += (k % 11 == 10) ? '\n' : static_cast<char>('0' + k % 11);
      writeTo(out, s);
    } else if (step == L"nul") {
      long n = std::wcstol(next().c_str(), nullptr, 10);
      std::string s(static_cast<size_t>(n), '\0');
      writeTo(out, s);
      writeTo(err, s);
    } else if (step == L"child") {
      wchar_t self[MAX_PATH];
      ::GetModuleFileNameW(nullptr, self, MAX_PATH);
      std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep 300";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        writeTo(err, "child: CreateProcessW failed\n");
        return 99;
      }
      writeTo(out, std::to_string(pi.dwProcessId) + "\n");
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
    } else if (step == L"sleep") {
      ::Sleep(static_cast<DWORD>(std::wcstol(next().c_str(), nullptr, 10)) * 1000);
    } else if (step == L"exit") {
      return static_cast<int>(std::wcstol(next().c_str(), nullptr, 10));
    } else {
      writeTo(err, "unknown step " + utf8(step.c_str()) + "\n");
      return 98;
    }
  }
  return 0;
}
