// The ticket of a speech stream: the two secure WebSockets to open, their tokens and ids, the event and language it
// was issued for and the audio format. Read from the ticket answer by the ticket request; held by the session.
#include "net/tts/tts_ticket.h"

#include "core/json_record_reader.h"

namespace tessel::net {
namespace {

using json_read::Presence;
using json_read::read_text;
using json_read::read_u32;
using json_read::RecordReader;

// The speech service's records: a key given twice refuses the record, null counts as absent for optional fields.
constexpr json_read::RecordOptions SPEECH_RECORD{DuplicateKeys::Refuse, true};

json_read::ReadResult<TtsStreamFormat> read_format(const json_read::TextOrderValue& value) {
    TtsStreamFormat format;
    auto error = RecordReader("struct TtsStreamFormat", {}, SPEECH_RECORD)
                     .field("encoding", format.encoding, read_text, Presence::Required)
                     .field("sampleRate", format.sample_rate, read_u32, Presence::Required)
                     .field("channels", format.channels, read_u32, Presence::Required)
                     .read(value);
    if (error) return Unexpected(std::move(*error));
    return format;
}

}  // namespace

bool is_accepted_tts_format(const TtsStreamFormat& format) {
    return format.encoding == TTS_PCM_ENCODING && format.sample_rate == TTS_SAMPLE_RATE &&
           format.channels == TTS_CHANNELS;
}

Expected<TtsStreamTicket, std::string> read_tts_stream_ticket(std::string_view body) {
    auto parsed = json_read::parse_json_text_order(body);
    if (!parsed) return Unexpected(std::move(parsed).error());
    TtsStreamTicket t;
    auto error = RecordReader("struct TtsStreamTicket", {}, SPEECH_RECORD)
                     .field({"wsUrl", "url", "wssUrl", "websocketUrl"}, t.ws_url, read_text, Presence::Required)
                     .field({"ticket", "token"}, t.ticket, read_text, Presence::Required)
                     .field("demandWsUrl", t.demand_ws_url, read_text, Presence::Required)
                     .field("demandEventId", t.demand_event_id, read_text, Presence::Required)
                     .field("demandTicket", t.demand_ticket, read_text, Presence::Required)
                     .field("demandClientId", t.demand_client_id, read_text, Presence::Required)
                     .field("eventId", t.event_id, read_text, Presence::Required)
                     .field("language", t.language, read_text, Presence::Required)
                     .field("provider", t.provider, read_text, Presence::Default)
                     .field("format", t.format, read_format, Presence::Required)
                     .read(*parsed);
    if (error) return Unexpected(std::move(*error));
    return t;
}

}  // namespace tessel::net
