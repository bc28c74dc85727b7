// Handing freed heap memory back to the system, after a burst of connections
// has ended (the allocator keeps it otherwise).
//
// Thread safety: may be called from any thread.
#pragma once

namespace ostrel::http {

void releaseFreedMemory();

}  // namespace ostrel::http
