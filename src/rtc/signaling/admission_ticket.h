// What a dashboard-input host needs beyond a collaborator's: the publisher admission ticket from the desktop service
// before each connect, checked (its compact form, audience and RFC 3339 expiry), presented as a bearer credential
// in the signalling socket's opening request; and the room's ICE servers, fixed or refreshed from the remote-input
// service before their credentials expire. Used by the host room task and the host session. Never log a ticket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/auth_manager.h"
#include "account/dashboard_input.h"
#include "core/audio_error.h"
#include "core/expected.h"
#include "rtc/signaling/signaling_socket.h"
#include "rtc/stack/ice_server_config.h"

namespace tessel::rtc {

inline constexpr std::string_view ADMISSION = "Qova Meridian dashboard input signaling admission failed: ";
inline constexpr std::string_view SIGNALING_TICKET_PATH = "/api/desktop/tessel/remote-input/signaling-ticket";
inline constexpr std::size_t ADMISSION_TICKET_MAX_BYTES = 4096;

struct RemoteInputSignalingTicketResponse {
    std::string ticket;
    std::string expires_at;  // RFC 3339
    std::string aud;
};

struct AdmissionTicket {
    std::string ticket;
    std::string aud;  // "prod", "staging" or "uat"
    std::int64_t expires_at_ms = 0;
};

// A room's ICE servers: the fixed list of a collaborator room, or the dashboard-input list with its times and the
// sign-in manager it is fetched through again.
struct DashboardIce {
    std::vector<IceServerConfig> servers;
    std::int64_t refresh_at_ms = 0;
    std::int64_t expires_at_ms = 0;
    account::SharedAuthManager manager;
    // The approved TURN and STUN hosts the fetched list is checked against (configuration values).
    account::ApprovedIceHosts hosts = account::default_approved_ice_hosts();
};
using IceSource = std::variant<std::vector<IceServerConfig>, DashboardIce>;

inline bool is_dashboard_input(const IceSource& source) { return std::holds_alternative<DashboardIce>(source); }
const std::vector<IceServerConfig>& current_ice_servers(const IceSource& source);

// Milliseconds since the Unix epoch, 0 before it.
std::int64_t now_unix_ms();

Expected<RemoteInputSignalingTicketResponse, std::string> read_signaling_ticket_response(std::string_view body);
// The checks in order; each failure is ADMISSION followed by its reason (Stream).
Expected<AdmissionTicket, AudioError> parse_admission_ticket(const RemoteInputSignalingTicketResponse& response,
                                                             std::int64_t now_ms);
// One POST, and after a 401 a forced token renewal and one more.
boost::asio::awaitable<Expected<AdmissionTicket, AudioError>> request_admission_ticket(
    std::string room_code, account::SharedAuthManager manager);

// The opening request for the host's URL, with "Bearer <ticket>" when there is a ticket that is not within 5 s of
// its expiry ("signaling: publisher admission ticket is too close to expiry").
Expected<SignalingRequest, AudioError> build_host_request(const std::string& url,
                                                          const std::optional<AdmissionTicket>& ticket,
                                                          std::int64_t now_ms);

// A fixed list is left alone; a dashboard list is fetched again when forced or once its refresh time has come, and
// kept as it was when that fails (the fetch's error is the result).
boost::asio::awaitable<Expected<void, AudioError>> refresh_dashboard_turn(IceSource& source, bool force);

}  // namespace tessel::rtc
