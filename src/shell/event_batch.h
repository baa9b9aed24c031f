// Events on their way to a page, gathered between two turns of the main loop: any thread adds one, and the main
// loop takes them all as one batch. The meter tick emits a handful of events within microseconds every 33 ms;
// one batch per turn costs the web view one message and one reply instead of one per event.
// A batch is data, not a script: the JSON text of an array of [name, payload] pairs, which the page's shell runtime
// parses and delivers (its `__deliverBatch`), called by one function body that is always the same. Scripts made of
// the payloads (a spectrum's 34 kB window thirty times a second) were each a new source to the web view, which kept
// far more of them than the page did.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace tessel::shell {

class EventBatch {
public:
    // Adds one delivery (`payload_json` is JSON text); true when the batch was empty, so the caller schedules one
    // take on the main loop.
    bool add(std::string_view event, std::string_view payload_json);

    // Every event added since the last take, in the order they were added, as the JSON text of an array of
    // [name, payload] pairs; empty when none was added.
    std::string take();

private:
    std::mutex mutex_;
    std::string pairs_;
};

// The function body the shell calls with the taken batch as its `batch` argument: it hands the batch to the page's
// `window.__TESSEL_SHELL__.__deliverBatch` (a page without it hears none).
inline constexpr const char* DELIVER_BATCH_BODY =
    "const s=window.__TESSEL_SHELL__;if(s&&s.__deliverBatch)s.__deliverBatch(batch);";

}  // namespace tessel::shell
