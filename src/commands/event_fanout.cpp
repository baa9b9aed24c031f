// Name check, one serialisation per event, delivery to a snapshot of the sinks (so delivery takes no lock).
// See event_fanout.h.
#include "commands/event_fanout.h"

#include <algorithm>
#include <optional>

namespace tessel::commands {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

bool EventFanout::publish(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!valid_event_name(event)) return false;
    std::string text;
    try {
        text = payload.dump();  // non-finite numbers are written as null
    } catch (const nlohmann::json::exception&) {
        return false;  // text that is not UTF-8
    }
    deliver(event, text);
    return true;
}

void EventFanout::emit_text(std::string_view event, std::string_view payload_json) {
    if (valid_event_name(event)) deliver(event, std::string(payload_json));
}

void EventFanout::emit_samples(std::string_view event, const SamplesPayload& payload) {
    if (!valid_event_name(event)) return;
    std::optional<std::string> text;
    // Held here: a range over *sinks() would outlive the pointer, and a sink removed meanwhile would free the list.
    const auto current = sinks();
    for (const auto& sink : *current) {
        if (sink->deliver_samples(event, payload)) continue;
        if (!text) text = payload.text();
        sink->deliver(event, *text);
    }
}

std::shared_ptr<const EventFanout::Sinks> EventFanout::sinks() const {
    std::lock_guard lock(mutex_);
    return sinks_;
}

void EventFanout::deliver(std::string_view event, const std::string& text) const {
    const auto current = sinks();
    for (const auto& sink : *current) sink->deliver(event, text);
}

void EventFanout::add_sink(std::shared_ptr<EventSink> sink) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Sinks>(*sinks_);
    next->push_back(std::move(sink));
    sinks_ = std::move(next);
}

void EventFanout::remove_sink(const EventSink* sink) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Sinks>(*sinks_);
    std::erase_if(*next, [&](const auto& s) { return s.get() == sink; });
    sinks_ = std::move(next);
}

std::size_t EventFanout::sink_count() const {
    std::lock_guard lock(mutex_);
    return sinks_->size();
}

}  // namespace tessel::commands
