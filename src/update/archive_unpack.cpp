// See archive_unpack.h.
#include "update/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessel::update {

namespace fs = std::filesystem;

namespace {

// Marks an archive whose own contents break a rule. The kind in the second text keeps it apart
// from unreadable, which covers failures to read, write or find room.
UpdateError refused(const std::string& reason) {
    return update_error("The update archive was refused: " + reason, "UnsafeArchive(\"" + reason + "\")");
}

UpdateError unreadable(const std::string& reason) {
    return update_error("The update archive could not be unpacked: " + reason, "Archive(\"" + reason + "\")");
}

// The path below the top folder, checked: relative, without "." or ".." components. Empty for the top folder.
Expected<fs::path, UpdateError> inner_path(const std::string& name, std::string& top) {
    // unpack_into passes an empty string when an entry carries no name at all, so that case ends
    // here too.
    if (name.empty()) return Unexpected(refused("an entry without a name"));
    if (name[0] == '/') return Unexpected(refused("the absolute path " + name));
    fs::path inner;
    bool first = true;
    // Iterating a path gives "." for a leading "./" and an empty last part for a trailing slash;
    // both are skipped. An entry named just "./" therefore returns an empty path and leaves `top`
    // unset.
    for (const auto& part : fs::path(name)) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        if (text == "..") return Unexpected(refused("the path " + name + " leaves its folder"));
        if (first) {
            // `top` is shared by all calls of one unpacking: the first named folder sets it and
            // later entries must match it. With "pkg/bin/x" first, `top` becomes "pkg" and the
            // result is "bin/x"; a later "other/y" is refused.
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
    // Counts the depth after each part, so a path that climbs out and comes back in fails as well.
    // For the link a/b/l, "../../c" goes 1, 2, 1, 0, 1 and passes, while "../../../c" reaches -1.
    // This looks at names alone; resolve_inside later follows the real links.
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
    // Just the parents are looked at; the last part is left to the calls that create the entry. A
    // parent that does not exist yet is no link and will be made as a plain folder.
    for (const auto& part : inner.parent_path()) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

// Reads errno, so it has to run before another call can change it.
std::string errno_text() { return std::strerror(errno); }

// libarchive may have no text for a failure, and a std::string must not be built from null. The
// result is a copy, so it outlives the reader.
std::string archive_text(struct archive* reader, const char* otherwise) {
    const char* text = archive_error_string(reader);
    return text ? text : otherwise;
}

using Reader = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// Each reading opens its own reader, since libarchive goes through an archive forwards once. The
// reader is freed on every way out, including a failed open.
Expected<Reader, UpdateError> open_reader(const fs::path& archive) {
    Reader reader(archive_read_new(), &archive_read_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
        return Unexpected(unreadable(archive_text(reader.get(), "open")));
    return reader;
}

// The first reading: only the headers, against the bounds. The total of the files' sizes.
Expected<std::uint64_t, UpdateError> survey(const fs::path& archive, const UnpackBounds& bounds) {
    auto reader = open_reader(archive);
    if (!reader) return Unexpected(reader.error());
    std::uint64_t entries = 0;
    std::uint64_t total = 0;
    archive_entry* entry = nullptr;
    while (true) {
        const int next = archive_read_next_header(reader->get(), &entry);
        if (next == ARCHIVE_EOF) break;
        // A warning still delivers a usable header, so reading goes on; any other result but the
        // end of the archive stops it.
        if (next != ARCHIVE_OK && next != ARCHIVE_WARN) return Unexpected(unreadable(archive_text(reader->get(), "read")));
        // The current entry is counted before the comparison: with a bound of 10000, the 10001st
        // entry is refused.
        if (++entries > bounds.entries)
            return Unexpected(refused("it holds more than " + std::to_string(bounds.entries) + " entries"));
        // Folders and links count as entries but add no bytes.
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
            return Unexpected(refused("the file " + std::string(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "") +
                                      " has no size"));
        const auto size = std::uint64_t(archive_entry_size(entry));
        // `total` stays at or below the bound, so the subtraction cannot wrap, whereas adding a
        // huge size to `total` could. With a bound of 100 and a total of 70, a file of 30 fits and
        // one of 31 is refused.
        if (size > bounds.total_bytes - total)
            return Unexpected(refused("it unpacks to more than " + std::to_string(bounds.total_bytes) + " bytes"));
        total += size;
    }
    return total;
}

// The folder must already exist, because statvfs answers for the file system that holds it.
Expected<void, UpdateError> check_free_space(const fs::path& folder, std::uint64_t needed, const UnpackBounds& bounds) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0)
        return Unexpected(unreadable("cannot read the free space of " + folder.string() + ": " + errno_text()));
    // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize.
    const std::uint64_t free = std::uint64_t(st.f_bavail) * st.f_frsize;
    // The first comparison keeps the unsigned subtraction from wrapping. With 350 MiB free, 300
    // needed and 64 to spare, 50 would remain, so the unpacking fails.
    if (free < needed || free - needed < bounds.spare_bytes)
        return Unexpected(unreadable("not enough free space in " + folder.string() + " (" + std::to_string(needed) +
                                     " bytes to unpack and " + std::to_string(bounds.spare_bytes) + " to spare, " +
                                     std::to_string(free) + " free)"));
    return {};
}

// A file's data blocks, each at its offset; a gap between them (or after the last, up to the size) is a hole, and
// stays one. The blocks must lie within the size the header gives, which the bounds were checked against.
Expected<void, UpdateError> write_file(struct archive* reader, archive_entry* entry, int fd, const std::string& name) {
    const auto size = std::uint64_t(archive_entry_size(entry));
    while (true) {
        const void* block = nullptr;
        std::size_t length = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader, &block, &length, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK && read != ARCHIVE_WARN) return Unexpected(unreadable(archive_text(reader, "read")));
        // The offset is compared first so that `size - offset` cannot wrap. In a file of 100
        // bytes, a block at 90 may hold 10 bytes but not 11.
        if (offset < 0 || std::uint64_t(offset) > size || length > size - std::uint64_t(offset))
            return Unexpected(refused("the file " + name + " holds data beyond its size"));
        const char* bytes = static_cast<const char*>(block);
        while (length > 0) {
            // pwrite may take fewer bytes than asked, so the loop moves the pointer, the length
            // and the offset on together. Writing at explicit offsets leaves the gaps untouched.
            const ssize_t wrote = ::pwrite(fd, bytes, length, offset);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                return Unexpected(unreadable("cannot write " + name + ": " + errno_text()));
            }
            bytes += wrote;
            length -= std::size_t(wrote);
            offset += wrote;
        }
    }
    // A file that ends in a hole: the hole is as long as the header says.
    if (::ftruncate(fd, off_t(size)) != 0) return Unexpected(unreadable("cannot size " + name + ": " + errno_text()));
    // Covers the file's contents; the folder entry that names it is flushed later by
    // flush_folders.
    if (::fsync(fd) != 0) return Unexpected(unreadable("cannot flush " + name + ": " + errno_text()));
    return {};
}

// A link already made in the tree, kept until all entries exist: `inner` is its path below the
// destination, `name` its path in the archive, for messages, and `target` its text as stored.
struct Link {
    fs::path inner;
    std::string name;
    std::string target;
};

// The most links one resolution follows, as the kernel allows.
constexpr int LINK_HOPS = 40;

// Resolves `link` as the kernel would inside the finished tree at `root`, component by component, following the
// tree's links (only ever looking below `root`); refuses one whose way leaves the tree or loops.
Expected<void, UpdateError> resolve_inside(const fs::path& root, const Link& link) {
    const auto outside = [&] {
        return Unexpected(refused("the link " + link.name + " points to " + link.target + ", outside its folder"));
    };
    std::vector<std::string> at;  // the real folders below `root` reached so far
    // through_link has refused entries with a link among their parents, so these parts can be
    // taken as real folders without resolving them.
    for (const auto& part : link.inner.parent_path()) at.push_back(part.string());
    std::deque<std::string> pending;
    for (const auto& part : fs::path(link.target)) pending.push_back(part.string());
    int hops = 0;
    while (!pending.empty()) {
        const std::string part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "/") return outside();
        if (part == "..") {
            // Catches what stays_inside cannot see. With a/b/s pointing to "../..", a link x to
            // "a/b/s/.." counts as depth 2 by its names, but s leads back to the root, and the
            // last ".." then finds `at` empty.
            if (at.empty()) return outside();
            at.pop_back();
            continue;
        }
        at.push_back(part);
        fs::path here = root;
        for (const auto& step : at) here /= step;
        struct stat st {};
        // A missing name is walked like a folder, so a link to nothing is accepted as long as its
        // way stays inside.
        if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;  // a folder, a file, or nothing
        // Counts the links over the whole resolution, so two links that point to each other end
        // here at the 41st hop.
        if (++hops > LINK_HOPS) return Unexpected(refused("the link " + link.name + " leads through too many links"));
        std::error_code ec;
        const fs::path next = fs::read_symlink(here, ec);
        if (ec) return Unexpected(unreadable("cannot read the link " + here.string() + ": " + ec.message()));
        if (next.is_absolute()) return outside();
        // A relative target starts from the folder that holds the link, so the link's own name is
        // taken off again.
        at.pop_back();
        std::vector<std::string> parts;
        for (const auto& step : next) parts.push_back(step.string());
        // The target's parts go before what is still to walk: if "cur" points to "v/2" and "lib"
        // was left, the walk continues with v, 2, lib.
        pending.insert(pending.begin(), parts.begin(), parts.end());
    }
    return {};
}

// Every file was flushed as it was written; the folders' entries follow, the deepest first.
Expected<void, UpdateError> flush_folders(const fs::path& root) {
    // The iterator gives a folder before its contents, so walking this list backwards flushes
    // children before their parents and the root last.
    std::vector<fs::path> folders{root};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // is_directory follows links, so a link to a folder has to be left out; O_NOFOLLOW below
        // would fail on it.
        if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
    }
    if (ec) return Unexpected(unreadable("cannot list " + root.string() + ": " + ec.message()));
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return Unexpected(unreadable("cannot open " + it->string() + ": " + errno_text()));
        const bool flushed = ::fsync(fd) == 0;
        // Taken before close, which may change errno; it has meaning just when the flush failed.
        const std::string reason = errno_text();
        ::close(fd);
        if (!flushed) return Unexpected(unreadable("cannot flush " + it->string() + ": " + reason));
    }
    return {};
}

// The second reading: creates each entry in archive order, then resolves the links, then flushes
// the folders. On failure it leaves what it has written for unpack_archive to remove.
Expected<void, UpdateError> unpack_into(const fs::path& archive, const fs::path& destination) {
    auto reader = open_reader(archive);
    if (!reader) return Unexpected(reader.error());
    std::string top;
    bool any = false;
    std::vector<Link> links;
    std::error_code ec;
    archive_entry* entry = nullptr;
    while (true) {
        const int next = archive_read_next_header(reader->get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK && next != ARCHIVE_WARN) return Unexpected(unreadable(archive_text(reader->get(), "read")));
        const char* raw_name = archive_entry_pathname(entry);
        auto inner = inner_path(raw_name ? raw_name : "", top);
        if (!inner) return Unexpected(inner.error());
        if (inner->empty()) continue;  // the top folder itself
        any = true;
        const std::string name = raw_name;
        // Must come before anything is created for this entry, since an earlier entry may have put
        // a link on its way. It is refused even if that link points inside the tree.
        if (through_link(destination, *inner)) return Unexpected(refused("the path " + name + " goes through a link"));
        const fs::path out = destination / *inner;
        // Drops the set-user-ID, set-group-ID and sticky bits and write access for group and
        // others: 04777 becomes 0755 and 0666 becomes 0644.
        const mode_t mode = archive_entry_perm(entry) & 0755;
        // libarchive keeps a hard link's target apart from the file type, so the switch below
        // would not notice it.
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            return Unexpected(refused("the hard link " + name + " -> " + hardlink));
        }
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR: {
                struct stat st {};
                // The folder may exist already, made as the parent of an earlier entry or listed
                // twice; it then keeps the mode it has. lstat makes a link to a folder count as
                // another entry.
                if (::lstat(out.c_str(), &st) == 0) {
                    if (!S_ISDIR(st.st_mode)) return Unexpected(refused("the folder " + name + " replaces another entry"));
                    break;
                }
                // An archive may list an entry before its folder. If the parent cannot be made,
                // the mkdir below fails and reports it.
                fs::create_directories(out.parent_path(), ec);
                // The owner's full access is added whatever the archive says, so that later
                // entries can be written into the folder.
                if (::mkdir(out.c_str(), mode | 0700) != 0)
                    return Unexpected(unreadable("cannot create " + out.string() + ": " + errno_text()));
                break;
            }
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                // A missing target becomes an empty one, which stays_inside refuses.
                const std::string link_target = target ? target : "";
                if (!stays_inside(*inner, link_target))
                    return Unexpected(refused("the link " + name + " points to " + link_target + ", outside its folder"));
                fs::create_directories(out.parent_path(), ec);
                // symlink fails when the name exists, so a link cannot replace an earlier entry.
                if (::symlink(link_target.c_str(), out.c_str()) != 0)
                    return Unexpected(unreadable("cannot create the link " + out.string() + ": " + errno_text()));
                links.push_back({*inner, name, link_target});
                break;
            }
            case AE_IFREG: {
                fs::create_directories(out.parent_path(), ec);
                if (ec) return Unexpected(unreadable("cannot create " + out.parent_path().string() + ": " + ec.message()));
                // O_EXCL makes a second entry of the same name fail instead of overwriting the
                // first, and a link at that name is not followed.
                const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode | 0600);
                if (fd < 0) return Unexpected(unreadable("cannot create " + out.string() + ": " + errno_text()));
                auto written = write_file(reader->get(), entry, fd, name);
                // Closed before either result is looked at, so a failed write does not leak the
                // descriptor; the write's error is reported first.
                const bool closed = ::close(fd) == 0;
                if (!written) return Unexpected(written.error());
                if (!closed) return Unexpected(unreadable("cannot write " + out.string() + ": " + errno_text()));
                break;
            }
            default: return Unexpected(refused("the entry " + name + " is neither a file, a folder nor a link"));
        }
    }
    // True of an archive with nothing but its top folder; a single folder below that is enough to
    // pass.
    if (!any) return Unexpected(refused("it holds no files"));
    // Each link was checked alone when it was made; only the whole tree shows where a chain of them leads.
    for (const Link& link : links)
        if (auto inside = resolve_inside(destination, link); !inside) return Unexpected(inside.error());
    return flush_folders(destination);
}

}  // namespace

Expected<void, UpdateError> unpack_archive(const fs::path& archive, const fs::path& destination,
                                           const UnpackBounds& bounds) {
    // Runs before the destination is made, so an archive that breaks the bounds leaves nothing on
    // the disk.
    auto total = survey(archive, bounds);
    if (!total) return Unexpected(total.error());
    std::error_code ec;
    // create_directories returns false for a folder that exists, so going on means this call made
    // it. A failure here returns without removing anything, which leaves an existing folder as it
    // was.
    if (fs::exists(destination, ec) || !fs::create_directories(destination, ec) || ec)
        return Unexpected(unreadable("cannot create " + destination.string() + ": " + ec.message()));
    auto unpacked = check_free_space(destination, *total, bounds);
    if (unpacked) unpacked = unpack_into(archive, destination);
    // `ec` is not looked at afterwards: the caller gets the error that stopped the unpacking, even
    // if the removal fails too.
    if (!unpacked) fs::remove_all(destination, ec);
    return unpacked;
}

}  // namespace tessel::update
