// Events on their way to a page, gathered between two turns of the main loop: any thread adds one, and the main
// loop takes them all as one script. The meter tick emits a handful of events within microseconds every 33 ms;
// one script per turn costs the web view one message, one compilation and one reply instead of one per event.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace tessel::shell {

class EventBatch {
public:
    // Adds one delivery; true when the batch was empty, so the caller schedules one take on the main loop.
    bool add(std::string_view event, std::string_view payload_json);

    // The script that delivers every event added since the last take, in the order they were added, to the page's
    // `window.__TESSEL_SHELL__.__deliver` (a page without it hears none); empty when none was added.
    std::string take();

private:
    std::mutex mutex_;
    std::string calls_;
};

}  // namespace tessel::shell
