/*
 * The POSIX side of the socket, environment and folder helpers. A descriptor travels as intptr_t
 * and is narrowed back to int at each system call.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/http/loopback_testing.h"

namespace ostrel::http::testing {

std::intptr_t ConnectLoopback(uint16_t port) {
  // Close-on-exec keeps the socket out of programs a test starts; an inherited copy would hold the
  // connection open after CloseSocket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool Readable(std::intptr_t socket, std::chrono::steady_clock::time_point end) {
  // A poll that is interrupted or times out comes back here, and the wait is recomputed from end,
  // so retries never extend it. Less than 1 ms left truncates to 0 and counts as expired.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{static_cast<int>(socket), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) return true;
  }
}

long SendSome(std::intptr_t socket, const char* data, size_t n) { return ::write(static_cast<int>(socket), data, n); }
long ReceiveSome(std::intptr_t socket, char* buf, size_t n) { return ::read(static_cast<int>(socket), buf, n); }
void CloseSocket(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void UnsetEnv(const char* name) { ::unsetenv(name); }

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters inside tmpl itself, so on success tmpl is the new
  // folder's name.
  return ::mkdtemp(tmpl.data()) ? tmpl : "";
}

}  // namespace ostrel::http::testing
