// The webrtcbin peer connection (see webrtcbin_peer_connection.h).
#include "platform/gstreamer/webrtcbin_peer_connection.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gst/gst.h>

#include "async/run_blocking.h"
#include "core/log.h"
#include "platform/gstreamer/dtls_certificate.h"
#include "platform/gstreamer/gst_promise_wait.h"
#include "platform/gstreamer/webrtc_library.h"
#include "platform/gstreamer/webrtc_ice_settings.h"
#include "platform/gstreamer/webrtcbin_data_channel.h"
#include "rtc/stack/ice_server_config.h"
#include "rtc/stack/stack_events.h"
#include "rtc/turn/turn_tls_bridge.h"

namespace tessel {

namespace {

namespace asio = boost::asio;
using gstreamer::WebrtcbinDataChannel;

constexpr const char* TARGET = "qova_tessel_lib::audio::webrtc::handshake";
// libnice's limit for one STUN transaction over TCP (TURN over TCP): long enough for a slow relay.
constexpr guint STUN_RELIABLE_TIMEOUT_MS = 39500;
// A STUN request over UDP (the server-reflexive discovery, the connectivity checks) is sent again after 500 ms, then
// after twice as long, three times at most: an unanswered discovery gives up after about 2.5 s, so gathering ends
// with the host candidates well within the manual codes' 10 s even where UDP to the STUN server is swallowed unseen.
// Set here rather than left to libnice, whose documented defaults (200 ms, seven retransmissions) keep gathering
// open for 16 s on such a network.
constexpr guint STUN_INITIAL_TIMEOUT_MS = 500;
constexpr guint STUN_MAX_RETRANSMISSIONS = 3;

// Opened by the first peer connection (make), before any of them is called.
const gstreamer::WebrtcLibrary& lib() { return gstreamer::webrtc_library(); }

// GStreamer is set up once. libnice's debug output stays off: it prints TURN credentials.
bool init_gstreamer() {
    static const bool ready = [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            log::error(TARGET, "gstreamer init failed", {log::field("error", error ? error->message : "unknown")});
            if (error) g_error_free(error);
            return false;
        }
        lib().nice_debug_disable(TRUE);
        return true;
    }();
    return ready;
}

// The machine's IPv4 addresses on interfaces that are up, loopback excluded (ICE skips it anyway).
std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses.emplace_back(text);
    }
    freeifaddrs(list);
    return addresses;
}

// libnice's agent as GstWebRTCNice publishes it (its "agent" property), with a reference of the caller's; none for an
// ICE implementation without that property.
NiceAgent* nice_agent_of(GstWebRTCICE* ice) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent");
    if (!spec || !g_type_is_a(G_PARAM_SPEC_VALUE_TYPE(spec), lib().nice_agent_get_type()) || (spec->flags & G_PARAM_READABLE) == 0)
        return nullptr;
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    return agent;
}

// The agent's role as the relay gathering's log lines name it; "unknown" without an agent.
std::function<std::string()> role_of(NiceAgent* agent) {
    if (!agent) return [] { return std::string("unknown"); };
    std::shared_ptr<NiceAgent> held(static_cast<NiceAgent*>(g_object_ref(agent)), [](NiceAgent* a) { g_object_unref(a); });
    return [held] {
        gboolean controlling = FALSE;
        g_object_get(held.get(), "controlling-mode", &controlling, nullptr);
        return std::string(controlling ? "controlling" : "controlled");
    };
}

rtc::PeerConnectionState to_state(GstWebRTCPeerConnectionState state) {
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return rtc::PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return rtc::PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return rtc::PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return rtc::PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return rtc::PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return rtc::PeerConnectionState::Closed;
    }
    return rtc::PeerConnectionState::Unspecified;
}

std::string sdp_text(const GstWebRTCSessionDescription* description) {
    if (!description || !description->sdp) return {};
    gchar* text = lib().gst_sdp_message_as_text(description->sdp);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// A description webrtcbin takes, from our text; none when its reader refuses the text.
GstWebRTCSessionDescription* to_gst_description(const rtc::SessionDescription& description) {
    GstSDPMessage* sdp = nullptr;
    if (lib().gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK) return nullptr;
    return lib().gst_webrtc_session_description_new(
        description.type == rtc::SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
}

// The name of the factory that made the element holding `pad`; empty when it has none.
std::string factory_of(GstPad* pad) {
    GstElement* element = pad ? gst_pad_get_parent_element(pad) : nullptr;
    if (!element) return {};
    GstElementFactory* factory = gst_element_get_factory(element);
    std::string name = factory ? GST_OBJECT_NAME(factory) : "";
    gst_object_unref(element);
    return name;
}

// webrtcbin's transport receive bin reads the socket on libnice's source thread and passes every packet through a
// queue to the DTLS decoder on a thread of the queue's: one more wake-up a packet. The queue holds the first
// packets back until webrtcbin has set the transport up (a peer's DTLS hello can come before its answer is
// applied); once the connection is up it has nothing more to do, since decrypting a packet and handing it to SCTP
// waits for nothing downstream (SCTP's streams and its encoder have queues and threads of their own). So when the
// connection is connected the source side is linked to the DTLS decoder directly, without losing or reordering a
// packet: the source is held at its next packet, a marker sent into the queue behind what it still holds, and when
// the marker comes out (every earlier packet is through) the links are changed and the source let go. The queue
// stays in its bin, unlinked and idle.
class QueueBypass {
public:
    // The bypass of `queue` when it sits between the source (or the filter behind it) and the DTLS decoder of a bin
    // that reads the socket; none for any other queue.
    static std::shared_ptr<QueueBypass> of(GstElement* queue) {
        auto bypass = std::shared_ptr<QueueBypass>(new QueueBypass);
        bypass->queue_sink_ = gst_element_get_static_pad(queue, "sink");
        bypass->queue_src_ = gst_element_get_static_pad(queue, "src");
        if (!bypass->queue_sink_ || !bypass->queue_src_) return nullptr;
        bypass->upstream_ = gst_pad_get_peer(bypass->queue_sink_);
        bypass->downstream_ = gst_pad_get_peer(bypass->queue_src_);
        if (!bypass->upstream_ || !bypass->downstream_ || factory_of(bypass->downstream_) != "dtlssrtpdec") return nullptr;
        GstObject* bin = gst_object_get_parent(GST_OBJECT(queue));
        bool reads_the_socket = false;
        if (bin && GST_IS_BIN(bin)) {
            GST_OBJECT_LOCK(bin);
            for (GList* child = GST_BIN_CHILDREN(GST_BIN(bin)); child && !reads_the_socket; child = child->next) {
                GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(child->data));
                reads_the_socket = factory && g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") == 0;
            }
            GST_OBJECT_UNLOCK(bin);
        }
        if (bin) gst_object_unref(bin);
        return reads_the_socket ? bypass : nullptr;
    }

    ~QueueBypass() {
        for (GstPad* pad : {upstream_, queue_sink_, queue_src_, downstream_})
            if (pad) gst_object_unref(pad);
        if (marker_) gst_buffer_unref(marker_);
    }

    // Starts the change, once; it completes at the source's next packet.
    void start(const std::shared_ptr<QueueBypass>& self) {
        if (started_.exchange(true)) return;
        // Each probe holds the bypass (and so the pads) until it is removed, which it is once the change is made or
        // given up.
        watch_ = gst_pad_add_probe(queue_src_, GST_PAD_PROBE_TYPE_BUFFER, watch_queue,
                                   new std::shared_ptr<QueueBypass>(self), release);
        gst_pad_add_probe(upstream_,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          hold_source, new std::shared_ptr<QueueBypass>(self), release);
    }

private:
    QueueBypass() = default;

    static void release(gpointer data) { delete static_cast<std::shared_ptr<QueueBypass>*>(data); }

    // On the source's thread, its packet held: the marker goes in behind the queue's packets; the packet goes on
    // once the links are changed (or as before, should the marker not come out in time: the queue was flushed).
    static GstPadProbeReturn hold_source(GstPad*, GstPadProbeInfo*, gpointer data) {
        auto& bypass = **static_cast<std::shared_ptr<QueueBypass>*>(data);
        GstBuffer* marker = gst_buffer_new();
        {
            std::lock_guard hold(bypass.mutex_);
            bypass.marker_ = gst_buffer_ref(marker);
        }
        const bool queued = gst_pad_chain(bypass.queue_sink_, marker) == GST_FLOW_OK;
        std::unique_lock hold(bypass.mutex_);
        if (!queued || !bypass.changed_.wait_for(hold, MARKER_LIMIT, [&] { return bypass.relinked_; })) {
            bypass.abandoned_ = true;
            gst_pad_remove_probe(bypass.queue_src_, bypass.watch_.load());
        }
        return GST_PAD_PROBE_REMOVE;
    }

    // On the queue's thread: when the marker comes out, every packet before it has gone to the DTLS decoder.
    static GstPadProbeReturn watch_queue(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& bypass = **static_cast<std::shared_ptr<QueueBypass>*>(data);
        std::lock_guard hold(bypass.mutex_);
        if (!bypass.marker_ || GST_PAD_PROBE_INFO_BUFFER(info) != bypass.marker_) return GST_PAD_PROBE_OK;
        if (!bypass.abandoned_) {
            gst_pad_unlink(bypass.queue_src_, bypass.downstream_);
            gst_pad_unlink(bypass.upstream_, bypass.queue_sink_);
            if (GST_PAD_LINK_FAILED(gst_pad_link(bypass.upstream_, bypass.downstream_))) {
                gst_pad_link(bypass.upstream_, bypass.queue_sink_);
                gst_pad_link(bypass.queue_src_, bypass.downstream_);
            }
            bypass.relinked_ = true;
            bypass.changed_.notify_all();
            gst_pad_remove_probe(bypass.queue_src_, bypass.watch_.load());
        }
        return GST_PAD_PROBE_DROP;
    }

    // The queue drains in microseconds while the source is held; far longer means it was flushed (closing).
    static constexpr std::chrono::milliseconds MARKER_LIMIT{200};

    GstPad* upstream_ = nullptr;
    GstPad* queue_sink_ = nullptr;
    GstPad* queue_src_ = nullptr;
    GstPad* downstream_ = nullptr;
    std::atomic<bool> started_{false};
    std::atomic<gulong> watch_{0};  // the probe on the queue's output, set before the source is held
    std::mutex mutex_;
    std::condition_variable changed_;
    GstBuffer* marker_ = nullptr;  // identity only; set before it enters the queue
    bool relinked_ = false;
    bool abandoned_ = false;
};

// What the signal handlers of one webrtcbin share with its connection; freed with the last of them.
struct ConnectionCore {
    asio::any_io_executor executor;
    rtc::ConnectionEvents events;
    std::mutex mutex;
    std::vector<std::weak_ptr<WebrtcbinDataChannel>> channels;
    // Set by close(): the stack's later signals are not passed on; Closed is ours to raise.
    std::atomic<bool> closing{false};
    // Set at the pipeline's first error: Failed is raised once.
    std::atomic<bool> failed{false};
    std::function<std::string()> role = role_of(nullptr);
    // "turns:" URLs with transport udp, warned about when gathering starts (the role is known then).
    std::vector<std::string> unhandled_relays;
    std::atomic<bool> relays_warned{false};
    // The transport receive queues to bypass once the connection is up.
    std::vector<std::shared_ptr<QueueBypass>> bypasses;

    explicit ConnectionCore(asio::any_io_executor ex) : executor(ex), events(std::move(ex)) {}

    std::shared_ptr<WebrtcbinDataChannel> wrap(GstWebRTCDataChannel* channel) {
        auto wrapped = std::make_shared<WebrtcbinDataChannel>(channel, executor);
        std::lock_guard lock(mutex);
        channels.push_back(wrapped);
        return wrapped;
    }

    // The channel on SCTP stream `stream`, if one is wrapped. Their ids are read outside the lock: reading one
    // takes the stack's lock of the channel.
    std::shared_ptr<WebrtcbinDataChannel> channel_on(int stream) {
        std::vector<std::shared_ptr<WebrtcbinDataChannel>> wrapped;
        {
            std::lock_guard lock(mutex);
            for (const auto& weak : channels)
                if (auto channel = weak.lock()) wrapped.push_back(std::move(channel));
        }
        for (auto& channel : wrapped)
            if (channel->stream_id() == stream) return channel;
        return nullptr;
    }
};

using CoreHandle = std::shared_ptr<ConnectionCore>;

void signal_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto& core = **static_cast<CoreHandle*>(data);
    if (core.closing || !candidate) return;
    // Only UDP over IPv4 is offered, whatever libnice found.
    if (!gstreamer::is_udp_ipv4_candidate(candidate)) return;
    std::string text = candidate;
    if (text.starts_with("a=")) text.erase(0, 2);
    core.events.raise_local_candidate(
        rtc::CandidateInit{std::move(text), std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt});
}

void signal_gathering_state(GObject* webrtc, GParamSpec*, gpointer data) {
    auto& core = **static_cast<CoreHandle*>(data);
    if (core.closing) return;
    GstWebRTCICEGatheringState state{};
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW: core.events.raise_gathering(rtc::IceGatheringState::New); break;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
        if (!core.relays_warned.exchange(true))
            for (const auto& url : core.unhandled_relays)
                log::warn(TARGET, "[" + core.role() + "]: Unable to handle URL in gather_candidates_relay " + url);
        core.events.raise_gathering(rtc::IceGatheringState::Gathering);
        break;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
        core.events.raise_local_candidate(std::nullopt);
        core.events.raise_gathering(rtc::IceGatheringState::Complete);
        break;
    }
}

void signal_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
    auto& core = **static_cast<CoreHandle*>(data);
    if (core.closing) return;
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        std::vector<std::shared_ptr<QueueBypass>> bypasses;
        {
            std::lock_guard lock(core.mutex);
            bypasses = core.bypasses;
        }
        for (auto& bypass : bypasses) bypass->start(bypass);
    }
    core.events.raise_state(to_state(state));
}

void signal_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto& core = **static_cast<CoreHandle*>(data);
    if (core.closing || !channel) return;
    core.events.raise_data_channel(core.wrap(channel));
}

// Every message of the connection's pipeline, on the thread that posts it. An error is the end of the connection:
// most often "SCTP association went into error state", about 2 s after the other side's process died or its
// network went, while webrtcbin's own connection state stays "connected". Every other message goes on to the bus as
// before (dropping them here kept webrtcbin from being freed with its connection).
GstBusSyncReply bus_message(GstBus*, GstMessage* message, gpointer data) {
    auto& core = **static_cast<CoreHandle*>(data);
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return GST_BUS_PASS;
    if (core.closing) return GST_BUS_DROP;
    if (core.failed.exchange(true)) return GST_BUS_DROP;
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    const char* source = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : nullptr;
    log::info(TARGET, "peer connection failed",
              {log::field("element", source ? source : "unknown"), log::field("error", error ? error->message : "unknown")});
    if (error) g_error_free(error);
    core.events.raise_state(rtc::PeerConnectionState::Failed);
    return GST_BUS_DROP;
}

// The connection's own certificate for each DTLS transport webrtcbin makes, as the transport joins the pipeline:
// before it starts (the DTLS connection it holds is made anew with the certificate).
void signal_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "dtlssrtpdec") != 0) return;
    g_object_set(element, "pem", static_cast<const std::string*>(data)->c_str(), nullptr);
}

// A tap on one of sctpdec's stream pads ("src_<stream>"), on that stream's streaming thread: the messages of a
// channel that takes its binary ones at once (a binary sink is set) go to it from here. webrtcbin would otherwise
// hand each one to its own thread first, to emit it from there: one more wake-up a message.
struct StreamTap {
    std::weak_ptr<ConnectionCore> core;
    int stream = -1;
    std::weak_ptr<WebrtcbinDataChannel> channel;  // found at the stream's first binary message
};

GstPadProbeReturn tap_stream_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& tap = *static_cast<StreamTap*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const auto* meta = buffer ? reinterpret_cast<const GstSctpReceiveMeta*>(
                                     gst_buffer_get_meta(buffer, lib().gst_sctp_receive_meta_api_get_type()))
                               : nullptr;
    if (!meta) return GST_PAD_PROBE_OK;
    auto channel = tap.channel.lock();
    if (!channel) {
        auto core = tap.core.lock();
        if (!core || core->closing) return GST_PAD_PROBE_OK;
        channel = core->channel_on(tap.stream);
        if (!channel) return GST_PAD_PROBE_OK;
        tap.channel = channel;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    const bool taken = channel->take_message(meta->ppid, std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
    return taken ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void sctpdec_pad_added(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    gchar* name = gst_pad_get_name(pad);
    int stream = -1;
    if (name && g_str_has_prefix(name, "src_")) {
        gchar* end = nullptr;
        const guint64 parsed = g_ascii_strtoull(name + 4, &end, 10);
        if (end && *end == '\0' && end != name + 4 && parsed <= 65535) stream = static_cast<int>(parsed);
    }
    g_free(name);
    if (stream < 0) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, tap_stream_buffer,
                      new StreamTap{*static_cast<std::weak_ptr<ConnectionCore>*>(data), stream, {}},
                      [](gpointer tap) { delete static_cast<StreamTap*>(tap); });
}

// Every SCTP decoder webrtcbin makes gets its stream pads tapped as they come; its transport receive queues are
// noted, to be bypassed once the connection is up.
void tap_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "queue") == 0) {
        auto bypass = QueueBypass::of(element);
        auto core = static_cast<std::weak_ptr<ConnectionCore>*>(data)->lock();
        if (bypass && core) {
            std::lock_guard lock(core->mutex);
            core->bypasses.push_back(std::move(bypass));
        }
        return;
    }
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "sctpdec") != 0) return;
    g_signal_connect_data(element, "pad-added", G_CALLBACK(sctpdec_pad_added),
                          new std::weak_ptr<ConnectionCore>(*static_cast<std::weak_ptr<ConnectionCore>*>(data)),
                          [](gpointer core, GClosure*) { delete static_cast<std::weak_ptr<ConnectionCore>*>(core); },
                          GConnectFlags{});
}

class WebrtcbinPeerConnection final : public rtc::PeerConnection {
public:
    WebrtcbinPeerConnection(GstElement* pipeline, GstElement* webrtc, CoreHandle core, async::BlockingPool& blocking,
                            std::vector<std::shared_ptr<rtc::TurnTlsBridge>> bridges, std::string fingerprint)
        : pipeline_(pipeline),
          webrtc_(webrtc),
          core_(std::move(core)),
          blocking_(blocking),
          bridges_(std::move(bridges)),
          fingerprint_(std::move(fingerprint)) {}

    ~WebrtcbinPeerConnection() override {
        for (auto& bridge : bridges_) bridge->close();
        stop_reading_bus();
        if (!closed_) {
            core_->closing = true;
            gst_element_set_state(pipeline_, GST_STATE_NULL);
        }
        for (auto handler : {G_CALLBACK(signal_ice_candidate), G_CALLBACK(signal_gathering_state),
                             G_CALLBACK(signal_connection_state), G_CALLBACK(signal_data_channel)})
            g_signal_handlers_disconnect_matched(webrtc_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                 reinterpret_cast<gpointer>(handler), nullptr);
        gst_object_unref(pipeline_);
    }

    rtc::Awaitable<Expected<std::shared_ptr<rtc::DataChannel>, rtc::StackError>> create_data_channel(
        std::string label, rtc::DataChannelInit init) override {
        GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE,
                                                  "negotiated", G_TYPE_BOOLEAN, init.negotiated ? TRUE : FALSE,
                                                  nullptr);
        if (init.max_retransmits)
            gst_structure_set(options, "max-retransmits", G_TYPE_INT, static_cast<int>(*init.max_retransmits), nullptr);
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
        gst_structure_free(options);
        if (!channel) co_return Unexpected(std::string("webrtcbin refused the data channel"));
        auto wrapped = core_->wrap(channel);
        g_object_unref(channel);
        co_return std::shared_ptr<rtc::DataChannel>(std::move(wrapped));
    }

    rtc::Awaitable<Expected<rtc::SessionDescription, rtc::StackError>> create_offer() override {
        auto creating = create_description("create-offer", "offer", rtc::SdpType::Offer);
        co_return co_await std::move(creating);
    }

    rtc::Awaitable<Expected<rtc::SessionDescription, rtc::StackError>> create_answer() override {
        auto creating = create_description("create-answer", "answer", rtc::SdpType::Answer);
        co_return co_await std::move(creating);
    }

    rtc::Awaitable<Expected<void, rtc::StackError>> set_local_description(
        rtc::SessionDescription description) override {
        auto setting = set_description("set-local-description", description);
        co_return co_await std::move(setting);
    }

    rtc::Awaitable<Expected<void, rtc::StackError>> set_remote_description(
        rtc::SessionDescription description) override {
        std::size_t dropped = 0;
        description.sdp = gstreamer::strip_mdns_candidates(description.sdp, dropped);
        if (dropped > 0)
            log::warn(TARGET, "dropping remote mDNS candidates", {log::field("count", static_cast<std::uint64_t>(dropped))});
        auto setting = set_description("set-remote-description", description);
        co_return co_await std::move(setting);
    }

    rtc::Awaitable<std::optional<rtc::SessionDescription>> local_description() override {
        GstWebRTCSessionDescription* description = nullptr;
        g_object_get(webrtc_, "pending-local-description", &description, nullptr);
        if (!description) g_object_get(webrtc_, "current-local-description", &description, nullptr);
        if (!description) co_return std::nullopt;
        rtc::SessionDescription result{
            description->type == GST_WEBRTC_SDP_TYPE_OFFER ? rtc::SdpType::Offer : rtc::SdpType::Answer,
            sdp_text(description)};
        lib().gst_webrtc_session_description_free(description);
        co_return result;
    }

    rtc::Awaitable<Expected<void, rtc::StackError>> add_ice_candidate(rtc::CandidateInit candidate) override {
        // The end of the other side's candidates: webrtcbin 1.22 needs no word of it.
        if (candidate.candidate.empty()) co_return Expected<void, rtc::StackError>{};
        if (gstreamer::is_mdns_candidate(candidate.candidate)) {
            log::warn(TARGET, "dropping remote mDNS candidate",
                      {log::field("address", gstreamer::candidate_address(candidate.candidate))});
            co_return Expected<void, rtc::StackError>{};
        }
        const guint mline = candidate.sdp_mline_index ? *candidate.sdp_mline_index
                                                      : media_index_of(candidate.sdp_mid.value_or(""));
        std::string text = candidate.candidate;
        if (!text.starts_with("a=")) text.insert(0, "a=");
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, text.c_str());
        co_return Expected<void, rtc::StackError>{};
    }

    void on_local_candidate(LocalCandidateHandler handler) override {
        core_->events.set_local_candidate_handler(std::move(handler));
    }
    void on_connection_state(StateHandler handler) override { core_->events.set_state_handler(std::move(handler)); }
    void on_gathering_state(GatheringHandler handler) override {
        core_->events.set_gathering_handler(std::move(handler));
    }
    void on_data_channel(DataChannelHandler handler) override {
        core_->events.set_data_channel_handler(std::move(handler));
    }
    rtc::PeerConnectionState connection_state() const override { return core_->events.state(); }
    rtc::IceGatheringState gathering_state() const override { return core_->events.gathering(); }

    rtc::Awaitable<void> close() override {
        if (closed_.exchange(true)) co_return;
        core_->closing = true;
        stop_reading_bus();
        for (auto& bridge : bridges_) bridge->close();
        // Stopping the pipeline joins the stack's threads: it waits on the blocking pool, not on a worker.
        auto stopping = async::run_blocking(blocking_, [pipeline = pipeline_] {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            return true;
        });
        co_await std::move(stopping);
        std::vector<std::shared_ptr<WebrtcbinDataChannel>> channels;
        {
            std::lock_guard lock(core_->mutex);
            for (auto& weak : core_->channels)
                if (auto channel = weak.lock()) channels.push_back(std::move(channel));
        }
        for (auto& channel : channels) channel->closed_with_connection();
        core_->events.raise_state(rtc::PeerConnectionState::Closed);
    }

private:
    // The bus handler's hold on the connection's core is let go before the pipeline stops.
    void stop_reading_bus() {
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }

    rtc::Awaitable<Expected<rtc::SessionDescription, rtc::StackError>> create_description(const char* action,
                                                                                         const char* field,
                                                                                         rtc::SdpType type) {
        GstElement* webrtc = webrtc_;
        auto waiting = gstreamer::wait_for_promise(
            [webrtc, action](GstPromise* promise) { g_signal_emit_by_name(webrtc, action, nullptr, promise); });
        auto reply = co_await std::move(waiting);
        if (!reply) co_return Unexpected(std::move(reply.error()));
        GstWebRTCSessionDescription* description = nullptr;
        if (!reply->structure ||
            !gst_structure_get(reply->structure, field, lib().gst_webrtc_session_description_get_type(), &description, nullptr) ||
            !description)
            co_return Unexpected(std::string("webrtcbin gave no ") + field);
        rtc::SessionDescription result{type, gstreamer::with_fingerprint(sdp_text(description), fingerprint_)};
        lib().gst_webrtc_session_description_free(description);
        co_return result;
    }

    rtc::Awaitable<Expected<void, rtc::StackError>> set_description(const char* action,
                                                                    const rtc::SessionDescription& description) {
        GstWebRTCSessionDescription* gst_description = to_gst_description(description);
        if (!gst_description) co_return Unexpected(std::string("the SDP text does not parse"));
        GstElement* webrtc = webrtc_;
        auto waiting = gstreamer::wait_for_promise([webrtc, action, gst_description](GstPromise* promise) {
            g_signal_emit_by_name(webrtc, action, gst_description, promise);
        });
        auto reply = co_await std::move(waiting);
        lib().gst_webrtc_session_description_free(gst_description);
        if (!reply) co_return Unexpected(std::move(reply.error()));
        co_return Expected<void, rtc::StackError>{};
    }

    // The index of the media line whose "a=mid:" is `mid` in the remote description; 0 when none is.
    guint media_index_of(const std::string& mid) {
        GstWebRTCSessionDescription* remote = nullptr;
        g_object_get(webrtc_, "remote-description", &remote, nullptr);
        guint index = 0;
        if (remote && remote->sdp && !mid.empty()) {
            for (guint i = 0; i < lib().gst_sdp_message_medias_len(remote->sdp); ++i) {
                const gchar* value = lib().gst_sdp_media_get_attribute_val(lib().gst_sdp_message_get_media(remote->sdp, i), "mid");
                if (value && mid == value) {
                    index = i;
                    break;
                }
            }
        }
        if (remote) lib().gst_webrtc_session_description_free(remote);
        return index;
    }

    GstElement* pipeline_;
    GstElement* webrtc_;
    CoreHandle core_;
    async::BlockingPool& blocking_;
    // One per "turns:" relay, closed with the connection.
    std::vector<std::shared_ptr<rtc::TurnTlsBridge>> bridges_;
    // This connection's certificate's, written into its offers and answers.
    const std::string fingerprint_;
    std::atomic<bool> closed_{false};
};

template <typename Handler>
void connect_core(GstElement* webrtc, const char* signal, Handler handler, const CoreHandle& core) {
    g_signal_connect_data(webrtc, signal, G_CALLBACK(handler), new CoreHandle(core),
                          [](gpointer data, GClosure*) { delete static_cast<CoreHandle*>(data); }, GConnectFlags{});
}

class WebrtcbinFactory final : public rtc::PeerConnectionFactory {
public:
    WebrtcbinFactory(asio::any_io_executor executor, async::BlockingPool& blocking, web::TlsPolicy turn_tls)
        : executor_(std::move(executor)), blocking_(blocking), turn_tls_(std::move(turn_tls)) {}

    rtc::Awaitable<Expected<std::shared_ptr<rtc::PeerConnection>, rtc::StackError>> create(
        std::vector<rtc::StackIceServer> ice_servers) override {
        co_return make(ice_servers);
    }

private:
    Expected<std::shared_ptr<rtc::PeerConnection>, rtc::StackError> make(const std::vector<rtc::StackIceServer>& servers) {
        if (!lib().error.empty()) return Unexpected(lib().error);
        if (!init_gstreamer()) return Unexpected(std::string("GStreamer could not be initialised"));
        auto ice = gstreamer::to_webrtcbin_ice_servers(servers);
        if (!ice) return Unexpected(std::move(ice.error()));
        for (const auto& [url, reason] : ice->ignored)
            log::warn(TARGET, "ICE server URL ignored", {log::field("url", url), log::field("reason", reason)});

        auto certificate = gstreamer::make_dtls_certificate();
        if (!certificate) return Unexpected(std::move(certificate).error());
        GstElement* pipeline = gst_pipeline_new(nullptr);
        g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(signal_element_added),
                              new std::string(std::move(certificate->pem)),
                              [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags{});
        GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
        if (!webrtc) {
            gst_object_unref(pipeline);
            return Unexpected(std::string("webrtcbin is not available (GStreamer's bad plug-ins)"));
        }
        gst_bin_add(GST_BIN(pipeline), webrtc);
        if (!ice->stun_server.empty()) g_object_set(webrtc, "stun-server", ice->stun_server.c_str(), nullptr);
        GstWebRTCICE* agent = nullptr;
        g_object_get(webrtc, "ice-agent", &agent, nullptr);
        NiceAgent* nice = agent ? nice_agent_of(agent) : nullptr;
        auto role = role_of(nice);
        if (agent) {
            g_object_set(agent, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
            // Given addresses are the only ones libnice gathers on: IPv4 alone.
            for (const auto& address : local_ipv4_addresses()) {
                gboolean added = FALSE;
                g_signal_emit_by_name(agent, "add-local-ip-address", address.c_str(), &added);
            }
            if (nice) {
                g_object_set(nice, "stun-reliable-timeout", STUN_RELIABLE_TIMEOUT_MS, "stun-initial-timeout",
                             STUN_INITIAL_TIMEOUT_MS, "stun-max-retransmissions", STUN_MAX_RETRANSMISSIONS, nullptr);
                g_object_unref(nice);
            } else {
                log::warn(TARGET, "libnice agent not reachable; STUN keeps libnice's default time limits");
            }
            gst_object_unref(agent);
        }

        auto bridges = start_bridges(ice->tls_relays, role);
        if (!bridges) {
            gst_object_unref(pipeline);
            return Unexpected(std::move(bridges).error());
        }
        auto turn_servers = ice->turn_servers;
        for (std::size_t i = 0; i < ice->tls_relays.size(); ++i)
            turn_servers.push_back(gstreamer::bridge_turn_server(ice->tls_relays[i], (*bridges)[i]->port()));
        for (const auto& turn : turn_servers) {
            gboolean added = FALSE;
            g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
            if (!added) {
                for (auto& bridge : *bridges) bridge->close();
                gst_object_unref(pipeline);
                return Unexpected("webrtcbin refused the TURN server " + rtc::mask_url_credentials(turn));
            }
        }

        auto core = std::make_shared<ConnectionCore>(executor_);
        core->role = role;
        core->unhandled_relays = ice->unhandled;
        connect_core(webrtc, "on-ice-candidate", signal_ice_candidate, core);
        connect_core(webrtc, "notify::ice-gathering-state", signal_gathering_state, core);
        connect_core(webrtc, "notify::connection-state", signal_connection_state, core);
        connect_core(webrtc, "on-data-channel", signal_data_channel, core);
        g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(tap_element_added),
                              new std::weak_ptr<ConnectionCore>(core),
                              [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<ConnectionCore>*>(data); },
                              GConnectFlags{});
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
        gst_bus_set_sync_handler(bus, bus_message, new CoreHandle(core),
                                 [](gpointer data) { delete static_cast<CoreHandle*>(data); });
        gst_object_unref(bus);
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            for (auto& bridge : *bridges) bridge->close();
            return Unexpected(std::string("webrtcbin did not start"));
        }
        return std::shared_ptr<rtc::PeerConnection>(
            std::make_shared<WebrtcbinPeerConnection>(pipeline, webrtc, std::move(core), blocking_, std::move(*bridges),
                                                      std::move(certificate->fingerprint)));
    }

    // One loopback bridge per relay, in the same order; the trusted roots are loaded once, at the first relay.
    Expected<std::vector<std::shared_ptr<rtc::TurnTlsBridge>>, rtc::StackError> start_bridges(
        const std::vector<gstreamer::TlsRelay>& relays, const std::function<std::string()>& role) {
        std::vector<std::shared_ptr<rtc::TurnTlsBridge>> bridges;
        if (relays.empty()) return bridges;
        std::shared_ptr<asio::ssl::context> tls;
        {
            std::lock_guard hold(tls_mutex_);
            if (!tls_) {
                auto made = web::make_tls_context(turn_tls_);
                if (!made)
                    return Unexpected("TURN over TLS: the trusted certificates could not be loaded" +
                                      (made.error().file.empty() ? std::string() : " from " + made.error().file) + ": " +
                                      made.error().reason);
                tls_ = std::move(*made);
            }
            tls = tls_;
        }
        for (const auto& relay : relays) {
            auto started = rtc::TurnTlsBridge::start(
                executor_, rtc::TurnTlsBridgeSettings{relay.host, relay.port, rtc::TurnStreamSettings{tls, async::steady_clock(), {}}, role});
            if (!started) {
                for (auto& bridge : bridges) bridge->close();
                return Unexpected(std::move(started).error());
            }
            bridges.push_back(std::move(*started));
        }
        return bridges;
    }

    asio::any_io_executor executor_;
    async::BlockingPool& blocking_;
    web::TlsPolicy turn_tls_;
    std::mutex tls_mutex_;
    std::shared_ptr<asio::ssl::context> tls_;
};

}  // namespace

std::shared_ptr<rtc::PeerConnectionFactory> make_webrtcbin_peer_connection_factory(asio::any_io_executor executor,
                                                                                 async::BlockingPool& blocking,
                                                                                 web::TlsPolicy turn_tls) {
    return std::make_shared<WebrtcbinFactory>(std::move(executor), blocking, std::move(turn_tls));
}

}  // namespace tessel
