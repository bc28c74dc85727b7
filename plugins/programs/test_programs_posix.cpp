#include "plugins/programs/test_programs.h"

namespace ostrel::plugins::programs::testsupport {

testcontrolwire::ComputerCommand sleeper() { return {"/bin/sleep", {"300"}, "/", 0}; }
testcontrolwire::ComputerCommand quick() { return {"/bin/true", {}, "/", 0}; }

}  // namespace ostrel::plugins::programs::testsupport
