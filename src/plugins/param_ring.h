// The hand-over of plug-in parameter changes to the real-time side: writers (serialised by a lock) push into a
// 512-slot ring, each processing node drains it at the top of a block without locking. Written by the live
// parameter path on the audio thread, read by ClapNode (and later Vst3Node) on a sink or offload thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tessel {

inline constexpr std::size_t PARAM_RING_SLOTS = 512;
inline constexpr std::size_t PARAM_CHANGES_PER_BLOCK = 64;

// The writer's half and the shared slots. Each slot is a sequence lock: -1 while being written, else the
// write sequence of the change it holds.
class ParamRing {
public:
    ParamRing() = default;
    ParamRing(const ParamRing&) = delete;
    ParamRing& operator=(const ParamRing&) = delete;

    // Any thread but a real-time one: stores one change; when it laps a slow reader the oldest changes go.
    void push(std::uint32_t param_id, double value);

    // Sequence number of the next change (acquire): everything below it has been published.
    std::uint64_t write_counter() const { return write_counter_.load(std::memory_order_acquire); }

private:
    friend class ParamRingReader;
    struct Slot {
        std::atomic<std::int64_t> sequence{-1};
        std::atomic<double> value{0.0};
        std::atomic<std::uint32_t> param_id{0};
    };
    static constexpr std::uint64_t MASK = PARAM_RING_SLOTS - 1;

    std::array<Slot, PARAM_RING_SLOTS> slots_{};
    alignas(64) std::atomic<std::uint64_t> write_counter_{0};
    std::mutex writers_;
};

// The writer entry point of the live parameter path.
inline void push_param_change(ParamRing& ring, std::uint32_t param_id, double value) { ring.push(param_id, value); }

// One node's reading end: its own cursor, which starts at the ring's write counter when the node is made, so
// changes written before the node existed are never replayed. Several readers may share one ring.
class ParamRingReader {
public:
    ParamRingReader() = default;
    explicit ParamRingReader(std::shared_ptr<ParamRing> ring)
        : ring_(std::move(ring)), cursor_(ring_ ? ring_->write_counter() : 0) {}

    // real-time: calls deliver(param_id, value) for each change taken, oldest first, at most `limit` of them;
    // a slot being written or already overwritten is skipped and does not count. Returns the number taken.
    template <typename Deliver>
    std::size_t drain(Deliver&& deliver, std::size_t limit = PARAM_CHANGES_PER_BLOCK) {
        if (!ring_) return 0;
        const std::uint64_t end = ring_->write_counter();
        if (end - cursor_ > PARAM_RING_SLOTS) cursor_ = end - PARAM_RING_SLOTS;
        std::size_t taken = 0;
        while (cursor_ != end && taken < limit) {
            const std::uint64_t j = cursor_;
            const ParamRing::Slot& slot = ring_->slots_[j & ParamRing::MASK];
            cursor_ = j + 1;
            if (slot.sequence.load(std::memory_order_acquire) != static_cast<std::int64_t>(j)) continue;
            const std::uint32_t id = slot.param_id.load(std::memory_order_relaxed);
            const double value = slot.value.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (slot.sequence.load(std::memory_order_relaxed) != static_cast<std::int64_t>(j)) continue;
            deliver(id, value);
            ++taken;
        }
        return taken;
    }

    std::uint64_t cursor() const { return cursor_; }

private:
    std::shared_ptr<ParamRing> ring_;
    std::uint64_t cursor_ = 0;
};

}  // namespace tessel
