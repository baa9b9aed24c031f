// Single-producer single-consumer ring of 32-bit float samples, and the overrun-counting push.
// Capture, speaker, tap, ring-sink and incoming-stream rings all use it; both ends are real-time safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace tessel {

namespace detail {

// The part both handles share. Positions count modulo 2 x capacity, so full and empty differ without a spare slot.
struct SampleRingShared {
    explicit SampleRingShared(std::size_t cap) : capacity(cap), storage(new float[cap == 0 ? 1 : cap]) {}

    const std::size_t capacity;
    const std::unique_ptr<float[]> storage;
    alignas(128) std::atomic<std::size_t> read{0};
    alignas(128) std::atomic<std::size_t> write{0};
    alignas(128) std::atomic<bool> consumer_alive{true};
    std::atomic<bool> producer_alive{true};
    // Whether the reading end drains the ring now. A reader that is kept but not read for a while (a WebRTC node's
    // send ring while no send pump runs) clears it, so that its producer can leave the ring alone.
    std::atomic<bool> consumer_reading{true};
    // Whether the reading end gathers what comes before its first read (a sink thread's start delay): what does
    // not fit then was never going to be heard and is not counted as lost.
    std::atomic<bool> consumer_gathering{false};
    std::atomic<std::size_t> largest_gathered{0};  // the most samples one delivery brought while it gathered

    std::size_t occupied(std::size_t w, std::size_t r) const { return w >= r ? w - r : w + 2 * capacity - r; }
    std::size_t index(std::size_t p) const { return p < capacity ? p : p - capacity; }
    std::size_t advance(std::size_t p, std::size_t n) const {
        p += n;
        return p >= 2 * capacity ? p - 2 * capacity : p;
    }
};

}  // namespace detail

class SampleRingProducer {
public:
    SampleRingProducer() = default;
    explicit SampleRingProducer(std::shared_ptr<detail::SampleRingShared> shared) : shared_(std::move(shared)) {}
    SampleRingProducer(SampleRingProducer&& other) noexcept { *this = std::move(other); }
    SampleRingProducer& operator=(SampleRingProducer&& other) noexcept;
    SampleRingProducer(const SampleRingProducer&) = delete;
    SampleRingProducer& operator=(const SampleRingProducer&) = delete;
    ~SampleRingProducer() { release(); }

    explicit operator bool() const { return shared_ != nullptr; }
    std::size_t capacity() const { return shared_ ? shared_->capacity : 0; }

    // real-time: samples that fit now (the read position is loaded fresh).
    std::size_t free_space();
    // real-time: samples waiting for the consumer (the read position is loaded fresh).
    std::size_t queued() { return capacity() - free_space(); }
    // real-time: copies up to min(n, free) samples, no frame rounding, publishes them; returns the count written.
    std::size_t write(const float* samples, std::size_t n);
    // Whether the reading end still exists.
    bool consumer_alive() const { return shared_ && shared_->consumer_alive.load(std::memory_order_acquire); }
    // real-time: whether the reading end exists and drains the ring now.
    bool consumer_reading() const {
        return consumer_alive() && shared_->consumer_reading.load(std::memory_order_acquire);
    }
    // real-time: whether the reading end has not read yet and only gathers.
    bool consumer_gathering() const {
        return shared_ && shared_->consumer_gathering.load(std::memory_order_acquire);
    }
    // real-time: notes one delivery of `n` samples written while the reading end gathers.
    void note_gathered(std::size_t n) {
        if (shared_ && n > shared_->largest_gathered.load(std::memory_order_relaxed))
            shared_->largest_gathered.store(n, std::memory_order_relaxed);
    }

    void release();

private:
    std::shared_ptr<detail::SampleRingShared> shared_;
    std::size_t cached_read_ = 0;
    std::size_t write_ = 0;
};

class SampleRingConsumer {
public:
    SampleRingConsumer() = default;
    explicit SampleRingConsumer(std::shared_ptr<detail::SampleRingShared> shared) : shared_(std::move(shared)) {}
    SampleRingConsumer(SampleRingConsumer&& other) noexcept { *this = std::move(other); }
    SampleRingConsumer& operator=(SampleRingConsumer&& other) noexcept;
    SampleRingConsumer(const SampleRingConsumer&) = delete;
    SampleRingConsumer& operator=(const SampleRingConsumer&) = delete;
    ~SampleRingConsumer() { release(); }

    explicit operator bool() const { return shared_ != nullptr; }
    std::size_t capacity() const { return shared_ ? shared_->capacity : 0; }

    // real-time: samples waiting now (the write position is loaded fresh).
    std::size_t available();
    // real-time: copies out up to min(n, available) samples in order and publishes the new read position.
    std::size_t read(float* out, std::size_t n);
    // real-time: drops up to n waiting samples.
    std::size_t skip(std::size_t n);
    // real-time: drops everything waiting (the read position jumps to the write position).
    void discard_all();
    bool producer_alive() const { return shared_ && shared_->producer_alive.load(std::memory_order_acquire); }
    // Tells the producer whether this end drains the ring now (a new ring's reader does).
    void set_reading(bool reading) {
        if (shared_) shared_->consumer_reading.store(reading, std::memory_order_release);
    }
    // Tells the producer that this end gathers before its first read (true) or reads (false).
    void set_gathering(bool gathering) {
        if (shared_) shared_->consumer_gathering.store(gathering, std::memory_order_release);
    }
    // The most samples one delivery brought while this end gathered (0 if none was noted).
    std::size_t largest_gathered() const {
        return shared_ ? shared_->largest_gathered.load(std::memory_order_acquire) : 0;
    }

    void release();

private:
    std::shared_ptr<detail::SampleRingShared> shared_;
    std::size_t read_ = 0;
    std::size_t cached_write_ = 0;
};

// A new ring holding up to `capacity` samples, both positions at 0.
std::pair<SampleRingProducer, SampleRingConsumer> new_sample_ring(std::size_t capacity);

// real-time: writes as many whole 2-sample frames of `samples` as fit; what does not fit (an odd trailing sample
// included) is added to `overrun_counter`. Returns the samples written.
std::size_t push_ring_samples(SampleRingProducer& ring, std::span<const float> samples,
                              std::atomic<std::uint64_t>& overrun_counter);

}  // namespace tessel
