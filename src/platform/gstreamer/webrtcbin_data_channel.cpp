// A webrtcbin data channel behind the DataChannel interface (see webrtcbin_data_channel.h).
#include "platform/gstreamer/webrtcbin_data_channel.h"

#include "platform/gstreamer/webrtc_library.h"

namespace tessel::gstreamer {

namespace {

// Opened by the peer connection that made the channel.
const WebrtcLibrary& lib() { return webrtc_library(); }

// What the channel's signal handlers share with the wrapper; freed with the last handler or the wrapper.
struct ChannelSignals {
    // Each handler holds its own copy of this struct, so a signal still running on webrtcbin's
    // thread while the wrapper goes away finds the events and the flag alive.
    std::shared_ptr<rtc::ChannelEvents> events;
    std::shared_ptr<std::atomic<bool>> closed;
};

void on_open_signal(GstWebRTCDataChannel*, gpointer data) { static_cast<ChannelSignals*>(data)->events->raise_open(); }

void on_close_signal(GstWebRTCDataChannel*, gpointer data) {
    auto* signals = static_cast<ChannelSignals*>(data);
    // The flag goes up before the event: a close handler that asks ready_state() reads Closed
    // whatever the "ready-state" property says at that moment.
    signals->closed->store(true);
    signals->events->raise_close();
}

void on_data_signal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    gsize size = 0;
    // GLib may return null data for empty bytes, so null bytes and empty bytes both become an
    // empty span. The span points into `bytes`, which the emitter owns.
    const auto* raw = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
    static_cast<ChannelSignals*>(data)->events->raise_binary(std::span<const std::uint8_t>(raw, raw ? size : 0));
}

void on_string_signal(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
    // GLib passes the text NUL-terminated without a length; null counts as an empty message. The
    // `true` below marks the message as text.
    const std::string_view view = text ? std::string_view(text) : std::string_view();
    rtc::DataChannelMessage message{std::vector<std::uint8_t>(view.begin(), view.end()), true};
    static_cast<ChannelSignals*>(data)->events->raise_message(std::move(message));
}

// G_CALLBACK casts the handler's type away, so the compiler can't check it: its parameters must
// match the arguments of the signal called `name`.
template <typename Handler>
void connect_signal(GstWebRTCDataChannel* channel, const char* name, Handler handler, const ChannelSignals& signals) {
    // GLib owns the copy made here and deletes it through the lambda when the handler is
    // disconnected or the channel is finalized.
    g_signal_connect_data(channel, name, G_CALLBACK(handler), new ChannelSignals(signals),
                          [](gpointer data, GClosure*) { delete static_cast<ChannelSignals*>(data); },
                          GConnectFlags{});
}

// Takes over `error`: the message is copied out before it is freed. A failure without an error
// still gets a text, and success reports `size`, the payload's bytes as the caller counted them.
Expected<std::size_t, rtc::StackError> sent_or_error(gboolean sent, GError* error, std::size_t size) {
    if (sent) return size;
    std::string text = error && error->message ? error->message : "data channel send failed";
    if (error) g_error_free(error);
    return Unexpected(std::move(text));
}

}  // namespace

WebrtcbinDataChannel::WebrtcbinDataChannel(GstWebRTCDataChannel* channel, boost::asio::any_io_executor executor)
    : channel_(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))),
      events_(std::make_shared<rtc::ChannelEvents>(std::move(executor))),
      closed_(std::make_shared<std::atomic<bool>>(false)) {
    // webrtcbin checks the low-water mark each time a sent message leaves the channel's source, and at the default
    // mark (0) it then queues the "on-buffered-amount-low" signal on its connection's thread: a wake-up of that
    // thread for nearly every message sent, for a signal nothing here listens to. A mark no amount can pass keeps
    // it quiet.
    g_object_set(channel_, "buffered-amount-low-threshold", G_MAXUINT64, nullptr);
    const ChannelSignals signals{events_, closed_};
    connect_signal(channel_, "on-open", on_open_signal, signals);
    connect_signal(channel_, "on-close", on_close_signal, signals);
    connect_signal(channel_, "on-message-data", on_data_signal, signals);
    connect_signal(channel_, "on-message-string", on_string_signal, signals);
    // A channel announced by the other side may be open before its signals were connected.
    if (ready_state() == rtc::DataChannelState::Open) events_->raise_open();
}

WebrtcbinDataChannel::~WebrtcbinDataChannel() {
    // The match is by function alone, whatever data was connected with it: a second wrapper of the
    // same channel would lose its handlers here too, so a channel may have one wrapper at a time.
    g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_open_signal), nullptr);
    g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_close_signal), nullptr);
    g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_data_signal), nullptr);
    g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_string_signal), nullptr);
    // Last, since disconnecting needs the channel alive and this reference may be the final one.
    g_object_unref(channel_);
}

std::string WebrtcbinDataChannel::label() const {
    // g_object_get hands out a newly allocated copy, which is freed once it is in `result`; g_free
    // accepts null.
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    std::string result = label ? label : "";
    g_free(label);
    return result;
}

rtc::DataChannelState WebrtcbinDataChannel::ready_state() const {
    // The flag overrides the property and nothing lowers it again, so a channel once closed
    // refuses sends even if webrtcbin still reports it open.
    if (closed_->load()) return rtc::DataChannelState::Closed;
    GstWebRTCDataChannelState state{};
    g_object_get(channel_, "ready-state", &state, nullptr);
    switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return rtc::DataChannelState::Connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return rtc::DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return rtc::DataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return rtc::DataChannelState::Closed;
    default: return rtc::DataChannelState::Unspecified;
    }
}

std::size_t WebrtcbinDataChannel::buffered_amount() const {
    // g_object_get writes through an untyped pointer, so the variable must have the property's
    // exact width, 64 bits; the cast comes afterwards.
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return static_cast<std::size_t>(amount);
}

void WebrtcbinDataChannel::on_open(OpenHandler handler) { events_->set_open_handler(std::move(handler)); }
void WebrtcbinDataChannel::on_close(CloseHandler handler) { events_->set_close_handler(std::move(handler)); }
void WebrtcbinDataChannel::on_message(MessageHandler handler) { events_->set_message_handler(std::move(handler)); }

bool WebrtcbinDataChannel::on_binary_message_now(BinarySink sink) {
    // Read before the move, which may leave `sink` empty.
    const bool set = static_cast<bool>(sink);
    events_->set_binary_sink(std::move(sink));
    // Raised after the sink is in place: a take_message() on the streaming thread that sees true
    // finds the sink set. An empty sink lowers it, and messages go through webrtcbin's signals
    // again.
    sink_set_.store(set);
    return true;
}

int WebrtcbinDataChannel::stream_id() const {
    gint id = -1;
    g_object_get(channel_, "id", &id, nullptr);
    return id;
}

// The caller drops the buffer on true and passes it on to webrtcbin on false, so true may be
// returned only once the message is raised; otherwise it would be lost or delivered twice. `bytes`
// is mapped only for the duration of the call.
bool WebrtcbinDataChannel::take_message(std::uint32_t ppid, std::span<const std::uint8_t> bytes) {
    if (!sink_set_.load()) return false;
    // The payload protocol ids of RFC 8831; an empty message carries one byte that is not part of it.
    switch (ppid) {
    case 51:
        events_->raise_message(rtc::DataChannelMessage{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), true});
        return true;
    case 53: events_->raise_binary(bytes); return true;
    // Here `bytes` holds the one filler byte, so a buffer of size 1 is raised as a message of size
    // 0; 57 does the same for binary.
    case 56: events_->raise_message(rtc::DataChannelMessage{{}, true}); return true;
    case 57: events_->raise_binary({}); return true;
    default: return false;
    }
}

rtc::Awaitable<Expected<std::size_t, rtc::StackError>> WebrtcbinDataChannel::send(rtc::SharedBytes data) {
    // Every path of send_now() returns a value, which the dereference relies on; a path returning
    // nullopt would need handling here. Nothing is awaited, so the send is done in one go.
    co_return *send_now(data);
}

std::optional<Expected<std::size_t, rtc::StackError>> WebrtcbinDataChannel::send_now(const rtc::SharedBytes& data) {
    if (ready_state() != rtc::DataChannelState::Open) return Unexpected(std::string("data channel is not open"));
    // Null `data` is sent as an empty message, and reported as 0 bytes.
    const std::size_t size = data ? data->size() : 0;
    // The buffer stays shared: GLib keeps the frame alive through its own reference to `data`.
    auto* keep = new rtc::SharedBytes(data);
    // `keep` is deleted with the last reference to `bytes`, possibly on another thread after this
    // call has returned, so the shared buffer must not be changed once sent.
    GBytes* bytes = g_bytes_new_with_free_func(size ? (*keep)->data() : nullptr, size,
                                               [](gpointer p) { delete static_cast<rtc::SharedBytes*>(p); }, keep);
    GError* error = nullptr;
    const gboolean sent = lib().gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    // Gives up this function's reference only, sent or not; one the stack took for its queue keeps
    // the buffer alive.
    g_bytes_unref(bytes);
    return sent_or_error(sent, error, size);
}

rtc::Awaitable<Expected<std::size_t, rtc::StackError>> WebrtcbinDataChannel::send_text(std::string text) {
    if (ready_state() != rtc::DataChannelState::Open) co_return Unexpected(std::string("data channel is not open"));
    GError* error = nullptr;
    const gboolean sent = lib().gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
    // The size is in bytes, not characters: "é" in UTF-8 counts as 2.
    co_return sent_or_error(sent, error, text.size());
}

// Only asks for the close: `closed_` stays as it is, and ready_state() follows webrtcbin's
// property until "on-close" arrives.
void WebrtcbinDataChannel::close() { lib().gst_webrtc_data_channel_close(channel_); }

// The peer connection calls this once its pipeline has stopped, when no "on-close" can be counted
// on. The order is that of on_close_signal, flag first; both may run for one channel, so running
// the close handler once is left to raise_close().
void WebrtcbinDataChannel::closed_with_connection() {
    closed_->store(true);
    events_->raise_close();
}

}  // namespace tessel::gstreamer
