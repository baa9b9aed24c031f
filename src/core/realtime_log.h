// Log lines from real-time code: the block path copies a line (static target and message, a short source label
// and optionally an audio error) into a fixed record of a fixed-capacity queue without allocating, locking or
// formatting; a thread off the block path writes the waiting lines through the logger. One producer (the sink
// thread running the plan that owns the queue); drained by the watchdog and, for what is left, by the last owner.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/audio_error.h"
#include "core/log.h"
#include "core/spsc_queue.h"

namespace tessel {

// One waiting line; texts longer than a field are cut.
struct RealtimeLogLine {
    log::Level level = log::Level::Info;
    const char* target = "";   // a literal
    const char* message = "";  // a literal
    std::array<char, 96> source{};
    std::uint8_t source_length = 0;
    bool has_error = false;
    AudioError::Kind error_kind = AudioError::Kind::Stream;
    std::array<char, 160> error_text{};
    std::uint8_t error_length = 0;
};

class RealtimeLog {
public:
    static constexpr std::size_t CAPACITY = 64;

    RealtimeLog();
    ~RealtimeLog();  // writes what is still waiting
    RealtimeLog(const RealtimeLog&) = delete;
    RealtimeLog& operator=(const RealtimeLog&) = delete;

    // real-time: queues `message` with the field "source"; a full queue drops the line and counts it.
    void push(log::Level level, const char* target, const char* message, std::string_view source);
    // real-time: the same with the field "error", the error's display text.
    void push(log::Level level, const char* target, const char* message, std::string_view source,
              const AudioError& error);

    // Off the block path: writes every waiting line, oldest first; returns how many.
    std::size_t drain();
    // Lines dropped because the queue was full.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void push_line(RealtimeLogLine& line);

    SpscProducer<RealtimeLogLine> producer_;
    SpscConsumer<RealtimeLogLine> consumer_;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tessel
