// The Windows package rules: package values from the platform profile, and
// plugin.exe must hold a Windows executable (it begins "MZ").
#include "foundation/platform/profile.h"
#include "foundation/plugin/sdk.h"

namespace ostrel::plugin {

const PackagePlatform& packagePlatform() {
  static const PackagePlatform profile{platform::kPackageOS, platform::kPackageArch,
                                       platform::kPluginExecutableRequired};
  return profile;
}

Result<> checkExecutable(std::string_view bytes) {
  if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z')
    return fail(std::string(packagePlatform().executableError));
  return {};
}

}  // namespace ostrel::plugin
