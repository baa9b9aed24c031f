// FFmpeg opened on first use: its three libraries bring 48 shared objects and their symbol look-ups, which every
// start of the program paid for before main even when it decoded nothing (see docs/benchmarks.md, start-up).
#include "io/ffmpeg/ffmpeg_library.h"

extern "C" {
#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/version.h>
}

#include "core/library_set.h"

namespace tessel {

std::array<std::string, FfmpegLibrary::kParts> FfmpegLibrary::sonames() {
    return {"libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR),
            "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR),
            "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR)};
}

FfmpegLibrary FfmpegLibrary::open(const std::array<std::string, kParts>& names) {
    LibrarySet libraries("FFmpeg", names);
    FfmpegLibrary library;
#define TESSEL_FFMPEG_FIND(part, name) library.name = reinterpret_cast<decltype(&::name)>(libraries.find(part, #name));
    TESSEL_FFMPEG_FUNCTIONS(TESSEL_FFMPEG_FIND)
#undef TESSEL_FFMPEG_FIND
    library.error = libraries.error();
    return library;
}

const FfmpegLibrary& ffmpeg_library() {
    static const FfmpegLibrary library = FfmpegLibrary::open(FfmpegLibrary::sonames());
    return library;
}

}  // namespace tessel
