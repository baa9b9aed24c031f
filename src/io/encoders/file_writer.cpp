// Buffered, seekable file output shared by every recording encoder.
// Keeps track of what actually reached the disk so headers can describe only that.
#include "io/encoders/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/open_regular_file.h"

namespace tessel {

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      pos_(other.pos_),
      end_(other.end_),
      buffer_(std::move(other.buffer_)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
    if (this != &other) {
        (void)close();  // logged; nobody is left to report it to
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        pos_ = other.pos_;
        end_ = other.end_;
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

FileWriter::~FileWriter() { (void)close(); }  // logged; an encoder reports it from its finish

IoResult FileWriter::create(const std::string& path, bool replace_existing) {
    close();
    int flags = O_WRONLY | O_CREAT;
    // Exclusive creation closes the gap between "does it exist?" and "create it": a file that
    // appears in between is never replaced, and a symbolic link in its place is not followed.
    flags |= replace_existing ? O_TRUNC : O_EXCL;
    // A FIFO or device in the path's place is refused (and never truncated) instead of blocking the recorder.
    auto opened = open_regular_file(path, flags, 0644);
    if (!opened) {
        return Unexpected(opened.error().text);
    }
    fd_ = *opened;
    path_ = path;
    pos_ = 0;
    end_ = 0;
    buffer_.clear();
    buffer_.reserve(kBufferSize);
    return {};
}

IoResult FileWriter::write_all(const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            pos_ += done;
            end_ = std::max(end_, pos_);
            return Unexpected(os_error_text(err));
        }
        if (n == 0) {
            pos_ += done;
            end_ = std::max(end_, pos_);
            return Unexpected(std::string("failed to write whole buffer"));
        }
        done += static_cast<std::size_t>(n);
    }
    pos_ += done;
    end_ = std::max(end_, pos_);
    return {};
}

IoResult FileWriter::write(const void* data, std::size_t size) {
    if (fd_ < 0) {
        return Unexpected(std::string("file is not open"));
    }
    auto bytes = static_cast<const std::uint8_t*>(data);
    if (buffer_.size() + size > kBufferSize) {
        if (auto flushed = flush(); !flushed) {
            return flushed;
        }
    }
    if (size >= kBufferSize) {
        return write_all(bytes, size);
    }
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return {};
}

IoResult FileWriter::flush() {
    if (fd_ < 0) {
        return Unexpected(std::string("file is not open"));
    }
    if (buffer_.empty()) {
        return {};
    }
    std::uint64_t before = pos_;
    IoResult written = write_all(buffer_.data(), buffer_.size());
    // Keep only what did not reach the file, so a later flush does not write bytes twice.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_ - before));
    return written;
}

IoResult FileWriter::seek(std::uint64_t offset) {
    if (fd_ < 0) {
        return Unexpected(std::string("file is not open"));
    }
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return Unexpected(os_error_text(errno));
    }
    pos_ = offset;
    return {};
}

IoResult FileWriter::seek_end() {
    if (fd_ < 0) {
        return Unexpected(std::string("file is not open"));
    }
    off_t at = ::lseek(fd_, 0, SEEK_END);
    if (at < 0) {
        return Unexpected(os_error_text(errno));
    }
    pos_ = static_cast<std::uint64_t>(at);
    return {};
}

IoResult FileWriter::write_direct(const void* data, std::size_t size) {
    if (fd_ < 0) {
        return Unexpected(std::string("file is not open"));
    }
    return write_all(static_cast<const std::uint8_t*>(data), size);
}

IoResult FileWriter::truncate(std::uint64_t size) {
    if (fd_ < 0) {
        return Unexpected(std::string("file is not open"));
    }
    buffer_.clear();
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        return Unexpected(os_error_text(errno));
    }
    end_ = size;
    if (pos_ > size) {
        return seek(size);
    }
    return {};
}

IoResult FileWriter::close() {
    IoResult result;
    if (fd_ >= 0) {
        if (::close(fd_) != 0) {
            result = Unexpected(os_error_text(errno));
            log::warn("qova_tessel_lib::audio::pipeline::output", "closing the file failed",
                      {log::field("path", path_), log::field("error", result.error())});
        }
        fd_ = -1;
    }
    buffer_.clear();
    return result;
}

}  // namespace tessel
