// Buffered, seekable file output shared by every recording encoder.
// Keeps track of what actually reached the disk so headers can describe only that.
#include "io/encoders/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

// Makes room for a new file at `path` when what stands there may be replaced: a regular file or a link (symbolic or
// a second name of another file) is removed, so the new take never writes through it into the file it names.
// Anything else (a folder, a FIFO, a device) stays, and the answer is true: the opening that follows refuses it.
Expected<bool, std::string> remove_replaceable(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return Unexpected(os_error_text(errno));
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return true;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Unexpected(os_error_text(errno));
    return false;
}

}  // namespace

IoResult FileWriter::create(const std::string& path, bool replace_existing) {
    close();
    // Exclusive creation closes the gap between "does it exist?" and "create it": a file that appears in between is
    // never replaced, and a link in its place is not followed. A replacement removes what stands at the path first
    // and then creates exclusively too; a link planted between the two makes the creation fail instead of being
    // written through.
    int flags = O_WRONLY | O_CREAT | O_EXCL;
    if (replace_existing) {
        auto kept = remove_replaceable(path);
        if (!kept) return Unexpected(kept.error());
        // What stays is opened (never followed) only to be refused for what it is.
        if (*kept) flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
    }
    // A FIFO or device in the path's place is refused instead of blocking the recorder.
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

IoResult FileWriter::in_place() const {
    if (fd_ < 0) return {};
    struct stat at_path {}, written {};
    if (::lstat(path_.c_str(), &at_path) != 0) {
        return Unexpected("the file is no longer at its path: " + os_error_text(errno));
    }
    if (::fstat(fd_, &written) != 0) return Unexpected(os_error_text(errno));
    if (at_path.st_dev != written.st_dev || at_path.st_ino != written.st_ino) {
        return Unexpected(std::string("another file took its place at its path"));
    }
    return {};
}

IoResult FileWriter::close() {
    IoResult result;
    if (fd_ >= 0) {
        result = in_place();
        if (!result) {
            log::warn("qova_tessel_lib::audio::pipeline::output", "the recording's file is gone",
                      {log::field("path", path_), log::field("error", result.error())});
        }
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

void FileWriter::discard() {
    if (fd_ >= 0 && in_place()) ::unlink(path_.c_str());
    buffer_.clear();
    (void)close();  // nothing is kept whatever closing says
}

}  // namespace tessel
