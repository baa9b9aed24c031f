// Single-producer single-consumer sample ring: the copying halves and the counting push.
// Each side reads the other's position with acquire and publishes its own with release after copying.
#include "core/sample_ring.h"

#include <algorithm>
#include <cstring>

namespace tessel {

SampleRingProducer& SampleRingProducer::operator=(SampleRingProducer&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        cached_read_ = other.cached_read_;
        write_ = other.write_;
    }
    return *this;
}

void SampleRingProducer::release() {
    if (shared_) {
        shared_->producer_alive.store(false, std::memory_order_release);
        shared_.reset();
    }
}

// real-time: one acquire load of the read position.
std::size_t SampleRingProducer::free_space() {
    if (!shared_) return 0;
    cached_read_ = shared_->read.load(std::memory_order_acquire);
    return shared_->capacity - shared_->occupied(write_, cached_read_);
}

// real-time: two copies at most, one release store.
std::size_t SampleRingProducer::write(const float* samples, std::size_t n) {
    const std::size_t n_write = std::min(n, free_space());
    if (n_write == 0) return 0;
    auto& s = *shared_;
    const std::size_t start = s.index(write_);
    const std::size_t first = std::min(n_write, s.capacity - start);
    std::memcpy(s.storage.get() + start, samples, first * sizeof(float));
    if (n_write > first) std::memcpy(s.storage.get(), samples + first, (n_write - first) * sizeof(float));
    write_ = s.advance(write_, n_write);
    s.write.store(write_, std::memory_order_release);
    return n_write;
}

SampleRingConsumer& SampleRingConsumer::operator=(SampleRingConsumer&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        read_ = other.read_;
        cached_write_ = other.cached_write_;
    }
    return *this;
}

void SampleRingConsumer::release() {
    if (shared_) {
        shared_->consumer_alive.store(false, std::memory_order_release);
        shared_.reset();
    }
}

// real-time: one acquire load of the write position.
std::size_t SampleRingConsumer::available() {
    if (!shared_) return 0;
    cached_write_ = shared_->write.load(std::memory_order_acquire);
    return shared_->occupied(cached_write_, read_);
}

// real-time: two copies at most, one release store.
std::size_t SampleRingConsumer::read(float* out, std::size_t n) {
    const std::size_t n_read = std::min(n, available());
    if (n_read == 0) return 0;
    auto& s = *shared_;
    const std::size_t start = s.index(read_);
    const std::size_t first = std::min(n_read, s.capacity - start);
    std::memcpy(out, s.storage.get() + start, first * sizeof(float));
    if (n_read > first) std::memcpy(out + first, s.storage.get(), (n_read - first) * sizeof(float));
    read_ = s.advance(read_, n_read);
    s.read.store(read_, std::memory_order_release);
    return n_read;
}

// real-time: moves the read position only.
std::size_t SampleRingConsumer::skip(std::size_t n) {
    const std::size_t n_skip = std::min(n, available());
    if (n_skip == 0) return 0;
    read_ = shared_->advance(read_, n_skip);
    shared_->read.store(read_, std::memory_order_release);
    return n_skip;
}

// real-time: the read position jumps to the write position.
void SampleRingConsumer::discard_all() {
    if (!shared_) return;
    cached_write_ = shared_->write.load(std::memory_order_acquire);
    read_ = cached_write_;
    shared_->read.store(read_, std::memory_order_release);
}

std::pair<SampleRingProducer, SampleRingConsumer> new_sample_ring(std::size_t capacity) {
    auto shared = std::make_shared<detail::SampleRingShared>(capacity);
    return {SampleRingProducer(shared), SampleRingConsumer(shared)};
}

// real-time: no allocation, no lock, no system call.
std::size_t push_ring_samples(SampleRingProducer& ring, std::span<const float> samples,
                              std::atomic<std::uint64_t>& overrun_counter) {
    if (samples.empty()) return 0;
    std::size_t n = std::min(ring.free_space(), samples.size());
    n -= n % 2;
    if (n < samples.size()) overrun_counter.fetch_add(samples.size() - n, std::memory_order_relaxed);
    if (n == 0) return 0;
    return ring.write(samples.data(), n);
}

}  // namespace tessel
