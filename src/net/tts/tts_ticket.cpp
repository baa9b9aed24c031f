// The ticket of a speech stream: the two secure WebSockets to open, their tokens and ids, the event and language it
// was issued for and the audio format. Read from the ticket answer by the ticket request; held by the session.
#include "net/tts/tts_ticket.h"

#include "net/tts/tts_strict_reader.h"

namespace tessel::net {
namespace {

json_read::ReadResult<TtsStreamFormat> read_format(const StrictJsonValue& value) {
    TtsStreamFormat format;
    auto error = StrictRecordReader("struct TtsStreamFormat")
                     .field({"encoding"}, format.encoding, strict_text, FieldNeed::Required)
                     .field({"sampleRate"}, format.sample_rate, strict_u32, FieldNeed::Required)
                     .field({"channels"}, format.channels, strict_u32, FieldNeed::Required)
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
    auto parsed = parse_strict_json(body);
    if (!parsed) return Unexpected(std::move(parsed).error());
    TtsStreamTicket t;
    auto error = StrictRecordReader("struct TtsStreamTicket")
                     .field({"wsUrl", "url", "wssUrl", "websocketUrl"}, t.ws_url, strict_text, FieldNeed::Required)
                     .field({"ticket", "token"}, t.ticket, strict_text, FieldNeed::Required)
                     .field({"demandWsUrl"}, t.demand_ws_url, strict_text, FieldNeed::Required)
                     .field({"demandEventId"}, t.demand_event_id, strict_text, FieldNeed::Required)
                     .field({"demandTicket"}, t.demand_ticket, strict_text, FieldNeed::Required)
                     .field({"demandClientId"}, t.demand_client_id, strict_text, FieldNeed::Required)
                     .field({"eventId"}, t.event_id, strict_text, FieldNeed::Required)
                     .field({"language"}, t.language, strict_text, FieldNeed::Required)
                     .field({"provider"}, t.provider, strict_text, FieldNeed::Optional)
                     .field({"format"}, t.format, read_format, FieldNeed::Required)
                     .read(*parsed);
    if (error) return Unexpected(std::move(*error));
    return t;
}

}  // namespace tessel::net
