// The audio-file input on files made by ffmpeg in every container it must read: frame counts as
// ffprobe reports them, exact seeks, end-of-file fade and pause, looping, stop, and files that try
// to make the decoder read something else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <future>
#include <mutex>

#include "audio_compare.h"
#include "io/file/audio_file_decoder.h"
#include "io/file/audio_file_reader.h"
#include "io/file/probe_audio_file.h"
#include "io/input_broadcast.h"
#include "support/recording_emitter.h"
#include "temp_dir.h"
#include "support/tool_run.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using test::run_tool;
using test::shell_quote;

// A consumer that is always attached and always drained: collects every sample pushed.
class CollectingOutlet final : public AudioFileOutlet {
public:
    explicit CollectingOutlet(bool attached = true) : attached_(attached) {}
    std::optional<std::size_t> backlog() override {
        if (!attached_) return std::nullopt;
        return 0;
    }
    void push_blocking(std::span<const float> samples, const std::atomic<bool>&, const std::atomic<bool>&,
                       std::chrono::microseconds) override {
        std::lock_guard lock(mutex_);
        if (attached_) collected_.insert(collected_.end(), samples.begin(), samples.end());
        ++pushes_;
    }
    std::vector<float> collected() const {
        std::lock_guard lock(mutex_);
        return collected_;
    }
    std::size_t pushes() const {
        std::lock_guard lock(mutex_);
        return pushes_;
    }

private:
    bool attached_;
    mutable std::mutex mutex_;
    std::vector<float> collected_;
    std::size_t pushes_ = 0;
};

// Lets the test keep reading what the reader thread (which owns its outlet) delivered.
class ForwardingOutlet final : public AudioFileOutlet {
public:
    explicit ForwardingOutlet(std::shared_ptr<CollectingOutlet> to) : to_(std::move(to)) {}
    std::optional<std::size_t> backlog() override { return to_->backlog(); }
    void push_blocking(std::span<const float> s, const std::atomic<bool>& stop, const std::atomic<bool>& pause,
                       std::chrono::microseconds poll) override {
        to_->push_blocking(s, stop, pause, poll);
    }

private:
    std::shared_ptr<CollectingOutlet> to_;
};

struct Container {
    const char* file;
    const char* ffmpeg_args;
    bool lossless;
    unsigned rate = 44100;  // what the file holds (Opus always decodes at 48 kHz)
};

// WAV, AIFF, FLAC, MP3, Ogg Vorbis, AAC in MP4, Matroska, WebM, CAF, ALAC and ADPCM.
const Container kContainers[] = {
    {"pcm.wav", "-c:a pcm_s16le", true},
    {"pcm.aiff", "-c:a pcm_s24be", true},
    {"lossless.flac", "-c:a flac", true},
    {"lame.mp3", "-c:a libmp3lame -b:a 192k", false},
    {"vorbis.ogg", "-c:a libvorbis -q:a 6", false},
    {"aac.m4a", "-c:a aac -b:a 192k", false},
    {"flac.mkv", "-c:a flac", true},
    {"opus.webm", "-c:a libopus -b:a 160k", false, 48000},
    {"pcm.caf", "-c:a pcm_s16le", true},
    {"alac.m4a", "-c:a alac", true},
    {"ima.wav", "-c:a adpcm_ima_wav", false},
};

class AudioFileReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        // 1.3 s of two different tone pairs at 44.1 kHz, handed to ffmpeg as raw floats.
        auto signal = test::test_signal(57330, 2, 44100.0);
        std::ofstream(dir_->file("source.f32"), std::ios::binary)
            .write(reinterpret_cast<const char*>(signal.data()), static_cast<std::streamsize>(signal.size() * sizeof(float)));
    }
    static void TearDownTestSuite() { delete dir_; }

    // The test file of that name, made by ffmpeg on first use.
    static std::string file(const char* name) {
        const std::string path = dir_->file(name);
        if (std::filesystem::exists(path)) return path;
        for (const auto& c : kContainers) {
            if (std::string(c.file) != name) continue;
            auto r = run_tool("ffmpeg -v error -y -f f32le -ar 44100 -ac 2 -i " + shell_quote(dir_->file("source.f32")) + " " +
                              c.ffmpeg_args + " " + shell_quote(path));
            EXPECT_EQ(r.status, 0) << name << ": " << r.out;
        }
        return path;
    }

    // The decoded frame count as ffprobe reports it.
    static std::size_t ffprobe_frames(const std::string& path) {
        auto r = run_tool("ffprobe -v error -select_streams a:0 -show_entries frame=nb_samples -of csv=p=0 " + shell_quote(path));
        std::size_t total = 0;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) total += std::stoul(line);
        return total;
    }

    struct Run {
        std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
        std::shared_ptr<CollectingOutlet> outlet;
        SharedFlag pause = std::make_shared<std::atomic<bool>>(false);
        AudioFileReaderHandle handle;
    };

    static std::unique_ptr<Run> start(const std::string& path, bool paused = false, bool attached = true) {
        auto run = std::make_unique<Run>();
        run->pause->store(paused);
        run->outlet = std::make_shared<CollectingOutlet>(attached);
        auto spawned = spawn_audio_file_reader(AppHandle(run->emitter), "file-1", path,
                                               std::make_unique<ForwardingOutlet>(run->outlet), false, run->pause);
        EXPECT_TRUE(spawned.has_value());
        run->handle = std::move(spawned).value();
        return run;
    }

    // Waits until the reader paused itself at the end of the file.
    static bool wait_for_end(Run& run, std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& e : run.emitter->named("audio://audio_file_progress"))
                if (e.payload["paused"] == true && e.payload["frames"] == 0) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    static test::TempDir* dir_;
};
test::TempDir* AudioFileReaderTest::dir_ = nullptr;

TEST_F(AudioFileReaderTest, EveryContainerPlaysWithTheFrameCountFfprobeReports) {
    for (const auto& c : kContainers) {
        SCOPED_TRACE(c.file);
        const std::string path = file(c.file);
        auto probe = probe_audio_file(path);
        ASSERT_TRUE(probe.has_value()) << probe.error().display();
        EXPECT_EQ(probe->sample_rate, c.rate);
        EXPECT_EQ(probe->channels, 2u);

        auto run = start(path);
        ASSERT_TRUE(wait_for_end(*run));
        EXPECT_TRUE(run->pause->load());
        run->handle.stop_and_join();
        auto got = run->outlet->collected();
        const std::size_t expected = ffprobe_frames(path);
        ASSERT_EQ(got.size() / 2, expected + 128) << "decoded frames plus the 128-frame fade";
        // The fade starts from the last frame and ends in silence.
        EXPECT_EQ(got[got.size() - 1], 0.0f);
        auto reference = test::decode_with_ffmpeg(path, 2, c.rate);
        ASSERT_EQ(reference.size(), expected * 2);
        if (c.lossless) {
            for (std::size_t i = 0; i < reference.size(); ++i) {
                ASSERT_NEAR(got[i], reference[i], 1e-6f) << "sample " << i;
            }
        }
        for (unsigned ch = 0; ch < 2; ++ch) EXPECT_GT(test::best_correlation(reference, got, 2, ch, 0), 0.999);

        auto events = run->emitter->named("audio://audio_file_progress");
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front().payload, (nlohmann::json{{"nodeId", "file-1"}, {"frames", 0}, {"totalFrames", probe->total_frames},
                                                          {"sampleRate", c.rate}, {"channels", 2}, {"stopped", false},
                                                          {"paused", false}}));
        EXPECT_EQ(events.back().payload["stopped"], true);
        EXPECT_EQ(events.back().payload["paused"], false);
    }
}

TEST_F(AudioFileReaderTest, SeeksLandOnTheExactSample) {
    for (const auto& c : kContainers) {
        if (!c.lossless) continue;
        SCOPED_TRACE(c.file);
        const std::string path = file(c.file);
        auto reference = test::decode_with_ffmpeg(path, 2, 44100);
        for (std::int64_t target : {12345, 40000, 1}) {
            auto run = start(path, true);
            run->handle.seek_frame->store(target);
            // The paused reader takes the seek at once; its next paused event shows the new position.
            ASSERT_TRUE(run->emitter->wait_for("audio://audio_file_progress", 2, 10s));
            auto until = std::chrono::steady_clock::now() + 10s;
            while (run->emitter->named("audio://audio_file_progress").back().payload["frames"] != target &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            EXPECT_EQ(run->emitter->named("audio://audio_file_progress").back().payload["paused"], true);
            run->pause->store(false);
            ASSERT_TRUE(wait_for_end(*run));
            run->handle.stop_and_join();
            auto got = run->outlet->collected();
            ASSERT_EQ(got.size() / 2, reference.size() / 2 - static_cast<std::size_t>(target) + 128);
            for (std::size_t i = 0; i < 2048; ++i) {
                ASSERT_NEAR(got[i], reference[static_cast<std::size_t>(target) * 2 + i], 1e-6f) << "sample " << i;
            }
        }
    }
}

TEST_F(AudioFileReaderTest, SeekPastTheEndIsLimitedAndEndsTheFile) {
    auto run = start(file("lossless.flac"), true);
    run->handle.seek_frame->store(10'000'000);
    run->pause->store(false);
    ASSERT_TRUE(wait_for_end(*run));
    run->handle.stop_and_join();
    EXPECT_EQ(run->outlet->collected().size(), 128u * 2);
    bool saw_limit = false;
    for (const auto& e : run->emitter->named("audio://audio_file_progress")) saw_limit |= e.payload["frames"] == 57330;
    EXPECT_TRUE(saw_limit);
}

TEST_F(AudioFileReaderTest, LoopingStartsAgainWithoutPausing) {
    auto run = start(file("pcm.wav"));
    run->handle.looping->store(true);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (run->outlet->collected().size() < 3 * 57330 * 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(run->pause->load());
    run->handle.stop_and_join();
    auto got = run->outlet->collected();
    ASSERT_GE(got.size(), 3u * 57330 * 2);
    // Second pass starts exactly where the first began: no fade, no gap.
    for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(got[57330 * 2 + i], got[i]);
}

TEST_F(AudioFileReaderTest, StopWhilePausedSendsOneFinalEvent) {
    auto run = start(file("pcm.wav"), true);
    ASSERT_TRUE(run->emitter->wait_for("audio://audio_file_progress", 1, 10s));
    run->handle.stop_and_join();
    auto events = run->emitter->named("audio://audio_file_progress");
    EXPECT_EQ(events.back().payload["stopped"], true);
    EXPECT_EQ(events.back().payload["paused"], false);
    int stopped = 0;
    for (const auto& e : events) stopped += e.payload["stopped"] == true;
    EXPECT_EQ(stopped, 1);
    EXPECT_TRUE(run->outlet->collected().empty());
}

TEST_F(AudioFileReaderTest, WithoutAListenerPlaysInRealTime) {
    auto started = std::chrono::steady_clock::now();
    auto run = start(file("pcm.wav"), false, false);
    std::this_thread::sleep_for(300ms);
    // A reader scheduled late may not have moved yet: wait (10 s at most) until it reports a position.
    const auto moved_by = std::chrono::steady_clock::now() + 10s;
    const auto moved = [&] {
        const auto events = run->emitter->named("audio://audio_file_progress");
        return !events.empty() && events.back().payload["frames"] != 0;
    };
    while (!moved() && std::chrono::steady_clock::now() < moved_by) std::this_thread::sleep_for(5ms);
    run->handle.stop_and_join();
    auto elapsed = std::chrono::steady_clock::now() - started;
    auto last = run->emitter->named("audio://audio_file_progress").back().payload["frames"].get<double>() / 44100.0;
    // Position advanced by no more than the time that passed, not by the whole 1.3 s file. How far it got
    // depends on how soon the reader thread was scheduled, so the lower bound only asks that it moved.
    EXPECT_LT(last, std::chrono::duration<double>(elapsed).count() + 0.05);
    EXPECT_GT(last, 0.0);
}

TEST_F(AudioFileReaderTest, ProbeAndReaderErrors) {
    test::TempDir dir;
    std::ofstream(dir.file("noise.wav")) << "this is not audio at all";
    std::ofstream(dir.file("empty.mp3"));
    auto missing = probe_audio_file(dir.file("missing.wav"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "audio stream error: open " + dir.file("missing.wav") + ": No such file or directory (os error 2)");
    auto noise = probe_audio_file(dir.file("noise.wav"));
    ASSERT_FALSE(noise.has_value());
    EXPECT_EQ(noise.error().display().rfind("audio stream error: unsupported format " + dir.file("noise.wav") + ": ", 0), 0u);
    EXPECT_FALSE(probe_audio_file(dir.file("empty.mp3")).has_value());
    auto folder = probe_audio_file(dir.path().string());
    EXPECT_FALSE(folder.has_value());

    // A video-only file has no audio track.
    ASSERT_EQ(run_tool("ffmpeg -v error -y -f lavfi -i color=c=black:s=16x16:d=0.2 -c:v ffv1 " + shell_quote(dir.file("video.mkv"))).status, 0);
    auto video = probe_audio_file(dir.file("video.mkv"));
    ASSERT_FALSE(video.has_value());
    EXPECT_EQ(video.error().display(), "audio stream error: no audio track in " + dir.file("video.mkv"));

    // The reader fails the same way and sends nothing.
    auto emitter = std::make_shared<test::RecordingEmitter>();
    CollectingOutlet outlet;
    std::atomic<bool> stop{false}, loop{false}, pause{false};
    std::atomic<std::int64_t> seek{-1};
    auto error = read_audio_file(AppHandle(emitter), "n", dir.file("video.mkv"), outlet, stop, seek, loop, pause);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().display(), "audio stream error: no audio track");
    EXPECT_TRUE(emitter->events().empty());
}

// Paths that are not regular files are refused at once. A FIFO without a writer used to block the
// open for ever: the probe runs on the audio thread, so every later engine command waited behind it,
// and a reader thread stuck in it could not be stopped.
TEST_F(AudioFileReaderTest, NonRegularFilesAreRefusedWithoutBlocking) {
    test::TempDir dir;
    const std::string fifo = dir.file("fifo.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string paths[] = {fifo, "/dev/zero", dir.path().string()};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const std::string expected = "audio stream error: unsupported format " + path + ": not a regular file";
        auto probed = std::async(std::launch::async, [&] { return probe_audio_file(path); });
        auto emitter = std::make_shared<test::RecordingEmitter>();
        auto read = std::async(std::launch::async, [&] {
            CollectingOutlet outlet;
            std::atomic<bool> stop{false}, loop{false}, pause{false};
            std::atomic<std::int64_t> seek{-1};
            return read_audio_file(AppHandle(emitter), "n", path, outlet, stop, seek, loop, pause);
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        const bool probe_done = probed.wait_until(deadline) == std::future_status::ready;
        const bool read_done = read.wait_until(deadline) == std::future_status::ready;
        EXPECT_TRUE(probe_done) << "the probe blocked on the path";
        EXPECT_TRUE(read_done) << "the reader blocked on the path";
        // Before the fix the opens stay blocked: let them return so the futures can be collected.
        while (path == fifo && (probed.wait_for(0s) != std::future_status::ready ||
                                read.wait_for(0s) != std::future_status::ready)) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(10ms);
        }
        auto probe = probed.get();
        ASSERT_FALSE(probe.has_value());
        EXPECT_EQ(probe.error().display(), expected);
        auto error = read.get();
        ASSERT_FALSE(error);
        EXPECT_EQ(error.error().display(), expected);
        EXPECT_TRUE(emitter->events().empty());
    }
}

// An RF64 header whose ds64 chunk claims 2^60 frames for 1000 frames of 16-bit stereo: the length is the frames the
// bytes after the header hold (the header's own 80 bytes are no audio), in the probe, in the reader's progress events
// and for seeks.
TEST_F(AudioFileReaderTest, LengthClaimedBeyondTheFileIsLimitedByItsSize) {
    test::TempDir dir;
    const std::string path = dir.file("claims.wav");
    {
        auto u16 = [](std::string& out, std::uint16_t v) { out.append({char(v & 0xFF), char(v >> 8)}); };
        auto u32 = [&](std::string& out, std::uint32_t v) { u16(out, v & 0xFFFF), u16(out, v >> 16); };
        auto u64 = [&](std::string& out, std::uint64_t v) { u32(out, std::uint32_t(v)), u32(out, std::uint32_t(v >> 32)); };
        const std::uint64_t claimed = 1ull << 60;
        std::string f = "RF64";
        u32(f, 0xFFFFFFFF);
        f += "WAVEds64";
        u32(f, 28);
        u64(f, claimed * 4 + 36), u64(f, claimed * 4), u64(f, claimed), u32(f, 0);
        f += "fmt ";
        u32(f, 16);
        u16(f, 1), u16(f, 2), u32(f, 48000), u32(f, 48000 * 4), u16(f, 4), u16(f, 16);
        f += "data";
        u32(f, 0xFFFFFFFF);
        for (int i = 0; i < 500; ++i) u64(f, 0x0100'0100'0100'0100ull);  // two frames of 256 in each channel
        std::ofstream(path, std::ios::binary) << f;
    }
    const std::uint64_t limit = 1000;
    auto probe = probe_audio_file(path);
    ASSERT_TRUE(probe.has_value()) << probe.error().display();
    EXPECT_EQ(probe->total_frames, limit);

    // A seek far past the end is limited to that length, so the reader meets the end and pauses itself.
    auto run = start(path, true);
    run->handle.seek_frame->store(std::int64_t(1) << 40);
    run->pause->store(false);
    ASSERT_TRUE(wait_for_end(*run));
    run->handle.stop_and_join();
    auto events = run->emitter->named("audio://audio_file_progress");
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        EXPECT_EQ(e.payload["totalFrames"].get<std::uint64_t>(), probe->total_frames) << e.payload.dump();
        EXPECT_LE(e.payload["frames"].get<std::uint64_t>(), limit) << e.payload.dump();
    }
}

// Files that name other files (playlists, concat lists) must not make the decoder open them.
TEST_F(AudioFileReaderTest, CraftedFilesCannotReachOtherFiles) {
    test::TempDir dir;
    const std::string victim = dir.file("victim.wav");
    ASSERT_TRUE(std::filesystem::copy_file(file("pcm.wav"), victim));
    const std::pair<const char*, std::string> crafted[] = {
        {"list.wav", "ffconcat version 1.0\nfile '" + victim + "'\n"},
        {"list.ffconcat", "ffconcat version 1.0\nfile '" + victim + "'\n"},
        {"play.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.3,\nfile://" + victim + "\n#EXT-X-ENDLIST\n"},
        {"play.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.3,\n" + victim + "\n#EXT-X-ENDLIST\n"},
        {"list.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 5004 RTP/AVP 0\n"},
    };
    int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, victim.c_str(), IN_OPEN | IN_ACCESS), 0);
    for (const auto& [name, text] : crafted) {
        SCOPED_TRACE(name);
        std::ofstream(dir.file(name)) << text;
        auto probe = probe_audio_file(dir.file(name));
        ASSERT_FALSE(probe.has_value());
        EXPECT_EQ(probe.error().display().rfind("audio stream error: unsupported format ", 0), 0u) << probe.error().display();
    }
    char buf[4096];
    EXPECT_LT(::read(watch, buf, sizeof buf), 0) << "the victim file was opened";
    ::close(watch);
}

// A float WAV of the given samples (stereo, 44.1 kHz unless said), written byte by byte.
std::string float_wav(const std::vector<float>& samples, std::uint32_t rate = 44100) {
    auto u16 = [](std::string& out, std::uint16_t v) { out.append({char(v & 0xFF), char(v >> 8)}); };
    auto u32 = [&](std::string& out, std::uint32_t v) { u16(out, v & 0xFFFF), u16(out, v >> 16); };
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 4);
    std::string f = "RIFF";
    u32(f, 36 + data_bytes);
    f += "WAVEfmt ";
    u32(f, 16);
    u16(f, 3), u16(f, 2), u32(f, rate), u32(f, rate * 8), u16(f, 8), u16(f, 32);
    f += "data";
    u32(f, data_bytes);
    for (float x : samples) u32(f, std::bit_cast<std::uint32_t>(x));
    return f;
}

// Samples that are not finite or lie beyond +6 dBFS never leave the decoder: they become silence or the bound, and
// are counted.
TEST_F(AudioFileReaderTest, SamplesOutOfRangeAreBoundedAndCounted) {
    test::TempDir dir;
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> written{std::nanf(""), inf, -inf, 3.2e38f, -3.2e38f, 2.0f, -2.0000002f, 1.5f, -0.25f, 0.0f};
    const std::vector<float> expected{0.0f, 0.0f, 0.0f, 2.0f, -2.0f, 2.0f, -2.0f, 1.5f, -0.25f, 0.0f};
    std::ofstream(dir.file("wild.wav"), std::ios::binary) << float_wav(written);

    auto decoder = AudioFileDecoder::open(dir.file("wild.wav"), true, "no audio track");
    ASSERT_TRUE(decoder.has_value()) << decoder.error().display();
    std::vector<float> decoded;
    for (;;) {
        auto step = (*decoder)->next();
        ASSERT_TRUE(step.has_value()) << step.error().display();
        if (*step == AudioFileDecoder::Step::EndOfStream) break;
        decoded.insert(decoded.end(), (*decoder)->samples().begin(), (*decoder)->samples().end());
    }
    ASSERT_EQ(decoded.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(decoded[i], expected[i]) << "sample " << i;
    EXPECT_EQ((*decoder)->bounded_samples(), 6u);

    // The reader hands on what the decoder bounded.
    auto run = start(dir.file("wild.wav"));
    ASSERT_TRUE(wait_for_end(*run));
    run->handle.stop_and_join();
    auto got = run->outlet->collected();
    ASSERT_GE(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "sample " << i;
}

// A file may claim any rate: at 4 frames a second, 120 ms holds no whole frame, and the reader still plays the file
// to its end instead of waiting for ever for room below a limit of nothing.
TEST_F(AudioFileReaderTest, AFileOfAFewFramesASecondPlaysToItsEnd) {
    test::TempDir dir;
    std::ofstream(dir.file("slow.wav"), std::ios::binary) << float_wav(std::vector<float>(16, 0.5f), 4);
    auto run = start(dir.file("slow.wav"));
    ASSERT_TRUE(wait_for_end(*run));
    run->handle.stop_and_join();
    const auto got = run->outlet->collected();
    ASSERT_EQ(got.size(), 16u + 2 * 128);
    EXPECT_EQ(got[0], 0.5f);
}

// Files made by ffmpeg and then damaged (bytes overwritten at places a seeded generator picks): some decode to
// samples up to 1e38, some start and then fail half-way. Whatever they hold, what reaches the outlet is finite and
// bounded; a file that fails while playing ends with an event that carries the error, so the page can show it on
// the node instead of a file that seems to play on.
TEST_F(AudioFileReaderTest, DamagedFilesStayBoundedAndAFailureReachesThePage) {
    struct Damaged {
        const char* file;
        const char* codec;
        unsigned seed;
        bool fails;  // fails half-way through (the others play to their end)
    };
    const Damaged table[] = {
        {"float.wav", "-c:a pcm_f32le", 27, false},   // samples up to 2.3e38
        {"float.wav", "-c:a pcm_f32le", 43, false},   // up to 3.1e38
        {"lame.mp3", "-c:a libmp3lame", 55, false},   // up to 1.4e5
        {"aac.m4a", "-c:a aac", 15, true},            // "decode: Not yet implemented in FFmpeg, patches welcome"
        {"aac.m4a", "-c:a aac", 49, true},
    };
    test::TempDir dir;
    for (const auto& d : table) {
        SCOPED_TRACE(std::string(d.file) + " seed " + std::to_string(d.seed));
        const std::string clean = dir.file(std::string("clean-") + d.file);
        if (!std::filesystem::exists(clean)) {
            ASSERT_EQ(run_tool(std::string("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 ") +
                               d.codec + " " + shell_quote(clean))
                          .status,
                      0);
        }
        std::ifstream in(clean, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::mt19937 pick(d.seed);
        for (unsigned i = 0; i < 1 + d.seed % 20; ++i) {
            const auto value = static_cast<char>(pick());
            bytes[pick() % bytes.size()] = value;
        }
        const std::string path = dir.file("damaged-" + std::to_string(d.seed) + "-" + d.file);
        std::ofstream(path, std::ios::binary) << bytes;

        auto run = start(path);
        const auto until = std::chrono::steady_clock::now() + 10s;
        const auto ended = [&] {
            for (const auto& e : run->emitter->named("audio://audio_file_progress"))
                if (e.payload["stopped"] == true || (e.payload["paused"] == true && e.payload["frames"] == 0)) return true;
            return false;
        };
        while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(ended());
        run->handle.stop_and_join();

        auto got = run->outlet->collected();
        ASSERT_FALSE(got.empty());
        float peak = 0.0f;
        for (float x : got) {
            ASSERT_TRUE(std::isfinite(x));
            peak = std::max(peak, std::abs(x));
        }
        EXPECT_LE(peak, 2.0f);
        auto events = run->emitter->named("audio://audio_file_progress");
        int stopped = 0;
        for (const auto& e : events) stopped += e.payload["stopped"] == true;
        EXPECT_EQ(stopped, 1);
        const auto& last = events.back().payload;
        EXPECT_EQ(last["stopped"], true);
        if (d.fails) {
            ASSERT_TRUE(last.contains("error")) << last.dump();
            EXPECT_EQ(last["error"].get<std::string>().rfind("audio stream error: decode: ", 0), 0u) << last.dump();
            EXPECT_GT(last["frames"].get<std::uint64_t>(), 0u) << "the file failed after it started";
            EXPECT_FALSE(run->pause->load());
        } else {
            EXPECT_FALSE(last.contains("error")) << last.dump();
        }
    }
}

// Through a real input bridge: the reader keeps a consumer's ring at most 120 ms (plus one packet)
// ahead, and everything it pushes arrives in order.
TEST_F(AudioFileReaderTest, FeedsAnInputBridgeWithBackPressure) {
    auto [broadcast, bridge] = new_input_bridge();
    auto [producer, consumer] = new_sample_ring(44100 * 2);
    ASSERT_TRUE(open_input_broadcast_slot(broadcast, std::move(producer)).has_value());
    auto emitter = std::make_shared<test::RecordingEmitter>();
    auto pause = std::make_shared<std::atomic<bool>>(false);
    auto handle = spawn_audio_file_reader(AppHandle(emitter), "file-1", file("pcm.wav"), std::move(bridge), false, pause);
    ASSERT_TRUE(handle.has_value());
    auto reference = test::decode_with_ffmpeg(file("pcm.wav"), 2, 44100);
    std::vector<float> got, chunk(882);
    std::size_t most_queued = 0;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (got.size() < reference.size() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
        most_queued = std::max(most_queued, consumer.available());
        std::size_t n = consumer.read(chunk.data(), chunk.size());  // 10 ms per 5 ms: drains faster than it fills
        got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    handle->stop_and_join();
    ASSERT_GE(got.size(), reference.size());
    for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_NEAR(got[i], reference[i], 1e-6f) << i;
    // 120 ms at 44.1 kHz stereo is 10584 samples; one WAV packet more at most.
    EXPECT_LE(most_queued, 10584u + 4096u * 2);
    drain_input_broadcast_queue(broadcast);
}

}  // namespace
}  // namespace tessel
