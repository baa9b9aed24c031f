// The speech client's clock helpers (see tts_clock.h).
#include "net/tts/tts_clock.h"

namespace tessel::net {

std::int64_t whole_seconds_between(TtsClock::time_point since, TtsClock::time_point now) {
    if (now <= since) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

}  // namespace tessel::net
