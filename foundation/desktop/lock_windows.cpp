// Windows form of the instance lock: a named mutex in the logon session's
// "Local\" namespace, held by its open handle. The system frees the name
// when the last handle closes, also when the process ends abnormally.
#include <windows.h>

#include <chrono>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/errors/macros.h"
#include "core/modules/configfile/configfile.h"
#include "core/platform/windows_text.h"
#include "foundation/desktop/lock.h"
#include "foundation/desktop/lock_windows.h"

namespace ostrel::desktop {

namespace {

// The absolute form of a path, lexically (GetFullPathNameW); the path
// itself when the system cannot make one.
std::wstring absolutePath(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return path;
  out.resize(n);
  return out;
}

// Lower case by the invariant locale's full Unicode table, the way the
// file system compares names, not only A–Z.
std::wstring lowerCase(const std::wstring& text) {
  if (text.empty()) return text;
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                        nullptr, nullptr, 0);
  if (n <= 0) return text;
  std::wstring out(static_cast<size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                nullptr, nullptr, 0);
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  // The volume: a drive letter, or "\\server\share" of a UNC path.
  std::string volume;
  size_t pos = 0;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    volume = p.substr(0, 2);
    pos = 2;
  } else if (p.size() > 2 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\') {
    size_t server = p.find('\\', 2);
    size_t share = server == std::string::npos ? std::string::npos : p.find('\\', server + 1);
    if (server != std::string::npos && server > 2 && share != server + 1) {
      pos = share == std::string::npos ? p.size() : share;
      volume = p.substr(0, pos);
    }
  }
  std::string_view rest = std::string_view(p).substr(pos);
  bool rooted = !rest.empty() && rest.front() == '\\';
  if (!volume.empty() && volume[0] == '\\') rooted = true;  // a share is always rooted
  std::vector<std::string_view> elems;
  while (!rest.empty()) {
    size_t sep = rest.find('\\');
    std::string_view e = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) out += '\\';
    out += elems[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string instanceMutexName(const std::string& stateDir, std::string_view role) {
  std::string dir = platform::win::Narrow(
      lowerCase(platform::win::Wide(cleanPath(platform::win::Narrow(absolutePath(platform::win::Wide(stateDir)))))));
  auto digest = crypto::sha256(dir + std::string(role));
  return "Local\\Ostrel-" + crypto::hex(std::span<const uint8_t>(digest.data(), 16));
}

Result<std::unique_ptr<Lock>> Acquire(const std::string& stateDir, std::string_view role,
                                      std::chrono::milliseconds showLimit) {
  std::wstring name = platform::win::Wide(instanceMutexName(stateDir, role));
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  DWORD err = GetLastError();
  if (h && err != ERROR_ALREADY_EXISTS) {
    return std::unique_ptr<Lock>(new Lock(reinterpret_cast<std::intptr_t>(h), endpointFile(stateDir, role)));
  }
  if (h) CloseHandle(h);
  if (err == ERROR_ALREADY_EXISTS) {
    signalRunning(endpointFile(stateDir, role), showLimit);
    return fail(Error::of(Errc::alreadyRunning, kAlreadyRunning));
  }
  return fail(Error(strf("create the instance mutex %s", platform::win::Narrow(name).c_str()),
                    platform::win::SystemError(err)));
}

void Lock::Close() {
  if (handle_ == -1) return;
  (void)configfile::Remove(path_);
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace ostrel::desktop
