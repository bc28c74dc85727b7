/*
 * The Winsock side of the socket, environment and folder helpers. A SOCKET travels as intptr_t and
 * is cast back at each call; ConnectLoopback starts Winsock first, so the other socket helpers
 * rely on a socket that came from it.
 */
#include <winsock2.h>
// after winsock2.h
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/http/loopback_testing.h"

namespace ostrel::http::testing {

namespace {

// Winsock is started once per process; tests never stop it.
void startWinsock() {
  // The static's initialiser runs once even when several threads connect at the same time.
  static const bool started = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}

}  // namespace

std::intptr_t ConnectLoopback(uint16_t port) {
  startWinsock();
  // The flag keeps child processes from inheriting the socket and so holding the connection open.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return -1;
  }
  // Winsock takes these time-outs as a DWORD of milliseconds, not as a timeval.
  DWORD ms = 10000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  return static_cast<std::intptr_t>(s);
}

bool Readable(std::intptr_t socket, std::chrono::steady_clock::time_point end) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    WSAPOLLFD p{static_cast<SOCKET>(socket), POLLRDNORM, 0};
    int n = ::WSAPoll(&p, 1, static_cast<INT>(left.count()));
    if (n > 0) return true;
    // Returning true also ends the loop, which would otherwise spin on a failing socket until end.
    if (n < 0) return true;  // the next read tells
  }
}

long SendSome(std::intptr_t socket, const char* data, size_t n) {
  return ::send(static_cast<SOCKET>(socket), data, static_cast<int>(n), 0);
}
long ReceiveSome(std::intptr_t socket, char* buf, size_t n) {
  return ::recv(static_cast<SOCKET>(socket), buf, static_cast<int>(n), 0);
}
void CloseSocket(std::intptr_t socket) { ::closesocket(static_cast<SOCKET>(socket)); }

void SetEnv(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }
// On Windows an empty value removes the variable.
void UnsetEnv(const char* name) { ::_putenv_s(name, ""); }

std::string MakeTempDir(const std::string& prefix) {
  std::random_device rd;
  for (int i = 0; i < 100; i++) {
    auto p = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(rd()));
    // CreateDirectoryW fails when the name exists, so a folder already there is never handed out;
    // another random number is tried, up to 100 times.
    if (::CreateDirectoryW(p.wstring().c_str(), nullptr)) return p.string();
  }
  return "";
}

}  // namespace ostrel::http::testing
