// A plan's reader of the incoming-stream registry (network receivers, WebRTC receive roles, speech streams).
// The remote-streams library implements it; block execution calls it once per block and never waits.
#pragma once

#include <memory>
#include <span>
#include <string_view>

namespace tessel {

class StreamConsumer {
public:
    virtual ~StreamConsumer() = default;
    // real-time: fills the whole buffer with the next block at the output rate; silence where nothing arrived.
    virtual void pull_stream_block(std::span<float> out) = 0;
    // real-time: zeroes `out`, then copies the current block of the stream keyed `key` when the entry's lock is free.
    virtual void read_stream_block(std::string_view key, std::span<float> out) = 0;
    // real-time: zeroes `out`, then adds the current blocks of every stream whose key starts with `prefix`.
    virtual void mix_stream_blocks(std::string_view prefix, std::span<float> out) = 0;
    // Takes the reader registration out of this consumer and lowers the producer's reader count; later calls do
    // nothing. Called on the sink thread when the plan holding the consumer is replaced.
    virtual void release_reader_registration() = 0;
};

using StreamConsumerPtr = std::unique_ptr<StreamConsumer>;

}  // namespace tessel
