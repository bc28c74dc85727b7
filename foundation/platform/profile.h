// The platform profile: every value that differs between operating systems,
// in one place. This build is the Linux profile. The user's folders and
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
inline constexpr std::string_view kName = "linux";
// The agent's self-description sent to the queue.
inline constexpr std::string_view kAgentOS = "linux / base";
// Help texts of the flags that name the platform.
inline constexpr std::string_view kInstallHelp = "install for the current Linux user";
inline constexpr std::string_view kNativeSmokeHelp = "isolated native WebKitGTK startup check; requires --state";
// Plugin package builds.
inline constexpr std::string_view kPackageOS = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kPackageArch = "arm64";
#else
inline constexpr std::string_view kPackageArch = "amd64";
#endif
inline constexpr std::string_view kPluginExecutableRequired = "Linux plugin executable required";

// The user's desktop folder: XDG_DESKTOP_DIR of <config home>/user-dirs.dirs
// when it is set there as "$HOME/..." or an absolute path, else $HOME/Desktop.
Result<std::string> desktopDir();

// The value of XDG_DESKTOP_DIR in a user-dirs.dirs text: a double-quoted
// shell word that is either "$HOME/..." or an absolute path, with backslash
// escapes; the last assignment counts. Empty when absent or not in that form.
std::string parseDesktopDir(std::string_view text, const std::string& homeDir);

// The default state directory of a role: <data home>/Ostrel/<role>/state.
Result<std::string> defaultStateDir(std::string_view role);

}  // namespace ostrel::platform
