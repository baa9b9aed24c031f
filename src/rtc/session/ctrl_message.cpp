// The "ctrl" channel's message reader and writers. A peer is untrusted: its name and channel count reach the
// front-end, so both are bounded here before anyone stores them.
#include "rtc/session/ctrl_message.h"

#include <chrono>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/utf8.h"

namespace tessel::rtc {
namespace {

// Turns received text into a typed message and builds the texts sent back. parse_ctrl_message lets
// only non-empty UTF-8 text through, chooses by the first byte and hands the rest to the reader of
// that kind; an identity's name passes through sanitize_peer_name, which asks this filter about
// each decoded character. The writers put the kind's letter before their payload. No state is
// shared between calls.
bool dropped_from_name(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f)       // C0, DEL, C1
           || (c >= 0x200e && c <= 0x200f)              // left-to-right and right-to-left marks
           || (c >= 0x2028 && c <= 0x202e)              // line and paragraph separators, embeddings, overrides
           || (c >= 0x2066 && c <= 0x2069)              // isolates
           || c == 0xfeff;                              // zero-width no-break space
}

std::optional<std::uint64_t> read_pong_number(std::string_view text) {
    // std::from_chars takes no plus sign, so one is skipped here: "+12" reads as 12, "++12" is
    // refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the text and fit 64 bits: "12x" stops at the x and is refused, as is an
    // overflowing value.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "c": a non-negative JSON integer, held to 0..255 (a larger count, however large, is 255); anything else 0.
std::uint32_t read_channels(const nlohmann::json& hello) {
    const auto c = hello.find("c");
    if (c == hello.end()) return 0;
    // Clamped in 64 bits before narrowing: 4294967296 gives 255, where narrowing first would give
    // 0.
    if (c->is_number_unsigned())
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(c->get<std::uint64_t>(), PEER_CHANNELS_MAX));
    if (c->is_number_integer() && c->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(std::min<std::int64_t>(c->get<std::int64_t>(), PEER_CHANNELS_MAX));
    return 0;
}

std::string_view codec_text(NetCodec codec) {
    switch (codec) {
    case NetCodec::PcmF32: return "pcm-f32";
    case NetCodec::PcmI16: return "pcm-i16";
    case NetCodec::Opus: break;
    }
    return "opus";
}

}  // namespace

std::optional<CtrlMessage> parse_ctrl_message(std::string_view bytes, bool is_text) {
    if (!is_text || bytes.empty() || !is_valid_utf8(bytes)) return std::nullopt;
    const std::string_view rest = bytes.substr(1);
    switch (bytes.front()) {
    case 'B':
        if (rest.empty()) return CtrlBye{};
        return std::nullopt;
    case 'P': return CtrlPing{std::string(rest)};
    case 'Q':
        if (auto sent = read_pong_number(rest)) return CtrlPong{*sent};
        return std::nullopt;
    case 'M': {
        auto value = parse_json(rest);
        if (!value) return std::nullopt;
        // JSON that is not an object, such as "M5", still yields a hello, with an empty name and 0
        // channels.
        CtrlHello hello;
        if (value->is_object()) {
            if (const auto n = value->find("n"); n != value->end() && n->is_string())
                hello.name = sanitize_peer_name(n->get_ref<const std::string&>());
            hello.channels = read_channels(*value);
        }
        return hello;
    }
    default: return std::nullopt;
    }
}

std::string build_ctrl_hello(std::string_view name, std::uint32_t channels, WebRtcProfile profile, NetCodec codec) {
    const bool dashboard_input = profile == WebRtcProfile::DashboardInput;
    // The ordered type writes keys as they are inserted, so the order of these assignments is the
    // byte order the header promises.
    nlohmann::ordered_json hello;
    hello["c"] = dashboard_input ? 1u : channels;
    hello["format"] = codec_text(codec);
    hello["n"] = name;
    hello["profile"] = dashboard_input ? "dashboard-input" : "collaborator";
    hello["sampleRate"] = 48000;
    hello["version"] = 1;
    // With the replace handler, invalid UTF-8 in the name becomes U+FFFD; the default handler
    // would throw.
    return hello.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ctrl_hello_message(std::string_view name, std::uint32_t channels, WebRtcProfile profile, NetCodec codec) {
    return "M" + build_ctrl_hello(name, channels, profile, codec);
}

std::string ctrl_ping_message(std::uint64_t now_ms) { return "P" + std::to_string(now_ms); }

std::string ctrl_pong_message(const CtrlPing& ping) { return "Q" + ping.token; }

std::uint32_t ctrl_round_trip_ms(std::uint64_t sent_ms, std::uint64_t now_ms) {
    // A clock set back between ping and pong would wrap the unsigned subtraction: sent 1000, now
    // 990 gives 0 instead of a huge number.
    if (now_ms == 0 || now_ms < sent_ms) return 0;
    return static_cast<std::uint32_t>(now_ms - sent_ms);
}

std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string sanitize_peer_name(std::string_view name) {
    std::string out;
    std::size_t kept = 0;
    // The limit counts kept code points, not bytes: 64 characters of four bytes each make 256
    // bytes, and dropped ones use up none of it.
    for (std::size_t at = 0; at < name.size() && kept < PEER_NAME_MAX_CHARS;) {
        const Utf8Step step = decode_utf8_at(name, at);
        if (step.length == 0) {
            ++at;  // not UTF-8: the reader refuses such text before it gets here
            continue;
        }
        if (!dropped_from_name(step.code)) {
            out.append(name.substr(at, step.length));
            ++kept;
        }
        at += step.length;
    }
    return out;
}

}  // namespace tessel::rtc
