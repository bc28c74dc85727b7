// The platform profile: every value that differs between operating systems,
// in one place (profile_linux.cpp, profile_windows.cpp). The user's folders and
// name (core/platform/user.h) come with it.
//
// Thread safety: constants and lookups of the environment and of the
// user's folder settings; no state of its own.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/platform/user.h"

namespace ostrel::platform {

// Written into the page's data-platform attribute.
extern const std::string_view kName;
// The agent's self-description sent to the queue.
extern const std::string_view kAgentOS;
// Help texts of the flags that name the platform.
extern const std::string_view kInstallHelp;
extern const std::string_view kNativeSmokeHelp;
// Plugin package builds.
extern const std::string_view kPackageOS;
extern const std::string_view kPackageArch;
extern const std::string_view kPluginExecutableRequired;

// The user's desktop folder. Linux: XDG_DESKTOP_DIR of
// <config home>/user-dirs.dirs when it is set there as "$HOME/..." or an
// absolute path, else $HOME/Desktop. Windows: the Desktop known folder.
Result<std::string> desktopDir();

// The per-user install directory of a role: <data home>/Ostrel/<role>
// (Windows: %LocalAppData%\Ostrel\<role>).
Result<std::string> installDir(std::string_view role);

// The default state directory of a role: <install directory>/state.
Result<std::string> defaultStateDir(std::string_view role);

}  // namespace ostrel::platform
