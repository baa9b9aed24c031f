// A deterministic effect for engine tests: multiplies by a factor, reports a chosen latency and remembers
// what it was given, so tests can see pairs, sidechains and bypass without the effects library.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "engine/rt/node_processor.h"

namespace tessel::test {

struct TestEffectLog {
    std::size_t calls = 0;
    std::size_t last_block_size = 0;
    std::size_t last_sidechain_size = 0;
    std::vector<float> last_input;  // only kept when `keep_input` is set
    bool keep_input = false;
};

class TestEffect final : public NodeProcessor {
public:
    explicit TestEffect(float factor = 1.0f, std::uint64_t latency = 0, std::shared_ptr<TestEffectLog> log = nullptr)
        : factor_(factor), latency_(latency), log_(std::move(log)) {}

    // real-time: no allocation unless a test asked to keep the input.
    void process(std::span<float> block, std::span<const float> sidechain) override {
        if (log_) {
            ++log_->calls;
            log_->last_block_size = block.size();
            log_->last_sidechain_size = sidechain.size();
            if (log_->keep_input) log_->last_input.assign(block.begin(), block.end());
        }
        for (float& x : block) x *= factor_;
    }
    std::uint64_t latency_frames() const override { return latency_; }

private:
    float factor_;
    std::uint64_t latency_;
    std::shared_ptr<TestEffectLog> log_;
};

}  // namespace tessel::test
