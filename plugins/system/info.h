// System information for computer.info: one JSON object with stable member
// names. Reading never fails as a whole; a member that cannot be read is left
// out.
//
//   hostname, os {name, version, id, pretty_name}, kernel, arch,
//   cpu {model, count}, memory {total_bytes, available_bytes},
//   disks [{mount, filesystem, size_bytes, free_bytes}], uptime_seconds,
//   user, display {server: "x11" | "wayland" | "windows" | "none",
//   screens [{width, height}]}
//
// Linux (info_linux.cpp) reads os-release, /proc and the X server; Windows
// (info_windows.cpp) reports os {name "Windows", id "windows", version
// "major.minor.build", pretty_name the edition}, kernel "Windows NT <version>",
// drives as disks (mount "C:\"), the monitors as screens (primary first),
// and arch in the names Linux uses ("x86_64", "aarch64").
//
// Thread safety: collect() may be called from any thread.
#pragma once

#include "core/json/json.h"

namespace ostrel::plugins::system {

json::Value collect();

}  // namespace ostrel::plugins::system
