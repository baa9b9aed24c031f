#include "shell/event_batch.h"

#include <nlohmann/json.hpp>

namespace tessel::shell {

bool EventBatch::add(std::string_view event, std::string_view payload_json) {
    // The name is quoted outside the lock; the payload is the fan-out's JSON text, already a valid JSON value.
    const std::string name = nlohmann::json(std::string(event)).dump();
    std::lock_guard lock(mutex_);
    const bool first = pairs_.empty();
    if (!first) pairs_ += ',';
    pairs_.append("[").append(name).append(",").append(payload_json).append("]");
    return first;
}

std::string EventBatch::take() {
    std::string pairs;
    {
        std::lock_guard lock(mutex_);
        pairs.swap(pairs_);
    }
    if (pairs.empty()) return pairs;
    return "[" + pairs + "]";
}

}  // namespace tessel::shell
