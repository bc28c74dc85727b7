/*
 * Peeks one byte to classify a socket, and sets close-on-exec.
 */
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/http/socket_os.h"

namespace ostrel::http {

Peer peekPeer(std::uintptr_t socket) {
  char b;
  ssize_t n = ::recv(static_cast<int>(socket), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peer::data;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peer::quiet;
  // Here n is 0, the peer's end of stream, or an error such as ECONNRESET.
  return Peer::gone;
}

void keepFromChildren(std::uintptr_t socket) { ::fcntl(static_cast<int>(socket), F_SETFD, FD_CLOEXEC); }

}  // namespace ostrel::http
