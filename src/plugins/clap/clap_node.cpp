// Per-block processing of a CLAP node. Everything the block needs was made at construction: this path takes no
// lock, allocates nothing and makes no system call.
#include "plugins/clap/clap_node.h"

#include <algorithm>

namespace tessel {
namespace {
// CLAP reserves this value as the invalid id.
constexpr std::uint32_t ALL_ONES_ID = 0xFFFFFFFFu;
}  // namespace

// The members are initialised in declaration order: handle_ takes the share first, and plugin_ is
// then read from the member, as the parameter is empty after the move.
ClapNode::ClapNode(std::shared_ptr<ClapPluginHandle> handle, const ClapPortLayout& layout,
                   std::uint32_t max_block_frames, std::uint32_t channels, std::uint32_t latency,
                   std::shared_ptr<ParamRing> ring, std::shared_ptr<std::atomic<bool>> node_alive)
    : handle_(std::move(handle)),
      plugin_(handle_->plugin()),
      buffers_(layout.inputs, layout.outputs, max_block_frames),
      ring_(std::move(ring)),
      node_alive_(std::move(node_alive)),
      max_block_frames_(max_block_frames),
      channels_(channels),
      latency_(latency) {
    // The port structs point into channel arrays owned by buffers_, so they stay valid as long as
    // the node does. Only 32-bit samples are offered; the 64-bit pointer is null.
    inputs_ = buffers_.input_ports<clap_abi::AudioBuffer>([](float** channels, std::uint32_t count) {
        return clap_abi::AudioBuffer{channels, nullptr, count, 0, 0};
    });
    outputs_ = buffers_.output_ports<clap_abi::AudioBuffer>([](float** channels, std::uint32_t count) {
        return clap_abi::AudioBuffer{channels, nullptr, count, 0, 0};
    });
    // Zero, for a plug-in without inputs, makes process_block skip the copy into port 0; the
    // output count below does the same for the copy back.
    input0_channels_ = layout.inputs.empty() ? 0 : layout.inputs[0];
    output0_buffers_ = layout.outputs.empty() ? 0 : PortBuffers::buffers_of(layout.outputs[0]);
    // The fields that stay the same are filled once, so a block writes only param_id and value.
    // Time 0 applies each change at the block's first frame, and -1 is CLAP's wildcard, so a
    // change is not tied to one note, port, channel or key.
    for (auto& e : events_) {
        e.header = {sizeof(clap_abi::EventParamValue), 0, clap_abi::CORE_EVENT_SPACE, clap_abi::EVENT_PARAM_VALUE, 0};
        e.cookie = nullptr;
        e.note_id = -1;
        e.port_index = -1;
        e.channel = -1;
        e.key = -1;
    }
    // Both lists carry this node's address as their context, so the node must not move in memory.
    in_events_ = {this, events_size, events_get};
    out_events_ = {this, events_push};
}

ClapNode::~ClapNode() {
    if (start_ == Start::Running) {
        if (plugin_->stop_processing) plugin_->stop_processing(plugin_);
        // Cleared after stopping so that the handle's destructor does not stop the plug-in a
        // second time.
        handle_->processing.store(false, std::memory_order_release);
    }
    node_alive_->store(false, std::memory_order_release);
    handle_.reset();
}

std::uint32_t ClapNode::events_size(const clap_abi::InputEvents* list) {
    return static_cast<const ClapNode*>(list->ctx)->event_count_;
}

const clap_abi::EventHeader* ClapNode::events_get(const clap_abi::InputEvents* list, std::uint32_t index) {
    const auto* node = static_cast<const ClapNode*>(list->ctx);
    // Slots past the count still hold events of earlier blocks. After a block with 3 changes and
    // then one with 1, index 1 must give null.
    return index < node->event_count_ ? &node->events_[index].header : nullptr;
}

// real-time: the plug-in is started on the thread that processes it, before its first process call.
bool ClapNode::ensure_started() {
    if (start_ == Start::NotYet) {
        // A plug-in without start_processing counts as started.
        if (!plugin_->start_processing || plugin_->start_processing(plugin_)) {
            start_ = Start::Running;
            handle_->processing.store(true, std::memory_order_release);
        } else {
            // A refusal is final for this node: later blocks return early without asking again,
            // and their audio passes through unchanged.
            start_ = Start::Refused;
            handle_->start_failed.store(true, std::memory_order_release);
        }
    }
    return start_ == Start::Running;
}

// real-time
void ClapNode::process(float* block, std::size_t frames) {
    process_block(std::span<float>(block, frames * channels_), frames);
}

// real-time
void ClapNode::process_block(std::span<float> block, std::size_t frames) {
    // Checked before the ring is drained, so a rejected block loses no parameter changes; they
    // wait for the next accepted one.
    if (frames == 0 || frames > max_block_frames_ || block.size() < frames * channels_) return;
    event_count_ = 0;
    ring_.drain([&](std::uint32_t id, double value) {
        if (id == ALL_ONES_ID) return;  // consumed, counted, but no plug-in has this id
        auto& e = events_[event_count_++];
        e.param_id = id;
        e.value = value;
    });
    // Comes after the drain, so the ring keeps emptying even when the plug-in refused to start;
    // those changes are dropped.
    if (!ensure_started()) return;
    const std::size_t n = frames;
    // Copies only channels that both sides have: a stereo block into a mono port 0 gives min(2, 1)
    // = 1, the first channel.
    const std::uint32_t deinterleave = std::min(channels_, input0_channels_);
    if (deinterleave > 0) split_block(block.data(), channels_, inputs_[0].data32, deinterleave, n);
    clap_abi::Process proc{};
    proc.steady_time = steady_time_;
    proc.frames_count = static_cast<std::uint32_t>(n);
    // Null tells a CLAP plug-in that the host has no transport.
    proc.transport = nullptr;
    proc.audio_inputs = inputs_.data();
    proc.audio_outputs = outputs_.data();
    proc.audio_inputs_count = static_cast<std::uint32_t>(inputs_.size());
    proc.audio_outputs_count = static_cast<std::uint32_t>(outputs_.size());
    proc.in_events = &in_events_;
    proc.out_events = &out_events_;
    const bool ok = plugin_->process && clap_abi::process_succeeded(plugin_->process(plugin_, &proc));
    if (ok && channels_ > 0 && output0_buffers_ > 0) {
        join_block(outputs_[0].data32, output0_buffers_, block.data(), channels_, n);
    }
    // Counts frames handed to the plug-in, including blocks whose process call failed: after two
    // blocks of 512 it is 1024. Rejected blocks and a refused start do not advance it.
    steady_time_ = (steady_time_ + static_cast<std::int64_t>(n)) & INT64_MAX;
}

}  // namespace tessel
