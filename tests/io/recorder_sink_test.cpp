// The recorder sink loop: progress and flush cadence, the final event, the AAC and channel
// refusals, a copy taken mid-recording, and a recording that runs out of disk.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <future>

#include "core/log.h"
#include "core/open_regular_file.h"
#include "io/recorder/recorder_sink.h"
#include "support/failing_calls.h"
#include "support/recording_emitter.h"
#include "temp_dir.h"
#include "support/tool_run.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

class FakeClock final : public RecorderClock {
public:
    std::chrono::steady_clock::time_point now() override { return t; }
    void sleep_for(std::chrono::nanoseconds d) override { t += d; }
    std::chrono::steady_clock::time_point t{};
};

// Hands out `blocks` blocks on time (one period of the clock each), then stops.
class FakeSource final : public RecorderBlockSource {
public:
    FakeSource(FakeClock& clock, long blocks, std::uint32_t rate) : clock_(clock), left_(blocks), rate_(rate) {}
    bool next_block() override {
        if (left_-- <= 0) return false;
        clock_.t += std::chrono::nanoseconds(1024ll * 1'000'000'000 / rate_);
        return true;
    }
    void fill_block(std::span<float> block) override {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.25f * static_cast<float>(std::sin(0.05 * double(n_++)));
        ++filled;
        if (on_block) on_block(filled);
    }
    std::optional<std::string_view> lost_input() override {
        return lost_from(filled) ? std::optional<std::string_view>("mic") : std::nullopt;
    }
    long filled = 0;
    std::function<void(long)> on_block;
    std::function<bool(long)> lost_from = [](long) { return false; };  // by blocks filled so far

private:
    FakeClock& clock_;
    long left_;
    std::uint32_t rate_;
    std::uint64_t n_ = 0;
};

RecorderSinkArgs args_for(std::shared_ptr<test::RecordingEmitter> emitter, std::string path, RecordingFormat format,
                          std::uint16_t channels = 2) {
    RecorderSinkArgs a;
    a.app = AppHandle(emitter);
    a.path = std::move(path);
    a.node_id = "rec-1";
    a.sample_rate = 48000;
    a.channels = channels;
    a.format = format;
    return a;
}

const RecordingFormat kWavF32{RecordingFormat::Wav{WavBitDepth::F32}};

TEST(RecorderSink, ProgressEveryTwelfthBlockAndFinalEvent) {
    test::TempDir dir;
    auto emitter = std::make_shared<test::RecordingEmitter>();
    FakeClock clock;
    FakeSource source(clock, 100, 48000);
    run_recorder_sink(args_for(emitter, dir.file("a.wav"), kWavF32), source, clock);

    auto events = emitter->named("audio://recorder_progress");
    ASSERT_GE(events.size(), 3u);
    // 50 ms start delay + 10 blocks of 21.33 ms = 263 ms: the tenth block brings the first event.
    EXPECT_EQ(events[0].payload, (nlohmann::json{{"frames", 10240}, {"nodeId", "rec-1"}, {"sampleRate", 48000}}));
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].payload["frames"].get<std::uint64_t>() - events[i - 1].payload["frames"].get<std::uint64_t>(),
                  12u * 1024);
    }
    EXPECT_EQ(events.back().payload,
              (nlohmann::json{{"frames", 102400}, {"nodeId", "rec-1"}, {"sampleRate", 48000}, {"stopped", true}}));
    EXPECT_EQ(events.back().payload.dump(), R"({"frames":102400,"nodeId":"rec-1","sampleRate":48000,"stopped":true})");
    EXPECT_EQ(std::filesystem::file_size(dir.file("a.wav")), 58u + 102400 * 8);
}

TEST(RecorderSink, CopyTakenMidRecordingIsValidUpToTheLastFlush) {
    test::TempDir dir;
    auto emitter = std::make_shared<test::RecordingEmitter>();
    for (const char* name : {"a.wav", "a.aiff"}) {
        SCOPED_TRACE(name);
        FakeClock clock;
        FakeSource source(clock, 200, 48000);
        std::string path = dir.file(name), copy = dir.file(std::string("copy-") + name);
        // First flush: the first block that completes 2 s after the start, i.e. block 92
        // (50 ms + 92 x 21.33 ms = 2.013 s). The copy is taken while block 120 is being made.
        source.on_block = [&](long n) {
            if (n == 120) std::filesystem::copy_file(path, copy);
        };
        RecordingFormat format = std::string(name).ends_with(".wav") ? RecordingFormat{RecordingFormat::Wav{WavBitDepth::I16}}
                                                                     : RecordingFormat{RecordingFormat::Aiff{PcmBitDepth::I16}};
        run_recorder_sink(args_for(emitter, path, format), source, clock);
        auto samples = test::run_tool("soxi -s " + test::shell_quote(copy));
        EXPECT_EQ(samples.status, 0) << samples.out;
        EXPECT_EQ(std::stol(samples.out), 92 * 1024);
        auto whole = test::run_tool("soxi -s " + test::shell_quote(path));
        EXPECT_EQ(std::stol(whole.out), 200 * 1024);
    }
}

TEST(RecorderSink, AacSendsOneErrorEventAndCreatesNoFile) {
    test::TempDir dir;
    auto emitter = std::make_shared<test::RecordingEmitter>();
    FakeClock clock;
    FakeSource source(clock, 10, 48000);
    run_recorder_sink(args_for(emitter, dir.file("a.m4a"), RecordingFormat{RecordingFormat::Aac{}}), source, clock);
    auto events = emitter->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(),
              R"({"error":"audio stream error: AAC recording is macOS-only","frames":0,"nodeId":"rec-1","sampleRate":48000,"stopped":true})");
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.m4a")));
    EXPECT_EQ(source.filled, 0);
}

TEST(RecorderSink, TooManyChannelsIsRefusedBeforeAnyBlock) {
    test::TempDir dir;
    auto emitter = std::make_shared<test::RecordingEmitter>();
    FakeClock clock;
    FakeSource source(clock, 10, 48000);
    run_recorder_sink(args_for(emitter, dir.file("a.mp3"), RecordingFormat{RecordingFormat::Mp3{128}}, 3), source, clock);
    auto events = emitter->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["error"], "invalid graph: 3 channels requested; this format allows 1..2");
    EXPECT_EQ(source.filled, 0);
}

TEST(RecorderSink, StoppedBeforeTheFirstBlockLeavesAHeaderOnlyFile) {
    test::TempDir dir;
    auto emitter = std::make_shared<test::RecordingEmitter>();
    FakeClock clock;
    FakeSource source(clock, 0, 48000);
    run_recorder_sink(args_for(emitter, dir.file("a.wav"), RecordingFormat{RecordingFormat::Wav{WavBitDepth::I16}}), source,
                      clock);
    auto events = emitter->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), R"({"frames":0,"nodeId":"rec-1","sampleRate":48000,"stopped":true})");
    EXPECT_EQ(std::filesystem::file_size(dir.file("a.wav")), 44u);
}

// A file whose close fails when the recording is finished (its last data may never have reached the disk) ends the
// recording as a failed write does: the final event carries the reason in "error" and finishing is logged as failed.
// The take stays whole on disk.
TEST(RecorderSink, FailingCloseAtTheEndIsReportedInTheFinalEvent) {
    test::TempDir dir;
    log::set_console(false);
    log::clear_logs();
    auto emitter = std::make_shared<test::RecordingEmitter>();
    FakeClock clock;
    FakeSource source(clock, 100, 48000);
    // After the last block the next close is the file's, when the recorder finishes it.
    source.on_block = [](long n) {
        if (n == 100) test::fail_next_close(EIO);
    };
    run_recorder_sink(args_for(emitter, dir.file("a.wav"), kWavF32), source, clock);
    test::fail_next_close(0);

    auto events = emitter->named("audio://recorder_progress");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload, (nlohmann::json{{"error", "audio stream error: flush wav: " + os_error_text(EIO)},
                                                     {"frames", 102400},
                                                     {"nodeId", "rec-1"},
                                                     {"sampleRate", 48000},
                                                     {"stopped", true}}));
    auto logged = [](std::string_view message) {
        std::size_t n = 0;
        for (const auto& entry : log::get_logs()) n += entry.message.starts_with(message);
        return n;
    };
    EXPECT_EQ(logged("closing the file failed"), 1u);
    EXPECT_EQ(logged("recorder finalize failed"), 1u);
    EXPECT_EQ(std::filesystem::file_size(dir.file("a.wav")), 58u + 102400 * 8);
}

// An input that stops delivering (its device or audio server gone) is logged once per loss while the recording goes
// on: the take keeps its full length and the progress events their usual keys. A one-check blip is not reported.
TEST(RecorderSink, LostInputIsLoggedOnceAndTheRecordingGoesOn) {
    test::TempDir dir;
    log::set_console(false);
    log::clear_logs();
    auto emitter = std::make_shared<test::RecordingEmitter>();
    FakeClock clock;
    FakeSource source(clock, 400, 48000);
    // Lost from block 100 to 200 and again from 300 on; a blip of 12 blocks spans one progress check.
    source.lost_from = [](long n) { return (n >= 48 && n < 60) || (n >= 100 && n < 200) || n >= 300; };
    run_recorder_sink(args_for(emitter, dir.file("a.wav"), kWavF32), source, clock);

    std::vector<std::string> lost;
    for (const auto& entry : log::get_logs())
        if (entry.message.starts_with("recorder input lost")) lost.push_back(entry.message);
    EXPECT_EQ(lost, (std::vector<std::string>{"recorder input lost node=rec-1 source=mic",
                                              "recorder input lost node=rec-1 source=mic"}));
    auto events = emitter->named("audio://recorder_progress");
    ASSERT_GT(events.size(), 30u);
    for (const auto& e : events) {
        std::set<std::string> keys;
        for (const auto& [key, value] : e.payload.items()) keys.insert(key);
        keys.erase("stopped");
        EXPECT_EQ(keys, (std::set<std::string>{"frames", "nodeId", "sampleRate"})) << e.payload.dump();
    }
    EXPECT_EQ(events.back().payload["frames"], 400 * 1024);
    EXPECT_EQ(std::filesystem::file_size(dir.file("a.wav")), 58u + 400 * 1024 * 8);
}

// A recording target that is a FIFO or a device is refused at once, for every format, and never written to. A
// FIFO without a reader used to block the recorder thread in its open for ever, so stopping the pipeline (which
// joins that thread) hung the audio thread.
// The folder of a running take is removed (or renamed away): the encoder's writes go on into a file nobody can open
// any more, so the take must end saying so, not "stopped" as if the file were there.
TEST(RecorderSink, ATakeWhoseFolderDisappearsEndsWithAnError) {
    log::set_console(false);
    const RecordingFormat formats[] = {
        kWavF32,
        RecordingFormat{RecordingFormat::Aiff{PcmBitDepth::I16}},
        RecordingFormat{RecordingFormat::Flac{PcmBitDepth::I16, FlacCompression::Fast}},
        RecordingFormat{RecordingFormat::Mp3{128}},
        RecordingFormat{RecordingFormat::Opus{64000, OpusApplication::Audio}},
    };
    for (bool renamed : {false, true}) {
        for (const auto& format : formats) {
            SCOPED_TRACE(std::string(renamed ? "renamed" : "removed") + " folder, " + std::string(recording_format_kind_name(format)));
            test::TempDir dir;
            const std::string folder = dir.file("takes");
            std::filesystem::create_directory(folder);
            auto emitter = std::make_shared<test::RecordingEmitter>();
            FakeClock clock;
            FakeSource source(clock, 40, 48000);
            source.on_block = [&](long filled) {
                if (filled != 20) return;
                if (renamed)
                    std::filesystem::rename(folder, dir.file("moved"));
                else
                    std::filesystem::remove_all(folder);
            };
            run_recorder_sink(args_for(emitter, folder + "/take", format), source, clock);
            auto events = emitter->events();
            ASSERT_FALSE(events.empty());
            const auto& last = events.back().payload;
            EXPECT_EQ(last["stopped"], true);
            ASSERT_TRUE(last.contains("error")) << last.dump();
            const std::string error = last["error"];
            EXPECT_EQ(error.rfind("audio stream error: ", 0), 0u) << error;
            EXPECT_NE(error.find("the file is no longer at its path: No such file or directory (os error 2)"),
                      std::string::npos)
                << error;
        }
    }
}

TEST(RecorderSink, NonRegularTargetsAreRefusedWithoutBlocking) {
    test::TempDir dir;
    const std::string lonely = dir.file("lonely.fifo"), read_fifo = dir.file("read.fifo");
    ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
    int reader = ::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const struct {
        const char* name;
        RecordingFormat format;
        const char* step;
    } formats[] = {
        {"wav", kWavF32, "create "},
        {"aiff", RecordingFormat{RecordingFormat::Aiff{PcmBitDepth::I16}}, "create "},
        {"flac", RecordingFormat{RecordingFormat::Flac{PcmBitDepth::I16, FlacCompression::Fast}}, "flac create "},
        {"mp3", RecordingFormat{RecordingFormat::Mp3{128}}, "create "},
        {"opus", RecordingFormat{RecordingFormat::Opus{64000, OpusApplication::Audio}}, "create "},
    };
    const std::pair<std::string, std::string> targets[] = {
        {lonely, "No such device or address (os error 6)"},  // a FIFO without a reader
        {read_fifo, "not a regular file"},
        {"/dev/null", "not a regular file"},
    };
    for (const auto& f : formats) {
        for (const auto& [path, cause] : targets) {
            SCOPED_TRACE(std::string(f.name) + " to " + path);
            auto emitter = std::make_shared<test::RecordingEmitter>();
            auto done = std::async(std::launch::async, [&, &path = path] {
                FakeClock clock;
                FakeSource source(clock, 10, 48000);
                RecorderSinkArgs a = args_for(emitter, path, f.format);
                a.allow_overwrite = true;
                run_recorder_sink(std::move(a), source, clock);
                return source.filled;
            });
            const bool finished = done.wait_for(10s) == std::future_status::ready;
            EXPECT_TRUE(finished) << "the recorder blocked on its target";
            // A recorder stuck in its open (the fault this guards against) is let go so the test can end.
            int drain = -1;
            while (done.wait_for(10ms) != std::future_status::ready) {
                if (drain < 0) drain = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
                char sink[65536];
                while (drain >= 0 && ::read(drain, sink, sizeof sink) > 0) {
                }
            }
            if (drain >= 0) ::close(drain);
            EXPECT_EQ(done.get(), 0);
            auto events = emitter->events();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].payload["error"], "audio stream error: " + std::string(f.step) + path + ": " + cause);
            EXPECT_EQ(events[0].payload["stopped"], true);
        }
    }
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "something was written into the FIFO";
    ::close(reader);
}

// Runs a recording in a child process whose writes are limited (`limit_bytes`, 0 = none) and which
// writes the final event's payload to `event_out`. Returns the child's exit status.
int record_in_child(const std::string& path, const std::string& event_out, rlim_t limit_bytes, RecordingFormat format) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        if (limit_bytes > 0) {
            rlimit lim{limit_bytes, limit_bytes};
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        auto emitter = std::make_shared<test::RecordingEmitter>();
        FakeClock clock;
        FakeSource source(clock, 5000, 48000);
        RecorderSinkArgs a = args_for(emitter, path, format);
        run_recorder_sink(std::move(a), source, clock);
        auto events = emitter->named("audio://recorder_progress");
        std::ofstream(event_out) << (events.empty() ? "" : events.back().payload.dump()) << "\n" << source.filled;
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// What record_in_child wrote: the final event's payload (its text kept for messages) and the blocks pulled.
struct ChildRecording {
    std::string line;
    nlohmann::json payload;
    long filled = 0;
};

ChildRecording read_child_recording(const std::string& event_file) {
    ChildRecording out;
    std::ifstream in(event_file);
    std::getline(in, out.line);
    in >> out.filled;
    out.payload = nlohmann::json::parse(out.line);
    return out;
}

void expect_failed_recording_is_reported_and_readable(const std::string& path, const std::string& event_file,
                                                      const std::string& cause) {
    auto [line, payload, filled] = read_child_recording(event_file);
    ASSERT_TRUE(payload.contains("error")) << line;
    EXPECT_NE(payload["error"].get<std::string>().find("audio stream error: write wav: " + cause), std::string::npos)
        << line;
    EXPECT_EQ(payload["stopped"], true);
    EXPECT_LT(filled, 5000) << "no block is pulled after a write failure";
    auto samples = test::run_tool("soxi -s " + test::shell_quote(path));
    ASSERT_EQ(samples.status, 0) << samples.out;
    // The header describes what reached the disk, up to the block whose write failed.
    const auto on_disk = (std::filesystem::file_size(path) - 58) / 8;
    EXPECT_LE(std::stoul(samples.out), on_disk);
    EXPECT_GT(std::stoul(samples.out) + 1024, on_disk);
    EXPECT_GT(std::stoul(samples.out), 10000u);
}

// A FLAC recording cut off by a write failure ends at its last whole frame, and its STREAMINFO counts exactly the
// samples of the frames on disk (MD5 unset, as it is unknown), so every frame that reached the disk plays.
void expect_cut_flac_ends_at_a_whole_frame(const std::string& path, const std::string& event_file,
                                           const std::string& cause) {
    auto [line, payload, filled] = read_child_recording(event_file);
    EXPECT_EQ(payload.value("error", ""), "audio stream error: flac write: " + cause) << line;
    EXPECT_LT(filled, 5000) << "no block is pulled after a write failure";
    auto test = test::run_tool("flac -t -s " + test::shell_quote(path));
    EXPECT_EQ(test.status, 0) << test.out;
    auto total = test::run_tool("metaflac --show-total-samples " + test::shell_quote(path));
    ASSERT_EQ(total.status, 0) << total.out;
    EXPECT_GT(std::stoul(total.out), 40000u) << "most of what was written survives";
    auto md5 = test::run_tool("metaflac --show-md5sum " + test::shell_quote(path));
    EXPECT_EQ(md5.out, std::string(32, '0') + "\n");
    // Every sample the header counts decodes, and no more (16-bit stereo: 4 bytes a frame).
    auto decoded = test::run_tool("flac -d -c -s --force-raw-format --endian=little --sign=signed " +
                                  test::shell_quote(path) + " | wc -c");
    ASSERT_EQ(decoded.status, 0) << decoded.out;
    EXPECT_EQ(std::stoul(decoded.out), std::stoul(total.out) * 4);
}

const RecordingFormat kFlacFast{RecordingFormat::Flac{PcmBitDepth::I16, FlacCompression::Fast}};

// An Ogg Opus recording cut off by a write failure keeps the pages that reached the disk (the stream then has no
// end-of-stream page, which players accept), and what it holds decodes.
void expect_cut_opus_keeps_its_pages(const std::string& path, const std::string& event_file, const std::string& cause) {
    auto [line, payload, filled] = read_child_recording(event_file);
    EXPECT_EQ(payload.value("error", ""), "audio stream error: ogg write: " + cause) << line;
    EXPECT_LT(filled, 5000) << "no block is pulled after a write failure";
    EXPECT_GT(std::filesystem::file_size(path), 100'000u) << "most of what was written survives";
    auto info = test::run_tool("opusinfo " + test::shell_quote(path));
    EXPECT_NE(info.out.find("Encoded with Qova Tessel"), std::string::npos) << info.out;
    // 48 kHz stereo 16-bit: 192,000 bytes a second; ten seconds or more must decode.
    auto decoded = test::run_tool("opusdec --quiet --rate 48000 --force-wav " + test::shell_quote(path) + " - | wc -c");
    ASSERT_EQ(decoded.status, 0) << decoded.out;
    EXPECT_GT(std::stoul(decoded.out), 1'920'000u);
}

// The formats checked after a failed write, each with what its file must then show.
const struct {
    const char* file;
    RecordingFormat format;
    void (*expect)(const std::string& path, const std::string& event_file, const std::string& cause);
} kCutRecordings[] = {
    {"a.wav", kWavF32, expect_failed_recording_is_reported_and_readable},
    {"a.flac", kFlacFast, expect_cut_flac_ends_at_a_whole_frame},
    {"a.opus", RecordingFormat{RecordingFormat::Opus{64000, OpusApplication::Audio}}, expect_cut_opus_keeps_its_pages},
};

TEST(RecorderSink, FileSizeLimitEndsTheRecordingWithAnErrorAndAPlayableFile) {
    test::TempDir dir;
    for (const auto& c : kCutRecordings) {
        SCOPED_TRACE(c.file);
        std::string path = dir.file(c.file), event = dir.file("event.json");
        ASSERT_EQ(record_in_child(path, event, 300'000, c.format), 0);
        c.expect(path, event, "File too large (os error 27)");
    }
}

TEST(RecorderSink, FullDiskEndsTheRecordingWithAnErrorAndAPlayableFile) {
    test::TempDir dir;
    auto mount_point = dir.path() / "small";
    std::filesystem::create_directory(mount_point);
    if (::geteuid() != 0 || ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    for (const auto& c : kCutRecordings) {
        SCOPED_TRACE(c.file);
        std::string path = (mount_point / c.file).string(), event = dir.file("event.json");
        EXPECT_EQ(record_in_child(path, event, 0, c.format), 0);
        c.expect(path, event, "No space left on device (os error 28)");
        std::filesystem::remove(path);  // the next format starts on an empty disk
    }
    ::umount2(mount_point.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace tessel
