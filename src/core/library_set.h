// Shared libraries the program opens when a feature first needs them rather than at its start, so a start that
// never uses the feature maps none of them. Used by the FFmpeg front-end and the webrtcbin stack's function tables.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tessel {

class LibrarySet {
public:
    // Opens each soname in turn, for the life of the process (never closed: what they hand out outlives any owner).
    // `family` names them in the error ("FFmpeg").
    LibrarySet(std::string family, std::span<const std::string> sonames);

    // Library `index`'s symbol `name`; null once anything was missing.
    void* find(std::size_t index, const char* name);
    // Empty while every library opened and every symbol was found; otherwise the first thing missing, as "the FFmpeg
    // library libavformat.so.59 could not be loaded: <why>" or "the FFmpeg library libz.so.1 has no av_read_frame".
    const std::string& error() const { return error_; }

private:
    std::string family_;
    std::vector<std::string> sonames_;
    std::vector<void*> handles_;
    std::string error_;
};

}  // namespace tessel
