// Makes chosen system calls fail on request, so tests can show how the code reports failures that a healthy
// machine never gives: a thread that cannot be created, a file whose close reports an error.
// Linking tessel_failing_calls replaces pthread_create and close for the whole test executable.
#pragma once

namespace tessel::test {

// While set, every pthread_create fails with EAGAIN (std::thread then throws std::system_error).
void fail_thread_starts(bool fail);

// The next close() on this process closes the descriptor and then reports `error` (an errno value such as EIO),
// as a network file system does when data could not be written back.
void fail_next_close(int error);

}  // namespace tessel::test
