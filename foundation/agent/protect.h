// Protection of the state directory: only the current user may use it.
//
// Thread safety: stateless.
#pragma once

#include <string>

#include "core/errors/error.h"

namespace ostrel::agent {

// Restricts path to the current user. Failures read "protect agent state: ...".
Result<> ProtectDirectory(const std::string& path);

}  // namespace ostrel::agent
