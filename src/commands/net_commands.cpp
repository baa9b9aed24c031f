// The network stream commands: bind and release a network receiver node's UDP receiver, the receiver's and
// sender's figures the node components poll, and a speech stream's status. Lookups only, on the event loop; the
// listen runs as a task.
#include "commands/command_bodies.h"
#include "core/normalize_language_tag.h"
#include "core/white_space.h"
#include "net/net_receiver.h"
#include "net/net_sender.h"
#include "net/tts/tts_runtime.h"

namespace tessel::commands {

namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;

awaitable<CommandOutcome> net_receiver_listen(CommandCall& call) {
    // The bind happens in the receive task; a port that cannot be bound is logged there, not answered here.
    (void)call.env.net_receivers.listen(call.args.text("nodeId"), call.args.get<std::uint16_t>("port"));
    co_return reply_null();
}

CommandOutcome net_receiver_release(CommandCall& call) {
    call.env.net_receivers.release(call.args.text("nodeId"));
    return reply_null();
}

CommandOutcome net_receiver_stats(CommandCall& call) {
    const auto stats = call.env.net_receivers.stats(call.args.text("nodeId"));
    if (!stats) return reply_null();
    return net::to_json(*stats);
}

CommandOutcome net_sender_stats(CommandCall& call) {
    const auto stats = call.env.net_senders.stats(call.args.text("nodeId"));
    if (!stats) return reply_null();
    return net::to_json(*stats);
}

// The stream's status, or an idle record for a stream nobody plays.
CommandOutcome tts_stream_status(CommandCall& call) {
    const std::string event_id(trim_white_space(call.args.text("eventId")));
    const std::string language_arg = call.args.text("language");
    if (event_id.empty()) return reply_error("TTS event is missing.");
    const auto language = normalize_language_tag(language_arg);
    if (!language) return reply_error("TTS language is invalid.");
    std::optional<net::TtsStreamStatus> status = call.env.tts_runtime.find_tts_status(event_id, *language);
    if (!status) status = net::idle_tts_status(event_id, *language);
    return net::tts_stream_status_json(*status);
}

}  // namespace

void register_net_commands(CommandBodies& bodies) {
    bodies.set("net_receiver_listen", AsyncBody(net_receiver_listen));
    bodies.set("net_receiver_release", SyncBody(net_receiver_release));
    bodies.set("net_receiver_stats", SyncBody(net_receiver_stats));
    bodies.set("net_sender_stats", SyncBody(net_sender_stats));
    bodies.set("tts_stream_status", SyncBody(tts_stream_status));
}

}  // namespace tessel::commands
