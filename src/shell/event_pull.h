// The page's side of event delivery, pulled: the page's shell runtime asks for the next batch with a message whose
// reply the shell holds until events are waiting, then answers it with all of them; the runtime hands them to the
// page's listeners and asks again. A web view's reply to its page's message costs the web process about a third of
// a script call from our side, which is what each batch used to be.
//
// Nothing is lost or reordered: events added while no request is held wait in the batch (up to its bound, see
// EventBatch), and a request answers with everything waiting, in the order added. At most one request is held:
// a second replaces the first, which is dropped unanswered (the page hears no batch from it and stops asking, so
// the page's runtime never has two loops). The page's going (another document committed in its view, its web
// process gone, its window closed) drops the held request; the events stay for the next page's first request.
#pragma once

#include <memory>
#include <string_view>

#include "shell/event_batch.h"

namespace tessel::shell {

// The text the runtime posts to ask for the next batch. Invokes post JSON objects, which never equal it.
inline constexpr std::string_view NEXT_BATCH_MESSAGE = "next-batch";

// A held request: answered at most once; one destroyed unanswered is dropped (the web view then answers the page
// with no value, on which the runtime stops asking).
class BatchReply {
public:
    virtual ~BatchReply() = default;
    virtual void answer(TakenBatch batch) = 0;
};

// Events from any thread to one page's requests on the main loop. add() may be called on any thread; the others
// only on the main loop.
class EventPull {
public:
    // Adds one event (see EventBatch::add); true when the caller schedules one turn() on the main loop.
    bool add(std::string_view event, std::string_view payload_json) { return batch_.add(event, payload_json); }
    // Adds a payload of samples (see EventBatch::add_samples); true as for add().
    bool add_samples(std::string_view event, const SamplesPayload& payload) {
        return batch_.add_samples(event, payload);
    }

    // The page asks: answered at once when events are waiting, held otherwise (dropping one held before).
    void ask(std::unique_ptr<BatchReply> reply);

    // A turn of the main loop after an add: answers the held request when events are waiting.
    void turn();

    // The page went: its held request, if any, is dropped unanswered. Waiting events stay.
    void drop() { held_.reset(); }

private:
    EventBatch batch_;
    std::unique_ptr<BatchReply> held_;
};

}  // namespace tessel::shell
