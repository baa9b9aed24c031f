// What a plan's node step runs: one effect processor working in place on interleaved blocks.
// The effects library's processors are wrapped in it by the effect builder; tests provide their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tessel {

class NodeProcessor {
public:
    virtual ~NodeProcessor() = default;
    // real-time: processes `block` in place; `sidechain` (same layout) is empty when the node has none.
    virtual void process(std::span<float> block, std::span<const float> sidechain) = 0;
    // Latency the processor adds, in frames at the output rate.
    virtual std::uint64_t latency_frames() const { return 0; }
};

using NodeProcessorPtr = std::unique_ptr<NodeProcessor>;

}  // namespace tessel
