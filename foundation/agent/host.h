// The host facts the agent reports (POSIX form in host_posix.cpp).
//
// Thread safety: stateless.
#pragma once

#include <string>

namespace ostrel::agent {

// This computer's host name, or "" when it cannot be read.
std::string hostName();

}  // namespace ostrel::agent
