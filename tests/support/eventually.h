// Waiting for another thread without a fixed sleep: polls a condition until it holds or a deadline (10 s by
// default) passes. Used by tests that watch loop threads, timers and plug-in callbacks.
#pragma once

#include <chrono>
#include <thread>

namespace tessel::test {

template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tessel::test
