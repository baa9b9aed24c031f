// The event side of the command interface: checks an event's name, serialises its payload once and delivers the
// text to every registered sink (the web view, the developer bridge, tessel-cmd's output, a test). It is the
// EventEmitter behind every AppHandle; producers emit from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"

namespace tessel::commands {

// Receives events already serialised. Called on the emitting thread; must not block for long.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void deliver(std::string_view event, const std::string& payload_json) = 0;
    // A payload of samples, taken as it is (true) by a sink that sends their bytes; one that does not (false) gets
    // its text through deliver().
    virtual bool deliver_samples(std::string_view /*event*/, const SamplesPayload& /*payload*/) { return false; }
};

// Letters, digits and "-", "/", ":", "_" only, at least one character.
bool valid_event_name(std::string_view name);

class EventFanout final : public EventEmitter {
public:
    // Refused names and unserialisable payloads send nothing and return false.
    bool publish(std::string_view event, const nlohmann::ordered_json& payload);
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override { (void)publish(event, payload); }
    void emit_text(std::string_view event, std::string_view payload_json) override;
    // The text is written once, for the sinks that do not take the samples, and only when one of them does not.
    void emit_samples(std::string_view event, const SamplesPayload& payload) override;

    void add_sink(std::shared_ptr<EventSink> sink);
    void remove_sink(const EventSink* sink);
    std::size_t sink_count() const;

private:
    void deliver(std::string_view event, const std::string& text) const;
    std::shared_ptr<const std::vector<std::shared_ptr<EventSink>>> sinks() const;

    using Sinks = std::vector<std::shared_ptr<EventSink>>;
    mutable std::mutex mutex_;
    std::shared_ptr<const Sinks> sinks_ = std::make_shared<const Sinks>();
};

}  // namespace tessel::commands
