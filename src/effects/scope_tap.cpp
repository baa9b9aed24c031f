// Scope rings of waveform and spectrum nodes: one block copy per period on the sink thread,
// a whole-ring copy on the meter tick.
#include "effects/scope_tap.h"

#include <algorithm>
#include <cstring>

#include "effects/block.h"

namespace tessel {

// Keeps the latest frames of a node in a ring that scope_write fills and read_waveform_ring copies
// out, both under the ring's lock. The buffer is sized once for SCOPE_MAX_CHANNELS, so a later
// change of channel count needs no allocation. write_frame is the next frame to overwrite, and
// therefore also where the oldest data starts.
std::shared_ptr<ScopeTap> new_scope_ring(const std::string& node_id, std::uint32_t sample_rate,
                                         std::size_t capacity_frames) {
    auto tap = std::make_shared<ScopeTap>();
    tap->node_id = node_id;
    tap->sample_rate = sample_rate;
    tap->ring = std::make_shared<ScopeRing>();
    tap->ring->capacity_frames = capacity_frames;
    tap->ring->buffer.assign(SCOPE_MAX_CHANNELS * capacity_frames, 0.0f);
    return tap;
}

// real-time: never waits on the lock, never allocates.
void scope_write(ScopeTap& tap, const float* block, std::size_t length) {
    // The channel count follows from the block length: 2048 samples make 2 channels.
    const std::size_t channels = std::clamp<std::size_t>(length / BLOCK_FRAMES, 1, SCOPE_MAX_CHANNELS);
    ScopeRing& ring = *tap.ring;
    std::unique_lock guard(ring.lock, std::try_to_lock);
    if (!guard.owns_lock()) return;
    // Sample offsets are write_frame times the channel count, so a new interleaving starts again
    // at frame 0.
    if (channels != ring.channels) {
        ring.channels = channels;
        ring.write_frame = 0;
    }
    const std::size_t cap = ring.capacity_frames;
    const std::size_t frames = std::min(cap, BLOCK_FRAMES);
    if (frames == 0) return;
    float* dst = ring.buffer.data();
    // Splits the copy at the ring's end. With a capacity of 1500 and write_frame at 1024, 476
    // frames go to the end, 548 to the start, and write_frame becomes 548.
    if (ring.write_frame + frames > cap) {
        const std::size_t first = cap - ring.write_frame;
        std::memcpy(dst + ring.write_frame * channels, block, first * channels * sizeof(float));
        std::memcpy(dst, block + first * channels, (frames - first) * channels * sizeof(float));
        ring.write_frame = ring.write_frame + frames - cap;
    } else {
        std::memcpy(dst + ring.write_frame * channels, block, frames * channels * sizeof(float));
        ring.write_frame += frames;
        if (ring.write_frame == cap) ring.write_frame = 0;
    }
}

ScopeReadout read_waveform_ring(ScopeTap& tap) {
    ScopeRing& ring = *tap.ring;
    // Held for the whole copy; blocks that arrive meanwhile are dropped by scope_write.
    std::lock_guard guard(ring.lock);
    ScopeReadout out;
    out.channels = ring.channels == 0 ? 1 : ring.channels;
    const std::size_t total = out.channels * ring.capacity_frames;
    const std::size_t start = ring.write_frame * out.channels;
    out.samples.reserve(total);
    // From the oldest frame to the buffer's end, then the part before it. Until the ring has
    // filled once, its initial zeros come first.
    out.samples.insert(out.samples.end(), ring.buffer.begin() + static_cast<std::ptrdiff_t>(start),
                       ring.buffer.begin() + static_cast<std::ptrdiff_t>(total));
    out.samples.insert(out.samples.end(), ring.buffer.begin(),
                       ring.buffer.begin() + static_cast<std::ptrdiff_t>(start));
    return out;
}

}  // namespace tessel
