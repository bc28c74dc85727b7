// The program's version string, derived once from the build stamp.
//
// "v0.1.<stamp>" where the stamp is the build's UTC time as 14 digits,
// written at each build of a program (a generated source, so reading it costs
// nothing at run time); without one, the executable's modification time;
// failing that, "v0.1.0".
//
// Thread safety: Version() computes once; concurrent first calls wait for it.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::buildinfo {

const std::string& Version();

// The computation behind Version, for a given stamp and executable path.
std::string resolveBuildVersion(std::string_view stamp, const std::string& executable);

// The stamp linked into this program (empty in executables without one).
extern const char* const kBuildStamp;

}  // namespace ostrel::buildinfo
