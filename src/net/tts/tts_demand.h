// The two text messages the session sends on the demand socket: the hello and the announcement that this client
// wants the event's speech in its language. Built once per session.
#pragma once

#include <string>
#include <string_view>

namespace tessel::net {

struct TtsDemandMessages {
    std::string hello;
    std::string announcement;
};

// Each message is one compact JSON object with its keys in ascending byte order:
//   {"clientId":…,"clientType":"tts_tessel","countsAsViewer":false,"eventId":…,"lastSeq":0,"op":"hello"}
//   {"clientId":…,"consumer":"tessel","enabled":true,"eventId":…,"lang":…,"op":"event.tts.user","ticket":…}
// The session passes the ticket's demandEventId and demandClientId, the stream's normalised language and the
// ticket's demandTicket.
TtsDemandMessages build_tts_demand_messages(std::string_view event_id, std::string_view client_id,
                                            std::string_view language, std::string_view demand_ticket);

}  // namespace tessel::net
