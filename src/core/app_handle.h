// The application handle: the desktop shell's way for any thread to emit a named event ("audio://meter", ...) to the
// front-end. The shell installs the real emitter; the engine, I/O and tests only pass copies on and call emit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessel {

// A payload of channels of 32-bit samples, {"channels":C,"data":[[n,...],...],...} as JSON text, which its producer
// writes only for an emitter that sends text. One that sends the samples as bytes takes the text around the
// channels' arrays and the samples as the floats the text's numbers read back as, so that the thousands of numbers
// of a scope's window are neither written nor read back (the desktop shell's page gets the same either way).
class SamplesPayload {
public:
    virtual ~SamplesPayload() = default;
    // The whole JSON text.
    virtual std::string text() const = 0;
    // The text before the channels' arrays (up to and including `"data":[`), and from the "]" that closes them to
    // the end.
    virtual std::string_view head() const = 0;
    virtual std::string_view tail() const = 0;
    // Every channel's samples, one channel after another, appended to `samples`, and each channel's end in
    // `samples` appended to `ends`: the floats the text's numbers read back as (null as 0).
    virtual void read_back(std::vector<float>& samples, std::vector<std::size_t>& ends) const = 0;
};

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
    // A payload of samples; an emitter that sends no bytes receives its text.
    virtual void emit_samples(std::string_view event, const SamplesPayload& payload) {
        emit_text(event, payload.text());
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
    void emit_samples(std::string_view event, const SamplesPayload& payload) const {
        if (emitter_) emitter_->emit_samples(event, payload);
    }

private:
    std::shared_ptr<EventEmitter> emitter_;
};

}  // namespace tessel
