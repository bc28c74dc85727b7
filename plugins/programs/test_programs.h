// Programs for the tests of Tasks, on this platform: one that sleeps for
// 300 s and one that ends at once, both in the default directory.
//
// POSIX: test_programs_posix.cpp; Windows: test_programs_windows.cpp (the
// probe program, probe_windows.cpp).
#pragma once

#include "core/modules/testcontrolwire/wire.h"

namespace ostrel::plugins::programs::testsupport {

testcontrolwire::ComputerCommand sleeper();
testcontrolwire::ComputerCommand quick();

}  // namespace ostrel::plugins::programs::testsupport
