// A recording whose file reports an error when it is closed (a network file system, or delayed allocation on a full
// disk or an exhausted quota, telling only then that written data could not be stored) must not finish as a success:
// for every format `finish` fails with the format's last write step and the system's reason, the close is still
// logged, and the take stays on disk exactly as far as a healthy finish leaves it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/open_regular_file.h"
#include "io/encoders/create_recorder_encoder.h"
#include "support/failing_calls.h"
#include "temp_dir.h"
#include "support/tool_run.h"

namespace tessel {
namespace {

std::size_t close_failures_logged_for(const std::string& path) {
    std::size_t n = 0;
    for (const auto& entry : log::get_logs())
        n += entry.message.starts_with("closing the file failed") &&
             entry.message.find("path=\"" + path + "\"") != std::string::npos;
    return n;
}

// An encoder that has taken 20 blocks of a stereo tone, flushed after the tenth: the last ten wait (in part) in its
// buffer, not yet on disk.
Expected<std::unique_ptr<RecorderEncoder>, AudioError> encode_tone(const std::string& path, const RecordingFormat& format) {
    auto opened = create_recorder_encoder(path, 48000, 2, format, true);
    if (!opened) return opened;
    std::vector<float> block(2 * 1024);
    for (int b = 0; b < 20; ++b) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = 0.3f * static_cast<float>(std::sin(0.03 * double(b * block.size() + i)));
        if (auto written = (*opened)->write(block); !written) return Unexpected(std::move(written).error());
        if (b == 9) {
            if (auto flushed = (*opened)->flush(); !flushed) return Unexpected(std::move(flushed).error());
        }
    }
    return opened;
}

// Records the tone; `close_error` (0: none) is what the file's close reports when the recording is finished.
// Returns the outcome of `finish`.
AudioResult record(const std::string& path, const RecordingFormat& format, int close_error) {
    auto encoded = encode_tone(path, format);
    if (!encoded) return std::move(encoded).error();
    auto encoder = std::move(encoded).value();
    test::fail_next_close(close_error);
    AudioResult finished = encoder->finish();
    test::fail_next_close(0);
    return finished;
}

TEST(RecordingClose, FailingCloseFailsTheFinishOfEveryFormat) {
    log::set_console(false);
    test::TempDir dir;
    const struct {
        const char* file;
        RecordingFormat format;
        const char* step;  // the format's last write step, which the failed close undoes
    } formats[] = {
        {"a.wav", RecordingFormat{RecordingFormat::Wav{WavBitDepth::I24}}, "flush wav"},
        {"a.aiff", RecordingFormat{RecordingFormat::Aiff{PcmBitDepth::I16}}, "flush aiff"},
        {"a.flac", RecordingFormat{RecordingFormat::Flac{PcmBitDepth::I16, FlacCompression::Fast}}, "flac finalize"},
        {"a.opus", RecordingFormat{RecordingFormat::Opus{64000, OpusApplication::Audio}}, "opus finalize flush"},
        {"a.mp3", RecordingFormat{RecordingFormat::Mp3{128}}, "mp3 finalize flush"},
    };
    for (const auto& f : formats) {
        for (const int error : {EIO, ENOSPC, EDQUOT}) {
            SCOPED_TRACE(std::string(f.file) + " with " + os_error_text(error));
            log::clear_logs();
            const std::string healthy = dir.file(std::string("healthy-") + f.file), failed = dir.file(f.file);
            ASSERT_TRUE(record(healthy, f.format, 0));
            EXPECT_EQ(close_failures_logged_for(healthy), 0u);

            const AudioResult finished = record(failed, f.format, error);
            ASSERT_FALSE(finished) << "a recording whose close failed finished as a success";
            EXPECT_EQ(finished.error().display(), "audio stream error: " + std::string(f.step) + ": " + os_error_text(error));
            EXPECT_EQ(close_failures_logged_for(failed), 1u) << "the close is still logged with its path";
            // Nothing is removed or cut: the file holds what a healthy finish leaves (an Ogg stream differs only in
            // its clock-made serial number, not in its length).
            ASSERT_TRUE(std::filesystem::exists(failed));
            EXPECT_EQ(std::filesystem::file_size(failed), std::filesystem::file_size(healthy));
            EXPECT_GT(std::filesystem::file_size(failed), 4000u);
            std::filesystem::remove(healthy);
            std::filesystem::remove(failed);
        }
    }
}

// A codec that refuses the last frames of a recording fails `finish`, but what it encoded before is kept: the pages
// and frames waiting in the write buffer still reach the file instead of being dropped with it. (FLAC: below.)
TEST(RecordingFinish, CodecRefusingTheLastFramesKeepsWhatWasEncodedBefore) {
    log::set_console(false);
    test::TempDir dir;
    const struct {
        const char* file;
        RecordingFormat format;
        const char* error;
    } formats[] = {
        {"a.opus", RecordingFormat{RecordingFormat::Opus{64000, OpusApplication::Audio}},
         "audio stream error: opus final encode: opus_encode_float: internal error"},
        {"a.mp3", RecordingFormat{RecordingFormat::Mp3{128}}, "audio stream error: mp3 final flush: InvalidState"},
    };
    for (const auto& f : formats) {
        SCOPED_TRACE(f.file);
        // What the encoder had made before finishing: all of it pushed to a reference file.
        const std::string reference = dir.file(std::string("ref-") + f.file), failed = dir.file(f.file);
        auto encoded = encode_tone(reference, f.format);
        ASSERT_TRUE(encoded);
        ASSERT_TRUE((*encoded)->flush());
        const auto encoded_before_finish = std::filesystem::file_size(reference);
        ASSERT_TRUE((*encoded)->finish());

        encoded = encode_tone(failed, f.format);
        ASSERT_TRUE(encoded);
        ASSERT_LT(std::filesystem::file_size(failed), encoded_before_finish) << "part of it waits in the buffer";
        test::fail_codec_calls(true);
        const AudioResult finished = (*encoded)->finish();
        test::fail_codec_calls(false);
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().display(), f.error);
        EXPECT_EQ(std::filesystem::file_size(failed), encoded_before_finish);
    }
}

// A FLAC stream encoder that fails to finish without an I/O error (its own allocation, say) leaves the frames it made
// in the write buffer: they reach the file, which then ends at its last whole frame with STREAMINFO counting exactly
// those samples, so it plays to there.
TEST(RecordingFinish, FlacEncoderFailingToFinishKeepsItsWholeFrames) {
    log::set_console(false);
    test::TempDir dir;
    const std::string path = dir.file("a.flac");
    auto encoded = encode_tone(path, RecordingFormat{RecordingFormat::Flac{PcmBitDepth::I16, FlacCompression::Fast}});
    ASSERT_TRUE(encoded);
    test::fail_codec_calls(true);
    const AudioResult finished = (*encoded)->finish();
    test::fail_codec_calls(false);
    ASSERT_FALSE(finished);
    EXPECT_TRUE(finished.error().display().starts_with("audio stream error: flac finalize: ")) << finished.error().display();

    auto check = test::run_tool("flac -t -s " + test::shell_quote(path));
    EXPECT_EQ(check.status, 0) << check.out;
    // 20 blocks of 1024 frames in frames of 1152: 17 whole frames were made; the encoder held the rest.
    auto total = test::run_tool("metaflac --show-total-samples " + test::shell_quote(path));
    ASSERT_EQ(total.status, 0) << total.out;
    EXPECT_EQ(total.out, "19584\n");
}

}  // namespace
}  // namespace tessel
