// Per-user installation of the running program: a copy of the executable,
// a desktop entry and, for the role "base", an autostart entry.
//
// Thread safety: not safe to run two at once for the same role.
#pragma once

#include <string_view>

#include "core/errors/error.h"

namespace ostrel::desktop {

Result<> Install(std::string_view role);
Result<> Uninstall(std::string_view role);

}  // namespace ostrel::desktop
