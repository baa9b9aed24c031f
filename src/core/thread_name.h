// Logical thread names ("speaker:48000", "recorder:<path>") kept in full by us, with the OS name cut to 15 bytes.
// Every named thread of the program is started through spawn_named; logs and crash records read the full name.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tessel {

// Names the calling thread: the full name in our registry, at most 15 bytes of it for the OS.
void set_thread_name(std::string_view name);
// The calling thread's full name, or empty if it was never named.
const std::string& current_thread_name();
// The OS name a logical name becomes (its first 15 bytes, never splitting a UTF-8 sequence).
std::string os_thread_name(std::string_view name);

template <typename F>
std::thread spawn_named(std::string name, F&& body) {
    return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
        set_thread_name(name);
        body();
    });
}

}  // namespace tessel
