#include "shell/event_batch.h"

#include <nlohmann/json.hpp>

namespace tessel::shell {

bool EventBatch::add(std::string_view event, std::string_view payload_json) {
    // The name is quoted outside the lock; the payload is the fan-out's JSON text, already a valid expression.
    const std::string name = nlohmann::json(std::string(event)).dump();
    std::lock_guard lock(mutex_);
    const bool first = calls_.empty();
    calls_.append("s.__deliver(").append(name).append(",").append(payload_json).append(");");
    return first;
}

std::string EventBatch::take() {
    std::string calls;
    {
        std::lock_guard lock(mutex_);
        calls.swap(calls_);
    }
    if (calls.empty()) return calls;
    // Each __deliver catches its handlers' faults, so one event's handler cannot keep the later events away.
    return "(()=>{const s=window.__TESSEL_SHELL__;if(!s)return;" + calls + "})()";
}

}  // namespace tessel::shell
