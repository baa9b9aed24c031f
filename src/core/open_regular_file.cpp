// Opens a path a user named (an audio file to play, a recording target) without ever blocking on it:
// FIFOs, devices and folders are refused before a byte moves. Used by the file decoder and the recorders' writer.
#include "core/open_regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessel {

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Expected<int, FileOpenError> open_regular_file(const std::string& path, int flags, unsigned mode) {
    // Opening a FIFO blocks until its other end is opened, so the open itself must not wait; truncating waits until
    // the descriptor is known to be a regular file, so a device or FIFO in the path's place is never written to.
    const bool truncate = (flags & O_TRUNC) != 0;
    int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        return Unexpected(FileOpenError{false, os_error_text(errno)});
    }
    auto fail = [fd](FileOpenError error) {
        ::close(fd);
        return Unexpected(std::move(error));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail({false, os_error_text(errno)});
    }
    if (!S_ISREG(st.st_mode)) {
        return fail({true, "not a regular file"});
    }
    int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        return fail({false, os_error_text(errno)});
    }
    if (truncate && ::ftruncate(fd, 0) != 0) {
        return fail({false, os_error_text(errno)});
    }
    return fd;
}

}  // namespace tessel
