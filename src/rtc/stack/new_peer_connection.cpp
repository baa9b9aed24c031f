// Making a peer connection (see new_peer_connection.h).
#include "rtc/stack/new_peer_connection.h"


namespace tessel::rtc {

// Translates the ICE servers, awaits the factory and passes on the connection it makes; a refusal
// with reason "x" becomes the Stream error "new peer connection: x".
Awaitable<Expected<std::shared_ptr<PeerConnection>, AudioError>> new_peer_connection(
    PeerConnectionFactory& factory, const std::vector<IceServerConfig>& ice_servers) {
    auto creating = factory.create(to_stack_ice_servers(ice_servers));
    auto created = co_await std::move(creating);
    if (!created) co_return Unexpected(AudioError::stream("new peer connection: " + created.error()));
    co_return std::move(created).value();
}

}  // namespace tessel::rtc
