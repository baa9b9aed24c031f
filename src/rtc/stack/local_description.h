// What the handshake steps read of a peer connection's own side: its local SDP (the gathered candidates inside),
// the one-shot notice that gathering has ended, and the candidate counts the manual commands log. Used by the
// signalled sessions and the manual offer and answer commands.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/one_shot.h"
#include "core/audio_error.h"
#include "core/expected.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

// The pending local description, else the current one, as SDP text; the Stream error "no local description".
boost::asio::awaitable<Expected<std::string, AudioError>> local_description_sdp(PeerConnection& connection);

// Replaces the connection's local-candidate handler with one that ignores candidates and fires the returned signal
// at the end of gathering (at most once); the signal also fires when the handler is dropped without having fired.
std::shared_ptr<async::OneShot> gathering_complete_notifier(PeerConnection& connection,
                                                            boost::asio::any_io_executor executor);

// "host={} mdns={} srflx={} relay={} other={}": the "a=candidate:" lines of an SDP text by type.
std::string summarize_candidates(std::string_view sdp);

}  // namespace tessel::rtc
