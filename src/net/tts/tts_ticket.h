// The ticket of a speech stream: the two secure WebSockets to open, their tokens and ids, the event and language it
// was issued for and the audio format. Read from the ticket answer by the ticket request; held by the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace tessel::net {

// The one audio format the client plays: 16-bit signed little-endian PCM, 24000 samples per second, mono.
inline constexpr std::string_view TTS_PCM_ENCODING = "pcm_s16le";
inline constexpr std::uint32_t TTS_SAMPLE_RATE = 24000;
inline constexpr std::uint32_t TTS_CHANNELS = 1;

struct TtsStreamFormat {
    std::string encoding;
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;

    bool operator==(const TtsStreamFormat&) const = default;
};

// Whether the format is exactly the accepted one (letter case of the encoding counts).
bool is_accepted_tts_format(const TtsStreamFormat& format);

struct TtsStreamTicket {
    std::string ws_url;            // `wsUrl` (also `url`, `wssUrl`, `websocketUrl`): the media WebSocket
    std::string ticket;            // `ticket` (also `token`): bearer token of the media socket
    std::string demand_ws_url;     // `demandWsUrl`: the demand WebSocket
    std::string demand_event_id;   // `demandEventId`: `eventId` of both demand messages
    std::string demand_ticket;     // `demandTicket`: `ticket` of the demand announcement
    std::string demand_client_id;  // `demandClientId`: `clientId` of both demand messages
    std::string event_id;          // `eventId`: the event the ticket was issued for
    std::string language;          // `language`: the language the ticket was issued for, as received
    std::optional<std::string> provider;  // `provider`: shown in the status until a control frame names one
    TtsStreamFormat format;        // `format`

    bool operator==(const TtsStreamTicket&) const = default;
};

// Reads the body of a ticket answer. Failures are the strict readers' descriptions, naming the record as
// "struct TtsStreamTicket" or "struct TtsStreamFormat" ("missing field `format`", "duplicate field `wsUrl`",
// "invalid type: floating point `24000.0`, expected u32", ...). Checks nothing beyond the record's shape.
Expected<TtsStreamTicket, std::string> read_tts_stream_ticket(std::string_view body);

}  // namespace tessel::net
