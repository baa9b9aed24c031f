// Events on their way to a page, gathered until the main loop takes them: any thread adds one, and the main loop
// takes them all as one batch. The meter tick emits a handful of events within a millisecond every 33 ms; one
// batch for them costs the web view one message and one reply instead of one per event.
// A batch is data, not a script: the JSON text of an array of [name, payload] pairs, which the page's shell runtime
// parses and delivers (its `__deliverBatch`), handed over as the reply to the page's request (see EventPull). Scripts
// made of the payloads (a spectrum's 34 kB window thirty times a second) were each a new source to the web view,
// which kept far more of them than the page did.
// A scope's window travels as its samples' bytes, beside the JSON: an "audio://scope" payload in the form the meter
// tick writes goes as the triple [name, payload, 1] whose `data` holds, per channel, the [start, end) of its
// samples in the batch's second text, the base64 of their 32-bit floats in the machine's byte order; the runtime
// hands the page each channel as a Float32Array. Parsed as JSON, each payload made a fresh array of 4096 numbers
// out of 33 kB of digits (an editor showing a spectrum allocated about 60 MiB a minute that way), and a base64
// string inside the JSON would still be copied out of it by the parse. The meter tick's own scope payloads come
// as samples (add_samples): the same triple and samples, without the 34 kB of decimals written and read back.
// Events wait here until their page asks (see EventPull), so a page that stops asking must not hold our memory:
// the batch's two texts together stay within MAX_BATCH_BYTES, and an event that would take them past it is dropped
// and counted (the take says how many). An editor showing every panel waits about 0.7 MB a second of readings, so
// the bound is over ten seconds of a page that does not ask.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"

namespace tessel::shell {

// What a take hands the page: the events' JSON text and the scopes' samples.
struct TakenBatch {
    std::string events;
    std::string samples;
    std::size_t dropped = 0;  // events refused since the last take, the batch being full
};

inline constexpr std::size_t MAX_BATCH_BYTES = std::size_t(8) << 20;

struct CompactScope;

class EventBatch {
public:
    explicit EventBatch(std::size_t max_bytes = MAX_BATCH_BYTES) : max_bytes_(max_bytes) {}

    // Adds one delivery (`payload_json` is JSON text); true when the batch was empty, so the caller schedules one
    // take on the main loop. One that would take the batch past its bound is dropped (and false).
    bool add(std::string_view event, std::string_view payload_json);
    // Adds a payload of samples as add() adds its text: the same JSON and samples, with no text written or read.
    bool add_samples(std::string_view event, const SamplesPayload& payload);

    // Every event added since the last take, in the order they were added, as the JSON text of an array of
    // [name, payload] pairs (and scope triples), with the samples those refer to; both empty when none was added
    // and none dropped ("[]" when all were dropped).
    TakenBatch take();

private:
    bool append(const std::string& name, std::string_view payload_json, const CompactScope* scope);

    const std::size_t max_bytes_;
    std::mutex mutex_;
    std::string pairs_;
    std::string samples_;
    std::size_t dropped_ = 0;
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

}  // namespace tessel::shell
