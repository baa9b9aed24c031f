// What the engine holds of an incoming-stream registry while it plans: the registry of a network receiver, a
// WebRTC node or a speech stream. Made by the remote-stream bridges of the composition root, opaque to the engine.
#pragma once

#include <memory>

#include "net/incoming_stream_registry.h"

namespace tessel {

class IncomingStreamEntry {
public:
    explicit IncomingStreamEntry(std::shared_ptr<net::IncomingStreamRegistry> registry) : registry(std::move(registry)) {}
    std::shared_ptr<net::IncomingStreamRegistry> registry;
};

}  // namespace tessel
