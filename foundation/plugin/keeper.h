// Internal to the plugin process layer: the keeper program's executable
// (keeper_linux.cpp), embedded by the build.
#pragma once

#include <string_view>

namespace ostrel::plugin {

// The keeper's executable bytes.
std::string_view keeperImage();

}  // namespace ostrel::plugin
