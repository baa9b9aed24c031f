// The failures of the TURN transport: a kind the TURN client can act on and the text that reaches the log.
// Raised by the TURN stream and passed on by the loopback bridge.
#pragma once

#include <string>
#include <string_view>

namespace tessel::rtc {

enum class TurnIoErrorKind { InvalidData, InvalidInput, TimedOut, ConnectionAborted, Unsupported, NotFound, UnexpectedEof, Other };

struct TurnIoError {
    TurnIoErrorKind kind = TurnIoErrorKind::Other;
    std::string text;

    bool operator==(const TurnIoError&) const = default;
};

// "timed out", "unexpected end of stream", ...
std::string_view turn_io_error_kind_name(TurnIoErrorKind kind);

}  // namespace tessel::rtc
