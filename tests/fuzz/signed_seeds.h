// Signed inputs that the fuzz targets start from and measure against: a few
// envelopes signed by a fixed agent key and a few build records signed with
// the development release key. Ed25519 signatures are deterministic, so the
// seed maker (make_seeds.cpp) and the targets compute the same records; a
// target may then require that everything it sees accepted was signed here.
#pragma once

#include <string>
#include <vector>

#include "core/modules/release/manifest.h"

namespace ostrel::fuzz {

// Encoded envelopes (request bodies as the agent queue receives them).
std::vector<std::string> seedEnvelopes();

// Build records, each signed with the development release key.
std::vector<release::Build> seedBuilds();

// The local token of the console target.
inline constexpr const char* kConsoleToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace ostrel::fuzz
