// The dashboard input service: whether the active team may feed Qova Meridian, and the checked ICE servers of a
// dashboard-input room with the times to renew them. Called by room creation, the room's signalling host and the
// command webrtc_remote_input_status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/auth_manager.h"
#include "core/audio_error.h"

namespace tessel::account {

struct IceServerConfig {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;
    bool operator==(const IceServerConfig&) const = default;
};

struct RemoteInputIceResponse {
    std::vector<IceServerConfig> ice_servers;
    std::string expires_at;  // RFC 3339
};

struct DashboardIceConfig {
    std::vector<IceServerConfig> ice_servers;
    std::uint64_t refresh_at_ms = 0;
    std::uint64_t expires_at_ms = 0;
};

// The approved provider's two host names (configuration values).
struct ApprovedIceHosts {
    std::string stun_host;
    std::string turn_host;
};
ApprovedIceHosts default_approved_ice_hosts();

Expected<IceServerConfig, std::string> read_ice_server_config(const nlohmann::json& value);
Expected<RemoteInputIceResponse, std::string> read_remote_input_ice_response(std::string_view body);

// Milliseconds since the Unix epoch of an RFC 3339 date-time ("T", "t" or a space between date and time), none when
// it does not parse or lies before 1970.
std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view text);

// The checks in their order; the failure is the detail that follows "...requires TURN configuration: ".
Expected<DashboardIceConfig, std::string> validate_dashboard_ice(RemoteInputIceResponse response, std::uint64_t now_ms,
                                                                 const ApprovedIceHosts& hosts);

boost::asio::awaitable<Expected<bool, AudioError>> fetch_remote_input_status(SharedAuthManager manager);
boost::asio::awaitable<Expected<DashboardIceConfig, AudioError>> fetch_remote_input_ice(
    SharedAuthManager manager, ApprovedIceHosts hosts = default_approved_ice_hosts());

}  // namespace tessel::account
