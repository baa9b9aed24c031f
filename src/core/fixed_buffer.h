// A buffer of samples whose capacity is set once, when it is made: the block path fills, shrinks, appends to and
// drops from it within that capacity and has no way to grow it, so running it allocates nothing by construction.
// Used by processing plans (made on the audio thread, run on sink threads) and the resampler's chunked output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace tessel {

class FixedBuffer {
public:
    FixedBuffer() = default;
    // Allocates: `size` samples of `value`, and as much capacity.
    explicit FixedBuffer(std::size_t size, float value = 0.0f) { assign(size, value); }
    FixedBuffer(const FixedBuffer& other) { *this = other; }
    FixedBuffer& operator=(const FixedBuffer& other) {
        if (this == &other) return *this;
        reserve(other.capacity_);
        size_ = other.size_;
        if (size_) std::memcpy(data_.get(), other.data_.get(), size_ * sizeof(float));
        return *this;
    }
    FixedBuffer(FixedBuffer&& other) noexcept { *this = std::move(other); }
    FixedBuffer& operator=(FixedBuffer&& other) noexcept {
        if (this == &other) return *this;
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    // Allocates: `size` samples of `value`; the capacity becomes exactly `size`.
    void assign(std::size_t size, float value) {
        data_ = size ? std::make_unique<float[]>(size) : nullptr;
        capacity_ = size_ = size;
        std::fill(begin(), end(), value);
    }
    // Allocates: room for `capacity` samples, keeping the contents (an empty buffer of that capacity when new).
    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        auto grown = std::make_unique<float[]>(capacity);
        if (size_) std::memcpy(grown.get(), data_.get(), size_ * sizeof(float));
        data_ = std::move(grown);
        capacity_ = capacity;
    }

    // real-time from here on: nothing below allocates.
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    float* data() { return data_.get(); }
    const float* data() const { return data_.get(); }
    float* begin() { return data_.get(); }
    float* end() { return data_.get() + size_; }
    const float* begin() const { return data_.get(); }
    const float* end() const { return data_.get() + size_; }
    float& operator[](std::size_t i) { return data_[i]; }
    const float& operator[](std::size_t i) const { return data_[i]; }

    // The size becomes min(n, capacity); samples it gains are `value`.
    void resize(std::size_t n, float value = 0.0f) {
        n = std::min(n, capacity_);
        if (n > size_) std::fill(data_.get() + size_, data_.get() + n, value);
        size_ = n;
    }
    // The size grows by min(n, capacity - size) samples, which keep what they held, for the caller to write;
    // returns where they start.
    float* extend(std::size_t n) {
        float* at = data_.get() + size_;
        size_ += std::min(n, capacity_ - size_);
        return at;
    }
    void clear() { size_ = 0; }
    // Appends as many of `samples` as fit; returns how many.
    std::size_t append(std::span<const float> samples) {
        const std::size_t n = std::min(samples.size(), capacity_ - size_);
        if (n) std::memcpy(data_.get() + size_, samples.data(), n * sizeof(float));
        size_ += n;
        return n;
    }
    // Drops the first min(n, size) samples; the rest move to the front.
    void erase_front(std::size_t n) {
        n = std::min(n, size_);
        if (n && size_ > n) std::memmove(data_.get(), data_.get() + n, (size_ - n) * sizeof(float));
        size_ -= n;
    }

    friend bool operator==(const FixedBuffer& a, const FixedBuffer& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    std::unique_ptr<float[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tessel
