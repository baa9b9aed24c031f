// One process-wide shared object that start-up (or a test fixture) installs and any thread reads.
// Holds the audio host of the device layer and the engine's real-time broker.
#pragma once

#include <memory>
#include <mutex>

namespace tessel {

template <typename T>
class ProcessSlot {
public:
    void install(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // The installed object, or null when none was installed.
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace tessel
