// An event sink for command tests: keeps every event as the front-end would receive it (name and payload text)
// and lets a test wait for a number of events of one name. Every event must match the event catalogue (its name,
// payload form and keys), so each command test also checks the producers it drives against the catalogue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/event_catalogue.h"
#include "commands/event_fanout.h"

namespace tessel::test {

struct SeenEvent {
    std::string name;
    std::string text;
    nlohmann::json payload() const { return nlohmann::json::parse(text); }
};

// A failure for an event the catalogue does not list, or whose payload lacks the catalogue's form or keys.
inline void check_against_catalogue(std::string_view event, const std::string& payload_json) {
    const commands::EventSpec* spec = commands::find_event(event);
    if (spec == nullptr) {
        ADD_FAILURE() << "event not in the event catalogue: " << event;
        return;
    }
    const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (spec->payload == commands::EventPayload::Text) {
        EXPECT_TRUE(payload.is_string()) << event << ": " << payload_json;
        return;
    }
    ASSERT_TRUE(payload.is_object()) << event << ": " << payload_json;
    for (std::string_view key : spec->keys)
        EXPECT_TRUE(payload.contains(std::string(key))) << event << " without `" << key << "`: " << payload_json;
}

class RecordingSink final : public commands::EventSink {
public:
    // The fan-out's own tests send made-up payloads; every other test takes the catalogue check.
    enum Check { CatalogueEvents, AnyEvent };
    explicit RecordingSink(Check check = CatalogueEvents) : check_(check) {}

    void deliver(std::string_view event, const std::string& payload_json) override {
        if (check_ == CatalogueEvents) check_against_catalogue(event, payload_json);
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
    Check check_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SeenEvent> events_;
};

}  // namespace tessel::test
