// The one JSON form of a stored job, for every reader: the agent queue hands
// it out, the portal and the admin command show it. Members in this order:
// id, peer, session, actor, command (the queued bytes unchanged), status,
// created, expires, then reply (its stored bytes) and finished, each left
// out while the job has none. A job being handed out has neither, so the
// agent sees exactly the first eight.
//
// Thread safety: a pure function.
#pragma once

#include <string>

#include "cloud/store/store.h"

namespace ostrel::cloud::store {

std::string JobJSON(const Job& job);

}  // namespace ostrel::cloud::store
