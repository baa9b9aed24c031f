// The framing of TURN messages on a stream (see turn_frame.h).
#include "rtc/turn/turn_frame.h"

namespace tessel::rtc {

std::optional<TurnFrameSize> turn_frame_size(const std::uint8_t* header) {
    const std::size_t length = (static_cast<std::size_t>(header[2]) << 8) | header[3];
    switch (header[0] >> 6) {
    case 0:
        if (length % 4 != 0) return std::nullopt;
        return TurnFrameSize{20 + length, 20 + length};
    case 1:
        if ((header[0] >> 4) != 0x4) return std::nullopt;
        return TurnFrameSize{4 + length, (length + 7) & ~std::size_t{3}};
    default: return std::nullopt;
    }
}

}  // namespace tessel::rtc
