// The two text messages the session sends on the demand socket: the hello and the announcement that this client
// wants the event's speech in its language. Built once per session.
#include "net/tts/tts_demand.h"

#include <nlohmann/json.hpp>

namespace tessel::net {
namespace {

// A JSON string: quotation mark, reverse solidus and control characters escaped, everything else as UTF-8
// (a byte sequence that is not UTF-8 becomes U+FFFD, so the message stays valid JSON).
std::string quoted(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

TtsDemandMessages build_tts_demand_messages(std::string_view event_id, std::string_view client_id,
                                            std::string_view language, std::string_view demand_ticket) {
    TtsDemandMessages out;
    out.hello = "{\"clientId\":" + quoted(client_id) +
                ",\"clientType\":\"tts_tessel\",\"countsAsViewer\":false,\"eventId\":" + quoted(event_id) +
                ",\"lastSeq\":0,\"op\":\"hello\"}";
    out.announcement = "{\"clientId\":" + quoted(client_id) + ",\"consumer\":\"tessel\",\"enabled\":true,\"eventId\":" +
                       quoted(event_id) + ",\"lang\":" + quoted(language) + ",\"op\":\"event.tts.user\",\"ticket\":" +
                       quoted(demand_ticket) + "}";
    return out;
}

}  // namespace tessel::net
