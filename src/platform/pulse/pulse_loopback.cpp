// Monitor-stream loopbacks: each recorded stream fills a queue on the main loop thread; the capture thread polls
// and takes packets that mix every queue. Used by system-audio and application capture on PulseAudio.
#include "platform/pulse/pulse_loopback.h"

#include "platform/pulse/process_tree.h"
#include "platform/pulse/pulse_connection.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace tessel::pulse {
namespace {

// Captures sound that is being played, either one monitor source or the sink inputs of a process
// tree, and hands it out as float packets through CaptureClient. The two open functions create a
// connection and a PulseLoopback, then wait under the loop lock until the first streams have
// settled. When a process is followed, a chain of asynchronous requests leads from a sink input to
// its process id, then to its sink, and ends in add_stream. Callbacks and the polling side share
// the sources, the failure and the lookup count, so both touch them only with the loop lock held.
constexpr std::uint32_t MAX_PACKET_FRAMES = 48000;

// The object's address is given to libpulse as callback userdata, so it has to stay in place for
// as long as the connection lives. Both open functions keep it behind a unique_ptr for that
// reason.
class PulseLoopback final : public CaptureClient {
public:
    PulseLoopback(std::unique_ptr<PulseConnection> connection, std::uint16_t channels, std::uint32_t rate,
                  bool follow_process, std::uint32_t process_id)
        : connection_(std::move(connection)),
          channels_(channels),
          rate_(rate),
          follow_process_(follow_process),
          process_id_(process_id) {}

    // Streams are closed under the lock, but the lock's scope must end before the connection is
    // reset, because LoopLock refers to that connection. With closing_ set first, lookups still in
    // flight start no new streams.
    ~PulseLoopback() override {
        {
            LoopLock lock(*connection_);
            closing_ = true;
            pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
            for (auto& source : sources_) close_stream(*source);
            sources_.clear();
        }
        connection_.reset();
    }

    MixFormat format() const override { return MixFormat{channels_, rate_, 32, true}; }

    Expected<void, DeviceError> start() override { return set_corked(false); }

    void stop() override { (void)set_corked(true); }

    // A recorded failure takes precedence over samples that are still queued, and it is returned
    // again on every later poll.
    Expected<std::uint32_t, DeviceError> next_packet_size() override {
        LoopLock lock(*connection_);
        if (failure_) return Unexpected(*failure_);
        return queued_frames();
    }

    // Sums all queues sample by sample, without clipping, into packet_. The returned pointer
    // refers to that member, so it is good only until the next call. With 960 frames queued in one
    // source and 480 in another, the packet has 960 frames and the second source adds only to the
    // first 480.
    Expected<CapturePacket, DeviceError> get_packet() override {
        LoopLock lock(*connection_);
        if (failure_) return Unexpected(*failure_);
        const std::uint32_t frames = queued_frames();
        packet_.assign(std::size_t{frames} * channels_, 0.0f);
        for (auto& source : sources_) {
            // A shorter queue gives what it has and leaves the rest of the packet untouched, so a
            // source that lags or has ended never holds back the others.
            const std::size_t available = (source->queue.size() - source->read) / channels_;
            const std::size_t take = std::min<std::size_t>(available, frames) * channels_;
            const float* from = source->queue.data() + source->read;
            for (std::size_t i = 0; i < take; ++i) packet_[i] += from[i];
            source->read += take;
            // Clearing a fully read queue resets both size and position, which lets the erase
            // below recognise a closed source as drained.
            if (source->read == source->queue.size()) {
                source->queue.clear();
                source->read = 0;
            }
        }
        // Sources whose stream is already closed stay in the list until their last samples have
        // been mixed, and only then are they removed.
        std::erase_if(sources_, [](const std::unique_ptr<Source>& s) { return !s->stream && s->queue.empty(); });
        return CapturePacket{packet_.data(), frames, false};
    }

    // get_packet has already advanced the read positions, so there is nothing to hand back and the
    // frame count is ignored.
    Expected<void, DeviceError> release_packet(std::uint32_t) override {
        LoopLock lock(*connection_);
        if (failure_) return Unexpected(*failure_);
        return {};
    }

    // With the lock held: records one monitor source, optionally limited to one sink input.
    Expected<void, DeviceError> add_stream(const std::string& monitor_source, std::uint32_t sink_input) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate_, static_cast<std::uint8_t>(channels_)};
        pa_channel_map map;
        // Channel counts without a standard layout get a map too, because the extend variant fills
        // the remaining positions with auxiliary channels.
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        auto source = std::make_unique<Source>();
        source->owner = this;
        source->sink_input = sink_input;
        source->stream = pa_stream_new(connection_->context(), "Qova Tessel loopback", &spec, &map);
        if (!source->stream) return Unexpected(connection_->last_error());
        // The restriction to one sink input has to be set before the stream is connected. Without
        // it the stream would record everything the sink plays.
        if (sink_input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(source->stream, sink_input) < 0) {
            DeviceError error = connection_->last_error();
            pa_stream_unref(source->stream);
            return Unexpected(error);
        }
        // The callbacks receive the Source itself, not the loopback. It is heap-allocated, so its
        // address stays the same when sources_ grows or the unique_ptr is moved into it.
        pa_stream_set_read_callback(source->stream, &PulseLoopback::on_read, source.get());
        pa_stream_set_state_callback(source->stream, &PulseLoopback::on_state, source.get());
        pa_buffer_attr attr;
        // The value -1 leaves a field to the server. The three fields on the next line matter for
        // playback only.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // Asks for fragments of about ten milliseconds: at 48000 Hz in stereo this is 480 * 2 * 4
        // = 3840 bytes.
        attr.fragsize = static_cast<std::uint32_t>(rate_ / 100 * channels_ * sizeof(float));
        // A stream that joins while capture is running must deliver at once, since no further
        // start() call would uncork it. Before start() it is created corked.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (started_ ? 0 : PA_STREAM_START_CORKED));
        if (pa_stream_connect_record(source->stream, monitor_source.c_str(), &attr, flags) < 0) {
            DeviceError error = connection_->last_error();
            pa_stream_unref(source->stream);
            return Unexpected(error);
        }
        sources_.push_back(std::move(source));
        return {};
    }

    // With the lock held: waits until every stream added so far is ready (or gone).
    Expected<void, DeviceError> wait_ready() {
        // Two conditions must hold together: no stream is still being created and no lookup is
        // outstanding. A finished lookup may have just added a stream, so checking either one
        // alone could end the wait too early.
        const bool settled = connection_->wait_until([this] {
            for (const auto& s : sources_) {
                if (s->stream && pa_stream_get_state(s->stream) == PA_STREAM_CREATING) return false;
            }
            return !pending_lookups_;
        });
        if (!settled) return Unexpected(connection_->error_or("loopback did not start"));
        if (failure_) return Unexpected(*failure_);
        return {};
    }

    // With the lock held: lists the sink inputs and follows new ones from now on.
    Expected<void, DeviceError> follow_sink_inputs() {
        // Subscribing comes before listing, so that a sink input created between the two requests
        // is announced by an event instead of being missed.
        pa_context_set_subscribe_callback(connection_->context(), &PulseLoopback::on_event, this);
        pa_operation* subscribe =
            pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
        if (!subscribe) return Unexpected(connection_->last_error());
        pa_operation_unref(subscribe);
        // Counted before the request is sent; on_sink_input takes it back at the end of the list.
        ++pending_lookups_;
        pa_operation* list = pa_context_get_sink_input_info_list(connection_->context(), &PulseLoopback::on_sink_input, this);
        if (!list) return Unexpected(connection_->last_error());
        pa_operation_unref(list);
        return wait_ready();
    }

    PulseConnection& connection() { return *connection_; }

    // Keeps the first failure, which is closest to the cause; later ones are ignored.
    void set_failure(const DeviceError& error) {
        if (!failure_) failure_ = error;
    }

private:
    // One recorded stream and its unread samples. A null stream means recording has ended, though
    // the queue may still hold sound to be mixed. The unread part runs from read to the end of
    // queue, counted in samples and not in frames.
    struct Source {
        PulseLoopback* owner = nullptr;
        pa_stream* stream = nullptr;
        std::uint32_t sink_input = PA_INVALID_INDEX;
        std::vector<float> queue;
        std::size_t read = 0;
    };

    // Carries one sink input through an asynchronous request. Each request gets its own Lookup,
    // freed by lookup_ended at the end of the reply, or by the code that created it when the
    // request could not be sent.
    struct Lookup {
        PulseLoopback* owner;
        std::uint32_t sink_input;
        std::uint32_t sink;
    };

    // Takes the longest queue, not the shortest, so one silent or stalled source cannot stop the
    // packets. The cap bounds a packet to 48000 frames; the remainder stays queued for the next
    // one.
    std::uint32_t queued_frames() const {
        std::size_t frames = 0;
        for (const auto& source : sources_) frames = std::max(frames, (source->queue.size() - source->read) / channels_);
        return static_cast<std::uint32_t>(std::min<std::size_t>(frames, MAX_PACKET_FRAMES));
    }

    // Sends the cork requests without waiting for replies. Samples already queued are kept, so
    // they can still be fetched after stop().
    Expected<void, DeviceError> set_corked(bool corked) {
        LoopLock lock(*connection_);
        if (failure_) return Unexpected(*failure_);
        // Remembered for streams that add_stream creates later.
        started_ = !corked;
        for (auto& source : sources_) {
            if (source->stream && pa_stream_get_state(source->stream) == PA_STREAM_READY) {
                if (pa_operation* op = pa_stream_cork(source->stream, corked ? 1 : 0, nullptr, nullptr)) {
                    pa_operation_unref(op);
                }
            }
        }
        return {};
    }

    // Detaches the callbacks before disconnecting, so that the resulting state change does not
    // reach on_state and count as a failure. It can be called twice, since a closed source has a
    // null stream.
    static void close_stream(Source& source) {
        if (!source.stream) return;
        pa_stream_set_read_callback(source.stream, nullptr, nullptr);
        pa_stream_set_state_callback(source.stream, nullptr, nullptr);
        pa_stream_disconnect(source.stream);
        pa_stream_unref(source.stream);
        source.stream = nullptr;
    }

    // Ends recording of a sink input that went away but keeps its unread samples for get_packet. A
    // source with nothing left to read is removed at once.
    void drop_sink_input(std::uint32_t sink_input) {
        for (auto& source : sources_) {
            if (source->sink_input == sink_input) close_stream(*source);
        }
        std::erase_if(sources_, [](const std::unique_ptr<Source>& s) { return !s->stream && s->read >= s->queue.size(); });
    }

    static void on_read(pa_stream* stream, std::size_t, void* userdata) {
        auto* source = static_cast<Source*>(userdata);
        // Two seconds counted in samples: 48000 * 2 channels * 2 = 192000.
        const std::size_t limit = std::size_t{source->owner->rate_} * source->owner->channels_ * 2;
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes means the server's buffer is empty, and then there is no fragment to
            // drop.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            const std::size_t count = bytes / sizeof(float);
            // Compacts only when at least half of the queue has been read, so an erase never moves
            // more samples than it removes. With 1000 samples and 600 read, 400 are moved to the
            // front.
            if (source->read > 0 && source->read * 2 >= source->queue.size()) {
                source->queue.erase(source->queue.begin(), source->queue.begin() + static_cast<std::ptrdiff_t>(source->read));
                source->read = 0;
            }
            const std::size_t at = source->queue.size();
            // A null data pointer with a nonzero size marks a hole in the recording. The zeros
            // written here turn it into silence and preserve the timing.
            source->queue.resize(at + count, 0.0f);
            if (data) std::memcpy(source->queue.data() + at, data, count * sizeof(float));
            pa_stream_drop(stream);
            // Nobody polls: keep the newest two seconds.
            if (source->queue.size() - source->read > limit) {
                // Skips the oldest samples by moving the read position: 200000 unread samples with
                // a limit of 192000 advance it by 8000. The next line rounds down to a whole frame
                // so that channels cannot swap places.
                source->read = source->queue.size() - limit;
                source->read -= source->read % source->owner->channels_;
            }
        }
    }

    static void on_state(pa_stream* stream, void* userdata) {
        auto* source = static_cast<Source*>(userdata);
        PulseLoopback* self = source->owner;
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->closing_) {
            // A whole-output loopback fails with its stream; a sink input that went away just stops contributing.
            if (!self->follow_process_) self->set_failure(self->connection_->error_or("loopback stream ended"));
        }
        // Wakes wait_ready, which checks the stream states again.
        self->connection_->signal();
    }

    static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
        auto* self = static_cast<PulseLoopback*>(userdata);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->drop_sink_input(index);
        } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
            // Raised before the request and lowered again below if it could not be sent, because
            // then no end-of-list callback will arrive to do it.
            ++self->pending_lookups_;
            if (pa_operation* op = pa_context_get_sink_input_info(self->connection_->context(), index,
                                                                   &PulseLoopback::on_sink_input, self)) {
                pa_operation_unref(op);
            } else {
                --self->pending_lookups_;
            }
        }
    }

    // One sink input, from the initial list or a new-input event; eol ends one request.
    static void on_sink_input(pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseLoopback*>(userdata);
        // A nonzero eol marks either the end of the list or an error, and info is not valid in
        // both cases.
        if (eol != 0) {
            --self->pending_lookups_;
            self->connection_->signal();
            return;
        }
        if (!info || self->closing_) return;
        // An input that already has a source needs no second one; it would be mixed in twice.
        for (const auto& source : self->sources_) {
            if (source->sink_input == info->index) return;
        }
        const char* pid_text = info->proplist ? pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
        std::uint32_t pid = 0;
        // A missing or unreadable number leaves pid at 0, which is treated as not reported.
        if (pid_text) std::from_chars(pid_text, pid_text + std::strlen(pid_text), pid);
        if (pid == 0) {
            // The stream did not say; its client may.
            auto* lookup = new Lookup{self, info->index, info->sink};
            ++self->pending_lookups_;
            pa_operation* op = pa_context_get_client_info(context, info->client, &PulseLoopback::on_client, lookup);
            if (op) {
                pa_operation_unref(op);
            } else {
                --self->pending_lookups_;
                delete lookup;
            }
            return;
        }
        self->consider(pid, info->index, info->sink);
    }

    // Ends a chained lookup at its end of list; true when the callback has nothing more to do.
    static bool lookup_ended(int eol, Lookup* lookup) {
        if (eol == 0) return false;
        PulseLoopback* self = lookup->owner;
        --self->pending_lookups_;
        delete lookup;
        self->connection_->signal();
        return true;
    }

    static void on_client(pa_context*, const pa_client_info* info, int eol, void* userdata) {
        auto* lookup = static_cast<Lookup*>(userdata);
        if (lookup_ended(eol, lookup)) return;
        PulseLoopback* self = lookup->owner;
        if (!info || !info->proplist || self->closing_) return;
        const char* pid_text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        std::uint32_t pid = 0;
        if (pid_text) std::from_chars(pid_text, pid_text + std::strlen(pid_text), pid);
        // If the client gives no usable process id either, the input is left out of the capture.
        if (pid != 0) self->consider(pid, lookup->sink_input, lookup->sink);
    }

    // Drops inputs from outside the process tree, then asks for the sink, because the input knows
    // only the sink's index while add_stream needs the name of its monitor source.
    void consider(std::uint32_t pid, std::uint32_t sink_input, std::uint32_t sink) {
        if (!is_same_or_descendant(pid, process_id_)) return;
        auto* lookup = new Lookup{this, sink_input, sink};
        ++pending_lookups_;
        pa_operation* op = pa_context_get_sink_info_by_index(connection_->context(), sink, &PulseLoopback::on_sink, lookup);
        if (op) {
            pa_operation_unref(op);
        } else {
            --pending_lookups_;
            delete lookup;
        }
    }

    static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* lookup = static_cast<Lookup*>(userdata);
        if (lookup_ended(eol, lookup)) return;
        PulseLoopback* self = lookup->owner;
        if (!info || !info->monitor_source_name || self->closing_) return;
        (void)self->add_stream(info->monitor_source_name, lookup->sink_input);
    }

    // Declared first and reset explicitly in the destructor, after the streams that depend on it
    // are closed.
    std::unique_ptr<PulseConnection> connection_;
    std::uint16_t channels_;
    std::uint32_t rate_;
    bool follow_process_;
    std::uint32_t process_id_;
    // Everything below is guarded by the main loop lock.
    std::vector<std::unique_ptr<Source>> sources_;
    // Backs the pointer returned by get_packet and is reused between calls.
    std::vector<float> packet_;
    std::optional<DeviceError> failure_;
    bool started_ = false;
    bool closing_ = false;
    // Requests whose end-of-list callback is still to come, whether lists or single lookups.
    int pending_lookups_ = 0;
};

}  // namespace

Expected<std::unique_ptr<CaptureClient>, DeviceError> open_monitor_loopback(const std::string& monitor_source,
                                                                           std::uint16_t channels,
                                                                           std::uint32_t rate) {
    auto connection = PulseConnection::open("system loopback");
    if (!connection) return Unexpected(connection.error());
    // Process following is off, so the process id of 0 is never compared with anything.
    auto loopback = std::make_unique<PulseLoopback>(std::move(connection).value(), channels, rate, false, 0);
    auto* raw = loopback.get();
    // The lambda limits the lock's scope. On failure the loopback is destroyed by the return
    // below, and its destructor takes the lock itself before resetting the connection.
    Expected<void, DeviceError> added = [&]() -> Expected<void, DeviceError> {
        LoopLock lock(raw->connection());
        auto result = raw->add_stream(monitor_source, PA_INVALID_INDEX);
        if (!result) return result;
        return raw->wait_ready();
    }();
    if (!added) return Unexpected(added.error());
    return std::unique_ptr<CaptureClient>(std::move(loopback));
}

Expected<std::unique_ptr<CaptureClient>, DeviceError> open_process_loopback(std::uint32_t process_id) {
    auto connection = PulseConnection::open("application loopback");
    if (!connection) return Unexpected(connection.error());
    auto loopback = std::make_unique<PulseLoopback>(std::move(connection).value(), 2, 48000, true, process_id);
    auto* raw = loopback.get();
    // Succeeds even if the process plays nothing yet: the packets are then empty until a matching
    // sink input appears.
    Expected<void, DeviceError> followed = [&]() -> Expected<void, DeviceError> {
        LoopLock lock(raw->connection());
        return raw->follow_sink_inputs();
    }();
    if (!followed) return Unexpected(followed.error());
    return std::unique_ptr<CaptureClient>(std::move(loopback));
}

}  // namespace tessel::pulse
