// Names of the TURN transport's failure kinds (see turn_io_error.h).
#include "rtc/turn/turn_io_error.h"

namespace tessel::rtc {

std::string_view turn_io_error_kind_name(TurnIoErrorKind kind) {
    switch (kind) {
    case TurnIoErrorKind::InvalidData: return "invalid data";
    case TurnIoErrorKind::InvalidInput: return "invalid input";
    case TurnIoErrorKind::TimedOut: return "timed out";
    case TurnIoErrorKind::ConnectionAborted: return "connection aborted";
    case TurnIoErrorKind::Unsupported: return "unsupported";
    case TurnIoErrorKind::NotFound: return "not found";
    case TurnIoErrorKind::UnexpectedEof: return "unexpected end of stream";
    case TurnIoErrorKind::Other: return "other";
    }
    // The switch has no default label, so a compiler can warn when a new kind lacks a name. Only a
    // value outside the enumerators, made by a cast, gets here.
    return "other";
}

}  // namespace tessel::rtc
