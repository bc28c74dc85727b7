// The Linux package profile: builds for "linux" on this processor, entries
// named plugin.exe holding an ELF executable.
#include <cstring>

#include "foundation/plugin/sdk.h"

namespace ostrel::plugin {

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
#error "no plugin package architecture for this processor"
#endif

const PackagePlatform& packagePlatform() {
  static constexpr PackagePlatform profile{"linux", kArch, "Linux plugin executable required"};
  return profile;
}

Result<> checkExecutable(std::string_view bytes) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0) {
    return fail(std::string(packagePlatform().executableError));
  }
  return {};
}

}  // namespace ostrel::plugin
