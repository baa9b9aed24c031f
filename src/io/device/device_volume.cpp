// Device volume read, set and watch over the audio host's endpoint volumes.
// The commands call get/set/watch/unwatch on the event-loop thread; notifications arrive on platform threads.
#include "io/device/device_volume.h"

#include "core/thread_name.h"

#include <algorithm>
#include <cmath>

namespace tessel {

std::unique_ptr<EndpointVolume> read_endpoint_volume(AudioHost& host, DeviceKind kind, const std::string& name) {
    return host.endpoint_volume(kind, name);
}

std::optional<DeviceVolume> get_device_volume(AudioHost& host, DeviceKind kind, const std::string& name) {
    auto endpoint = read_endpoint_volume(host, kind, name);
    if (!endpoint) return std::nullopt;
    auto muted = endpoint->mute();
    if (!muted) return std::nullopt;
    // Mute wins over the level: a muted device reports 0 and -120 dB without its level being read.
    if (*muted) return DeviceVolume{0.0f, -120.0f};
    auto scalar = endpoint->master_scalar();
    if (!scalar) return std::nullopt;
    std::optional<float> db;
    // A decibel reading that fails or is not finite leaves db empty but does not fail the whole
    // read.
    if (auto level = endpoint->master_db(); level && std::isfinite(*level)) db = *level;
    return DeviceVolume{std::clamp(*scalar, 0.0f, 1.0f), db};
}

bool set_device_volume(AudioHost& host, DeviceKind kind, const std::string& name, float scalar) {
    auto endpoint = read_endpoint_volume(host, kind, name);
    if (!endpoint) return false;
    // Zero or less only mutes and sends no new level. Above zero unmutes first and then sets the
    // level, so 1.5 unmutes and sets 1.0.
    if (scalar <= 0.0f) return endpoint->set_mute(true).has_value();
    if (!endpoint->set_mute(false)) return false;
    return endpoint->set_master_scalar(std::min(scalar, 1.0f)).has_value();
}

void VolumeWatchRegistry::Channel::send(Key key) {
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        queue.push_back(std::move(key));
    }
    ready.notify_one();
}

std::optional<VolumeWatchRegistry::Key> VolumeWatchRegistry::Channel::receive() {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wake-ups and a key queued before the wait began. After
    // closing, keys still queued are handed out first; none is returned once the queue is empty.
    ready.wait(lock, [this] { return closed || !queue.empty(); });
    if (queue.empty()) return std::nullopt;
    Key key = std::move(queue.front());
    queue.pop_front();
    return key;
}

void VolumeWatchRegistry::Channel::start_watching(const Key& key) {
    std::lock_guard lock(mutex);
    watched.insert(key);
}

void VolumeWatchRegistry::Channel::stop_watching(const Key& key) {
    std::lock_guard lock(mutex);
    watched.erase(key);
    // Removes every queued copy of the key, as one change can queue it several times.
    std::erase(queue, key);
}

bool VolumeWatchRegistry::Channel::watching(const Key& key) {
    std::lock_guard lock(mutex);
    return watched.contains(key);
}

VolumeWatchRegistry::VolumeWatchRegistry(std::shared_ptr<AudioHost> host) : host_(std::move(host)) {}

VolumeWatchRegistry::~VolumeWatchRegistry() {
    {
        std::lock_guard lock(mutex_);
        watches_.clear();  // unregisters every notification first
    }
    // No channel exists if nothing was ever watched. Otherwise closing must come before the join,
    // or the thread would wait in receive for ever.
    if (channel_) {
        {
            std::lock_guard lock(channel_->mutex);
            channel_->closed = true;
        }
        channel_->ready.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void VolumeWatchRegistry::spawn_watch_thread(const AppHandle& app) {
    channel_ = std::make_shared<Channel>();
    // The thread holds its own shares of channel and host and touches no registry member, so it
    // needs no registry lock.
    std::thread thread = spawn_named("volume-watch", [channel = channel_, host = host_, app] {
        std::map<Key, DeviceVolume> last;
        while (auto key = channel->receive()) {
            auto volume = get_device_volume(*host, key->first, key->second);
            if (!volume) continue;
            // A notification handled after its device's last unwatch would report a value set since: not sent.
            if (!channel->watching(*key)) continue;
            // The same value again (several notifications for one change) sends nothing.
            auto previous = last.find(*key);
            const bool same = previous != last.end() && previous->second == *volume;
            last.insert_or_assign(*key, *volume);
            if (same) continue;
            app.emit("audio://device_volume", to_json(DeviceVolumeEvent{key->first, key->second, *volume}));
        }
    });
    thread_ = std::move(thread);
}

Expected<void, AudioError> VolumeWatchRegistry::watch(const AppHandle& app, DeviceKind kind, const std::string& name) {
    std::lock_guard lock(mutex_);
    Key key{kind, name};
    if (auto it = watches_.find(key); it != watches_.end()) {
        ++it->second.count;
        return {};
    }
    if (!channel_) spawn_watch_thread(app);
    auto failed = [&] {
        return Unexpected(AudioError::device("device " + name + " reports no " +
                                             std::string(device_kind_debug(kind)) + " volume changes"));
    };
    auto endpoint = read_endpoint_volume(*host_, kind, name);
    if (!endpoint) return failed();
    // Marked as watched before registering: a notification that comes during registration could
    // otherwise be dropped by the thread's watching check.
    channel_->start_watching(key);
    auto registered = endpoint->register_change_notify([channel = channel_, key] { channel->send(key); });
    if (!registered) {
        channel_->stop_watching(key);
        return failed();
    }
    watches_.insert_or_assign(key, VolumeWatch{1, std::move(endpoint), std::move(registered).value()});
    return {};
}

void VolumeWatchRegistry::unwatch(DeviceKind kind, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(Key{kind, name});
    if (it == watches_.end()) return;
    // With two watches the first unwatch only lowers the count to 1; the second removes the entry.
    // The key is unmarked before the erase because it->first refers into that entry.
    if (--it->second.count == 0) {
        channel_->stop_watching(it->first);
        watches_.erase(it);  // unregisters, then releases the endpoint
    }
}

std::size_t VolumeWatchRegistry::watch_count(DeviceKind kind, const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(Key{kind, name});
    return it == watches_.end() ? 0 : it->second.count;
}

}  // namespace tessel
