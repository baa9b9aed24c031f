// Unpacks a verified update archive (a gzip-compressed tar with one top folder) into a new folder, the top folder's
// contents becoming the folder's, byte for byte what the archive holds. No entry may leave the folder: absolute
// paths, ".." components, entries written through a link, links to absolute paths or whose target, resolved
// through the other links of the finished tree, lies outside it, and anything but files, folders and symbolic links
// are refused, and the whole unpack fails. Sparse files come out exactly, holes included. The archive is read
// twice: first its headers, against the bounds and the free space, then its contents. The finished tree is flushed
// to the disk before the call returns. Used by the updater's install step.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/expected.h"
#include "update/update_error.h"

namespace tessel::update {

// What an archive may unpack to. An install tree is some tens of megabytes in a few hundred entries; these leave
// room for growth and refuse an archive that would fill the disk.
struct UnpackBounds {
    // The sum of the sizes of its files (a sparse file counts at its full size).
    std::uint64_t total_bytes = std::uint64_t(1) << 30;  // 1 GiB
    // Its entries: files, folders and links alike, the top folder included.
    std::uint64_t entries = 10000;
    // What must stay free on the destination's file system beside the unpacked files.
    std::uint64_t spare_bytes = std::uint64_t(64) << 20;  // 64 MiB
};

// `destination` must not exist; it is created, and on failure removed again with whatever was written below it.
Expected<void, UpdateError> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                           const UnpackBounds& bounds = {});

}  // namespace tessel::update
