// The browser stand-in of the window test. Started as the window starts a
// browser ("--app=URL --user-data-dir=DIR ..."), it appends a line to
// DIR\launches.txt: its process id and its arguments. Then it shows a
// top-level window until that is closed (WM_CLOSE), or, where no window can
// be made, waits until it is ended.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring dir, line = std::to_wstring(GetCurrentProcessId());
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    line += L" " + a;
    if (a.rfind(L"--user-data-dir=", 0) == 0) dir = a.substr(16);
  }
  if (dir.empty()) return 2;
  CreateDirectoryW(dir.c_str(), nullptr);
  FILE* f = _wfopen((dir + L"\\launches.txt").c_str(), L"ab");
  if (!f) return 3;
  int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, utf8.data(), n, nullptr, nullptr);
  utf8.pop_back();
  std::fprintf(f, "%s\n", utf8.c_str());
  std::fclose(f);

  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"OstrelTestBrowser";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"Ostrel test browser", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300,
                           200, nullptr, nullptr, wc.hInstance, nullptr);
  if (!w) {
    Sleep(INFINITE);
    return 0;
  }
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}
