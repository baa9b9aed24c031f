// The "ctrl" data channel's messages between two peers: identity ("M" and a JSON object), ping ("P" and the
// sender's clock in ms), pong ("Q" and the ping's text) and bye ("B"). The reader, the writers and the round-trip
// arithmetic; the channel's handlers and the announcer call them. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "graph/value_enums.h"

namespace tessel::rtc {

// A remote peer's display name is kept to this many characters, without control or direction-override
// characters; its announced channel count is held to 0..PEER_CHANNELS_MAX.
inline constexpr std::size_t PEER_NAME_MAX_CHARS = 64;
inline constexpr std::uint32_t PEER_CHANNELS_MAX = 255;

struct CtrlBye {};
struct CtrlPing {
    std::string token;  // the text after "P", echoed unchanged in the pong
};
struct CtrlPong {
    std::uint64_t sent_ms = 0;  // the clock value of the ping this answers
};
// What a receiver reads of an identity message: "n" (sanitised) and "c" (clamped); every other key is ignored.
struct CtrlHello {
    std::string name;
    std::uint32_t channels = 0;
};
using CtrlMessage = std::variant<CtrlBye, CtrlPing, CtrlPong, CtrlHello>;

// One received "ctrl" message; none for anything that means nothing (binary, invalid UTF-8, unknown kind, a pong
// without a valid number, an identity that is not JSON).
std::optional<CtrlMessage> parse_ctrl_message(std::string_view bytes, bool is_text);

// The identity object, compact, keys in byte order: c, format, n, profile, sampleRate, version (a dashboard-input
// profile announces one channel).
std::string build_ctrl_hello(std::string_view name, std::uint32_t channels, WebRtcProfile profile, NetCodec codec);
std::string ctrl_hello_message(std::string_view name, std::uint32_t channels, WebRtcProfile profile, NetCodec codec);
std::string ctrl_ping_message(std::uint64_t now_ms);
std::string ctrl_pong_message(const CtrlPing& ping);
inline constexpr std::string_view CTRL_BYE_MESSAGE = "B";

// The round trip of a pong received at `now_ms`: 0 when the ping claims a time after now; the low 32 bits otherwise.
std::uint32_t ctrl_round_trip_ms(std::uint64_t sent_ms, std::uint64_t now_ms);
// The wall clock in ms since the Unix epoch (0 before it), as pings carry it.
std::uint64_t wall_clock_ms();

// A remote display name as it is stored and shown: control, format-direction and line-separator characters
// dropped, at most PEER_NAME_MAX_CHARS characters kept.
std::string sanitize_peer_name(std::string_view name);

}  // namespace tessel::rtc
