// The deterministic test host: devices and streams held in memory, callbacks run by advance() in time order.
// Tests of the device code and of the engine drive it; nothing here touches a real device.
#include "platform/virtual/virtual_audio_host.h"

#include "core/device_thread_priority.h"
#include "io/device/sample_conversion.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tessel {

namespace {
// Simulates audio devices, streams, loopback captures and volumes in memory under a host clock of
// its own. Opened streams sit in streams_; advancing the time repeatedly picks the playing stream
// whose next block is due first, sets the clock to that moment and runs its callback. Time moves
// either by advance() or, between start_clock() and stop_clock(), by a thread that follows the
// wall clock. mutex_ guards the host's state and is held while device callbacks and volume
// listeners run. Where two locks are needed, mutex_ comes before clock_mutex_ or a loopback's own
// mutex.
DeviceError no_device(const AudioDevice& device) { return DeviceError{"no such device: " + device.id, 0}; }
}  // namespace

// Listeners are held by shared pointer because std::function objects cannot be compared; a
// Notification finds its own entry again by pointer.
struct VirtualAudioHost::VolumeEntry {
    Volume volume;
    std::vector<std::shared_ptr<std::function<void()>>> notifications;
};

// Entries are marked removed, not erased, and each has its own allocation, so the plain
// DeviceEntry pointers in streams stay valid while devices come and go.
struct VirtualAudioHost::DeviceEntry {
    Device device;
    bool removed = false;
    Signal signal;
    std::vector<float> rendered;
    std::size_t render_capacity = 0;
    std::uint64_t callbacks = 0;
    VolumeEntry volume;
};

// Owned through the raw pointer in streams_ from build_stream until release_stream frees it. A
// stream made dead by the removal of its device stays dead, even if the device returns.
struct VirtualAudioHost::StreamState {
    DeviceEntry* device = nullptr;
    std::unique_ptr<InputCallbacks> input;
    std::unique_ptr<OutputCallbacks> output;
    SampleFormat format = SampleFormat::F32;
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;
    std::uint32_t period = 480;
    bool playing = false;
    bool dead = false;
    std::chrono::nanoseconds anchor{0};  // when play() last started the stream
    // Restarts at zero with each play() from a pause and drives the timing, whereas frames_total
    // runs on, so an input signal continues where it stopped.
    std::uint64_t frames_since_anchor = 0;
    std::uint64_t frames_total = 0;
    // One block in the stream's sample format; floats holds the same block as 32-bit floats. Both
    // are sized in build_stream.
    std::vector<std::byte> device_buffer;
    std::vector<float> floats;

    // A block falls due when its last frame has passed: 480 frames at 48000 Hz after an anchor of
    // 0 are due at 10 ms, the next block at 20 ms. Computing from the frame total instead of
    // adding up rounded periods keeps rates such as 44100 from drifting.
    std::chrono::nanoseconds next_due() const {
        const std::uint64_t frames = frames_since_anchor + period;
        return anchor + std::chrono::nanoseconds(frames * 1'000'000'000ull / std::max<std::uint32_t>(rate, 1));
    }
};

// Shared by a capture client, which owns it, and the host, which holds a weak pointer and pushes
// packets in. Its own mutex lets the client read without taking the host's.
struct VirtualAudioHost::LoopbackState {
    std::mutex mutex;
    MixFormat format;
    bool process = false;
    std::uint32_t process_id = 0;
    bool started = false;
    std::optional<DeviceError> error;
    struct Packet {
        std::vector<float> samples;
        std::uint32_t frames = 0;
        bool silent = false;
    };
    std::deque<Packet> queue;
    // Keeps the samples of the packet last handed out alive, since the client gets a bare pointer
    // to them.
    std::optional<Packet> taken;
};

// ---------------------------------------------------------------- streams

class VirtualAudioHost::Stream final : public AudioStream {
public:
    Stream(VirtualAudioHost& host, StreamState* state) : host_(host), state_(state) {}
    // Takes the host's lock, so it waits for a callback running on another thread, and no further
    // callback starts afterwards. The host must outlive its streams.
    ~Stream() override { host_.release_stream(state_); }

    Expected<void, DeviceError> play() override {
        std::lock_guard lock(host_.mutex_);
        if (host_.next_play_error_) {
            // The exchange clears the planned error, so it fails one call and the next play() goes
            // through.
            DeviceError error = *std::exchange(host_.next_play_error_, std::nullopt);
            return Unexpected(error);
        }
        if (state_->dead) return Unexpected(DeviceError{"device removed", 0});
        // A second play() on a running stream changes nothing; resetting the anchor would delay
        // the block in progress.
        if (!state_->playing) {
            // A running clock sleeps until the next callback falls due, so it may be behind the wall clock:
            // bring it up to date first, or the new stream would start in the past and owe a burst.
            host_.move_to_wall_time_locked();
            state_->playing = true;
            // The first callback is due one full period after this moment, not at once.
            state_->anchor = host_.now();
            state_->frames_since_anchor = 0;
            host_.wake_clock();
        }
        return {};
    }

    Expected<void, DeviceError> pause() override {
        std::lock_guard lock(host_.mutex_);
        if (host_.next_pause_error_) {
            DeviceError error = *std::exchange(host_.next_pause_error_, std::nullopt);
            return Unexpected(error);
        }
        // The clock needs no wake-up: at worst it rises at the old due time, finds this stream
        // paused and sleeps again. Callbacks run under the same lock, so none is in progress on
        // another thread once this returns.
        state_->playing = false;
        return {};
    }

private:
    VirtualAudioHost& host_;
    StreamState* state_;
};

// ---------------------------------------------------------------- loopback clients

class VirtualAudioHost::Capture final : public CaptureClient {
public:
    explicit Capture(std::shared_ptr<LoopbackState> state) : state_(std::move(state)) {}

    MixFormat format() const override { return state_->format; }

    Expected<void, DeviceError> start() override {
        std::lock_guard lock(state_->mutex);
        if (state_->error) return Unexpected(*state_->error);
        state_->started = true;
        return {};
    }

    void stop() override {
        std::lock_guard lock(state_->mutex);
        state_->started = false;
    }

    Expected<std::uint32_t, DeviceError> next_packet_size() override {
        std::lock_guard lock(state_->mutex);
        if (state_->error) return Unexpected(*state_->error);
        // Zero stands for an empty queue, so a client can poll this before get_packet, which
        // reports an empty queue as an error.
        if (state_->queue.empty()) return std::uint32_t{0};
        return state_->queue.front().frames;
    }

    Expected<CapturePacket, DeviceError> get_packet() override {
        std::lock_guard lock(state_->mutex);
        if (state_->error) return Unexpected(*state_->error);
        if (state_->queue.empty()) return Unexpected(DeviceError{"no packet queued", 0});
        // Moved out of the queue before the pointer is taken, so the samples stay put while new
        // packets arrive. The pointer holds until release_packet or the next get_packet.
        state_->taken = std::move(state_->queue.front());
        state_->queue.pop_front();
        CapturePacket packet;
        packet.frames = state_->taken->frames;
        packet.silent = state_->taken->silent;
        packet.data = state_->taken->samples.empty() ? nullptr : state_->taken->samples.data();
        return packet;
    }

    // The frame count is ignored: a packet is released as a whole.
    Expected<void, DeviceError> release_packet(std::uint32_t) override {
        std::lock_guard lock(state_->mutex);
        if (state_->error) return Unexpected(*state_->error);
        state_->taken.reset();
        return {};
    }

private:
    std::shared_ptr<LoopbackState> state_;
};

// ---------------------------------------------------------------- volumes

class VirtualAudioHost::Notification final : public VolumeNotification {
public:
    Notification(VirtualAudioHost& host, DeviceKind kind, std::string id, std::shared_ptr<std::function<void()>> fn)
        : host_(host), kind_(kind), id_(std::move(id)), fn_(std::move(fn)) {}
    // Looks the device up again instead of keeping a pointer to it. Because listeners are called
    // under the same lock, this one is not called from another thread after the destructor
    // returns.
    ~Notification() override {
        std::lock_guard lock(host_.mutex_);
        if (DeviceEntry* entry = host_.find_entry(kind_, id_)) {
            auto& list = entry->volume.notifications;
            list.erase(std::remove(list.begin(), list.end(), fn_), list.end());
        }
    }

private:
    VirtualAudioHost& host_;
    DeviceKind kind_;
    std::string id_;
    std::shared_ptr<std::function<void()>> fn_;
};

// Holds only the device's kind and id and resolves them on each call, so a removal or a volume
// change made elsewhere is seen at the next call.
class VirtualAudioHost::Endpoint final : public EndpointVolume {
public:
    Endpoint(VirtualAudioHost& host, DeviceKind kind, std::string id) : host_(host), kind_(kind), id_(std::move(id)) {}

    Expected<bool, DeviceError> mute() override {
        std::lock_guard lock(host_.mutex_);
        auto* v = readable();
        if (!v) return Unexpected(unreadable());
        return v->muted;
    }
    Expected<float, DeviceError> master_scalar() override {
        std::lock_guard lock(host_.mutex_);
        auto* v = readable();
        if (!v) return Unexpected(unreadable());
        return v->scalar;
    }
    Expected<float, DeviceError> master_db() override {
        std::lock_guard lock(host_.mutex_);
        auto* v = readable();
        // The decibel value is a separate optional setting, not computed from the scalar, so it
        // can be unavailable while the scalar is readable, and set_master_scalar leaves it as it
        // was.
        if (!v || !v->db) return Unexpected(unreadable());
        return *v->db;
    }
    Expected<void, DeviceError> set_mute(bool muted) override {
        return change_volume([muted](Volume& volume) { volume.muted = muted; });
    }
    Expected<void, DeviceError> set_master_scalar(float scalar) override {
        return change_volume([scalar](Volume& volume) { volume.scalar = scalar; });
    }
    Expected<std::unique_ptr<VolumeNotification>, DeviceError> register_change_notify(
        std::function<void()> notify) override {
        std::lock_guard lock(host_.mutex_);
        DeviceEntry* entry = host_.find_entry(kind_, id_);
        if (!entry || entry->removed || !entry->volume.volume.notifies) {
            return Unexpected(DeviceError{"notifications refused", 0});
        }
        auto fn = std::make_shared<std::function<void()>>(std::move(notify));
        entry->volume.notifications.push_back(fn);
        return std::unique_ptr<VolumeNotification>(std::make_unique<Notification>(host_, kind_, id_, fn));
    }

    // The caller holds mutex_, and the listeners run on the thread that made the change.
    static void notify_all(DeviceEntry& entry) {
        for (auto& fn : entry.volume.notifications) (*fn)();
    }

private:
    // `change` applied to a settable volume under the host's lock, then every listener told.
    template <typename Change>
    Expected<void, DeviceError> change_volume(Change change) {
        std::unique_lock lock(host_.mutex_);
        DeviceEntry* entry = host_.find_entry(kind_, id_);
        if (!entry || !entry->volume.volume.settable) return Unexpected(DeviceError{"volume not settable", 0});
        change(entry->volume.volume);
        notify_all(*entry);
        return {};
    }

    // Needs mutex_ held, both for the lookup and for as long as the returned pointer is used. Null
    // covers an unknown device, a removed one and one set as unreadable.
    Volume* readable() {
        DeviceEntry* entry = host_.find_entry(kind_, id_);
        if (!entry || entry->removed || !entry->volume.volume.readable) return nullptr;
        return &entry->volume.volume;
    }
    static DeviceError unreadable() { return DeviceError{"volume not readable", 0}; }

    VirtualAudioHost& host_;
    DeviceKind kind_;
    std::string id_;
};

// ---------------------------------------------------------------- host

VirtualAudioHost::VirtualAudioHost() = default;

// The clock thread uses the host's members, so it is joined before they are destroyed.
VirtualAudioHost::~VirtualAudioHost() { stop_clock(); }

// Finds removed entries too, so callers that need a present device test the flag themselves. The
// kind is part of the key: an input and an output may share an id.
VirtualAudioHost::DeviceEntry* VirtualAudioHost::find_entry(DeviceKind kind, const std::string& id) {
    for (auto& entry : devices_) {
        if (entry->device.kind == kind && entry->device.id == id) return entry.get();
    }
    return nullptr;
}

const VirtualAudioHost::DeviceEntry* VirtualAudioHost::find_entry(DeviceKind kind, const std::string& id) const {
    for (const auto& entry : devices_) {
        if (entry->device.kind == kind && entry->device.id == id) return entry.get();
    }
    return nullptr;
}

void VirtualAudioHost::add_device(Device device) {
    std::lock_guard lock(mutex_);
    // A removed device that is added again comes back as itself (its signal and volume kept), as a replugged one does.
    if (DeviceEntry* removed = find_entry(device.kind, device.id); removed && removed->removed) {
        // Only the description is replaced. Streams opened before the removal stay dead and have
        // to be built again.
        removed->device = std::move(device);
        removed->removed = false;
        return;
    }
    auto entry = std::make_unique<DeviceEntry>();
    // Counted in samples and worth four seconds of sound: 48000 Hz with 2 channels gives 384000.
    // The storage is reserved up front so that rendering up to this limit does not reallocate.
    entry->render_capacity = std::size_t{device.sample_rate} * device.channels * 4;
    if (device.kind == DeviceKind::Output) entry->rendered.reserve(entry->render_capacity);
    std::string& fallback = device.kind == DeviceKind::Input ? default_input_ : default_output_;
    // The first device added of each kind becomes its default. The id is read here, before the
    // device is moved into the entry.
    if (fallback.empty()) fallback = device.id;
    entry->device = std::move(device);
    devices_.push_back(std::move(entry));
}

void VirtualAudioHost::remove_device(DeviceKind kind, const std::string& id) {
    std::lock_guard lock(mutex_);
    DeviceEntry* entry = find_entry(kind, id);
    if (!entry) return;
    entry->removed = true;
    const DeviceError error{"device removed", 0};
    for (StreamState* stream : streams_) {
        // Streams that are already dead are skipped, so a stream hears of a removal once.
        if (stream->device != entry || stream->dead) continue;
        // The state changes before the error callback runs, so the stream is already stopped when
        // its owner is told.
        stream->dead = true;
        stream->playing = false;
        if (stream->input) stream->input->on_stream_error(error);
        if (stream->output) stream->output->on_stream_error(error);
    }
}

// The id is not checked: default_device() reports no default until a present device of that kind
// carries it.
void VirtualAudioHost::set_default_device(DeviceKind kind, const std::string& id) {
    std::lock_guard lock(mutex_);
    (kind == DeviceKind::Input ? default_input_ : default_output_) = id;
}

// Stays in force for each enumeration until cleared with nullopt, unlike the fail_next_ errors
// below, which one call uses up.
void VirtualAudioHost::set_enumeration_error(std::optional<DeviceError> error) {
    std::lock_guard lock(mutex_);
    enumeration_error_ = std::move(error);
}

void VirtualAudioHost::fail_next_build(DeviceError error) {
    std::lock_guard lock(mutex_);
    next_build_error_ = std::move(error);
}

void VirtualAudioHost::fail_next_play(DeviceError error) {
    std::lock_guard lock(mutex_);
    next_play_error_ = std::move(error);
}

void VirtualAudioHost::fail_next_pause(DeviceError error) {
    std::lock_guard lock(mutex_);
    next_pause_error_ = std::move(error);
}

void VirtualAudioHost::set_input_signal(const std::string& device_id, Signal signal) {
    std::lock_guard lock(mutex_);
    if (DeviceEntry* entry = find_entry(DeviceKind::Input, device_id)) entry->signal = std::move(signal);
}

// Only reports the error: the streams are not marked dead and go on receiving callbacks, unlike
// after remove_device. An unknown device gives a null entry, which matches no stream.
void VirtualAudioHost::raise_stream_error(DeviceKind kind, const std::string& device_id, const DeviceError& error) {
    std::lock_guard lock(mutex_);
    DeviceEntry* entry = find_entry(kind, device_id);
    for (StreamState* stream : streams_) {
        if (stream->device != entry) continue;
        if (stream->input) stream->input->on_stream_error(error);
        if (stream->output) stream->output->on_stream_error(error);
    }
}

std::vector<float> VirtualAudioHost::take_rendered(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    DeviceEntry* entry = find_entry(DeviceKind::Output, device_id);
    if (!entry) return {};
    // Copied, not moved, so that the device keeps its reserved storage and later callbacks can
    // append without allocating.
    std::vector<float> out = entry->rendered;
    entry->rendered.clear();
    return out;
}

void VirtualAudioHost::set_render_capacity(const std::string& device_id, std::size_t samples) {
    std::lock_guard lock(mutex_);
    if (DeviceEntry* entry = find_entry(DeviceKind::Output, device_id)) {
        // A limit below what is already held discards nothing; it only stops further samples from
        // being kept.
        entry->render_capacity = samples;
        entry->rendered.reserve(samples);
    }
}

std::size_t VirtualAudioHost::open_streams() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

std::size_t VirtualAudioHost::playing_streams() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(streams_.begin(), streams_.end(), [](const StreamState* s) { return s->playing; }));
}

std::uint64_t VirtualAudioHost::callbacks(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    // Adds up both kinds, so an input and an output with the same id are counted together.
    for (const auto& entry : devices_) {
        if (entry->device.id == device_id) total += entry->callbacks;
    }
    return total;
}

// Atomic, so it can be read without mutex_, also from within a device callback.
std::chrono::nanoseconds VirtualAudioHost::now() const {
    return std::chrono::nanoseconds(now_ns_.load(std::memory_order_acquire));
}

void VirtualAudioHost::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    advance_to_locked(now() + duration);
}

// Runs callbacks in order of due time and searches again after each, since a callback moves its
// stream's next due time. With blocks of 4 ms and 10 ms, advancing from 0 to 10 ms runs them at 4,
// 8 and 10. The caller holds mutex_ and passes a target that is not before now().
void VirtualAudioHost::advance_to_locked(std::chrono::nanoseconds target) {
    for (;;) {
        StreamState* next = nullptr;
        for (StreamState* stream : streams_) {
            if (!stream->playing || stream->dead) continue;
            if (stream->next_due() > target) continue;
            // The strict comparison settles ties in favour of the stream opened first, which keeps
            // the order repeatable.
            if (!next || stream->next_due() < next->next_due()) next = stream;
        }
        if (!next) break;
        // The time is set before the callback, so now() inside it gives the block's due time. The
        // maximum keeps the clock from stepping back for a block that is overdue.
        now_ns_.store(std::max(now(), next->next_due()).count(), std::memory_order_release);
        run_callback(*next);
    }
    // Covers the rest of the interval after the last callback, or all of it when nothing was due.
    now_ns_.store(target.count(), std::memory_order_release);
}

// Handles one block. Input runs from the signal through floats into the device format and then to
// on_input; output is filled by on_output, turned back into floats and recorded. Needs mutex_ held
// and a stream with exactly one of the two callbacks.
void VirtualAudioHost::run_callback(StreamState& stream) {
    DeviceEntry& entry = *stream.device;
    const std::size_t samples = std::size_t{stream.period} * stream.channels;
    if (stream.input) {
        for (std::uint32_t f = 0; f < stream.period; ++f) {
            for (std::uint16_t c = 0; c < stream.channels; ++c) {
                // The signal is asked by absolute frame number and channel, so blocks join without
                // a gap whatever their size. A device without a signal gives silence.
                stream.floats[std::size_t{f} * stream.channels + c] =
                    entry.signal ? entry.signal(stream.frames_total + f, c) : 0.0f;
            }
        }
        OutputBuffer device{stream.device_buffer.data(), samples, stream.format};
        convert_f32_to_output(stream.floats.data(), device);
        stream.input->on_input(InputBuffer{stream.device_buffer.data(), samples, stream.format});
    } else {
        OutputBuffer device{stream.device_buffer.data(), samples, stream.format};
        stream.output->on_output(device);
        convert_input_to_f32(InputBuffer{stream.device_buffer.data(), samples, stream.format}, stream.floats.data());
        // The test avoids an unsigned wrap when the limit was set below the amount held. With a
        // limit of 1000 and 960 samples held, a block of 960 adds only its first 40; recording
        // stops at the limit and the oldest samples are kept.
        const std::size_t room =
            entry.render_capacity > entry.rendered.size() ? entry.render_capacity - entry.rendered.size() : 0;
        const std::size_t keep = std::min(room, samples);
        entry.rendered.insert(entry.rendered.end(), stream.floats.begin(), stream.floats.begin() + keep);
    }
    // Counted after the callback; this step is what moves next_due() on to the next block.
    stream.frames_since_anchor += stream.period;
    stream.frames_total += stream.period;
    ++entry.callbacks;
}

std::optional<std::chrono::nanoseconds> VirtualAudioHost::next_due_locked() const {
    std::optional<std::chrono::nanoseconds> due;
    for (const StreamState* stream : streams_) {
        if (!stream->playing || stream->dead) continue;
        if (!due || stream->next_due() < *due) due = stream->next_due();
    }
    return due;
}

// The offset is fixed when the clock starts: host time 5 s at a steady clock of 100 s gives -95 s,
// so at 102 s the target is 7 s. Empty while no clock runs.
std::optional<std::chrono::nanoseconds> VirtualAudioHost::wall_target() const {
    const std::int64_t origin = clock_origin_ns_.load(std::memory_order_acquire);
    if (origin == kNoClock) return std::nullopt;
    const auto wall = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::nanoseconds{origin + std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()};
}

void VirtualAudioHost::catch_up_locked() {
    // A manual advance() can put host time ahead of the wall clock; nothing runs then until the
    // wall clock has passed it.
    if (auto target = wall_target(); target && *target > now()) advance_to_locked(*target);
}

void VirtualAudioHost::move_to_wall_time_locked() {
    // Only the time moves: callbacks that fell due meanwhile are the clock thread's to run (advance runs every
    // stream whose next callback is due, however far back), so no device callback runs on the caller's thread.
    if (auto target = wall_target(); target && *target > now()) {
        now_ns_.store(target->count(), std::memory_order_release);
    }
}

void VirtualAudioHost::wake_clock() {
    // A counter rather than a flag, so the clock thread needs no reset step and just compares it
    // with the value it saw last.
    clock_epoch_.fetch_add(1, std::memory_order_acq_rel);
    // Taking the clock's mutex orders this wake after the clock's last look at the epoch, so it is not lost.
    { std::lock_guard guard(clock_mutex_); }
    clock_wake_.notify_all();
}

void VirtualAudioHost::start_clock() {
    // mutex_ before clock_mutex_, as play() takes them when it wakes the clock.
    std::lock_guard lock(mutex_);
    std::lock_guard guard(clock_mutex_);
    if (clock_running_) return;
    clock_running_ = true;
    // Host time from now on is wall time plus this offset; the clock thread and play() both catch up to it.
    const auto wall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    // Based on the current host time, so time goes on from where it stood, after manual advances
    // or an earlier stop, without a jump.
    clock_origin_ns_.store(now().count() - wall.count(), std::memory_order_release);
    clock_thread_ = std::thread([this] {
        // The clock makes the device callbacks, so it runs at a real device thread's priority; otherwise
        // busy threads beside it make the virtual device late where a real one would not be.
        (void)raise_to_device_thread_priority();
        // start_clock still holds this mutex while it creates the thread, so the loop begins only
        // after it has returned.
        std::unique_lock lock(clock_mutex_);
        while (clock_running_) {
            // Wakes once per due callback (a block of a stream), not on a fixed tick: a bench on this backend
            // then measures the pipeline, not the clock's own wake-ups. A stream that starts playing wakes it.
            clock_wakeups_.fetch_add(1, std::memory_order_relaxed);
            // Read before the streams are examined: a play() that comes after the search changes
            // the epoch, and the wait below then returns at once instead of missing the new
            // stream.
            const std::uint64_t seen = clock_epoch_.load(std::memory_order_acquire);
            // Released before mutex_ is taken, because play() locks in the opposite order, and
            // holding both here could deadlock.
            lock.unlock();
            std::optional<std::chrono::nanoseconds> due;
            std::chrono::nanoseconds host_now{0};
            {
                std::lock_guard host_lock(mutex_);
                catch_up_locked();
                due = next_due_locked();
                host_now = now();
            }
            lock.lock();
            auto woken = [&] { return !clock_running_ || clock_epoch_.load(std::memory_order_acquire) != seen; };
            // With nothing playing, the thread sleeps until a start or a stop wakes it. With a
            // block due at 20 ms and host time at 13 ms it sleeps 7 ms; a block already due skips
            // the wait and goes round again.
            if (!due) {
                clock_wake_.wait(lock, woken);
            } else if (*due > host_now) {
                clock_wake_.wait_for(lock, *due - host_now, woken);
            }
        }
    });
}

// Must not be called with mutex_ held, or from a device callback on the clock thread: the join
// waits for a thread that may itself need that lock. Calling it without a running clock is
// harmless.
void VirtualAudioHost::stop_clock() {
    {
        std::lock_guard guard(clock_mutex_);
        // Changed under the mutex so the thread cannot test the flag, miss the notification and
        // then sleep. The mutex is released before the join because the thread needs it to leave
        // its wait.
        clock_running_ = false;
    }
    clock_wake_.notify_all();
    if (clock_thread_.joinable()) clock_thread_.join();
    // Cleared after the join, so the thread has a valid origin to its end; host time then stands
    // still at its last value.
    clock_origin_ns_.store(kNoClock, std::memory_order_release);
}

void VirtualAudioHost::release_stream(StreamState* stream) {
    // Declared outside the locked block so that the state and the user's callbacks in it are
    // destroyed after mutex_ is released.
    std::unique_ptr<StreamState> owned;
    {
        std::lock_guard lock(mutex_);
        streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
        owned.reset(stream);
    }
}

Expected<std::vector<AudioDevice>, DeviceError> VirtualAudioHost::devices(DeviceKind kind) {
    std::lock_guard lock(mutex_);
    if (enumeration_error_) return Unexpected(*enumeration_error_);
    std::vector<AudioDevice> out;
    for (const auto& entry : devices_) {
        if (entry->device.kind != kind || entry->removed) continue;
        out.push_back(AudioDevice{kind, entry->device.id, entry->device.name});
    }
    return out;
}

Expected<AudioDevice, DeviceError> VirtualAudioHost::default_device(DeviceKind kind) {
    std::lock_guard lock(mutex_);
    if (enumeration_error_) return Unexpected(*enumeration_error_);
    const std::string& id = kind == DeviceKind::Input ? default_input_ : default_output_;
    const DeviceEntry* entry = find_entry(kind, id);
    // When the default device has been removed, no other device takes its place; this fails until
    // it returns or another default is set.
    if (!entry || entry->removed) return Unexpected(DeviceError{"no default device", 0});
    return AudioDevice{kind, entry->device.id, entry->device.name};
}

Expected<DeviceConfig, DeviceError> VirtualAudioHost::default_config(const AudioDevice& device) {
    std::lock_guard lock(mutex_);
    const DeviceEntry* entry = find_entry(device.kind, device.id);
    if (!entry || entry->removed) return Unexpected(no_device(device));
    if (entry->device.config_error) return Unexpected(*entry->device.config_error);
    DeviceConfig config;
    config.config.sample_rate = entry->device.sample_rate;
    config.config.channels = entry->device.channels;
    config.sample_format = entry->device.format;
    return config;
}

// Shared by both directions, with the callback of the other one null. The planned error is tested
// first, so it is used up even when the device does not exist.
Expected<std::unique_ptr<AudioStream>, DeviceError> VirtualAudioHost::build_stream(
    const AudioDevice& device, const StreamConfig& config, SampleFormat format,
    std::unique_ptr<InputCallbacks> input, std::unique_ptr<OutputCallbacks> output) {
    std::lock_guard lock(mutex_);
    if (next_build_error_) {
        DeviceError error = *std::exchange(next_build_error_, std::nullopt);
        return Unexpected(error);
    }
    DeviceEntry* entry = find_entry(device.kind, device.id);
    if (!entry || entry->removed) return Unexpected(no_device(device));
    if (!sample_format_convertible(format)) return Unexpected(DeviceError{"sample format not supported", 0});
    if (config.channels == 0 || config.sample_rate == 0) {
        return Unexpected(DeviceError{"stream configuration not supported", 0});
    }
    auto state = std::make_unique<StreamState>();
    state->device = entry;
    state->input = std::move(input);
    state->output = std::move(output);
    state->format = format;
    state->channels = config.channels;
    state->rate = config.sample_rate;
    // The requested block size wins over the device's own.
    state->period = config.buffer_frames.value_or(entry->device.period_frames);
    // A block of zero frames would never move next_due() on, and advance_to_locked would loop
    // without end.
    if (state->period == 0) state->period = 1;
    // For 480 frames of 2 channels this is 960 samples, or 3840 bytes when a sample takes 4. The
    // buffers keep this size for the stream's life, so run_callback does not allocate them.
    const std::size_t samples = std::size_t{state->period} * state->channels;
    state->device_buffer.assign(samples * sample_format_bytes(format), std::byte{0});
    state->floats.assign(samples, 0.0f);
    // Ownership passes to the host's list; the returned Stream only refers to the state and hands
    // it back for deletion in its destructor. No callback runs before play().
    StreamState* raw = state.release();
    streams_.push_back(raw);
    return std::unique_ptr<AudioStream>(std::make_unique<Stream>(*this, raw));
}

Expected<std::unique_ptr<AudioStream>, DeviceError> VirtualAudioHost::build_input_stream(
    const AudioDevice& device, const StreamConfig& config, SampleFormat format,
    std::unique_ptr<InputCallbacks> callbacks) {
    if (device.kind != DeviceKind::Input) return Unexpected(DeviceError{"not an input device", 0});
    return build_stream(device, config, format, std::move(callbacks), nullptr);
}

Expected<std::unique_ptr<AudioStream>, DeviceError> VirtualAudioHost::build_output_stream(
    const AudioDevice& device, const StreamConfig& config, SampleFormat format,
    std::unique_ptr<OutputCallbacks> callbacks) {
    if (device.kind != DeviceKind::Output) return Unexpected(DeviceError{"not an output device", 0});
    return build_stream(device, config, format, nullptr, std::move(callbacks));
}

void VirtualAudioHost::set_system_mix_format(MixFormat format) {
    std::lock_guard lock(mutex_);
    // Applies to loopbacks opened later; open ones keep the format they copied.
    system_mix_ = format;
}

void VirtualAudioHost::push_system_audio(const std::vector<float>& samples, bool silent) {
    std::lock_guard lock(mutex_);
    for (auto& weak : loopbacks_) {
        auto state = weak.lock();
        // Skips clients that are closed and those that follow a single process.
        if (!state || state->process) continue;
        std::lock_guard inner(state->mutex);
        const std::uint32_t channels = std::max<std::uint16_t>(state->format.channels, 1);
        // The frame count follows each client's own format: 960 samples are 480 frames for 2
        // channels. The maximum above guards against a format with no channels.
        state->queue.push_back({samples, static_cast<std::uint32_t>(samples.size() / channels), silent});
    }
}

void VirtualAudioHost::push_process_audio(std::uint32_t process_id, const std::vector<float>& samples, bool silent) {
    std::lock_guard lock(mutex_);
    for (auto& weak : loopbacks_) {
        auto state = weak.lock();
        // A process loopback also hears the descendants of its process, as add_process recorded
        // them.
        if (!state || !state->process || !is_descendant(process_id, state->process_id)) continue;
        std::lock_guard inner(state->mutex);
        state->queue.push_back({samples, static_cast<std::uint32_t>(samples.size() / 2), silent});
    }
}

// Follows the parent links upwards. If 30 has parent 20 and 20 has parent 10, then 30 descends
// from 10 but not the reverse. A process counts as its own descendant, even an unregistered one.
// The depth limit ends the walk if the recorded parents form a loop.
bool VirtualAudioHost::is_descendant(std::uint32_t process_id, std::uint32_t ancestor) const {
    for (int depth = 0; depth < 64; ++depth) {
        if (process_id == ancestor) return true;
        auto it = processes_.find(process_id);
        if (it == processes_.end() || it->second.first == process_id) return false;
        process_id = it->second.first;
    }
    return false;
}

void VirtualAudioHost::add_process(std::uint32_t process_id, std::uint32_t parent_id, std::string image_path) {
    std::lock_guard lock(mutex_);
    processes_[process_id] = {parent_id, std::move(image_path)};
}

void VirtualAudioHost::add_session(AudioSession session) {
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session));
}

void VirtualAudioHost::set_sessions_error(std::optional<DeviceError> error) {
    std::lock_guard lock(mutex_);
    sessions_error_ = std::move(error);
}

void VirtualAudioHost::fail_loopbacks(DeviceError error) {
    std::lock_guard lock(mutex_);
    // Kept as well as passed on: open clients fail from now on, and so does each later attempt to
    // open one.
    loopback_error_ = error;
    for (auto& weak : loopbacks_) {
        if (auto state = weak.lock()) {
            std::lock_guard inner(state->mutex);
            state->error = error;
        }
    }
}

std::size_t VirtualAudioHost::open_loopbacks() const {
    std::lock_guard lock(mutex_);
    // Closed clients leave expired pointers in the list, so its size would be too high.
    return static_cast<std::size_t>(std::count_if(loopbacks_.begin(), loopbacks_.end(),
                                                  [](const auto& weak) { return !weak.expired(); }));
}

void VirtualAudioHost::set_icon(const std::string& image_path, IconImage icon) {
    std::lock_guard lock(mutex_);
    icons_[image_path] = std::move(icon);
}

std::size_t VirtualAudioHost::icon_requests() const {
    std::lock_guard lock(mutex_);
    return icon_requests_;
}

Expected<std::unique_ptr<CaptureClient>, DeviceError> VirtualAudioHost::open_system_loopback() {
    std::lock_guard lock(mutex_);
    if (loopback_error_) return Unexpected(*loopback_error_);
    auto state = std::make_shared<LoopbackState>();
    state->format = system_mix_;
    // The host keeps only a weak pointer and the client the owning one, so destroying the client
    // ends the delivery of packets and lowers open_loopbacks().
    loopbacks_.push_back(state);
    return std::unique_ptr<CaptureClient>(std::make_unique<Capture>(state));
}

Expected<std::unique_ptr<CaptureClient>, DeviceError> VirtualAudioHost::open_process_loopback(
    std::uint32_t process_id) {
    std::lock_guard lock(mutex_);
    if (loopback_error_) return Unexpected(*loopback_error_);
    auto state = std::make_shared<LoopbackState>();
    // Fixed, whatever the system mix is. push_process_audio counts two samples to a frame, so the
    // two must change together.
    state->format = MixFormat{2, 48000, 32, true};
    state->process = true;
    state->process_id = process_id;
    loopbacks_.push_back(state);
    return std::unique_ptr<CaptureClient>(std::make_unique<Capture>(state));
}

Expected<std::vector<AudioSession>, DeviceError> VirtualAudioHost::audio_sessions() {
    std::lock_guard lock(mutex_);
    if (sessions_error_) return Unexpected(*sessions_error_);
    return sessions_;
}

std::optional<std::string> VirtualAudioHost::process_image_path(std::uint32_t process_id) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(process_id);
    // A process registered without a path counts as having none here, but its parent link still
    // serves is_descendant.
    if (it == processes_.end() || it->second.second.empty()) return std::nullopt;
    return it->second.second;
}

std::optional<IconImage> VirtualAudioHost::application_icon(const ApplicationImage& image) {
    std::lock_guard lock(mutex_);
    // Counted before the lookup, so requests without a result count too and a test can tell
    // whether a caller caches icons.
    ++icon_requests_;
    auto it = icons_.find(image.path);
    if (it == icons_.end()) return std::nullopt;
    return it->second;
}

void VirtualAudioHost::set_volume_state(DeviceKind kind, const std::string& device_id, Volume volume) {
    std::lock_guard lock(mutex_);
    DeviceEntry* entry = find_entry(kind, device_id);
    if (!entry) return;
    // Replaces the whole state, including what is readable or settable, without asking whether the
    // volume is settable, and then tells the listeners.
    entry->volume.volume = volume;
    Endpoint::notify_all(*entry);
}

VirtualAudioHost::Volume VirtualAudioHost::volume_state(DeviceKind kind, const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    const DeviceEntry* entry = find_entry(kind, device_id);
    // An unknown device gives a default Volume, which looks the same as a device left at its
    // defaults.
    return entry ? entry->volume.volume : Volume{};
}

std::size_t VirtualAudioHost::volume_notifications(DeviceKind kind, const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    const DeviceEntry* entry = find_entry(kind, device_id);
    return entry ? entry->volume.notifications.size() : 0;
}

// Searches by display name, not id: the first present device of that kind with the name wins, and
// devices without a name are passed over. The endpoint keeps the id, so a later change of name
// does not detach it. Null when nothing matches.
std::unique_ptr<EndpointVolume> VirtualAudioHost::endpoint_volume(DeviceKind kind, std::string_view name) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : devices_) {
        if (entry->device.kind != kind || entry->removed || !entry->device.name) continue;
        if (*entry->device.name == name) return std::make_unique<Endpoint>(*this, kind, entry->device.id);
    }
    return nullptr;
}

}  // namespace tessel
