// Internal to the Windows instance lock: how a state directory and a role
// name their mutex.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::desktop {

// The path lexically cleaned the Windows way: every "/" becomes "\",
// repeated separators collapse, "." elements go, ".." removes the element
// before it (and at a root, itself), and no separator trails except at a
// root. A drive ("C:") or UNC share ("\\server\share") prefix is kept as it
// is. The file system is not consulted.
std::string cleanPath(std::string_view path);

// "Local\Ostrel-" and the first 16 bytes of SHA-256 of the key in lower-case
// hexadecimal. The key is the absolute, cleaned and case-folded state
// directory followed by the role: Windows paths ignore letter case, so every
// spelling of one directory names one mutex.
std::string instanceMutexName(const std::string& stateDir, std::string_view role);

}  // namespace ostrel::desktop
