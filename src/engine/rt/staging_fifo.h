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
        const std::size_t first = std::min(take, data_.size() - write_);
        std::copy_n(samples, first, data_.data() + write_);
        std::copy_n(samples + first, take - first, data_.data());
        write_ = (write_ + take) % std::max<std::size_t>(data_.size(), 1);
        count_ += take;
        return take;
    }
    // real-time: moves up to `n` samples out, oldest first; returns how many.
    std::size_t pop(float* out, std::size_t n) {
        const std::size_t take = std::min(n, count_);
        const std::size_t first = std::min(take, data_.size() - read_);
        std::copy_n(data_.data() + read_, first, out);
        std::copy_n(data_.data(), take - first, out + first);
        read_ = (read_ + take) % std::max<std::size_t>(data_.size(), 1);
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
