// Per-block processing of a VST3 node. Everything the block needs was made at construction: this path takes no
// lock, allocates nothing and makes no system call.
#include "plugins/vst3/vst3_node.h"

#include <algorithm>

namespace tessel {

using namespace vst3_abi;

// Runs interleaved float blocks through a VST3 processor. The constructor lays out the channel
// buffers and the bus records that point into them; process_block then moves pending ring changes
// into the parameter queues, splits the block into the input buffers, calls the plug-in and joins
// its output back. The records stay valid because they and the buffers belong to the same node,
// which cannot be copied.
Vst3Node::Vst3Node(void* processor, const std::vector<std::uint32_t>& input_channels,
                   const std::vector<std::uint32_t>& output_channels, std::uint32_t max_block_frames,
                   std::uint32_t channels, std::uint32_t latency, std::shared_ptr<ParamRing> ring,
                   std::shared_ptr<std::atomic<bool>> node_alive)
    : processor_(processor),
      buffers_(input_channels, output_channels, max_block_frames),
      changes_(Vst3ParameterChanges::make()),
      ring_(std::move(ring)),
      node_alive_(std::move(node_alive)),
      max_block_frames_(max_block_frames),
      channels_(channels),
      latency_(latency) {
    const auto make_bus = [](float** channels, std::uint32_t count) {
        return AudioBusBuffers{static_cast<std::int32_t>(PortBuffers::buffers_of(count)), 0, channels};
    };
    inputs_ = buffers_.input_ports<AudioBusBuffers>(make_bus);
    outputs_ = buffers_.output_ports<AudioBusBuffers>(make_bus);
}

Vst3Node::~Vst3Node() {
    if (node_alive_) node_alive_->store(false, std::memory_order_release);
    if (processor_) release(processor_);
    changes_->release();
}

void Vst3Node::process(float* block, std::size_t frames) {
    process_block(std::span<float>(block, frames * channels_), frames);
}

void Vst3Node::process_block(std::span<float> block, std::size_t frames) {
    // Checked before the ring is drained, so a rejected block leaves its parameter changes queued
    // for the next one.
    if (frames == 0 || frames > max_block_frames_ || block.size() < frames * channels_) return;
    changes_->reset();
    ring_.drain([this](std::uint32_t id, double value) { (void)changes_->add(id, value); },
                Vst3ParameterChanges::POOL);

    const std::size_t width = channels_;
    if (!inputs_.empty()) {
        // The narrower side wins: a 2-channel node feeding a 1-channel bus copies one channel.
        const std::size_t in_channels = std::min<std::size_t>(width, static_cast<std::size_t>(inputs_[0].numChannels));
        split_block(block.data(), width, inputs_[0].channelBuffers32, in_channels, frames);
    }

    // Fields not set below stay zero or null, so the plug-in is handed no other data.
    ProcessData data{};
    data.processMode = kRealtime;
    data.symbolicSampleSize = kSample32;
    data.numSamples = static_cast<std::int32_t>(frames);
    data.numInputs = static_cast<std::int32_t>(inputs_.size());
    data.numOutputs = static_cast<std::int32_t>(outputs_.size());
    data.inputs = inputs_.empty() ? nullptr : inputs_.data();
    data.outputs = outputs_.empty() ? nullptr : outputs_.data();
    data.inputParameterChanges = changes_->parameter_changes();
    const tresult result = vtbl_of<IAudioProcessorVtbl>(processor_).process(processor_, &data);
    // The plug-in wrote to the node's own buffers, so returning before the join is enough to keep
    // the block unchanged.
    if (result != kResultOk || width == 0 || outputs_.empty()) return;

    const AudioBusBuffers& out = outputs_[0];
    join_block(out.channelBuffers32, static_cast<std::size_t>(out.numChannels), block.data(), width, frames);
}

}  // namespace tessel
