// The real-time log queue: fixed records filled on the block path, written through the logger elsewhere.
#include "core/realtime_log.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tessel {

namespace {

// Moves log lines from a real-time thread to a thread that may allocate and format. Both push
// overloads copy the source label, and an error's kind and text, into a RealtimeLogLine, while
// target and message stay bare pointers that must remain valid until the line is drained.
// push_line then queues the record or counts it as dropped. drain pops the records in order,
// checks the level, rebuilds the error and calls the logger.
template <std::size_t N>
std::uint8_t copy_cut(std::array<char, N>& to, std::string_view from) {
    // The length is kept in one byte, hence the 255 limit beside the field size: a 200-byte error
    // text is cut to 160. No terminator is written, so readers need the stored length.
    const std::size_t n = std::min({from.size(), N, std::size_t(255)});
    std::memcpy(to.data(), from.data(), n);
    return static_cast<std::uint8_t>(n);
}

AudioError rebuilt(AudioError::Kind kind, std::string text) {
    switch (kind) {
        case AudioError::Kind::Device: return AudioError::device(std::move(text));
        case AudioError::Kind::Host: return AudioError::host(std::move(text));
        case AudioError::Kind::Plugin: return AudioError::plugin(std::move(text));
        case AudioError::Kind::Validation: return AudioError::validation(std::move(text));
        // This kind and the next take no text, so any stored text is discarded.
        case AudioError::Kind::NotRunning: return AudioError::not_running();
        case AudioError::Kind::AlreadyRunning: return AudioError::already_running();
        case AudioError::Kind::Stream: break;
    }
    return AudioError::stream(std::move(text));
}

}  // namespace

RealtimeLog::RealtimeLog() {
    auto [producer, consumer] = new_spsc_queue<RealtimeLogLine>(CAPACITY);
    producer_ = std::move(producer);
    consumer_ = std::move(consumer);
}

// The body runs before the members are destroyed, so the queue ends are still usable here.
RealtimeLog::~RealtimeLog() { drain(); }

void RealtimeLog::push_line(RealtimeLogLine& line) {
    // Relaxed order is enough because the count guards no other data.
    if (!producer_.try_push(line)) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void RealtimeLog::push(log::Level level, const char* target, const char* message, std::string_view source) {
    RealtimeLogLine line;
    line.level = level;
    line.target = target;
    line.message = message;
    line.source_length = copy_cut(line.source, source);
    push_line(line);
}

void RealtimeLog::push(log::Level level, const char* target, const char* message, std::string_view source,
                       const AudioError& error) {
    RealtimeLogLine line;
    line.level = level;
    line.target = target;
    line.message = message;
    line.source_length = copy_cut(line.source, source);
    line.has_error = true;
    // Kind and text are stored apart so that the display string is built in drain, not on the
    // block path.
    line.error_kind = error.kind();
    line.error_length = copy_cut(line.error_text, error.text());
    push_line(line);
}

std::size_t RealtimeLog::drain() {
    std::size_t written = 0;
    while (auto line = consumer_.try_pop()) {
        // Counted before the level check: five lines popped with two disabled return 5.
        ++written;
        if (!log::enabled(line->level, line->target)) continue;
        const std::string_view source(line->source.data(), line->source_length);
        if (line->has_error) {
            const std::string error =
                rebuilt(line->error_kind, std::string(line->error_text.data(), line->error_length)).display();
            log::event(line->level, line->target, line->message,
                       {log::display("source", source), log::display("error", error)});
        } else {
            log::event(line->level, line->target, line->message, {log::display("source", source)});
        }
    }
    return written;
}

}  // namespace tessel
