// The application handle: the desktop shell's way for any thread to emit a named event ("audio://meter", ...) to the
// front-end. The shell installs the real emitter; the engine, I/O and tests only pass copies on and call emit.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessel {

// Receives every event emitted through an AppHandle. Implementations are called from any thread.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// A cheap, copyable handle; copies share one emitter. An empty handle drops every event.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<EventEmitter> emitter) : emitter_(std::move(emitter)) {}

    void emit(std::string_view event, const nlohmann::json& payload) const {
        if (emitter_) emitter_->emit(event, payload);
    }

private:
    std::shared_ptr<EventEmitter> emitter_;
};

}  // namespace tessel
