// Unpacks a verified update archive (a gzip-compressed tar with one top folder) into a new folder, the top folder's
// contents becoming the folder's. No entry may leave the folder: absolute paths, ".." components, links whose
// target points out (or absolutely), entries written through a link, and anything but files, folders and links
// are refused, and the whole unpack fails. Used by the updater's install step.
#pragma once

#include <filesystem>

#include "core/expected.h"
#include "update/update_error.h"

namespace tessel::update {

// `destination` must not exist; it is created. On failure, whatever was written below it stays for the caller to
// remove (the updater unpacks into a temporary folder and removes it).
Expected<void, UpdateError> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace tessel::update
