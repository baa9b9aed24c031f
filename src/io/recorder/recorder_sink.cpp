// The body of a file recorder's sink thread: opens the encoder, writes every block of the output's
// plan, flushes every 2 s, reports "audio://recorder_progress" and finishes the file on stop.
#include "io/recorder/recorder_sink.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "io/encoders/create_recorder_encoder.h"

namespace tessel {

namespace {

constexpr std::string_view kOutputTarget = "qova_tessel_lib::audio::pipeline::output";
constexpr std::string_view kWorkerTarget = "qova_tessel_lib::audio::pipeline::worker";
constexpr std::string_view kProgressEvent = "audio://recorder_progress";

class SteadyRecorderClock final : public RecorderClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

void emit_progress(const RecorderSinkArgs& args, std::uint64_t frames, bool stopped, const AudioResult& outcome) {
    nlohmann::json payload = nlohmann::json::object();  // keys come out in byte order
    if (!outcome) {
        payload["error"] = outcome.error().display();
    }
    payload["frames"] = frames;
    payload["nodeId"] = args.node_id;
    payload["sampleRate"] = args.sample_rate;
    if (stopped) {
        payload["stopped"] = true;
    }
    args.app.emit(kProgressEvent, payload);
}

struct LoopState {
    RecorderEncoder& encoder;
    std::uint64_t frames = 0;
    std::chrono::steady_clock::time_point last_flush = {};
    std::chrono::steady_clock::time_point last_progress = {};
    int lost_checks = 0;  // progress checks in a row that found an input lost
};

// The recording goes on (silence keeps the take's timeline) but says once that its input is gone. A loss must be
// seen at two progress checks in a row, so a source that is only just resuming (a file unpaused) is not reported;
// an input that comes back re-arms the report.
void note_lost_input(const RecorderSinkArgs& args, RecorderBlockSource& source, LoopState& state) {
    auto lost = source.lost_input();
    if (!lost) {
        state.lost_checks = 0;
        return;
    }
    if (++state.lost_checks == 2) {
        log::warn(kOutputTarget, "recorder input lost", {log::display("node", args.node_id), log::display("source", *lost)});
    }
}

// Fails with the write error that ended the loop, if one did.
AudioResult recorder_sink_loop(const RecorderSinkArgs& args, RecorderBlockSource& source, RecorderClock& clock,
                               LoopState& state) {
    using namespace std::chrono_literals;
    clock.sleep_for(50ms);
    std::vector<float> block(static_cast<std::size_t>(args.channels) * kRecorderBlockFrames, 0.0f);
    while (source.next_block()) {
        source.fill_block(block);
        if (auto written = state.encoder.write(block); !written) {
            log::warn(kWorkerTarget, "DSP worker sink failed; stopping", {log::display("error", written.error().display())});
            return written;
        }
        state.frames += block.size() / args.channels;
        auto now = clock.now();
        if (now - state.last_flush >= 2s) {
            if (auto flushed = state.encoder.flush(); !flushed) {
                log::warn(kOutputTarget, "recorder flush failed", {log::display("error", flushed.error().display())});
            }
            state.last_flush = now;
        }
        if (now - state.last_progress >= 250ms) {
            emit_progress(args, state.frames, false, AudioResult::success());
            note_lost_input(args, source, state);
            state.last_progress = now;
        }
    }
    return {};
}

}  // namespace

// Never destroyed: a recorder that a never-joined audio thread stops may still read it at process exit.
RecorderClock& steady_recorder_clock() {
    static SteadyRecorderClock* const clock = new SteadyRecorderClock();
    return *clock;
}

void run_recorder_sink(RecorderSinkArgs args, RecorderBlockSource& source, RecorderClock& clock) {
    auto opened = create_recorder_encoder(args.path, args.sample_rate, args.channels, args.format, args.allow_overwrite);
    if (!opened) {
        log::warn(kOutputTarget, "recorder init failed",
                  {log::display("node", args.node_id), log::display("error", opened.error().display())});
        emit_progress(args, 0, true, opened.error());
        return;
    }
    auto encoder = std::move(opened).value();
    LoopState state{*encoder};
    state.last_flush = state.last_progress = clock.now();
    AudioResult outcome = recorder_sink_loop(args, source, clock, state);

    // The file is finished before the last event, so a front-end that sees "stopped" finds a
    // complete file; a recording that ended on a write or finishing failure says so in "error".
    if (auto finished = encoder->finish(); !finished) {
        log::warn(kOutputTarget, "recorder finalize failed", {log::display("error", finished.error().display())});
        if (outcome) {
            outcome = std::move(finished);
        }
    }
    encoder.reset();
    emit_progress(args, state.frames, true, outcome);
}

}  // namespace tessel
