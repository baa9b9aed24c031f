// A private D-Bus message bus for tests that talk to a system service: its own dbus-daemon with the session
// configuration, stopped when the object goes away. Used by every test labelled `dbus`.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace tessel::test {

class PrivateBus {
public:
    // Starts the daemon; null (with `why` filled) on failure.
    static std::unique_ptr<PrivateBus> start(std::string* why = nullptr);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The address clients connect to.
    const std::string& address() const { return address_; }

private:
    PrivateBus() = default;
    std::string address_;
    pid_t daemon_ = -1;
};

}  // namespace tessel::test
