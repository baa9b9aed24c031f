// Opens a path a user named (an audio file to play, a recording target) without ever blocking on it:
// FIFOs, devices and folders are refused before a byte moves. Used by the file decoder and the recorders' writer.
#pragma once

#include <string>

#include "core/expected.h"

namespace tessel {

// Why a path could not be opened: the operating system refused (its text), or the path names something other
// than a regular file (`not_regular`, text "not a regular file"), which callers may report under their own step.
struct FileOpenError {
    bool not_regular = false;
    std::string text;
};

// Opens `path` with `flags` (O_CLOEXEC is always added; O_TRUNC is applied only once the file is known to be a
// regular one) and returns the descriptor, which the caller closes.
Expected<int, FileOpenError> open_regular_file(const std::string& path, int flags, unsigned mode = 0);

// The operating system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace tessel
