// Programs link their own generated kBuildStamp (see CMakeLists.txt); other
// executables, tests among them, have none and use this empty one. Kept apart
// from Version() so that the compiler never folds the weak value into it.
#include "core/modules/buildinfo/buildinfo.h"

namespace ostrel::buildinfo {
__attribute__((weak)) extern const char* const kBuildStamp = "";
}
