// A block pacer that a test moves by hand: its sink thread runs exactly the blocks the test grants. Used by the
// fake pipeline services' sink threads, so engine build and reconcile tests step blocks instead of timing them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/rt/block_pacer.h"

namespace tessel::test {

class ManualPacer final : public BlockPacer {
public:
    explicit ManualPacer(std::uint32_t rate = 48000) : rate_(rate) {}

    // Sink thread: returns when the test grants the next block; false once the stop flag is set. The flag is set
    // without a notification (the audio thread only sets it and joins), so a waiting sink looks at it every 1 ms.
    bool wait_next_block(const std::atomic<bool>& stop) override {
        std::unique_lock lock(mutex_);
        ++arrivals_;
        back_.notify_all();
        while (run_ == granted_) {
            if (stop.load(std::memory_order_acquire)) return false;
            granted_cv_.wait_for(lock, std::chrono::milliseconds(1));
        }
        ++run_;
        return true;
    }
    std::uint32_t sample_rate() const override { return rate_; }

    // Test thread: grants `blocks` more blocks and waits until the sink has run them all and is back at the pacer,
    // so whatever it does between blocks (taking over handed-over plans) is done too. With 0, waits until the sink
    // has reached the pacer once. False when that does not happen within `limit`.
    bool step(std::uint64_t blocks, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        granted_ += blocks;
        granted_cv_.notify_all();
        return back_.wait_for(lock, limit, [this] { return run_ == granted_ && arrivals_ > run_; });
    }

    std::uint64_t blocks_run() const {
        std::lock_guard lock(mutex_);
        return run_;
    }

private:
    const std::uint32_t rate_;
    mutable std::mutex mutex_;
    std::condition_variable granted_cv_;  // the test granted blocks
    std::condition_variable back_;        // the sink came back to the pacer
    std::uint64_t granted_ = 0;
    std::uint64_t run_ = 0;       // blocks the sink has started
    std::uint64_t arrivals_ = 0;  // times the sink came to the pacer
};

}  // namespace tessel::test
