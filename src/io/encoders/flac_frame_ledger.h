// Where the whole frames of a FLAC recording end, so that a recording cut off by a failed write can be cut back to
// its last whole frame. Kept by the FLAC encoder's write callback; frames wait in the writer's buffer before they
// reach the disk, so the ledger holds the ends of the frames not yet known to be there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel {

class FlacFrameLedger {
public:
    struct Mark {
        std::uint64_t end = 0;      // the byte after the frame
        std::uint64_t samples = 0;  // samples per channel up to and including the frame
    };

    // The room is made once; add() refuses when it is used up (the caller pushes its buffer to disk and confirms).
    explicit FlacFrameLedger(std::size_t capacity = 4096) { pending_.reserve(capacity); }

    // A frame of `samples` samples per channel was written up to byte `end`. The stream's header counts as a frame
    // of no samples ending where the first frame begins.
    bool add(std::uint64_t end, std::uint64_t samples) {
        if (pending_.size() == pending_.capacity()) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
            if (pending_.size() == pending_.capacity()) return false;
        }
        total_ += samples;
        pending_.push_back({end, total_});
        return true;
    }

    // The file holds its first `on_disk` bytes: every frame ending there or before is whole on disk.
    void confirm(std::uint64_t on_disk) {
        while (head_ < pending_.size() && pending_[head_].end <= on_disk) whole_ = pending_[head_++];
        if (head_ == pending_.size()) {
            pending_.clear();
            head_ = 0;
        }
    }

    // The last frame confirmed whole; end 0 while not even the header is.
    Mark last_whole() const { return whole_; }

private:
    std::vector<Mark> pending_;
    std::size_t head_ = 0;
    std::uint64_t total_ = 0;
    Mark whole_;
};

}  // namespace tessel
