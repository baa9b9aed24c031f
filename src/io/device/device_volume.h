// The operating system's volume of a capture or playback device: read, set, and watch. Watches share one
// "volume-watch" thread that turns change notifications into "audio://device_volume" events, one per change.
// Called by the device-volume commands.
#pragma once

#include "core/app_handle.h"
#include "core/audio_error.h"
#include "core/expected.h"
#include "io/device/audio_host.h"
#include "io/device/device_records.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace tessel {

// The volume control of the first active device of that kind whose name is `name`, or none.
std::unique_ptr<EndpointVolume> read_endpoint_volume(AudioHost& host, DeviceKind kind, const std::string& name);

// Scalar clamped to [0, 1] and dB; scalar 0 and dB -120 when muted; none when unreadable.
std::optional<DeviceVolume> get_device_volume(AudioHost& host, DeviceKind kind, const std::string& name);

// Mutes for a scalar of 0 or below (the level stays), else unmutes and sets min(scalar, 1). True on success.
bool set_device_volume(AudioHost& host, DeviceKind kind, const std::string& name, float scalar);

// The counted registry of watched devices and its watch thread.
class VolumeWatchRegistry {
public:
    explicit VolumeWatchRegistry(std::shared_ptr<AudioHost> host);
    ~VolumeWatchRegistry();  // unregisters every watch, then ends and joins the watch thread

    // Counts a watch; the first watch of a device registers its notification. Device
    // "device {name} reports no {Input|Output} volume changes" when that fails.
    Expected<void, AudioError> watch(const AppHandle& app, DeviceKind kind, const std::string& name);
    // Counts a watch down; the last one unregisters. Never fails.
    void unwatch(DeviceKind kind, const std::string& name);
    std::size_t watch_count(DeviceKind kind, const std::string& name) const;

private:
    using Key = std::pair<DeviceKind, std::string>;
    struct VolumeWatch {
        std::size_t count = 0;
        std::unique_ptr<EndpointVolume> endpoint;
        std::unique_ptr<VolumeNotification> notification;
    };
    struct Channel {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Key> queue;
        std::set<Key> watched;  // devices whose changes are sent
        bool closed = false;
        void send(Key key);
        std::optional<Key> receive();
        void start_watching(const Key& key);
        // Drops the device's waiting notifications; one being handled is not sent.
        void stop_watching(const Key& key);
        bool watching(const Key& key);
    };

    void spawn_watch_thread(const AppHandle& app);

    std::shared_ptr<AudioHost> host_;
    mutable std::mutex mutex_;
    std::map<Key, VolumeWatch> watches_;
    std::shared_ptr<Channel> channel_;  // created with the thread, on first need
    std::thread thread_;
};

}  // namespace tessel
