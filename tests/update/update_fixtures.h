// Fixtures of the updater's tests: minisign keys made and archives signed by the minisign tool at test time, and
// gzip-compressed tar archives written entry by entry (so a test can plant "../" paths, absolute paths, links,
// devices), by GNU tar (sparse files, as a packager's tar writes them) or header by header (a file far larger than
// the archive's bytes).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sodium.h>

#include "shell/temp_folder.h"

namespace tessel::test {

inline void run_or_throw(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// A password-less minisign key pair in its own folder.
struct MinisignKey {
    TempFolder folder;
    MinisignKey() {
        run_or_throw("minisign -G -W -p '" + folder.path + "/key.pub' -s '" + folder.path + "/key.sec' >/dev/null");
    }
    // The key as the build names it: base64 of the two-line public key file.
    std::string pubkey_setting() const { return base64(slurp(folder.path + "/key.pub")); }
    // Signs `file` (pre-hashed unless `legacy`) with the trusted comment `comment` and returns base64 of the
    // ".minisig" file, as a feed gives it.
    std::string sign(const std::string& file, bool legacy = false, const std::string& comment = "qova-tessel test") const {
        run_or_throw("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + folder.path + "/key.sec' -m '" +
                     file + "' -x '" + file + ".minisig' -t '" + comment + "' >/dev/null");
        return base64(slurp(file + ".minisig"));
    }
};

struct ArchiveEntry {
    enum Kind { File, Folder, Link, HardLink, Device, Fifo } kind = File;
    std::string name;
    std::string content;  // a file's bytes, or a link's target
    int mode = 0644;
};

// Writes the entries, in order, as a gzip-compressed tar (names as given: nothing is cleaned up).
inline void write_archive(const std::string& path, const std::vector<ArchiveEntry>& entries) {
    std::unique_ptr<struct archive, int (*)(struct archive*)> out(archive_write_new(), &archive_write_free);
    archive_write_add_filter_gzip(out.get());
    archive_write_set_format_pax_restricted(out.get());
    if (archive_write_open_filename(out.get(), path.c_str()) != ARCHIVE_OK) throw std::runtime_error("archive open");
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        switch (e.kind) {
            case ArchiveEntry::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), la_int64_t(e.content.size()));
                break;
            case ArchiveEntry::Folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
            case ArchiveEntry::Link:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.content.c_str());
                break;
            case ArchiveEntry::HardLink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.content.c_str());
                break;
            case ArchiveEntry::Device:
                archive_entry_set_filetype(entry.get(), AE_IFCHR);
                archive_entry_set_rdev(entry.get(), makedev(1, 3));  // what /dev/null is
                break;
            case ArchiveEntry::Fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
        }
        archive_write_header(out.get(), entry.get());
        if (e.kind == ArchiveEntry::File) archive_write_data(out.get(), e.content.data(), e.content.size());
    }
    archive_write_close(out.get());
}

// A gzip-compressed tar of one ustar header for a file of `size` bytes and none of its data: what a reader sees
// of a highly compressed bomb before it unpacks anything.
inline void write_header_only(const std::string& path, const std::string& name, std::uint64_t size) {
    std::string header(512, '\0');
    auto field = [&](std::size_t at, std::size_t width, std::uint64_t value) {
        char text[24];
        std::snprintf(text, sizeof text, "%0*llo", int(width - 1), static_cast<unsigned long long>(value));
        header.replace(at, width - 1, text);
    };
    header.replace(0, name.size(), name);
    field(100, 8, 0644);
    field(108, 8, 0);
    field(116, 8, 0);
    field(124, 12, size);
    field(136, 12, 0);
    header[156] = '0';
    header.replace(257, 8, std::string("ustar\0" "00", 8));
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    header.replace(148, 7, std::string(checksum, 6) + '\0');
    std::ofstream(path + ".tar", std::ios::binary) << header;
    run_or_throw("gzip -n -c '" + path + ".tar' > '" + path + "' && rm '" + path + ".tar'");
}

// Packs the folder `top` below `folder` as GNU tar does for a packager: sparse files found and stored as such, in
// tar's own format ("gnu") or the POSIX one ("posix", its sparse form 1.0).
inline void write_sparse_archive(const std::string& path, const std::string& folder, const std::string& top,
                                 const std::string& format) {
    run_or_throw("tar --sparse --format=" + format + " -C '" + folder + "' -czf '" + path + "' '" + top + "'");
}

// The name scripts/package gives the archive of `version`, and the trusted comment it signs it with.
inline std::string package_name(const std::string& version) { return "qova-tessel-" + version + "-linux-x86_64.tar.gz"; }
inline std::string package_comment(const std::string& version) {
    return "qova-tessel " + version + " linux-x86_64 " + package_name(version);
}

// A program that prints its version: what an update archive installs in bin/qova-tessel.
inline std::string version_program(const std::string& version) {
    return "#!/bin/sh\necho 'qova-tessel " + version + "'\n";
}

// The entries of a well-formed update archive of `version`.
inline std::vector<ArchiveEntry> release_tree(const std::string& version) {
    const std::string top = "qova-tessel-" + version + "/";
    return {{ArchiveEntry::Folder, top, "", 0755},
            {ArchiveEntry::Folder, top + "bin", "", 0755},
            {ArchiveEntry::File, top + "bin/qova-tessel", version_program(version), 0755},
            {ArchiveEntry::File, top + "share/applications/app.qova.tessel.desktop", "[Desktop Entry]\n", 0644},
            {ArchiveEntry::Link, top + "share/qova-tessel-program", "../bin/qova-tessel", 0777}};
}

}  // namespace tessel::test
