// Per-block processing of a VST3 node. Everything the block needs was made at construction: this path takes no
// lock, allocates nothing and makes no system call.
#include "plugins/vst3/vst3_node.h"

#include <algorithm>

namespace tessel {

using namespace vst3_abi;

Vst3Node::Vst3Node(void* processor, const std::vector<std::uint32_t>& input_channels,
                   const std::vector<std::uint32_t>& output_channels, std::uint32_t max_block_frames,
                   std::uint32_t channels, std::uint32_t latency, std::shared_ptr<ParamRing> ring,
                   std::shared_ptr<std::atomic<bool>> node_alive)
    : processor_(processor),
      changes_(Vst3ParameterChanges::make()),
      ring_(std::move(ring)),
      node_alive_(std::move(node_alive)),
      max_block_frames_(max_block_frames),
      channels_(channels),
      latency_(latency) {
    std::size_t buffers = 0;
    for (auto c : input_channels) buffers += std::max<std::uint32_t>(c, 1);
    for (auto c : output_channels) buffers += std::max<std::uint32_t>(c, 1);
    storage_.assign(buffers * max_block_frames_, 0.0f);
    channel_pointers_.resize(buffers);
    for (std::size_t b = 0; b < buffers; ++b) channel_pointers_[b] = storage_.data() + b * max_block_frames_;
    std::size_t next = 0;
    const auto make_buses = [&](const std::vector<std::uint32_t>& counts, std::vector<AudioBusBuffers>& buses) {
        for (auto c : counts) {
            const std::uint32_t n = std::max<std::uint32_t>(c, 1);
            buses.push_back({static_cast<std::int32_t>(n), 0, channel_pointers_.data() + next});
            next += n;
        }
    };
    make_buses(input_channels, inputs_);
    make_buses(output_channels, outputs_);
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
    if (frames == 0 || frames > max_block_frames_ || block.size() < frames * channels_) return;
    changes_->reset();
    ring_.drain([this](std::uint32_t id, double value) { (void)changes_->add(id, value); },
                Vst3ParameterChanges::POOL);

    const std::size_t width = channels_;
    if (!inputs_.empty()) {
        const std::size_t in_channels = std::min<std::size_t>(width, static_cast<std::size_t>(inputs_[0].numChannels));
        for (std::size_t c = 0; c < in_channels; ++c) {
            float* dst = inputs_[0].channelBuffers32[c];
            for (std::size_t k = 0; k < frames; ++k) dst[k] = block[k * width + c];
        }
    }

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
    if (result != kResultOk || width == 0 || outputs_.empty()) return;

    const AudioBusBuffers& out = outputs_[0];
    const std::size_t last = static_cast<std::size_t>(out.numChannels) - 1;
    for (std::size_t j = 0; j < width; ++j) {
        const float* src = out.channelBuffers32[std::min(j, last)];
        for (std::size_t k = 0; k < frames; ++k) block[k * width + j] = src[k];
    }
}

}  // namespace tessel
