// An event emitter for tests: keeps every emitted event so a test can wait for and inspect them.
// Used by engine and I/O tests in place of the desktop shell.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"

namespace tessel::test {

struct EmittedEvent {
    std::string name;
    nlohmann::json payload;
    std::string text;  // the payload as the front-end receives it, members in emitted order
    std::chrono::steady_clock::time_point at;
};

class RecordingEmitter : public EventEmitter {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::string text = payload.dump();
        nlohmann::json value = nlohmann::json::parse(text);
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), std::move(value), std::move(text), std::chrono::steady_clock::now()});
        }
        changed_.notify_all();
    }

    std::vector<EmittedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<EmittedEvent> named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<EmittedEvent> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }

    // Waits until at least `count` events named `name` were emitted; false on time-out.
    bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& e : events_) n += e.name == name;
            return n >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<EmittedEvent> events_;
};

}  // namespace tessel::test
