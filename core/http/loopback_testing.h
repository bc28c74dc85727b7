// Test helpers that differ by system: a plain TCP connection to a loopback
// port, a wait for it to become readable, the environment and a new
// temporary folder (loopback_testing_posix.cpp, loopback_testing_windows.cpp).
// For the HTTP tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ostrel::http::testing {

// A connected socket (a descriptor or a SOCKET), with 10 s send and receive
// time-outs so that no blocking call of a test waits forever; -1 on failure.
std::intptr_t ConnectLoopback(uint16_t port);
// Whether the socket is readable (or closed by the peer) before end.
bool Readable(std::intptr_t socket, std::chrono::steady_clock::time_point end);
// send/recv; the count, or a negative value on failure.
long SendSome(std::intptr_t socket, const char* data, size_t n);
long ReceiveSome(std::intptr_t socket, char* buf, size_t n);
void CloseSocket(std::intptr_t socket);

// Sets (or, with unset, removes) an environment variable of this process.
void SetEnv(const char* name, const std::string& value);
void UnsetEnv(const char* name);

// A new empty folder in the temporary folder; "" on failure.
std::string MakeTempDir(const std::string& prefix);

}  // namespace ostrel::http::testing
