// The real-time half of a VST3 instance: channel buffers and bus records of the main buses, the 64-queue
// parameter-changes object made at activation, the node's reading end of the parameter ring and the per-block
// process call. Built on the UI main thread by activation, then owned by the effect chain on a sink or offload
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "effects/plugin_host.h"
#include "plugins/param_ring.h"
#include "plugins/port_buffers.h"
#include "plugins/vst3/abi/component.h"
#include "plugins/vst3/vst3_com.h"

namespace tessel {

class Vst3Node final : public PluginNode {
public:
    // Takes over one reference of `processor`. `input_channels` and `output_channels` hold the channel count of
    // each main bus (a bus that reports 0 still gets one buffer).
    Vst3Node(void* processor, const std::vector<std::uint32_t>& input_channels,
             const std::vector<std::uint32_t>& output_channels, std::uint32_t max_block_frames,
             std::uint32_t channels, std::uint32_t latency, std::shared_ptr<ParamRing> ring,
             std::shared_ptr<std::atomic<bool>> node_alive);
    // Clears node_alive first, then releases the processor reference and the parameter changes; nothing else of
    // the plug-in is touched (the main thread destroys it).
    ~Vst3Node() override;
    Vst3Node(const Vst3Node&) = delete;
    Vst3Node& operator=(const Vst3Node&) = delete;

    std::uint32_t channels() const override { return channels_; }
    std::uint32_t latency() const override { return latency_; }
    // real-time: process_block over channels() x frames samples.
    void process(float* block, std::size_t frames) override;

    // real-time: one interleaved block in place. Drains up to 64 ring changes into the parameter queues, calls
    // process and writes output bus 0 back (the last output channel repeated for wider nodes). A short buffer, no
    // frames or more than max_block_frames: untouched; a result other than kResultOk leaves the block as it came.
    void process_block(std::span<float> block, std::size_t frames);

private:
    void* processor_;
    PortBuffers buffers_;
    std::vector<vst3_abi::AudioBusBuffers> inputs_, outputs_;
    Vst3ParameterChanges* changes_;
    ParamRingReader ring_;
    std::shared_ptr<std::atomic<bool>> node_alive_;
    std::uint32_t max_block_frames_;
    std::uint32_t channels_;
    std::uint32_t latency_;
};

}  // namespace tessel
