// One attempt to receive a speech stream: the ticket, the media and demand WebSockets, the demand handshake, then
// control frames and audio until the service, an error or the end of local demand ends it. Decoded audio goes into
// the stream's registry under the key "0"; the stream's status follows along. Runs inside the stream's supervisor.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "net/tts/tts_runtime.h"
#include "net/tts/tts_session_error.h"

namespace tessel::net {

// None when the session ended normally (demand ended, no live publisher within 10 s, publisher disconnected).
// Must run on a strand (the supervisor's); holds no lock across a wait.
boost::asio::awaitable<std::optional<TtsSessionError>> run_tts_session(std::shared_ptr<TtsStream> stream);

}  // namespace tessel::net
