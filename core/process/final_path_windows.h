// Windows only: the path of an open file, shared by the launcher and the
// sealed images.
#pragma once

#include <windows.h>

#include <string>

namespace ostrel::process {

// The final path of the file h is open on, as the system names it (a drive
// path keeps its "\\?\" prefix), or "" when the system cannot tell.
inline std::wstring FinalPath(HANDLE h) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n + 1);
  }
}

}  // namespace ostrel::process
