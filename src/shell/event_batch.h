// Events on their way to a page, gathered between two turns of the main loop: any thread adds one, and the main
// loop takes them all as one batch. The meter tick emits a handful of events within microseconds every 33 ms;
// one batch per turn costs the web view one message and one reply instead of one per event.
// A batch is data, not a script: the JSON text of an array of [name, payload] pairs, which the page's shell runtime
// parses and delivers (its `__deliverBatch`), called by one function body that is always the same. Scripts made of
// the payloads (a spectrum's 34 kB window thirty times a second) were each a new source to the web view, which kept
// far more of them than the page did.
// A scope's window travels as its samples' bytes, beside the JSON: an "audio://scope" payload in the form the meter
// tick writes goes as the triple [name, payload, 1] whose `data` holds, per channel, the [start, end) of its
// samples in the batch's second text, the base64 of their 32-bit floats in the machine's byte order; the runtime
// hands the page each channel as a Float32Array. Parsed as JSON, each payload made a fresh array of 4096 numbers
// out of 33 kB of digits (an editor showing a spectrum allocated about 60 MiB a minute that way), and a base64
// string inside the JSON would still be copied out of it by the parse.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::shell {

// What a take hands the page: the events' JSON text and the scopes' samples.
struct TakenBatch {
    std::string events;
    std::string samples;
};

class EventBatch {
public:
    // Adds one delivery (`payload_json` is JSON text); true when the batch was empty, so the caller schedules one
    // take on the main loop.
    bool add(std::string_view event, std::string_view payload_json);

    // Every event added since the last take, in the order they were added, as the JSON text of an array of
    // [name, payload] pairs (and scope triples), with the samples those refer to; both empty when none was added.
    TakenBatch take();

private:
    std::mutex mutex_;
    std::string pairs_;
    std::string samples_;
};

// The channels of a scope payload in the meter tick's form, {"channels":C,"data":[[n,...],...],...} with numbers or
// null as samples (null is 0, as the panels read it): the text before the channels' arrays (up to and including
// `"data":[`), the text from the "]" that closes them to the end, and each channel's samples as base64 32-bit floats.
// None for a text in any other form.
struct CompactScope {
    std::string_view head;
    std::string_view tail;
    std::vector<std::string> channels;
};
bool compact_scope(std::string_view payload_json, CompactScope& out);

// The function body the shell calls with the taken batch's texts as its `batch` and `samples` arguments: it hands
// them to the page's `window.__TESSEL_SHELL__.__deliverBatch` (a page without it hears none).
inline constexpr const char* DELIVER_BATCH_BODY =
    "const s=window.__TESSEL_SHELL__;if(s&&s.__deliverBatch)s.__deliverBatch(batch,samples);";

}  // namespace tessel::shell
