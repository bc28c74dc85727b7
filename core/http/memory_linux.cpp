#include <malloc.h>

#include "core/http/memory.h"

namespace ostrel::http {

// glibc keeps freed blocks in its arenas (one per thread that allocated);
// malloc_trim returns the free pages of all of them.
void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace ostrel::http
