// The empty build stamp of an executable without one of its own (a test),
// where the linker cannot fall back on the weak default of stamp_default.cpp
// (Windows' PE format).
#include "core/modules/buildinfo/buildinfo.h"

namespace ostrel::buildinfo {
extern const char* const kBuildStamp = "";
}
