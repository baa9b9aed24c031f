// The application handle: the desktop shell's way for any thread to emit a named event ("audio://meter", ...) to the
// front-end. The shell installs the real emitter; the engine, I/O and tests only pass copies on and call emit.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessel {

// Receives every event emitted through an AppHandle, members in the order the payload was built. Implementations are
// called from any thread.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // A payload its producer wrote as JSON text itself, which an emitter that sends text passes on as it is; the
    // others receive it parsed.
    virtual void emit_text(std::string_view event, std::string_view payload_json) {
        emit(event, nlohmann::ordered_json::parse(payload_json));
    }
};

// The same value with its object members kept in their (sorted) order, for payloads built as plain JSON.
nlohmann::ordered_json to_ordered_json(const nlohmann::json& value);

// A cheap, copyable handle; copies share one emitter. An empty handle drops every event.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<EventEmitter> emitter) : emitter_(std::move(emitter)) {}

    // Payloads whose member order is part of the event go in as ordered JSON; plain JSON goes out in key order.
    void emit(std::string_view event, const nlohmann::ordered_json& payload) const {
        if (emitter_) emitter_->emit(event, payload);
    }
    void emit(std::string_view event, const nlohmann::json& payload) const {
        if (emitter_) emitter_->emit(event, to_ordered_json(payload));
    }
    // `payload_json` must be one valid JSON value.
    void emit_text(std::string_view event, std::string_view payload_json) const {
        if (emitter_) emitter_->emit_text(event, payload_json);
    }

private:
    std::shared_ptr<EventEmitter> emitter_;
};

}  // namespace tessel
