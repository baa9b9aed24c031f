// FFmpeg opened on first use: the libraries these headers belong to give every function the front-end calls, and a
// library that is missing or is not FFmpeg's is named in the error instead of being called.
#include "io/ffmpeg/ffmpeg_library.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(FfmpegLibrary, TheInstalledLibrariesGiveEveryFunction) {
    const FfmpegLibrary& library = ffmpeg_library();
    ASSERT_EQ(library.error, "");
#define TESSEL_EXPECT_FOUND(part, name) EXPECT_NE(library.name, nullptr) << #name;
    TESSEL_FFMPEG_FUNCTIONS(TESSEL_EXPECT_FOUND)
#undef TESSEL_EXPECT_FOUND
    EXPECT_EQ(FfmpegLibrary::sonames()[FfmpegLibrary::avformat].rfind("libavformat.so.", 0), 0u);
}

TEST(FfmpegLibrary, AMissingOrForeignLibraryIsNamed) {
    struct Case {
        FfmpegLibrary::Part part;
        std::string name;
        std::string error_start;
    };
    for (const auto& c : {Case{FfmpegLibrary::avutil, "libavutil.so.0-absent",
                               "the FFmpeg library libavutil.so.0-absent could not be loaded: "},
                          Case{FfmpegLibrary::avcodec, "libavcodec.so.0-absent",
                               "the FFmpeg library libavcodec.so.0-absent could not be loaded: "},
                          Case{FfmpegLibrary::avformat, "libz.so.1", "the FFmpeg library libz.so.1 has no av_find_best_stream"}}) {
        SCOPED_TRACE(c.name);
        auto names = FfmpegLibrary::sonames();
        names[c.part] = c.name;
        const FfmpegLibrary library = FfmpegLibrary::open(names);
        EXPECT_EQ(library.error.substr(0, c.error_start.size()), c.error_start) << library.error;
    }
}

}  // namespace
}  // namespace tessel
