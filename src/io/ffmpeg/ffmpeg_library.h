// FFmpeg's functions as the decoder calls them, from libraries opened the first time a file or a cue is decoded
// rather than at the program's start. Used by the FFmpeg front-end (ffmpeg_decoder.cpp) only.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <array>
#include <string>

namespace tessel {

// Every FFmpeg function the front-end calls, with the library that holds it.
#define TESSEL_FFMPEG_FUNCTIONS(X)                                                                                       \
    X(avutil, av_frame_alloc) X(avutil, av_frame_free) X(avutil, av_frame_unref) X(avutil, av_free) X(avutil, av_freep) \
    X(avutil, av_log_format_line) X(avutil, av_log_set_callback) X(avutil, av_malloc) X(avutil, av_max_alloc)          \
    X(avutil, av_rescale_q) X(avutil, av_sample_fmt_is_planar) X(avutil, av_strdup) X(avutil, av_strerror)             \
    X(avcodec, av_get_bits_per_sample) X(avcodec, av_packet_alloc) X(avcodec, av_packet_free)                          \
    X(avcodec, av_packet_unref) X(avcodec, avcodec_alloc_context3) X(avcodec, avcodec_find_decoder)                    \
    X(avcodec, avcodec_flush_buffers) X(avcodec, avcodec_free_context) X(avcodec, avcodec_get_name)                    \
    X(avcodec, avcodec_open2) X(avcodec, avcodec_parameters_to_context) X(avcodec, avcodec_receive_frame)              \
    X(avcodec, avcodec_send_packet) X(avformat, av_find_best_stream) X(avformat, av_find_input_format)                 \
    X(avformat, av_read_frame) X(avformat, avformat_alloc_context) X(avformat, avformat_close_input)                   \
    X(avformat, avformat_find_stream_info) X(avformat, avformat_open_input) X(avformat, avformat_seek_file)            \
    X(avformat, avio_alloc_context) X(avformat, avio_context_free) X(avformat, avio_seek)

struct FfmpegLibrary {
    enum Part { avutil, avcodec, avformat, kParts };
    // The shared objects of the FFmpeg these headers belong to ("libavformat.so.59"), in the order they are opened.
    static std::array<std::string, kParts> sonames();
    // Opens the named libraries and looks up every function; on failure `error` says which library or function is
    // missing, and the functions are not to be called.
    static FfmpegLibrary open(const std::array<std::string, kParts>& names);

    std::string error;  // empty once every function was found
#define TESSEL_FFMPEG_POINTER(part, name) decltype(&::name) name = nullptr;
    TESSEL_FFMPEG_FUNCTIONS(TESSEL_FFMPEG_POINTER)
#undef TESSEL_FFMPEG_POINTER
};

// The process's FFmpeg, opened on the first call (from any thread) and kept for the life of the process.
const FfmpegLibrary& ffmpeg_library();

}  // namespace tessel
