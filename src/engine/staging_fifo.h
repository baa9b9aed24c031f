// The fixed circular buffer in which a ring source keeps converted samples until a block takes them.
// Sized when the plan is built; real-time safe afterwards.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tessel {

class StagingFifo {
public:
    StagingFifo() = default;
    explicit StagingFifo(std::size_t capacity) : data_(capacity, 0.0f) {}

    std::size_t capacity() const { return data_.size(); }
    std::size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }

    // real-time: appends as many of `n` samples as fit; returns how many.
    std::size_t push(const float* samples, std::size_t n) {
        const std::size_t take = std::min(n, data_.size() - count_);
        for (std::size_t i = 0; i < take; ++i) {
            data_[write_] = samples[i];
            if (++write_ == data_.size()) write_ = 0;
        }
        count_ += take;
        return take;
    }
    // real-time: moves up to `n` samples out, oldest first; returns how many.
    std::size_t pop(float* out, std::size_t n) {
        const std::size_t take = std::min(n, count_);
        for (std::size_t i = 0; i < take; ++i) {
            out[i] = data_[read_];
            if (++read_ == data_.size()) read_ = 0;
        }
        count_ -= take;
        return take;
    }
    void clear() { read_ = write_ = count_ = 0; }

private:
    std::vector<float> data_;
    std::size_t read_ = 0;
    std::size_t write_ = 0;
    std::size_t count_ = 0;
};

}  // namespace tessel
