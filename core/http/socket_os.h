// The two socket calls of the server that differ by system (one platform
// file each: socket_posix.cpp, socket_windows.cpp). Internal to the server.
#pragma once

#include <cstdint>

namespace ostrel::http {

// What a socket that polled readable holds: the peer closed it (or it
// failed), bytes are waiting, or nothing after all.
enum class Peer { gone, data, quiet };
// Looks without reading and without blocking.
Peer peekPeer(std::uintptr_t socket);

// The socket is not inherited by child processes.
void keepFromChildren(std::uintptr_t socket);

}  // namespace ostrel::http
