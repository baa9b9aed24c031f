// Fixed-capacity single-producer single-consumer queue of whole elements (plans, broadcast commands, retired slots).
// Lock-free and allocation-free after creation; elements left inside are destroyed when both ends are gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace tessel {

namespace detail {

template <typename T>
struct SpscQueueShared {
    explicit SpscQueueShared(std::size_t cap) : capacity(cap), slots(new std::optional<T>[cap == 0 ? 1 : cap]) {}

    const std::size_t capacity;
    const std::unique_ptr<std::optional<T>[]> slots;
    alignas(128) std::atomic<std::size_t> read{0};
    alignas(128) std::atomic<std::size_t> write{0};

    std::size_t occupied(std::size_t w, std::size_t r) const { return w >= r ? w - r : w + 2 * capacity - r; }
    std::size_t index(std::size_t p) const { return p < capacity ? p : p - capacity; }
    std::size_t next(std::size_t p) const { return p + 1 >= 2 * capacity ? 0 : p + 1; }
};

}  // namespace detail

template <typename T>
class SpscProducer {
public:
    SpscProducer() = default;
    explicit SpscProducer(std::shared_ptr<detail::SpscQueueShared<T>> shared) : shared_(std::move(shared)) {}

    // real-time: moves `value` in when there is room; on a full queue returns false and leaves `value` untouched.
    bool try_push(T& value) {
        if (!shared_) return false;
        auto& s = *shared_;
        if (s.occupied(write_, cached_read_) >= s.capacity) {
            cached_read_ = s.read.load(std::memory_order_acquire);
            if (s.occupied(write_, cached_read_) >= s.capacity) return false;
        }
        s.slots[s.index(write_)].emplace(std::move(value));
        write_ = s.next(write_);
        s.write.store(write_, std::memory_order_release);
        return true;
    }
    bool try_push(T&& value) { return try_push(value); }
    // real-time: whether the next try_push would succeed (only this producer fills the queue, so it stays true).
    bool has_room() {
        if (!shared_) return false;
        auto& s = *shared_;
        if (s.occupied(write_, cached_read_) < s.capacity) return true;
        cached_read_ = s.read.load(std::memory_order_acquire);
        return s.occupied(write_, cached_read_) < s.capacity;
    }
    explicit operator bool() const { return shared_ != nullptr; }

private:
    std::shared_ptr<detail::SpscQueueShared<T>> shared_;
    std::size_t cached_read_ = 0;
    std::size_t write_ = 0;
};

template <typename T>
class SpscConsumer {
public:
    SpscConsumer() = default;
    explicit SpscConsumer(std::shared_ptr<detail::SpscQueueShared<T>> shared) : shared_(std::move(shared)) {}

    // real-time: takes the oldest element out, or nothing when the queue is empty.
    std::optional<T> try_pop() {
        if (!shared_) return std::nullopt;
        auto& s = *shared_;
        if (read_ == cached_write_) {
            cached_write_ = s.write.load(std::memory_order_acquire);
            if (read_ == cached_write_) return std::nullopt;
        }
        auto& slot = s.slots[s.index(read_)];
        std::optional<T> out(std::move(*slot));
        slot.reset();
        read_ = s.next(read_);
        s.read.store(read_, std::memory_order_release);
        return out;
    }
    explicit operator bool() const { return shared_ != nullptr; }

private:
    std::shared_ptr<detail::SpscQueueShared<T>> shared_;
    std::size_t read_ = 0;
    std::size_t cached_write_ = 0;
};

// A new queue with room for `capacity` elements.
template <typename T>
std::pair<SpscProducer<T>, SpscConsumer<T>> new_spsc_queue(std::size_t capacity) {
    auto shared = std::make_shared<detail::SpscQueueShared<T>>(capacity);
    return {SpscProducer<T>(shared), SpscConsumer<T>(shared)};
}

}  // namespace tessel
