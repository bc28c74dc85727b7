// The operator store's key, kept where the user's session protects it
// rather than in the clear beside the file it seals.
//
// OperatorKey returns a random 32-byte key for the product, the role and the
// state directory, and makes and files a fresh one when there is none.
// Linux (secret_key_linux.cpp): filed in the desktop session's secret service
// under attributes naming the three; fails, with a short reason for the one
// line the caller writes, when the session offers none (none running, or its
// client library missing: it is loaded at run time, so a machine without it
// still starts) or when the keyring that would hold the key is locked.
// Windows (secret_key_windows.cpp): sealed by the data protection API for the
// current user and kept in the state directory; a file that the API refuses
// to open (damaged, or sealed for another user or machine) fails and is
// left as it is.
//
// Thread safety: may be called from any thread; it is called once at start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace ostrel::console {

Result<std::vector<uint8_t>> OperatorKey(std::string_view role, const std::string& stateDir);

}  // namespace ostrel::console
