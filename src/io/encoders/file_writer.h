// Buffered, seekable file output shared by every recording encoder.
// Keeps track of what actually reached the disk so headers can describe only that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/open_regular_file.h"  // os_error_text

namespace tessel {

// Success, or the operating system's text for an I/O failure.
using IoResult = Expected<void, std::string>;

class FileWriter {
public:
    static constexpr std::size_t kBufferSize = 8192;

    FileWriter() = default;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    FileWriter(FileWriter&& other) noexcept;
    FileWriter& operator=(FileWriter&& other) noexcept;
    ~FileWriter();

    // Creates the file for writing. Without `replace_existing` an existing file (or one that appears
    // in the meantime) makes the call fail and is left untouched; with it, a file or a link at the path is
    // removed and a new file made in its place (a link is never written through).
    IoResult create(const std::string& path, bool replace_existing);

    bool is_open() const { return fd_ >= 0; }

    // Appends through the buffer; full buffers go to the file.
    IoResult write(const void* data, std::size_t size);
    // Pushes the buffer to the file.
    IoResult flush();
    // Moves the file position (the buffer must be empty); offset from the start.
    IoResult seek(std::uint64_t offset);
    IoResult seek_end();
    // Writes straight to the file at the current position: an interrupted write is repeated,
    // one that makes no progress is an error.
    IoResult write_direct(const void* data, std::size_t size);
    // Drops what waits in the buffer and cuts the file to `size` bytes; the position moves back if it was beyond.
    IoResult truncate(std::uint64_t size);
    // Position of the next byte written, counting what waits in the buffer.
    std::uint64_t position() const { return pos_ + buffer_.size(); }
    // Bytes of the file that reached the disk (the file's end as far as this writer made it).
    std::uint64_t bytes_on_disk() const { return end_; }
    // Whether the path still names the file being written: a folder removed or renamed while recording leaves the
    // writes going into a file nobody can open. Fails with a text saying what became of it.
    IoResult in_place() const;
    // Closes the file; what waits in the buffer is dropped (call flush first). A failing close, or a file no longer
    // at its path, is logged with the path and the reason and returned: the data written may not be found, so a
    // caller that finishes a file must treat it as a failed write. Closing a closed writer succeeds.
    IoResult close();
    // Closes the file and removes it (only when the path still names it): for a take that holds nothing a player
    // could read.
    void discard();

private:
    IoResult write_all(const std::uint8_t* data, std::size_t size);

    int fd_ = -1;
    std::string path_;
    std::uint64_t pos_ = 0;
    std::uint64_t end_ = 0;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace tessel
