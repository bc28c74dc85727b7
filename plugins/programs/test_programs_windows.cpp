#include "plugins/programs/spawn.h"
#include "plugins/programs/test_programs.h"

namespace ostrel::plugins::programs::testsupport {

testcontrolwire::ComputerCommand sleeper() { return {OSTREL_PROGRAMS_PROBE, {"sleep", "300"}, defaultDirectory(), 0}; }
testcontrolwire::ComputerCommand quick() { return {OSTREL_PROGRAMS_PROBE, {}, defaultDirectory(), 0}; }

}  // namespace ostrel::plugins::programs::testsupport
