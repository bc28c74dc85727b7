// A command as the portal and the command line queue it: decoded, admitted
// by the command rules, and with its id in the one spelling job ids are kept
// in (lower case), so that ids differing only in case name one job.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace ostrel::cloud::portal {

struct QueuedCommand {
  std::string id;  // lower case
  std::string op;
  // The command's JSON bytes as given, except that an id not in lower case
  // is written in lower case (the agent requires the job's id and its
  // command's id to be equal).
  std::string text;
};

// Fails with "command: <decoding error>" or the rules' own message.
Result<QueuedCommand> queuedCommand(std::string_view text);

}  // namespace ostrel::cloud::portal
