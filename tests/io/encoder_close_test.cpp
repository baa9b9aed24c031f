// A recording whose file reports an error when it is closed (a network file system, or delayed allocation on a full
// disk or an exhausted quota, telling only then that written data could not be stored) must not finish as a success:
// for every format `finish` fails with the format's last write step and the system's reason, the close is still
// logged, and the take stays on disk exactly as far as a healthy finish leaves it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/open_regular_file.h"
#include "io/encoders/create_recorder_encoder.h"
#include "support/failing_calls.h"
#include "temp_dir.h"

namespace tessel {
namespace {

std::size_t close_failures_logged_for(const std::string& path) {
    std::size_t n = 0;
    for (const auto& entry : log::get_logs())
        n += entry.message.starts_with("closing the file failed") &&
             entry.message.find("path=\"" + path + "\"") != std::string::npos;
    return n;
}

// Records 20 blocks of a stereo tone with one flush on the way; `close_error` (0: none) is what the file's close
// reports when the recording is finished. Returns the outcome of `finish`.
AudioResult record(const std::string& path, const RecordingFormat& format, int close_error) {
    auto opened = create_recorder_encoder(path, 48000, 2, format, true);
    if (!opened) return std::move(opened).error();
    auto encoder = std::move(opened).value();
    std::vector<float> block(2 * 1024);
    for (int b = 0; b < 20; ++b) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = 0.3f * static_cast<float>(std::sin(0.03 * double(b * block.size() + i)));
        if (auto written = encoder->write(block); !written) return written;
        if (b == 9) {
            if (auto flushed = encoder->flush(); !flushed) return flushed;
        }
    }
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

}  // namespace
}  // namespace tessel
