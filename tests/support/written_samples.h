// A payload of samples for tests, made of its numbers' texts ("0.5", "null", ...) per channel: its text is
// head, the channels' arrays and tail, and its samples read back are those texts as the standard library reads them
// (null as 0), as a producer's must be. Counts how often its text was written.
#pragma once

#include <atomic>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "core/app_handle.h"

namespace tessel::test {

class WrittenSamples final : public SamplesPayload {
public:
    WrittenSamples(std::string head, std::vector<std::vector<std::string>> channels, std::string tail)
        : head_(std::move(head)), tail_(std::move(tail)), channels_(std::move(channels)) {}

    std::string text() const override {
        texts_written.fetch_add(1);
        std::string out = head_;
        for (std::size_t k = 0; k < channels_.size(); ++k) {
            out += k ? ",[" : "[";
            for (std::size_t i = 0; i < channels_[k].size(); ++i) out.append(i ? "," : "").append(channels_[k][i]);
            out += ']';
        }
        return out + tail_;
    }
    std::string_view head() const override { return head_; }
    std::string_view tail() const override { return tail_; }
    void read_back(std::vector<float>& samples, std::vector<std::size_t>& ends) const override {
        for (const auto& channel : channels_) {
            for (const auto& number : channel) {
                float v = 0;
                if (number != "null") std::from_chars(number.data(), number.data() + number.size(), v);
                samples.push_back(v);
            }
            ends.push_back(samples.size());
        }
    }

    mutable std::atomic<int> texts_written{0};

private:
    std::string head_;
    std::string tail_;
    std::vector<std::vector<std::string>> channels_;
};

}  // namespace tessel::test
