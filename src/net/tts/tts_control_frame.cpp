// A control frame of the speech service's media socket (one per text message): ready, reset or error, with the
// fields each kind reads. Read by the session for every text message; checked by the ready check.
#include "net/tts/tts_control_frame.h"

#include "core/json_record_reader.h"

namespace tessel::net {

Expected<ControlFrame, std::string> read_control_frame(std::string_view text) {
    auto parsed = json_read::parse_json_text_order(text);
    if (!parsed) return Unexpected(std::move(parsed).error());
    ControlFrame f;
    using json_read::Presence;
    using json_read::read_bool;
    using json_read::read_text;
    using json_read::read_u32;
    constexpr auto optional = Presence::Default;
    // A key given twice refuses the frame; null counts as absent for the optional fields.
    constexpr json_read::RecordOptions options{DuplicateKeys::Refuse, true};
    // `encoding` is not a control-frame field: a frame names its encoding in `format`.
    auto error = json_read::RecordReader("struct ControlFrame", {}, options)
                     .field("op", f.op, read_text, Presence::Required)
                     .field("version", f.version, read_u32, optional)
                     .field("eventId", f.event_id, read_text, optional)
                     .field("language", f.language, read_text, optional)
                     .field("provider", f.provider, read_text, optional)
                     .field("format", f.format, read_text, optional)
                     .field("sampleRate", f.sample_rate, read_u32, optional)
                     .field("channels", f.channels, read_u32, optional)
                     .field("message", f.message, read_text, optional)
                     .field("code", f.code, read_text, optional)
                     .field("reason", f.reason, read_text, optional)
                     .field("retryable", f.retryable, read_bool, optional)
                     .field("publisherReady", f.publisher_ready, read_bool, optional)
                     .read(*parsed);
    if (error) return Unexpected(std::move(*error));
    return f;
}

}  // namespace tessel::net
