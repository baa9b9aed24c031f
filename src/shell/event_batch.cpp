/*
 * Gathers events into two growing texts, a comma-separated run of JSON items and a run of base64
 * samples, until a take swaps both out. A scope arrives either as JSON text, which is parsed
 * strictly and falls back to plain JSON when its form differs, or directly as floats. Both ways do
 * their encoding before the lock and meet in append(), which writes the item and undoes it whole
 * if the batch grew too large. Only the event that finds the batch empty reports true, so each
 * filling of the batch asks for one take.
 */
#include "shell/event_batch.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessel::shell {

namespace {

constexpr std::string_view SCOPE_EVENT = "audio://scope";
// This key and the next are matched byte for byte, so a payload written with a space or another
// key order travels as ordinary JSON.
constexpr std::string_view CHANNELS_KEY = R"({"channels":)";
constexpr std::string_view DATA_KEY = R"(,"data":[)";

// Each call pads its own output, so a channel's range can be decoded alone. One float is 4 bytes
// and makes (4 + 2) / 3 * 4 = 8 characters, the last two "==".
void append_base64(std::string& out, const unsigned char* bytes, std::size_t size) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t at = out.size();
    // Grown before `to` is taken, because resize may move the buffer.
    out.resize(at + (size + 2) / 3 * 4);
    char* to = out.data() + at;
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3, to += 4) {
        const unsigned v = unsigned(bytes[i]) << 16 | unsigned(bytes[i + 1]) << 8 | bytes[i + 2];
        to[0] = ALPHABET[v >> 18];
        to[1] = ALPHABET[(v >> 12) & 63];
        to[2] = ALPHABET[(v >> 6) & 63];
        to[3] = ALPHABET[v & 63];
    }
    if (const std::size_t rest = size - i; rest > 0) {
        // Missing bytes count as zero. A lone 0xFF gives indices 63 and 48, hence "/w==".
        const unsigned v = unsigned(bytes[i]) << 16 | (rest == 2 ? unsigned(bytes[i + 1]) << 8 : 0u);
        to[0] = ALPHABET[v >> 18];
        to[1] = ALPHABET[(v >> 12) & 63];
        to[2] = rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        to[3] = '=';
    }
}

std::string quoted(std::string_view event) { return nlohmann::json(std::string(event)).dump(); }

// One channel's array of numbers or nulls at `at` ("[...]"), appended to `samples`; the position after it, or none.
std::optional<std::size_t> read_samples(std::string_view text, std::size_t at, std::vector<float>& samples) {
    if (at >= text.size() || text[at] != '[') return std::nullopt;
    ++at;
    if (at < text.size() && text[at] == ']') return at + 1;
    for (;;) {
        // `at` is at most text.size() here, which compare needs: it throws beyond the end, while
        // at the end it merely finds no match.
        if (text.compare(at, 4, "null") == 0) {
            samples.push_back(0.0f);
            at += 4;
        } else {
            float v = 0;
            const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), v);
            // A number out of float's range fails too, and the whole payload then goes as JSON. So
            // does "[1,]", as no number follows the comma.
            if (error != std::errc() || end == text.data() + at) return std::nullopt;
            samples.push_back(v);
            at = std::size_t(end - text.data());
        }
        if (at >= text.size()) return std::nullopt;
        if (text[at] == ']') return at + 1;
        if (text[at] != ',') return std::nullopt;
        ++at;
    }
}

}  // namespace

// Writes `out` only on success. Its head and tail are views into `text`, which must therefore
// outlive it.
bool compact_scope(std::string_view text, CompactScope& out) {
    if (!text.starts_with(CHANNELS_KEY)) return false;
    std::size_t at = CHANNELS_KEY.size();
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // At least one digit is required, but the count is not compared with the number of arrays that
    // follow.
    if (at == digits || text.compare(at, DATA_KEY.size(), DATA_KEY) != 0) return false;
    at += DATA_KEY.size();
    const std::string_view head = text.substr(0, at);
    std::vector<std::string> channels;
    std::vector<float> samples;
    if (at < text.size() && text[at] != ']') {
        for (;;) {
            samples.clear();
            const auto next = read_samples(text, at, samples);
            if (!next) return false;
            at = *next;
            append_base64(channels.emplace_back(), reinterpret_cast<const unsigned char*>(samples.data()),
                          samples.size() * sizeof(float));
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            break;
        }
    }
    if (at >= text.size() || text[at] != ']') return false;
    out = {head, text.substr(at), std::move(channels)};
    return true;
}

bool EventBatch::add(std::string_view event, std::string_view payload_json) {
    // The name is quoted and a scope's samples written outside the lock; the payload is the fan-out's JSON text,
    // already a valid JSON value.
    CompactScope scope;
    const bool compact = event == SCOPE_EVENT && compact_scope(payload_json, scope);
    return append(quoted(event), payload_json, compact ? &scope : nullptr);
}

bool EventBatch::add_samples(std::string_view event, const SamplesPayload& payload) {
    std::vector<float> samples;
    std::vector<std::size_t> ends;
    payload.read_back(samples, ends);
    CompactScope scope{payload.head(), payload.tail(), {}};
    // `ends` holds running totals, not lengths: {3, 5} makes channels of samples 0 to 2 and 3 to
    // 4. The step reads ends[k] as the next start before k moves on.
    for (std::size_t k = 0, start = 0; k < ends.size(); start = ends[k++])
        append_base64(scope.channels.emplace_back(), reinterpret_cast<const unsigned char*>(samples.data() + start),
                      (ends[k] - start) * sizeof(float));
    return append(quoted(event), {}, &scope);
}

// Two channels of one float each, added to an empty batch, append
// [name,{"channels":2,"data":[[0,8],[8,16]]},1]. The ranges count base64 characters from the start
// of the batch's samples, not floats.
bool EventBatch::append(const std::string& name, std::string_view payload_json, const CompactScope* scope) {
    std::lock_guard lock(mutex_);
    const std::size_t pairs_before = pairs_.size(), samples_before = samples_.size();
    const bool first = pairs_before == 0;
    if (!first) pairs_ += ',';
    pairs_.append("[").append(name).append(",");
    if (!scope) {
        pairs_.append(payload_json).append("]");
    } else {
        pairs_.append(scope->head);
        for (std::size_t k = 0; k < scope->channels.size(); ++k) {
            const std::size_t start = samples_.size();
            samples_ += scope->channels[k];
            pairs_.append(k ? ",[" : "[").append(std::to_string(start)).append(",");
            pairs_.append(std::to_string(samples_.size())).append("]");
        }
        pairs_.append(scope->tail).append(",1]");
    }
    // Measured after writing, so a batch of exactly max_bytes_ is kept. Both texts return to their
    // old lengths, the comma included, so no partial event remains.
    if (pairs_.size() + samples_.size() > max_bytes_) {
        pairs_.resize(pairs_before);
        samples_.resize(samples_before);
        ++dropped_;
        return false;
    }
    return first;
}

// Swapping keeps the lock short, and the copying for the brackets happens after it is released.
TakenBatch EventBatch::take() {
    TakenBatch taken;
    {
        std::lock_guard lock(mutex_);
        taken.events.swap(pairs_);
        taken.samples.swap(samples_);
        taken.dropped = std::exchange(dropped_, 0);
    }
    // The text must stay empty when nothing was added or dropped, since EventPull takes an empty
    // text to mean there is nothing to answer with.
    if (!taken.events.empty() || taken.dropped > 0) taken.events = "[" + taken.events + "]";
    return taken;
}

}  // namespace tessel::shell
