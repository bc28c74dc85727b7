// The order of plugin versions, shared by the manager's downgrade rule and
// (as a JavaScript twin in the page script) the plugin screen's update offer.
// Both are held to the case table testing/version_order.json.
//
// A version is split at "." into parts, compared left to right:
//   - two parts that are both all ASCII digits (and not empty) compare as
//     numbers of any length ("10" after "9"; "09" equals "9");
//   - otherwise the two parts compare by byte order ("" before "0", "0a"
//     after "0", "rc1" before "rc2");
//   - when every part of the shorter version equals the corresponding part of
//     the longer one, the shorter version sorts first: a missing part sorts
//     before any present part, so 1.9 < 1.9.0 < 1.9.1 (the same place a prefix
//     took in plain byte order).
// So 1.10.0 sorts after 1.9.0, and the empty version of a quarantine record
// sorts before every other version.
//
// Thread safety: pure.
#pragma once

#include <string_view>

namespace ostrel::plugin {

// Negative when a sorts before b, zero when they rank equal, positive after.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace ostrel::plugin
