// Reading the audit: the record of every change an operator made (who, when,
// which device, which operation or job; never a command's arguments), for
// the portal's operators-only route "audit" and for the command line.
//
// Thread safety: pure functions over the store, which is thread-safe.
#pragma once

#include <string>

#include "cloud/store/store.h"
#include "core/http/message.h"
#include "core/log/log.h"

namespace ostrel::cloud::portal {

// Largest page of the route; its default.
inline constexpr size_t kAuditPageMax = 1000;
inline constexpr size_t kAuditPageDefault = 200;

// One row as a compact JSON object, members in this order: seq, at, actor,
// action, peer, op, job, subject.
std::string auditJson(const store::AuditEntry& e);

// GET audit?since=MS&after=SEQ&limit=N: {"audit":[rows oldest first]}.
// since: Unix milliseconds (default 0); after: the last seq already read
// (default 0); limit 1 to 1000 (default 200). A page shorter than limit is
// the last one.
http::Response auditPage(store::Store& store, log::Logger& logger, const http::Request& r);

}  // namespace ostrel::cloud::portal
