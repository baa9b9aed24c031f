// One stream owner's entry in the incoming streams: the registry of a LAN receiver node, a WebRTC node or a
// speech stream. Each owner holds one IncomingStreamRegistry of the stream floor; planning holds it only while it
// attaches the consumers of the graph's source nodes.
#pragma once

#include <cstdint>
#include <vector>

#include "streams/stream_consumer.h"
#include "streams/stream_selector.h"

namespace tessel {

class IncomingStreamEntry {
public:
    virtual ~IncomingStreamEntry() = default;
    // Audio thread, while a plan is built: a new consumer of the entry's streams at `output_rate`, whose
    // read_selection_block(i) reads `selections[i]`. An adaptive consumer steers its depth and drift ratio.
    virtual StreamConsumerPtr attach_consumer(std::uint32_t output_rate, bool adaptive,
                                              std::vector<StreamSelector> selections) = 0;
};

}  // namespace tessel
