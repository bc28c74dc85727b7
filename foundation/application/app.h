// The application's entry and wiring: flags, one-shot commands, state
// directory, instance lock, console, listener, window or headless wait, and
// the ordered shutdown.
//
// Thread safety: Main is called once, from the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::application {

// Runs the program in role ("center" or "base") with the arguments after the
// program name. Prints a fatal error to standard error and returns the exit
// status (0 or 1).
int Main(std::string_view role, const std::vector<std::string>& args);

}  // namespace ostrel::application
