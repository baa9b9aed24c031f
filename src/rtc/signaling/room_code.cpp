// Room codes by rejection sampling: a 32-bit draw times 36 whose low half exceeds 36 * 2^26 - 1 is drawn again, so
// every symbol is equally likely.
#include "rtc/signaling/room_code.h"

#include <array>
#include <cstdint>

#include "rtc/signaling/signaling_url.h"

namespace tessel::rtc {

std::string generate_room_code(CryptoRandomSource source) {
    std::string code;
    while (code.size() < ROOM_CODE_LENGTH) {
        std::array<std::uint8_t, 4> bytes{};
        if (!crypto_random_bytes(bytes, source)) return {};
        const std::uint32_t v = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
                                std::uint32_t(bytes[3]) << 24;
        const std::uint64_t product = std::uint64_t(v) * 36;
        if (std::uint32_t(product) > 0x8FFFFFFFu) continue;
        code += ROOM_CODE_ALPHABET[product >> 32];
    }
    return code;
}

}  // namespace tessel::rtc
