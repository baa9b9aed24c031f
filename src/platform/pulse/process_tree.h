// Facts about processes read from /proc: a process's executable and its parent, and whether one process descends
// from another. Used by the PulseAudio host for audio sessions and for per-application capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessel::pulse {

// The full path of the process's executable (/proc/<pid>/exe), or none.
std::optional<std::string> process_exe_path(std::uint32_t process_id);
// The parent process id (/proc/<pid>/stat), or none.
std::optional<std::uint32_t> parent_process(std::uint32_t process_id);
// True when `process_id` is `ancestor` or one of its descendants.
bool is_same_or_descendant(std::uint32_t process_id, std::uint32_t ancestor);

}  // namespace tessel::pulse
