// Playback and record streams over libpulse: started corked, uncorked by play(), corked by pause(); the write and
// read callbacks run on the stream's own main loop thread. Built by the PulseAudio host for devices.
#include "platform/pulse/pulse_stream.h"

#include "core/device_thread_priority.h"
#include "platform/pulse/pulse_format.h"

#include <atomic>

namespace tessel::pulse {
namespace {

// Runs one playback or record stream on a connection of its own and passes its buffers to the
// caller's input or output callbacks. build_pulse_stream checks the configuration, opens the
// connection and calls connect(), which returns once the server has accepted or refused the
// stream. Errors up to that point are return values; later ones go through report() to the
// callbacks, once per stream. The underflow counter below is shared by all playback streams of the
// process, which is why it is atomic and not guarded by a connection's lock.
std::atomic<std::uint64_t> playback_underflows{0};

// Registers its own address with libpulse and with the connection's failure handler, so it must
// not move after connect().
class PulseStream final : public AudioStream {
public:
    PulseStream(std::unique_ptr<PulseConnection> connection, SampleFormat format, std::size_t frame_bytes,
                std::unique_ptr<InputCallbacks> input, std::unique_ptr<OutputCallbacks> output)
        : connection_(std::move(connection)),
          format_(format),
          frame_bytes_(frame_bytes),
          sample_bytes_(sample_format_bytes(format)),
          input_(std::move(input)),
          output_(std::move(output)) {}

    // Sets releasing_ first so that the disconnect is not reported as an error. The underflow
    // callback can stay registered because it uses only the global counter. The lock is released
    // before the reset: the loop thread needs it to finish, and joining while holding it would
    // hang.
    ~PulseStream() override {
        {
            LoopLock lock(*connection_);
            releasing_ = true;
            if (stream_) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_write_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        }
        connection_.reset();  // joins the main loop thread: no callback runs after this
    }

    // Call it once, with a format that server_format knows, since the result is dereferenced
    // unchecked; build_pulse_stream tests that first. After an error stream_ may still be set, and
    // the destructor releases it.
    Expected<void, DeviceError> connect(const std::string& device_name, DeviceKind kind, const StreamConfig& config) {
        const auto server = server_format(format_);
        pa_sample_spec spec{*server, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
        // Rejects what libpulse itself does not accept, such as a rate above its limit.
        if (!pa_sample_spec_valid(&spec)) return Unexpected(DeviceError{"stream configuration not supported", 0});
        pa_channel_map map;
        if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
            return Unexpected(DeviceError{"no channel map for this channel count", 0});
        }
        LoopLock lock(*connection_);
        stream_ = pa_stream_new(connection_->context(), "Qova Tessel", &spec, &map);
        if (!stream_) return Unexpected(connection_->last_error());
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        const std::uint32_t period = config.buffer_frames.value_or(default_period_frames(config.sample_rate));
        // For example, 480 frames of stereo float at 8 bytes a frame give 3840 bytes.
        const std::uint32_t period_bytes = static_cast<std::uint32_t>(period * frame_bytes_);
        pa_buffer_attr attr;
        // All fields start at -1, which leaves the choice to the server; only those that matter
        // for the stream's direction are set below.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // The stream starts corked so that no audio flows before play(), and it stays on the named
        // device because the server is told not to move it.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_DONT_MOVE);
        int result;
        if (kind == DeviceKind::Output) {
            // Six periods in the server: with three, a sink that renders late catches up by more than the stream
            // holds and the stream underflows although the speaker ring is full (measured over minute-long runs).
            attr.tlength = period_bytes * 6;
            // With 3840-byte periods the server aims to hold 23040 bytes and asks for more in
            // steps of at least one period.
            attr.minreq = period_bytes;
            pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
            pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, nullptr);
            result = pa_stream_connect_playback(stream_, device_name.c_str(), &attr, flags, nullptr, nullptr);
        } else {
            // Recorded data should arrive in fragments of one period.
            attr.fragsize = period_bytes;
            pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
            result = pa_stream_connect_record(stream_, device_name.c_str(), &attr, flags);
        }
        if (result < 0) return Unexpected(connection_->last_error());
        pa_stream* stream = stream_;
        // Failed and terminated end the wait as well; otherwise a refused stream would be noticed
        // only when the wait gave up. The check below then tells success from refusal.
        const bool ready = connection_->wait_until([stream] {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
        });
        if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return Unexpected(connection_->error_or("stream did not become ready"));
        }
        // Set only now, so that a failure while connecting is returned to the caller and not also
        // sent to the error callbacks.
        ready_ = true;
        connection_->set_failure_handler([this](const DeviceError& error) { report(error); });
        return {};
    }

    Expected<void, DeviceError> play() override { return cork(false); }
    Expected<void, DeviceError> pause() override { return cork(true); }

private:
    // Sends the request and waits for the server's answer, so a successful return from play() or
    // pause() means that the server has carried it out.
    Expected<void, DeviceError> cork(bool corked) {
        LoopLock lock(*connection_);
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return Unexpected(connection_->error_or("stream is not ready"));
        }
        // Two flags are needed: called shows that an answer came at all, and success shows what it
        // was. An operation can end without its callback having run.
        struct State {
            PulseConnection* connection;
            bool called = false;
            bool success = false;
        } state{connection_.get()};
        auto callback = [](pa_stream*, int success, void* userdata) {
            auto* s = static_cast<State*>(userdata);
            s->called = true;
            s->success = success != 0;
            s->connection->signal();
        };
        if (!connection_->finish(pa_stream_cork(stream_, corked ? 1 : 0, callback, &state)) || !state.called) {
            return Unexpected(connection_->error_or("request to the sound server timed out"));
        }
        if (!state.success) return Unexpected(connection_->error_or("request refused by the sound server"));
        return {};
    }

    // A lost connection can show up both through the failure handler and as a stream state change,
    // so reported_ lets only the first through. Nothing is reported during destruction.
    void report(const DeviceError& error) {
        if (releasing_ || reported_) return;
        reported_ = true;
        if (input_) input_->on_stream_error(error);
        if (output_) output_->on_stream_error(error);
    }

    static void on_state(pa_stream* stream, void* self_ptr) {
        auto* self = static_cast<PulseStream*>(self_ptr);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
            self->report(self->connection_->error_or("stream ended by the sound server"));
        }
        // Signalled for every state, because connect() waits for these changes.
        self->connection_->signal();
    }

    // real-time: one system call, on the first callback only.
    void raise_priority_once() {
        if (priority_raised_) return;
        // Set before the attempt, so a refusal is not tried again on each callback.
        priority_raised_ = true;
        // The stream's callbacks run on its main loop thread, which feeds the server from the speaker ring (or
        // the input bridge from the server); without the privilege the thread stays at normal priority.
        (void)raise_to_device_thread_priority();
    }

    // Relaxed order is enough, as the counter stands alone and no other data depends on it.
    static void on_underflow(pa_stream*, void*) { playback_underflows.fetch_add(1, std::memory_order_relaxed); }

    // real-time: fills what the server asks for through the data callback.
    static void on_write(pa_stream* stream, std::size_t nbytes, void* self_ptr) {
        auto* self = static_cast<PulseStream*>(self_ptr);
        self->raise_priority_once();
        // The server may hand out less memory than requested, so this repeats until less than one
        // frame is still wanted. If 7680 bytes are asked for and 3840 are given, it runs twice.
        while (nbytes >= self->frame_bytes_) {
            void* data = nullptr;
            std::size_t length = nbytes;
            if (pa_stream_begin_write(stream, &data, &length) < 0 || !data) return;
            // Only whole frames are written, as a partial one would shift the channels of
            // everything after it.
            length -= length % self->frame_bytes_;
            if (length == 0) {
                // Gives back the memory obtained by pa_stream_begin_write, since nothing will be
                // written into it.
                pa_stream_cancel_write(stream);
                return;
            }
            // The size is given in samples over all channels: 3840 bytes of 4-byte samples are
            // 960, or 480 stereo frames.
            OutputBuffer buffer{data, length / self->sample_bytes_, self->format_};
            self->output_->on_output(buffer);
            // The data already lies in memory obtained from libpulse, so no free callback is
            // passed.
            if (pa_stream_write(stream, data, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            // The comparison keeps the unsigned subtraction from wrapping if the buffer was larger
            // than the request.
            nbytes = length >= nbytes ? 0 : nbytes - length;
        }
    }

    // real-time: hands every captured fragment to the data callback.
    static void on_read(pa_stream* stream, std::size_t, void* self_ptr) {
        auto* self = static_cast<PulseStream*>(self_ptr);
        self->raise_priority_once();
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t length = 0;
            // Zero length means that nothing is buffered, so there is nothing to drop.
            if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
            // A null pointer with a nonzero length is a hole in the recording. It is not passed
            // on, but it must still be dropped below or the loop would meet it again.
            if (data) self->input_->on_input(InputBuffer{data, length / self->sample_bytes_, self->format_});
            pa_stream_drop(stream);
        }
    }

    std::unique_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    SampleFormat format_;
    std::size_t frame_bytes_;
    std::size_t sample_bytes_;
    std::unique_ptr<InputCallbacks> input_;
    std::unique_ptr<OutputCallbacks> output_;
    bool ready_ = false;
    bool releasing_ = false;
    bool reported_ = false;
    bool priority_raised_ = false;  // touched only on the main loop thread
};

}  // namespace

// Takes ownership of the callbacks even when it fails. The configuration is checked before a
// connection is opened, so an unsupported request never reaches the server.
Expected<std::unique_ptr<AudioStream>, DeviceError> build_pulse_stream(const std::string& device_name,
                                                                      DeviceKind kind, const StreamConfig& config,
                                                                      SampleFormat format,
                                                                      std::unique_ptr<InputCallbacks> input,
                                                                      std::unique_ptr<OutputCallbacks> output) {
    if (!server_format(format)) {
        return Unexpected(DeviceError{"sample format " + std::string(sample_format_name(format)) +
                                          " is not supported by the sound server",
                                      0});
    }
    // The upper bound also keeps the channel count within the 8-bit field that connect() casts it
    // to.
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || config.sample_rate == 0) {
        return Unexpected(DeviceError{"stream configuration not supported", 0});
    }
    auto connection = PulseConnection::open(kind == DeviceKind::Output ? "playback" : "capture");
    if (!connection) return Unexpected(connection.error());
    const std::size_t frame_bytes = sample_format_bytes(format) * config.channels;
    auto stream = std::make_unique<PulseStream>(std::move(connection).value(), format, frame_bytes, std::move(input),
                                                std::move(output));
    auto connected = stream->connect(device_name, kind, config);
    // Returning here destroys the stream, whose destructor disconnects whatever connect() had set
    // up.
    if (!connected) return Unexpected(connected.error());
    return std::unique_ptr<AudioStream>(std::move(stream));
}

// A running total since the process started; it is never reset, so compare two readings to measure
// an interval.
std::uint64_t playback_underflow_count() { return playback_underflows.load(std::memory_order_relaxed); }

}  // namespace tessel::pulse
