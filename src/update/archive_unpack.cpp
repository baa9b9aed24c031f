// See archive_unpack.h.
#include "update/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace tessel::update {

namespace fs = std::filesystem;

namespace {

UpdateError refused(const std::string& reason) {
    return update_error("The update archive was refused: " + reason, "UnsafeArchive(\"" + reason + "\")");
}

UpdateError unreadable(const std::string& reason) {
    return update_error("The update archive could not be unpacked: " + reason, "Archive(\"" + reason + "\")");
}

// The path below the top folder, checked: relative, without "." or ".." components. Empty for the top folder.
Expected<fs::path, UpdateError> inner_path(const std::string& name, std::string& top) {
    if (name.empty()) return Unexpected(refused("an entry without a name"));
    if (name[0] == '/') return Unexpected(refused("the absolute path " + name));
    fs::path inner;
    bool first = true;
    for (const auto& part : fs::path(name)) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        if (text == "..") return Unexpected(refused("the path " + name + " leaves its folder"));
        if (first) {
            if (top.empty()) top = text;
            if (text != top) return Unexpected(refused("the path " + name + " is outside the top folder " + top));
            first = false;
            continue;
        }
        inner /= part;
    }
    return inner;
}

// Whether `target`, read from the folder of `link` (both below the unpacked folder), stays inside it.
bool stays_inside(const fs::path& link, const std::string& target) {
    if (target.empty() || target[0] == '/') return false;
    int depth = 0;
    for (const auto& part : link.parent_path() / target) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        depth += text == ".." ? -1 : 1;
        if (depth < 0) return false;
    }
    return true;
}

// No folder on the way to `inner` may be a link: writing through one could land outside.
bool through_link(const fs::path& destination, const fs::path& inner) {
    fs::path at = destination;
    for (const auto& part : inner.parent_path()) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Expected<void, UpdateError> unpack_archive(const fs::path& archive, const fs::path& destination) {
    std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(), &archive_read_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
        return Unexpected(unreadable(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "open"));
    std::error_code ec;
    if (fs::exists(destination, ec) || !fs::create_directories(destination, ec) || ec)
        return Unexpected(unreadable("cannot create " + destination.string() + ": " + ec.message()));

    std::string top;
    bool any = false;
    archive_entry* entry = nullptr;
    while (true) {
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK && next != ARCHIVE_WARN) return Unexpected(unreadable(archive_error_string(reader.get())));
        const char* raw_name = archive_entry_pathname(entry);
        auto inner = inner_path(raw_name ? raw_name : "", top);
        if (!inner) return Unexpected(inner.error());
        if (inner->empty()) continue;  // the top folder itself
        any = true;
        const std::string name = raw_name;
        if (through_link(destination, *inner)) return Unexpected(refused("the path " + name + " goes through a link"));
        const fs::path out = destination / *inner;
        const mode_t mode = archive_entry_perm(entry) & 0755;
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            return Unexpected(refused("the hard link " + name + " -> " + hardlink));
        }
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR: {
                struct stat st {};
                if (::lstat(out.c_str(), &st) == 0) {
                    if (!S_ISDIR(st.st_mode)) return Unexpected(refused("the folder " + name + " replaces another entry"));
                    break;
                }
                if (::mkdir(out.c_str(), mode | 0700) != 0)
                    return Unexpected(unreadable("cannot create " + out.string() + ": " + errno_text()));
                break;
            }
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                const std::string link_target = target ? target : "";
                if (!stays_inside(*inner, link_target))
                    return Unexpected(refused("the link " + name + " points to " + link_target + ", outside its folder"));
                fs::create_directories(out.parent_path(), ec);
                if (::symlink(link_target.c_str(), out.c_str()) != 0)
                    return Unexpected(unreadable("cannot create the link " + out.string() + ": " + errno_text()));
                break;
            }
            case AE_IFREG: {
                fs::create_directories(out.parent_path(), ec);
                if (ec) return Unexpected(unreadable("cannot create " + out.parent_path().string() + ": " + ec.message()));
                const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode | 0600);
                if (fd < 0) return Unexpected(unreadable("cannot create " + out.string() + ": " + errno_text()));
                const int written = archive_read_data_into_fd(reader.get(), fd);
                const bool closed = ::close(fd) == 0;
                if (written != ARCHIVE_OK || !closed)
                    return Unexpected(unreadable("cannot write " + out.string() + ": " +
                                                 (archive_error_string(reader.get()) ? archive_error_string(reader.get())
                                                                                     : errno_text())));
                break;
            }
            default: return Unexpected(refused("the entry " + name + " is neither a file, a folder nor a link"));
        }
    }
    if (!any) return Unexpected(refused("it holds no files"));
    return {};
}

}  // namespace tessel::update
