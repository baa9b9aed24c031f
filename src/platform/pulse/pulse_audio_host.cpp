// AudioHost over libpulse. Enumeration, defaults, sessions and volumes use one control connection; each stream
// and loopback has a connection and main loop thread of its own.
#include "platform/pulse/pulse_audio_host.h"

#include "platform/pulse/icon_lookup.h"
#include "platform/pulse/process_tree.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_format.h"
#include "platform/pulse/pulse_introspect.h"
#include "platform/pulse/pulse_loopback.h"
#include "platform/pulse/pulse_stream.h"

#include <cmath>
#include <mutex>
#include <vector>

namespace tessel {
namespace pulse {
namespace {

// Answers device, volume and session queries over PulseAudio and opens streams and loopbacks.
// Control requests run inside with_control, which connects when needed, takes the locks and hands
// the connection to the request; streams and loopbacks are opened outside it. Volume objects share
// ownership of the host and address their endpoint by name. Change events arrive on the main loop
// thread in on_event, which calls the matching registrations in the watch table; dropping a
// notification object removes its registration.
AudioDevice to_device(DeviceKind kind, const EndpointInfo& info) { return AudioDevice{kind, info.name, info.description}; }

class PulseAudioHost;

// Change notifications of sinks and sources, dispatched from the control connection's subscription.
struct VolumeWatchTable {
    // PulseAudio numbers sinks and sources separately, so it takes kind and index together to
    // identify an endpoint.
    struct Entry {
        std::uint64_t id;
        DeviceKind kind;
        std::uint32_t index;
        // Runs on the main loop thread with the loop lock held, so it must be brief and must not
        // call back into the host, which would try to take its locks from that thread.
        std::function<void()> notify;
    };
    std::vector<Entry> entries;  // guarded by the control connection's main loop lock
    std::uint64_t next_id = 1;
    // Belongs to the current connection: a replacement context has no subscription until add_watch
    // makes one.
    bool subscribed = false;
};

// Locks are taken in a fixed order, control_mutex_ first and the main loop lock second.
// control_mutex_ is not recursive, so a body run by with_control must not call with_control or
// remove_watch. The host has to be owned by a shared_ptr, because endpoint_volume calls
// shared_from_this.
class PulseAudioHost final : public AudioHost, public std::enable_shared_from_this<PulseAudioHost> {
public:
    Expected<std::vector<AudioDevice>, DeviceError> devices(DeviceKind kind) override {
        return with_control([&](PulseConnection& c) -> Expected<std::vector<AudioDevice>, DeviceError> {
            auto list = kind == DeviceKind::Output ? list_sinks(c) : list_sources(c);
            if (!list) return Unexpected(list.error());
            std::vector<AudioDevice> out;
            for (const auto& info : *list) {
                // A sink's monitor is listed as a source too. monitor_of holds the index of that
                // sink, and PA_INVALID_INDEX marks a source that is not a monitor, so only those
                // are reported as inputs.
                if (kind == DeviceKind::Input && info.monitor_of != PA_INVALID_INDEX) continue;
                out.push_back(to_device(kind, info));
            }
            return out;
        });
    }

    Expected<AudioDevice, DeviceError> default_device(DeviceKind kind) override {
        return with_control([&](PulseConnection& c) -> Expected<AudioDevice, DeviceError> {
            auto defaults = server_defaults(c);
            if (!defaults) return Unexpected(defaults.error());
            // The server gives its defaults as names only, so a second request fetches the record
            // behind the name.
            const std::string& name = kind == DeviceKind::Output ? defaults->sink : defaults->source;
            auto info = kind == DeviceKind::Output ? sink_by_name(c, name) : source_by_name(c, name);
            if (!info) return Unexpected(info.error());
            // Two levels are checked: the outer result says whether the request worked, the inner
            // optional whether a device of that name exists.
            if (!*info) return Unexpected(DeviceError{"no default device", 0});
            return to_device(kind, **info);
        });
    }

    Expected<DeviceConfig, DeviceError> default_config(const AudioDevice& device) override {
        return with_control([&](PulseConnection& c) -> Expected<DeviceConfig, DeviceError> {
            // The device id is used as the PulseAudio name. A device unplugged since it was listed
            // ends in PA_ERR_NOENTITY below.
            auto info = device.kind == DeviceKind::Output ? sink_by_name(c, device.id) : source_by_name(c, device.id);
            if (!info) return Unexpected(info.error());
            if (!*info) return Unexpected(pulse_error(PA_ERR_NOENTITY));
            DeviceConfig config;
            config.config.sample_rate = (*info)->spec.rate;
            config.config.channels = (*info)->spec.channels;
            // This is the format to open the device with, not always the one it runs at: a
            // PA_SAMPLE_S24LE device is reported as I32.
            config.sample_format = program_format((*info)->spec.format);
            return config;
        });
    }

    Expected<std::unique_ptr<AudioStream>, DeviceError> build_input_stream(
        const AudioDevice& device, const StreamConfig& config, SampleFormat format,
        std::unique_ptr<InputCallbacks> callbacks) override {
        // Ownership of the callbacks moves into the stream, and the null argument is the unused
        // output side. The control connection is not involved, so opening a stream does not wait
        // for control requests.
        return build_pulse_stream(device.id, DeviceKind::Input, config, format, std::move(callbacks), nullptr);
    }

    Expected<std::unique_ptr<AudioStream>, DeviceError> build_output_stream(
        const AudioDevice& device, const StreamConfig& config, SampleFormat format,
        std::unique_ptr<OutputCallbacks> callbacks) override {
        return build_pulse_stream(device.id, DeviceKind::Output, config, format, nullptr, std::move(callbacks));
    }

    Expected<std::unique_ptr<CaptureClient>, DeviceError> open_system_loopback() override {
        // Only the lookup of the default sink runs under the control locks. The record is returned
        // by value, so it can still be used once they are released.
        auto monitor = with_control([&](PulseConnection& c) -> Expected<EndpointInfo, DeviceError> {
            auto defaults = server_defaults(c);
            if (!defaults) return Unexpected(defaults.error());
            auto sink = sink_by_name(c, defaults->sink);
            if (!sink) return Unexpected(sink.error());
            if (!*sink) return Unexpected(DeviceError{"no default playback device", 0});
            return **sink;
        });
        if (!monitor) return Unexpected(monitor.error());
        // Recording a sink means reading its monitor source, here with the sink's own channel
        // count and rate.
        return open_monitor_loopback(monitor->monitor_source, monitor->spec.channels, monitor->spec.rate);
    }

    Expected<std::unique_ptr<CaptureClient>, DeviceError> open_process_loopback(std::uint32_t process_id) override {
        // The namespace qualifier is required: unqualified, the name would find this member
        // function and call itself without end.
        return pulse::open_process_loopback(process_id);
    }

    Expected<std::vector<AudioSession>, DeviceError> audio_sessions() override {
        return with_control([&](PulseConnection& c) -> Expected<std::vector<AudioSession>, DeviceError> {
            auto defaults = server_defaults(c);
            if (!defaults) return Unexpected(defaults.error());
            auto sink = sink_by_name(c, defaults->sink);
            if (!sink) return Unexpected(sink.error());
            auto inputs = list_sink_inputs(c);
            if (!inputs) return Unexpected(inputs.error());
            std::vector<AudioSession> out;
            for (const auto& input : *inputs) {
                // Only streams playing on the default sink count as sessions. Without a default
                // sink the result is an empty list, not an error.
                if (!*sink || input.sink != (*sink)->index) continue;
                AudioSession session;
                auto pid = input.process_id;
                // Some streams carry no process id of their own, so the client that owns the
                // stream is asked next. A failure of that request is ignored and leaves the id
                // unknown, so one odd client does not spoil the whole list.
                if (!pid) {
                    auto from_client = client_process_id(c, input.client);
                    if (from_client) pid = *from_client;
                }
                // 0 stands for an unknown process.
                session.process_id = pid.value_or(0);
                // "event" is the PulseAudio media role for short notification sounds.
                session.system_sounds = input.media_role && *input.media_role == "event";
                session.icon_name = input.icon_name;
                out.push_back(std::move(session));
            }
            return out;
        });
    }

    std::optional<std::string> process_image_path(std::uint32_t process_id) override {
        return process_exe_path(process_id);
    }

    std::optional<IconImage> application_icon(const ApplicationImage& image) override {
        return find_application_icon(image);
    }

    std::unique_ptr<EndpointVolume> endpoint_volume(DeviceKind kind, std::string_view name) override;

    // Runs `body` with the control connection locked, connecting (again) first when needed.
    template <typename F>
    auto with_control(F&& body) -> decltype(body(std::declval<PulseConnection&>())) {
        // Held for the whole request, because waiting for the server releases the main loop lock.
        // Without this mutex a second thread could start its own request, or replace the
        // connection, in the middle of the first.
        std::lock_guard guard(control_mutex_);
        // True on first use and again after the server has gone away, so a restarted server is
        // picked up by the next request.
        if (!control_ || !control_->context_good()) {
            // Clears the subscribed flag along with the entries, which makes the next add_watch
            // subscribe on the new context.
            watches_ = VolumeWatchTable{};
            control_.reset();
            auto connection = PulseConnection::open("control");
            // control_ stays null here, so the next call tries to connect again.
            if (!connection) return Unexpected(connection.error());
            control_ = std::move(connection).value();
        }
        // Declared after the guard, so it is released first. libpulse calls on the context need
        // this lock because the loop thread works on the same objects.
        LoopLock lock(*control_);
        return body(*control_);
    }

    // Registers `notify` for changes of the endpoint with this index; returns the registration id.
    Expected<std::uint64_t, DeviceError> add_watch(PulseConnection& c, DeviceKind kind, std::uint32_t index,
                                                   std::function<void()> notify) {
        // One subscription per connection covers sinks and sources, and later registrations reuse
        // it. Call this from inside a with_control body, since it needs both locks.
        if (!watches_.subscribed) {
            pa_context_set_subscribe_callback(c.context(), &PulseAudioHost::on_event, this);
            auto subscribed = c.run_success([&](pa_context_success_cb_t cb, void* ud) {
                return pa_context_subscribe(
                    c.context(), static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
                    cb, ud);
            });
            if (!subscribed) return Unexpected(subscribed.error());
            // Set only after the server has agreed, so a failed attempt is repeated by the next
            // registration.
            watches_.subscribed = true;
        }
        const std::uint64_t id = watches_.next_id++;
        watches_.entries.push_back({id, kind, index, std::move(notify)});
        return id;
    }

    // Does not go through with_control, which might open a new connection just to drop an entry.
    // Once this returns, the callback is neither running nor going to run, because on_event holds
    // the loop lock while it walks the entries.
    void remove_watch(std::uint64_t id) {
        std::lock_guard guard(control_mutex_);
        if (!control_) return;
        LoopLock lock(*control_);
        auto& entries = watches_.entries;
        std::erase_if(entries, [id](const VolumeWatchTable::Entry& e) { return e.id == id; });
    }

private:
    static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self_ptr) {
        auto* self = static_cast<PulseAudioHost*>(self_ptr);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        // The type value packs the facility and the kind of event into separate bits, hence the
        // masks. Devices that appear or vanish are ignored.
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
        // Other facilities also come out as Input here; the next line drops them before the kind
        // is used.
        const DeviceKind kind = facility == PA_SUBSCRIPTION_EVENT_SINK ? DeviceKind::Output : DeviceKind::Input;
        if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
        for (const auto& entry : self->watches_.entries) {
            // For example, a change of sink 3 calls the entries with Output and 3, but not one
            // with Input and 3.
            if (entry.kind == kind && entry.index == index) entry.notify();
        }
    }

    std::mutex control_mutex_;
    // Null until the first request, and after a failed reconnect.
    std::unique_ptr<PulseConnection> control_;
    VolumeWatchTable watches_;
};

// Ties a registration to the lifetime of an object. The shared pointer keeps the host alive for
// the removal. Do not destroy it from inside its own callback, as remove_watch takes the loop
// lock, which the loop thread must not do.
class PulseNotification final : public VolumeNotification {
public:
    PulseNotification(std::shared_ptr<PulseAudioHost> host, std::uint64_t id) : host_(std::move(host)), id_(id) {}
    ~PulseNotification() override { host_->remove_watch(id_); }

private:
    std::shared_ptr<PulseAudioHost> host_;
    std::uint64_t id_;
};

// Keeps the endpoint's name rather than its index, and sends it with each request. The object
// therefore goes on working after a reconnect, and reports PA_ERR_NOENTITY from its reads while
// the device is absent.
class PulseEndpointVolume final : public EndpointVolume {
public:
    PulseEndpointVolume(std::shared_ptr<PulseAudioHost> host, DeviceKind kind, std::string name)
        : host_(std::move(host)), kind_(kind), name_(std::move(name)) {}

    Expected<bool, DeviceError> mute() override {
        auto info = read();
        if (!info) return Unexpected(info.error());
        return info->muted;
    }

    Expected<float, DeviceError> master_scalar() override {
        auto info = read();
        if (!info) return Unexpected(info.error());
        // Averages the channels and scales so that PA_VOLUME_NORM, 65536, is 1.0: an average of
        // 32768 gives 0.5. PulseAudio allows amplification, so the result can be above 1.
        return static_cast<float>(pa_cvolume_avg(&info->volume)) / static_cast<float>(PA_VOLUME_NORM);
    }

    Expected<float, DeviceError> master_db() override {
        auto info = read();
        if (!info) return Unexpected(info.error());
        // PulseAudio's scale is cubic, so this is not 20 log10 of the scalar: 32768 is about -18
        // dB, not -6. PA_VOLUME_NORM is 0 dB.
        return static_cast<float>(pa_sw_volume_to_dB(pa_cvolume_avg(&info->volume)));
    }

    Expected<void, DeviceError> set_mute(bool muted) override {
        return host_->with_control([&](PulseConnection& c) {
            return c.run_success([&](pa_context_success_cb_t cb, void* ud) {
                return kind_ == DeviceKind::Output
                           ? pa_context_set_sink_mute_by_name(c.context(), name_.c_str(), muted, cb, ud)
                           : pa_context_set_source_mute_by_name(c.context(), name_.c_str(), muted, cb, ud);
            });
        });
    }

    Expected<void, DeviceError> set_master_scalar(float scalar) override {
        return host_->with_control([&](PulseConnection& c) -> Expected<void, DeviceError> {
            // Needed for the channel count, since the volume sent must cover the channels of the
            // device.
            auto info = lookup(c);
            if (!info) return Unexpected(info.error());
            pa_cvolume volume;
            // Clamping keeps this setter from amplifying: 1.5 becomes 1.0 and so 65536, while 0.3
            // gives 19660.8, rounded to 19661.
            const double level = std::clamp(static_cast<double>(scalar), 0.0, 1.0) * PA_VOLUME_NORM;
            // All channels get the same value, so a left/right balance set elsewhere is evened
            // out.
            pa_cvolume_set(&volume, info->spec.channels, static_cast<pa_volume_t>(std::lround(level)));
            return c.run_success([&](pa_context_success_cb_t cb, void* ud) {
                return kind_ == DeviceKind::Output
                           ? pa_context_set_sink_volume_by_name(c.context(), name_.c_str(), &volume, cb, ud)
                           : pa_context_set_source_volume_by_name(c.context(), name_.c_str(), &volume, cb, ud);
            });
        });
    }

    Expected<std::unique_ptr<VolumeNotification>, DeviceError> register_change_notify(
        std::function<void()> notify) override {
        // Lookup and registration share one with_control call, so the index and the watch belong
        // to the same connection.
        auto id = host_->with_control([&](PulseConnection& c) -> Expected<std::uint64_t, DeviceError> {
            auto info = lookup(c);
            if (!info) return Unexpected(info.error());
            // The watch follows the index found now, because change events carry an index and no
            // name.
            return host_->add_watch(c, kind_, info->index, std::move(notify));
        });
        if (!id) return Unexpected(id.error());
        return std::unique_ptr<VolumeNotification>(std::make_unique<PulseNotification>(host_, *id));
    }

private:
    // For use inside a with_control body. read() is the variant that takes the locks itself;
    // calling it from such a body would lock control_mutex_ twice.
    Expected<EndpointInfo, DeviceError> lookup(PulseConnection& c) {
        auto info = kind_ == DeviceKind::Output ? sink_by_name(c, name_) : source_by_name(c, name_);
        if (!info) return Unexpected(info.error());
        if (!*info) return Unexpected(pulse_error(PA_ERR_NOENTITY));
        return **info;
    }

    Expected<EndpointInfo, DeviceError> read() {
        return host_->with_control([&](PulseConnection& c) { return lookup(c); });
    }

    std::shared_ptr<PulseAudioHost> host_;
    DeviceKind kind_;
    std::string name_;
};

std::unique_ptr<EndpointVolume> PulseAudioHost::endpoint_volume(DeviceKind kind, std::string_view name) {
    auto found = with_control([&](PulseConnection& c) -> Expected<std::optional<std::string>, DeviceError> {
        auto list = kind == DeviceKind::Output ? list_sinks(c) : list_sources(c);
        if (!list) return Unexpected(list.error());
        for (const auto& info : *list) {
            if (kind == DeviceKind::Input && info.monitor_of != PA_INVALID_INDEX) continue;
            // The name is compared with the description shown to users, exactly and with case. If
            // two devices share a description, the first one listed wins. The internal name is
            // what gets returned.
            if (info.description && *info.description == name) return std::optional<std::string>(info.name);
        }
        return std::optional<std::string>{};
    });
    // A failed request and an unknown name both end as null, so callers cannot tell them apart.
    if (!found || !*found) return nullptr;
    return std::make_unique<PulseEndpointVolume>(shared_from_this(), kind, **found);
}

}  // namespace
}  // namespace pulse

// Shared ownership from the start is what lets endpoint_volume hand out further references to the
// host.
std::shared_ptr<AudioHost> make_pulse_audio_host() { return std::make_shared<pulse::PulseAudioHost>(); }

}  // namespace tessel
