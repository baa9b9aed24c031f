// Whether a "tts.ready" control frame describes the stream the client asked for. Called by the session on every
// ready frame before it lets audio through.
#pragma once

#include <string_view>

#include "core/expected.h"
#include "net/tts/tts_control_frame.h"
#include "net/tts/tts_session_error.h"

namespace tessel::net {

// Passes when each of the frame's `language` (after normalize_language_tag), `version` (1), `eventId` (byte for
// byte), `format` ("pcm_s16le"), `sampleRate` (24000) and `channels` (1) is absent or matches; `stream_language`
// is already normalised. Any mismatch gives tts_format_mismatch_error(). Other fields play no part.
Expected<void, TtsSessionError> check_tts_ready_format(const ControlFrame& frame, std::string_view stream_event_id,
                                                       std::string_view stream_language);

}  // namespace tessel::net
