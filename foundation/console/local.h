// The local operations of the API (smoke, install, show, quit, meta): steps
// of the console's route table, kept apart from the table itself.
//
// Thread safety: stateless; they read the immutable Deps.
#pragma once

#include "core/http/message.h"
#include "foundation/console/server.h"

namespace ostrel::console::local {

bool hasSmoke(const Deps& d);

http::Response smoke(const Deps& d, const http::Request& r);
http::Response install(const Deps& d, const http::Request& r);
http::Response show(const Deps& d, const http::Request& r);
http::Response quit(const Deps& d, const http::Request& r);
http::Response meta(const Deps& d, const http::Request& r);

// Replies shared by the steps.
http::Response notFound();
http::Response emptyStatus(int status);
http::Response ok();

}  // namespace ostrel::console::local
