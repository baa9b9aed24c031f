// A first-in first-out queue of float samples with room reserved up front, so that the noise suppressor's
// per-block path does not allocate in normal use. Used by the noise suppressor's chain.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace tessel {

class SampleFifo {
public:
    explicit SampleFifo(std::size_t reserve = 0) { data_.reserve(reserve); }

    std::size_t size() const { return data_.size() - head_; }
    const float* data() const { return data_.data() + head_; }
    void clear() {
        data_.clear();
        head_ = 0;
    }

    // real-time while the reserved room suffices.
    void push(const float* samples, std::size_t count) {
        if (head_ > 0 && data_.size() + count > data_.capacity()) compact();
        data_.insert(data_.end(), samples, samples + count);
    }
    void push_value(float value) {
        if (head_ > 0 && data_.size() == data_.capacity()) compact();
        data_.push_back(value);
    }
    void push_zeros(std::size_t count) {
        if (head_ > 0 && data_.size() + count > data_.capacity()) compact();
        data_.resize(data_.size() + count, 0.0f);
    }
    // Removes the first `count` samples (at most size()).
    void pop(std::size_t count) {
        head_ += std::min(count, size());
        if (head_ == data_.size()) clear();
    }
    float front_or_zero(std::size_t i) const { return i < size() ? data_[head_ + i] : 0.0f; }

private:
    void compact() {
        const std::size_t n = size();
        std::memmove(data_.data(), data_.data() + head_, n * sizeof(float));
        data_.resize(n);
        head_ = 0;
    }

    std::vector<float> data_;
    std::size_t head_ = 0;
};

}  // namespace tessel
