// The cloud's settings file: every flag may be set there, one per line,
//
//   # a comment
//   listen = 0.0.0.0:8443
//   tls-cert = /etc/ostrel-cloud/tls/server.pem
//
// a name (the flag's, without dashes), "=", and the value to the end of the
// line (blanks around it dropped; one pair of double quotes around it
// removed, for a value with blanks at its ends). Flags on the command line
// override the file, as they come after it.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace ostrel::cloud::app {

using Settings = std::vector<std::pair<std::string, std::string>>;

// Parses the file's text; errors read "<path>:<line>: <what is wrong>".
// known tells a settable name from an unknown one.
Result<Settings> parseSettings(const std::string& path, const std::string& text, const std::vector<std::string>& known);

// The value of -config among the program's flags (those before the first
// word that is not a flag): "" for -config=, std::nullopt when not given.
std::optional<std::string> configFlag(const std::vector<std::string>& args);

// The settings as flags, to go before the command line's own.
std::vector<std::string> settingsAsFlags(const Settings& settings);

}  // namespace ostrel::cloud::app
