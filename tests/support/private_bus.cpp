// Starts and stops the private dbus-daemon of the `dbus` tests, reading the address it prints on start-up.
#include "support/private_bus.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "support/child_process.h"

namespace tessel::test {

std::unique_ptr<PrivateBus> PrivateBus::start(std::string* why) {
    auto fail = [why](std::string text) -> std::unique_ptr<PrivateBus> {
        if (why) *why = std::move(text);
        return nullptr;
    };
    int out[2];
    if (::pipe(out) != 0) return fail("cannot make a pipe for the daemon's address");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return fail("cannot fork the daemon");
    }
    // The child's standard output becomes the pipe, where the daemon prints its address. With
    // --nofork the daemon keeps this pid, so the destructor can signal and reap it.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--print-address=1", "--nofork", "--nopidfile",
                 static_cast<char*>(nullptr));
        // Reached only if exec fails. _Exit skips the exit handlers and stream buffers copied from
        // the parent; the pipe then closes and the parent's read ends.
        std::_Exit(127);
    }
    ::close(out[1]);
    std::unique_ptr<PrivateBus> self(new PrivateBus());
    // Set before anything else can fail, so each later failure return also stops the daemon
    // through the destructor.
    self->daemon_ = pid;
    // The daemon prints its address, one line, once it listens.
    std::string line;
    pollfd ready{out[0], POLLIN, 0};
    // The address may arrive in several chunks, so reading goes on until a newline, a 10 s silence
    // or the end of the pipe.
    while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) > 0) {
        char chunk[256];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        line.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const auto end = line.find('\n');
    if (end == std::string::npos || end == 0) return fail("dbus-daemon printed no address within 10 s");
    self->address_ = line.substr(0, end);
    return self;
}

PrivateBus::~PrivateBus() {
    if (daemon_ > 0) stop_child_process(daemon_);
}

}  // namespace tessel::test
