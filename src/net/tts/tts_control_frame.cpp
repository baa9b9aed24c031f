// A control frame of the speech service's media socket (one per text message): ready, reset or error, with the
// fields each kind reads. Read by the session for every text message; checked by the ready check.
#include "net/tts/tts_control_frame.h"

#include "net/tts/tts_strict_reader.h"

namespace tessel::net {

Expected<ControlFrame, std::string> read_control_frame(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) return Unexpected(std::move(parsed).error());
    ControlFrame f;
    constexpr auto optional = FieldNeed::Optional;
    // `encoding` is not a control-frame field: a frame names its encoding in `format`.
    auto error = StrictRecordReader("struct ControlFrame")
                     .field({"op"}, f.op, strict_text, FieldNeed::Required)
                     .field({"version"}, f.version, strict_u32, optional)
                     .field({"eventId"}, f.event_id, strict_text, optional)
                     .field({"language"}, f.language, strict_text, optional)
                     .field({"provider"}, f.provider, strict_text, optional)
                     .field({"format"}, f.format, strict_text, optional)
                     .field({"sampleRate"}, f.sample_rate, strict_u32, optional)
                     .field({"channels"}, f.channels, strict_u32, optional)
                     .field({"message"}, f.message, strict_text, optional)
                     .field({"code"}, f.code, strict_text, optional)
                     .field({"reason"}, f.reason, strict_text, optional)
                     .field({"retryable"}, f.retryable, strict_flag, optional)
                     .field({"publisherReady"}, f.publisher_ready, strict_flag, optional)
                     .read(*parsed);
    if (error) return Unexpected(std::move(*error));
    return f;
}

}  // namespace tessel::net
