// Channel buffers of a plug-in's audio ports and the copies between them and an interleaved block, shared by
// the CLAP and VST3 nodes: each fills its own ABI's port records over these buffers. Made on the UI main
// thread at activation; the copies run on the node's processing thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel {

// Zeroed buffers of max_block_frames samples, one a channel of every port (a port that reports 0 channels
// still gets one), the input ports' first and the output ports' after them, and one array of channel pointers
// over them in that order. Moving it keeps every pointer valid.
class PortBuffers {
public:
    PortBuffers(const std::vector<std::uint32_t>& input_channels, const std::vector<std::uint32_t>& output_channels,
                std::uint32_t max_block_frames);

    // The buffers a port that reports `channels` channels gets.
    static std::uint32_t buffers_of(std::uint32_t channels) { return std::max<std::uint32_t>(channels, 1); }

    // One port record a port, in port order: make(first channel pointer of the port, its reported channels).
    template <typename Port, typename Make>
    std::vector<Port> input_ports(Make make) {
        return ports<Port>(input_channels_, channel_pointers_.data(), make);
    }
    template <typename Port, typename Make>
    std::vector<Port> output_ports(Make make) {
        return ports<Port>(output_channels_, channel_pointers_.data() + input_buffers_, make);
    }

private:
    template <typename Port, typename Make>
    static std::vector<Port> ports(const std::vector<std::uint32_t>& counts, float** next, Make& make) {
        std::vector<Port> out;
        out.reserve(counts.size());
        for (auto c : counts) {
            out.push_back(make(next, c));
            next += buffers_of(c);
        }
        return out;
    }

    std::vector<std::uint32_t> input_channels_, output_channels_;
    std::size_t input_buffers_ = 0;
    std::vector<float> storage_;
    std::vector<float*> channel_pointers_;
};

// real-time: channels 0 .. count - 1 of `frames` frames of an interleaved block of `width` channels (count <=
// width) into channels[0 .. count - 1].
void split_block(const float* block, std::size_t width, float* const* channels, std::size_t count,
                 std::size_t frames);

// real-time: every channel of an interleaved block of `width` channels from channels[j], the last of the
// `count` (count >= 1) repeated for the channels beyond them. Two channel pointers may name one buffer.
void join_block(float* const* channels, std::size_t count, float* block, std::size_t width, std::size_t frames);

}  // namespace tessel
