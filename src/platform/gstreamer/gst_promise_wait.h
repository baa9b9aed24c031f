// Waiting for a webrtcbin action that answers through a GstPromise, without holding a stack thread: the promise's
// change callback (on the stack's thread) only wakes the waiting coroutine.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"

namespace tessel::gstreamer {

// The reply's structure (owned by the caller: gst_structure_free), or the error the reply carries ("error" field),
// or "no reply" when the promise was interrupted or expired.
struct PromiseReply {
    GstStructure* structure = nullptr;
    PromiseReply() = default;
    explicit PromiseReply(GstStructure* s) : structure(s) {}
    PromiseReply(PromiseReply&& other) noexcept : structure(std::exchange(other.structure, nullptr)) {}
    PromiseReply& operator=(PromiseReply&& other) noexcept {
        std::swap(structure, other.structure);
        return *this;
    }
    ~PromiseReply() {
        if (structure) gst_structure_free(structure);
    }
};

// Makes a promise, hands it to `start` (which emits the action with it) and waits for its reply.
boost::asio::awaitable<Expected<PromiseReply, std::string>> wait_for_promise(std::function<void(GstPromise*)> start);

}  // namespace tessel::gstreamer
