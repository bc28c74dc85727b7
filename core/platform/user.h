// The user this process runs for, as every program sees it: the home, data
// and configuration folders and the login name. The lookups live in one
// platform file (user_posix.cpp, user_windows.cpp: the known folders, and
// %LocalAppData% as the data folder, "%LocalAppData% is not defined" without it).
//
// Thread safety: lookups of the environment and of the user database; no
// state of their own.
#pragma once

#include <string>

#include "core/errors/error.h"

namespace ostrel::platform {

// The user's home folder: $HOME; fails with "$HOME is not defined".
Result<std::string> home();

// The per-user data folder: $XDG_DATA_HOME, else $HOME/.local/share.
// Fails with "$HOME is not defined" when neither is set.
Result<std::string> dataHome();

// The per-user configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> configHome();

// The login name of the user this process runs as (its effective user);
// the numeric id when the account has no name.
std::string userName();

}  // namespace ostrel::platform
