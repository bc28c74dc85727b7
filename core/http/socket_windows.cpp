// Windows: sockets stay in blocking mode for the system (Asio drives them
// through completion ports), so the peek first asks, with a zero wait,
// whether a receive would return at once.
#include <winsock2.h>
// after winsock2.h
#include <windows.h>

#include "core/http/socket_os.h"

namespace ostrel::http {

Peer peekPeer(std::uintptr_t socket) {
  auto s = static_cast<SOCKET>(socket);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval none{0, 0};
  int ready = ::select(0, &readable, nullptr, nullptr, &none);
  if (ready == 0) return Peer::quiet;
  if (ready < 0) return Peer::gone;
  char b;
  int n = ::recv(s, &b, 1, MSG_PEEK);
  if (n > 0) return Peer::data;
  if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return Peer::quiet;
  return Peer::gone;
}

void keepFromChildren(std::uintptr_t socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace ostrel::http
