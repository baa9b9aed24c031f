// FFmpeg opened on first use: its three libraries bring 48 shared objects and their symbol look-ups, which every
// start of the program paid for before main even when it decoded nothing (see docs/benchmarks.md, start-up).
#include "io/ffmpeg/ffmpeg_library.h"

extern "C" {
#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/version.h>
}

#include <dlfcn.h>

namespace tessel {

std::array<std::string, FfmpegLibrary::kParts> FfmpegLibrary::sonames() {
    return {"libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR),
            "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR),
            "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR)};
}

FfmpegLibrary FfmpegLibrary::open(const std::array<std::string, kParts>& names) {
    FfmpegLibrary library;
    std::array<void*, kParts> handles{};
    for (int part = 0; part < kParts; ++part) {
        // Never closed: the decoders and FFmpeg's log callback live as long as the process.
        handles[part] = ::dlopen(names[part].c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handles[part] == nullptr) {
            const char* why = ::dlerror();
            library.error = "the FFmpeg library " + names[part] + " could not be loaded: " + (why ? why : "not found");
            return library;
        }
    }
    auto find = [&](Part part, const char* name) -> void* {
        void* symbol = ::dlsym(handles[part], name);
        if (symbol == nullptr && library.error.empty())
            library.error = "the FFmpeg library " + names[part] + " has no " + name;
        return symbol;
    };
#define TESSEL_FFMPEG_FIND(part, name) library.name = reinterpret_cast<decltype(&::name)>(find(part, #name));
    TESSEL_FFMPEG_FUNCTIONS(TESSEL_FFMPEG_FIND)
#undef TESSEL_FFMPEG_FIND
    return library;
}

const FfmpegLibrary& ffmpeg_library() {
    static const FfmpegLibrary library = FfmpegLibrary::open(FfmpegLibrary::sonames());
    return library;
}

}  // namespace tessel
