// Counts a run of repeated failures so that a log line is written for the first one and then at powers of two
// (1, 2, 4, 8, ...), and once when the run ends; a failure that repeats many times a second never floods the
// log ring. Used by the LAN sender and the developer bridge; not thread-safe (one owner).
#pragma once

#include <cstdint>
#include <optional>

namespace tessel {

class FailureStreak {
public:
    // Counts one failure; true when this one should be logged (the count is a power of two).
    bool fail() {
        if (count_ < UINT64_MAX) ++count_;
        return (count_ & (count_ - 1)) == 0;
    }
    // Ends the run: the number of failures it held, or none when there was no run.
    std::optional<std::uint64_t> succeed() {
        if (count_ == 0) return std::nullopt;
        const std::uint64_t count = count_;
        count_ = 0;
        return count;
    }
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t count_ = 0;
};

}  // namespace tessel
