#include <malloc.h>

#include "core/http/memory.h"

namespace ostrel::http {

// The CRT heap is the process heap's low-fragmentation heap: _heapmin hands
// its free, uncommitted-able pages back to the system.
void releaseFreedMemory() { ::_heapmin(); }

}  // namespace ostrel::http
