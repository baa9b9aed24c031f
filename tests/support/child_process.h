// Ending a helper process that a test fixture started (a sound server, a message bus, a player).
// Used by the fixtures in tests/support.
#pragma once

#include <sys/types.h>

namespace tessel::test {

// Asks the process to end, gives it two seconds, then kills it; always reaps it. Nothing for pid <= 0.
void stop_child_process(pid_t pid);

}  // namespace tessel::test
