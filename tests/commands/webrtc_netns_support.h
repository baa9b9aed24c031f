// What the WebRTC runs of tessel-cmd in a network namespace share: the namespace itself (a veth pair with a
// private IPv4 address, since ICE skips loopback), tone files to send, the WebRTC node, and the judging of a
// received take by its tenths.
#pragma once

#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/wav_file.h"
#include "support/sine_analysis.h"

namespace tessel::test {

inline bool run_quietly(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The calling process moves into a network namespace of its own with lo up and a veth pair holding 10.77.0.1;
// call it before any thread starts, so that every thread and child is in it.
inline bool enter_test_namespace() {
    return ::unshare(CLONE_NEWNET) == 0 && run_quietly("ip link set lo up") &&
           run_quietly("ip link add tessel0 type veth peer name tessel1") &&
           run_quietly("ip addr add 10.77.0.1/24 dev tessel0") && run_quietly("ip link set tessel0 up") &&
           run_quietly("ip link set tessel1 up");
}

// A mono 48 kHz WAV file of a tone at half scale.
inline void write_tone(const std::string& path, double frequency, int seconds) {
    std::vector<float> samples(std::size_t(seconds) * 48000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * float(std::sin(2 * std::numbers::pi * frequency * double(i) / 48000.0));
    write_wav_i16(path, 48000, 1, samples);
}

inline nlohmann::json webrtc_node(const std::string& codec) {
    return {{"id", "w"},
            {"kind", "webRtcCollaborator"},
            {"data",
             {{"opusBitrate", 96000}, {"opusApplication", "audio"}, {"channels", 1}, {"codec", codec},
              {"profile", "collaborator"}}}};
}

struct ToneJudgement {
    int held = 0;        // tenths that hold the tone
    std::string tenths;  // each tenth's pitch and THD+N, for the failure message
};

// The last two seconds of a take, judged by tenths: a loaded machine may stall either run for a moment (the
// receiver then conceals or restarts the stream), so most tenths, not all, must hold the tone.
inline ToneJudgement judge_take_tail(const WavData& wav, double frequency, const std::string& codec) {
    ToneJudgement out;
    const std::size_t tenth = wav.sample_rate / 10;
    if (wav.channels != 1 || wav.samples.size() < 20 * tenth) return out;
    const float* tail = wav.samples.data() + wav.samples.size() - 20 * tenth;
    for (int t = 0; t < 20; ++t) {
        const std::span<const float> part(tail + t * tenth, tenth);
        const double pitch = zero_crossing_frequency(part, wav.sample_rate);
        const SineFit fit = fit_sine(part, frequency, wav.sample_rate);
        const bool ok = std::abs(pitch - frequency) <= 10.0 && fit.amplitude > 0.25 &&
                        fit.thd_n_db < (codec == "opus" ? -15.0 : -30.0);
        out.held += ok ? 1 : 0;
        out.tenths += " " + std::to_string(static_cast<int>(pitch)) + "Hz/" +
                      std::to_string(static_cast<int>(fit.thd_n_db)) + "dB";
    }
    return out;
}

}  // namespace tessel::test
