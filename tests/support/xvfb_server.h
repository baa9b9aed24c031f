// An X server of our own for the suites and benchmarks that open windows: Xvfb on the first free display
// (1920 x 1080, 24 bits, no TCP), stopped when the object goes away. Link tessel_child_process.
// It never resets: by default an X server starts over when its last client leaves, and a window program that
// connects during the reset is refused ("cannot open the display") - which a suite polling the screen with short
// xdotool runs before the program's own connection made happen on a loaded two-core machine.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/child_process.h"

extern char** environ;

namespace tessel::test {

class XvfbServer {
public:
    XvfbServer() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
                              "-nolisten", "tcp", "-noreset", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char buffer[32] = {};
        if (pid_ > 0 && ::poll(&p, 1, 10000) > 0 && ::read(fds[0], buffer, sizeof buffer - 1) > 0)
            display_ = ":" + std::to_string(std::atoi(buffer));
        ::close(fds[0]);
    }
    ~XvfbServer() { stop_child_process(pid_); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", empty when the server did not start.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace tessel::test
