// The real-time half of a CLAP instance: per-port channel buffers and room for 64 parameter events made at
// activation, the node's reading end of the parameter ring, and the per-block process call. Built on the UI main
// thread by activation, then owned by the effect chain on a sink or offload thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "effects/plugin_host.h"
#include "plugins/clap/abi/process.h"
#include "plugins/clap/clap_plugin_handle.h"
#include "plugins/param_ring.h"
#include "plugins/port_buffers.h"

namespace tessel {

// Channel counts of the plug-in's audio ports, input side and output side.
struct ClapPortLayout {
    std::vector<std::uint32_t> inputs;
    std::vector<std::uint32_t> outputs;
};

class ClapNode final : public PluginNode {
public:
    ClapNode(std::shared_ptr<ClapPluginHandle> handle, const ClapPortLayout& layout, std::uint32_t max_block_frames,
             std::uint32_t channels, std::uint32_t latency, std::shared_ptr<ParamRing> ring,
             std::shared_ptr<std::atomic<bool>> node_alive);
    // Stops processing when this node started it, clears node_alive, then releases its share of the plug-in.
    ~ClapNode() override;

    std::uint32_t channels() const override { return channels_; }
    std::uint32_t latency() const override { return latency_; }
    // real-time: process_block over channels() x frames samples.
    void process(float* block, std::size_t frames) override;

    // real-time: one interleaved block in place. Drains up to 64 ring changes into parameter events, starts
    // processing on the first block, calls the plug-in and writes its port-0 output back (the last output
    // channel repeated for wider nodes). A short buffer, no frames or more than max_block_frames: untouched;
    // a failed process call leaves the block as it came.
    void process_block(std::span<float> block, std::size_t frames);

private:
    static std::uint32_t events_size(const clap_abi::InputEvents* list);
    static const clap_abi::EventHeader* events_get(const clap_abi::InputEvents* list, std::uint32_t index);
    static bool events_push(const clap_abi::OutputEvents*, const clap_abi::EventHeader*) { return true; }
    bool ensure_started();

    std::shared_ptr<ClapPluginHandle> handle_;
    const clap_abi::Plugin* plugin_;
    PortBuffers buffers_;
    std::vector<clap_abi::AudioBuffer> inputs_, outputs_;
    std::uint32_t input0_channels_ = 0, output0_buffers_ = 0;
    std::array<clap_abi::EventParamValue, PARAM_CHANGES_PER_BLOCK> events_{};
    std::uint32_t event_count_ = 0;
    clap_abi::InputEvents in_events_{};
    clap_abi::OutputEvents out_events_{};
    ParamRingReader ring_;
    std::shared_ptr<std::atomic<bool>> node_alive_;
    std::uint32_t max_block_frames_;
    std::uint32_t channels_;
    std::uint32_t latency_;
    std::int64_t steady_time_ = 0;
    enum class Start : std::uint8_t { NotYet, Running, Refused } start_ = Start::NotYet;
};

}  // namespace tessel
