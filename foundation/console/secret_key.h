// The operator store's key, kept by the desktop session's secret service
// (never on disk beside the file it protects).
//
// OperatorKey looks up a random 32-byte key filed under attributes naming the
// product, the role and the state directory, and files a fresh one when there
// is none. It fails, with a short reason for the one line the caller writes,
// when the session offers no secret service (none running, or its client
// library missing: it is loaded at run time, so a machine without it still
// starts) or when the keyring that would hold the key is locked.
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
