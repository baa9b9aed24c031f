#include "shell/event_pull.h"

#include <utility>

namespace tessel::shell {

void EventPull::ask(std::unique_ptr<BatchReply> reply) {
    held_.reset();
    TakenBatch taken = batch_.take();
    if (taken.events.empty()) {
        // An event added from now on finds the batch empty, so its add asks for a turn, which finds this held.
        held_ = std::move(reply);
        return;
    }
    reply->answer(std::move(taken));
}

void EventPull::turn() {
    if (!held_) return;  // the next request takes what is waiting
    TakenBatch taken = batch_.take();
    if (taken.events.empty()) return;  // an earlier request took it
    // Moved out first: an answer may lead to another request.
    std::unique_ptr<BatchReply> reply = std::move(held_);
    reply->answer(std::move(taken));
}

}  // namespace tessel::shell
