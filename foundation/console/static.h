// The page files: the four embedded files of the web UI, served to GET and
// HEAD without a token check (the page itself carries the token).
//
// Thread safety: stateless.
#pragma once

#include "core/http/message.h"
#include "foundation/console/server.h"

namespace ostrel::console {

// The reply to a request outside /api/, before the console's common headers.
http::Response pageFile(const Deps& d, const http::Request& r);

}  // namespace ostrel::console
