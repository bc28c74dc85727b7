// Placeholder until the per-user installer for this platform exists.
#include "foundation/desktop/install.h"

namespace ostrel::desktop {

Result<> Install(std::string_view) { return fail("install is not available in this build yet"); }
Result<> Uninstall(std::string_view) { return fail("uninstall is not available in this build yet"); }

}  // namespace ostrel::desktop
