// Whether a "tts.ready" control frame describes the stream the client asked for. Called by the session on every
// ready frame before it lets audio through.
#include "net/tts/tts_ready_check.h"

#include "core/normalize_language_tag.h"
#include "net/tts/tts_ticket.h"

namespace tessel::net {
namespace {

template <typename T, typename U>
bool absent_or(const std::optional<T>& field, const U& wanted) {
    return !field || *field == wanted;
}

}  // namespace

Expected<void, TtsSessionError> check_tts_ready_format(const ControlFrame& frame, std::string_view stream_event_id,
                                                       std::string_view stream_language) {
    bool language_matches = true;
    if (frame.language) {
        auto normalised = normalize_language_tag(*frame.language);
        language_matches = normalised && *normalised == stream_language;
    }
    bool matches = language_matches && absent_or(frame.version, 1u) && absent_or(frame.event_id, stream_event_id) &&
                   absent_or(frame.format, TTS_PCM_ENCODING) && absent_or(frame.sample_rate, TTS_SAMPLE_RATE) &&
                   absent_or(frame.channels, TTS_CHANNELS);
    if (!matches) return Unexpected(tts_format_mismatch_error());
    return {};
}

}  // namespace tessel::net
