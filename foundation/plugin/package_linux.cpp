// The Linux package rules: package values from the platform profile, and
// plugin.exe must hold an ELF executable.
#include <cstring>

#include "foundation/platform/profile.h"
#include "foundation/plugin/sdk.h"

namespace ostrel::plugin {

const PackagePlatform& packagePlatform() {
  static const PackagePlatform profile{platform::kPackageOS, platform::kPackageArch,
                                       platform::kPluginExecutableRequired};
  return profile;
}

Result<> checkExecutable(std::string_view bytes) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0) {
    return fail(std::string(packagePlatform().executableError));
  }
  return {};
}

}  // namespace ostrel::plugin
