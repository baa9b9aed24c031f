// An event sink for command tests: keeps every event as the front-end would receive it (name and payload text)
// and lets a test wait for a number of events of one name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/event_fanout.h"

namespace tessel::test {

struct SeenEvent {
    std::string name;
    std::string text;
    nlohmann::json payload() const { return nlohmann::json::parse(text); }
};

class RecordingSink final : public commands::EventSink {
public:
    void deliver(std::string_view event, const std::string& payload_json) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), payload_json});
        }
        changed_.notify_all();
    }

    std::vector<SeenEvent> named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<SeenEvent> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    std::vector<SeenEvent> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    bool wait_for(std::string_view name, std::size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& e : events_) n += e.name == name;
            return n >= count;
        });
    }

    // Waits for an event of that name whose payload satisfies `match`.
    template <typename Match>
    bool wait_until(std::string_view name, Match match, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (e.name == name && match(nlohmann::json::parse(e.text))) return true;
            return false;
        });
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SeenEvent> events_;
};

}  // namespace tessel::test
