// The loudness meter's true peak on a microphone with a clock of its own (a pipe source on a private PulseAudio
// server, fed by the test on its own schedule): a clean 1 kHz tone at -20 dBFS reads -20 dBTP for as long as it
// runs, on time, slow or fast, into a speaker or a recorder. A sample dropped or repeated by the input, or a gap
// while the tone already sounds, puts an edge in what the meter sees, and the oversampler reads it 1 to 1.5 dB
// high, for good (the reading is the largest since start). The take is read back by ffmpeg's meter as a reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "engine/graph_builder.h"
#include "pulse_microphone_fixture.h"
#include "support/eventually.h"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* TP_MIC_ID = "tessel_tp_mic";
constexpr const char* TP_MIC = "Tessel True Peak Mic";
constexpr double TONE_DBFS = -20.0;
constexpr double TOLERANCE_DB = 0.1;

enum class Output { Speaker, Recorder };

struct TruePeakCase {
    const char* name;
    double speed;
    Output output;
    std::chrono::seconds run;
};
void PrintTo(const TruePeakCase& c, std::ostream* os) { *os << c.name; }

class PulseTruePeak : public PulseMicrophoneFixture, public ::testing::WithParamInterface<TruePeakCase> {
protected:
    // The meter's latest true peak of its left channel, if it has read the tone yet.
    std::optional<double> latest_true_peak() const {
        const auto events = emitter->named("audio://lufs");
        for (auto e = events.rbegin(); e != events.rend(); ++e) {
            if (e->payload.value("nodeId", "") != "tp") continue;
            const auto& tp = e->payload["tpL"];
            if (tp.is_number() && tp.get<double>() > -60.0) return tp.get<double>();
            return std::nullopt;
        }
        return std::nullopt;
    }
    // ffmpeg's true peak of the file at `path` (its summary's "Peak:" line), or nullopt if it printed none.
    std::optional<double> ffmpeg_true_peak(const std::string& path) const {
        const std::string out =
            server->output("ffmpeg -hide_banner -nostats -i '" + path + "' -af ebur128=peak=true -f null - 2>&1");
        const auto at = out.rfind("Peak:");
        if (at == std::string::npos) return std::nullopt;
        double value = 0.0;
        if (std::sscanf(out.c_str() + at, "Peak: %lf", &value) != 1) return std::nullopt;
        return value;
    }
};

TEST_P(PulseTruePeak, CleanToneReadsItsLevel) {
    const TruePeakCase c = GetParam();
    std::string why;
    microphone = PipeMicrophone::start(*server, TP_MIC_ID, TP_MIC, 48000, 1, c.speed,
                                       PipeMicrophone::Tone{1000.0, std::pow(10.0, TONE_DBFS / 20.0)}, &why);
    ASSERT_TRUE(microphone) << why;
    const std::string take = server->folder() + "/take.wav";
    RuntimeGraph g;
    g.inputs = {mic("mic", TP_MIC)};
    g.nodes = {RuntimeEffectNode{"tp", EffectSettings{EffectSettings::LufsMeter{}}}};
    g.outputs = {c.output == Output::Speaker ? speaker("out", PulseServer::SINK_48K) : recorder("out", take, 1)};
    g.edges = {edge("mic", "tp"), edge("tp", "out")};
    ASSERT_TRUE(apply(g).ok());
    ASSERT_TRUE(eventually([&] { return latest_true_peak().has_value(); }, 10s)) << "the meter never read the tone";

    // The reading is the largest since start: it is watched for the whole run, and the first that strays fails.
    double highest = -120.0;
    const auto until = std::chrono::steady_clock::now() + c.run;
    while (std::chrono::steady_clock::now() < until) {
        if (const auto tp = latest_true_peak()) highest = std::max(highest, *tp);
        if (std::abs(highest - TONE_DBFS) > TOLERANCE_DB) break;
        std::this_thread::sleep_for(100ms);
    }
    const auto last = latest_true_peak();
    ASSERT_TRUE(last.has_value());
    highest = std::max(highest, *last);
    EXPECT_NEAR(highest, TONE_DBFS, TOLERANCE_DB) << "the meter's true peak, dBTP";
    teardown_pipeline(std::move(runtime));

    if (c.output != Output::Recorder) return std::printf("meter: %.2f dBTP\n", highest), void();
    const auto reference = ffmpeg_true_peak(take);
    ASSERT_TRUE(reference.has_value()) << "ffmpeg printed no true peak for the take";
    std::printf("meter: %.2f dBTP, ffmpeg on the take: %.1f dBTP\n", highest, *reference);
    EXPECT_NEAR(*reference, highest, TOLERANCE_DB) << "ffmpeg's true peak of the take against the meter's";
}

INSTANTIATE_TEST_SUITE_P(Rates, PulseTruePeak,
                         ::testing::Values(TruePeakCase{"SpeakerOnTime", 1.0, Output::Speaker, 6s},
                                           TruePeakCase{"SpeakerHalfPercentSlow", 0.995, Output::Speaker, 8s},
                                           TruePeakCase{"SpeakerTwoPercentFast", 1.02, Output::Speaker, 8s},
                                           TruePeakCase{"RecorderOnTime", 1.0, Output::Recorder, 6s},
                                           TruePeakCase{"RecorderHalfPercentSlow", 0.995, Output::Recorder, 8s},
                                           TruePeakCase{"RecorderTwoPercentFast", 1.02, Output::Recorder, 8s}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::test
