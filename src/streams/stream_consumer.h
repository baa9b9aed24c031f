// A plan's reader of one incoming-stream entry (a LAN receiver's, a WebRTC node's or a speech stream's), made by
// the entry when the plan is built and owned by the plan's source step. Block execution calls it once per block
// and never waits; the stream floor's StreamSource implements it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace tessel {

class StreamConsumer {
public:
    virtual ~StreamConsumer() = default;
    // real-time: fills the whole buffer with the next block at the output rate; silence where nothing arrived.
    virtual void pull_stream_block(std::span<float> out) = 0;
    // real-time, after pull_stream_block: zeroes `out`, then copies the current block of the lane the selection
    // `selection` (its index in the list given at attach) names, or adds those of every lane under its prefix.
    // Leaves silence when the entry's lock is busy or there is no such selection.
    virtual void read_selection_block(std::size_t selection, std::span<float> out) = 0;
    // real-time: takes the reader registration out of this consumer and lowers the producer's reader count; later
    // calls do nothing. Called on the sink thread when the plan holding the consumer is replaced.
    virtual void release_reader_registration() = 0;
};

using StreamConsumerPtr = std::unique_ptr<StreamConsumer>;

}  // namespace tessel
