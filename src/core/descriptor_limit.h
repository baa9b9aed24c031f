// The process's open-descriptor limit: raised to its hard value at start (the desktop's soft 1,024 is far below what
// a few WebRTC peers and a pipeline hold), and the headroom left under it, which peer creation checks before it
// makes another connection. Called by start-up (the application and tessel-cmd) and the WebRTC handshake steps.
#pragma once

#include <cstdint>
#include <optional>

namespace tessel {

struct DescriptorLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

// Sets the soft limit to the hard one; the limits in force afterwards (the old ones when the raise is refused),
// none when they cannot be read.
std::optional<DescriptorLimit> raise_descriptor_limit();

// How many more descriptors the process may open under its soft limit now: the limit less those open. 0 when the
// process is at the limit (the count itself needs one), none when the count cannot be made.
std::optional<std::uint64_t> free_descriptors();

}  // namespace tessel
