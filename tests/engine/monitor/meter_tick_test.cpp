// Meter-tick payloads (exact key order, decay, scope de-interleave, null for non-finite) and the thread.
#include "engine/monitor/meter_tick.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/recording_emitter.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

TEST(MeterTick, HeldPeaksDecayOnEachPass) {
    auto tap = new_level_meter("lm");
    tap->channel_count = 2;
    tap->peaks[0].store(0.8f);
    tap->rms[1].store(0.25f);
    auto emitter = std::make_shared<test::RecordingEmitter>();
    MeterReadouts r;
    r.level.push_back(tap);
    for (int i = 0; i < 3; ++i) run_meter_tick_pass(AppHandle(emitter), r);
    const auto events = emitter->named("audio://meter");
    ASSERT_EQ(events.size(), 3u);
    const float expect[] = {0.8f, 0.8f * 0.85f, 0.8f * 0.85f * 0.85f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(events[i].payload["peaks"][0].get<float>(), expect[i]);
        EXPECT_EQ(events[i].payload["peaks"].size(), 2u);
        EXPECT_EQ(events[i].payload["rms"][1].get<double>(), 0.25);
    }
    EXPECT_NEAR(events[2].payload["peaks"][0].get<double>(), 0.578, 1e-6);
    EXPECT_EQ(events[0].payload.dump().substr(0, 13), R"({"nodeId":"lm)");
    tap->channel_count = 0;
    EXPECT_EQ(meter_event("lm", read_level_meter(*tap)).dump(), R"({"nodeId":"lm","peaks":[],"rms":[]})");
}

TEST(MeterTick, LoudnessAndGainReductionPayloads) {
    auto cells = new_loudness_cells("lufs");
    cells->cells[LoudnessCells::Momentary]->store(-23.5f);
    cells->cells[LoudnessCells::Lra]->store(std::nanf(""));
    cells->cells[LoudnessCells::Clips]->store_count(7);
    const std::string dump = loudness_event(*cells).dump();
    const char* order[] = {"clips", "correlation", "dcOffset", "integrated", "lra", "momentary", "nodeId",
                           "noiseFloor", "rms", "samplePeak", "shortterm", "tpL", "tpR"};
    std::size_t at = 0;
    for (const char* key : order) {
        const auto pos = dump.find(std::string("\"") + key + "\":");
        ASSERT_NE(pos, std::string::npos) << key;
        EXPECT_GT(pos + 1, at) << key;
        at = pos + 1;
    }
    EXPECT_NE(dump.find(R"("clips":7,)"), std::string::npos);
    EXPECT_NE(dump.find(R"("lra":null)"), std::string::npos);
    EXPECT_NE(dump.find(R"("momentary":-23.5)"), std::string::npos);

    GainReductionTap gr{"comp", new_param_cell(0.5f)};
    EXPECT_EQ(gain_reduction_event(gr).dump(), R"({"grLin":0.5,"nodeId":"comp"})");
    gr.gain_reduction->store(INFINITY);
    EXPECT_EQ(gain_reduction_event(gr).dump(), R"({"grLin":null,"nodeId":"comp"})");
}

TEST(MeterTick, ScopeSendsTheWindowOldestFirstPerChannel) {
    auto tap = new_scope_ring("wave", 48000, 4);
    tap->ring->channels = 2;
    tap->ring->write_frame = 1;
    // Frames A, B, C, D as (1, -1), (2, -2), (3, -3), (4, -4).
    for (int f = 0; f < 4; ++f) {
        tap->ring->buffer[2 * f] = float(f + 1);
        tap->ring->buffer[2 * f + 1] = -float(f + 1);
    }
    EXPECT_EQ(scope_event(*tap, read_waveform_ring(*tap)).dump(),
              R"({"channels":2,"data":[[2.0,3.0,4.0,1.0],[-2.0,-3.0,-4.0,-1.0]],"nodeId":"wave","sampleRate":48000})");
    tap->ring->channels = 0;
    const auto mono = scope_event(*tap, read_waveform_ring(*tap));
    EXPECT_EQ(mono["channels"], 1);
    EXPECT_EQ(mono["data"].size(), 1u);
}

// Each sample is written to five decimals, trailing zeros dropped, a whole number (zero too) with ".0": within
// half a step of the float, in at most 8 characters for a sample of full scale or below.
TEST(MeterTick, SamplesAreWrittenToTheDecimalsThePanelsDraw) {
    const struct {
        float value;
        const char* text;
    } cases[] = {{0.1f, "0.1"},          {-0.3f, "-0.3"},         {1.0f / 3.0f, "0.33333"}, {-0.70710677f, "-0.70711"},
                 {0.999f, "0.999"},      {0.000016f, "0.00002"},  {-0.000004f, "0.0"},     {1e-7f, "0.0"},
                 {0.0f, "0.0"},          {-0.0f, "0.0"},          {-2.0f, "-2.0"},         {1.999996f, "2.0"},
                 {-1.0f, "-1.0"},        {3.4028235e38f, "340282346638528859811704183484516925440.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto tap = new_scope_ring("wave", 48000, 1);
        tap->ring->channels = 1;
        tap->ring->buffer[0] = c.value;
        std::string text;
        ASSERT_TRUE(write_scope_event(*tap, read_waveform_ring(*tap), text));
        EXPECT_NE(text.find(std::string(R"("data":[[)") + c.text + "]]"), std::string::npos) << text;
        const auto sample = nlohmann::json::parse(text)["data"][0][0];
        EXPECT_TRUE(sample.is_number_float());
        if (std::fabs(c.value) <= 1.0f) {
            EXPECT_NEAR(sample.get<double>(), c.value, 0.5e-5 + 1e-9);
            EXPECT_LE(std::string(c.text).size(), 8u);
        }
    }
}

// The samples' digits come from the scaled integer: the text is the fixed-point text of the standard library's
// correctly rounded conversion (halves to even), trailing zeros dropped, for ties, for values around the largest
// the integer takes, and for a sweep over the floats of either sign.
TEST(MeterTick, SamplesReadAsTheirCorrectlyRoundedFixedPointText) {
    auto fixed_point = [](float v) {
        char text[64];
        char* end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, SCOPE_SAMPLE_DECIMALS).ptr;
        std::string s(text, end);
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s += '0';
        return s == "-0.0" ? std::string("0.0") : s;
    };
    const struct {
        float value;
        const char* text;
    } ties[] = {{1.0f / 64, "0.01562"}, {3.0f / 64, "0.04688"}, {-1.0f / 64, "-0.01562"}, {5.0f / 64, "0.07812"},
                {0.5f + 1.0f / 64, "0.51562"}};
    for (const auto& c : ties) {
        SCOPED_TRACE(c.text);
        std::string text;
        append_scope_sample(text, c.value);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(text, fixed_point(c.value));
    }
    std::vector<float> values = {9999999.0f, 10000000.0f, 10000001.0f, 12345678.0f, -9999999.0f, -10000000.0f,
                                 1e20f,      -1e20f,      4.9999998e-6f, 5.0000002e-6f, -5.0000002e-6f};
    for (std::uint32_t bits = 0; bits < 0x4B800000u; bits += 1009) {  // every 1009th float below 2^24
        float v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
        values.push_back(-v);
    }
    int wrong = 0;
    for (float v : values) {
        std::string text;
        append_scope_sample(text, v);
        if (text != fixed_point(v) && ++wrong <= 5) ADD_FAILURE() << v << ": " << text << " against " << fixed_point(v);
    }
    EXPECT_EQ(wrong, 0);
}

// What a sample's text reads back as, worked out without the text, is the float the text reads back as (the
// standard library's correctly rounded reading), bit for bit: for ties, around the fast path's limit, for values
// past it, for what is not finite (null: 0) and for a sweep over the floats of either sign.
TEST(MeterTick, ASamplesReadBackIsWhatItsTextReadsAs) {
    auto as_read = [](float v) {
        if (!std::isfinite(v)) return 0.0f;
        std::string text;
        append_scope_sample(text, v);
        float out = -1;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
        EXPECT_TRUE(error == std::errc() && end == text.data() + text.size()) << text;
        return out;
    };
    std::vector<float> values = {0.0f, -0.0f, 1.0f / 64, -3.0f / 64, 0.5f + 1.0f / 64, 4.9999998e-6f, 5.0000002e-6f,
                                 -5.0000002e-6f, 0.12345f, 1.999996f, 9999999.0f, 10000000.0f, 10000001.0f,
                                 -12345678.0f, 1e20f, -1e20f, 3.4028235e38f, 1e-40f, std::nanf(""), INFINITY,
                                 -INFINITY};
    for (std::uint32_t bits = 0; bits < 0x7F800000u; bits += 4099) {  // every 4099th finite float
        float v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
        values.push_back(-v);
    }
    for (int k = -300000; k <= 300000; ++k) values.push_back(float(k) / 100000.0f);  // the decimals near full scale
    int wrong = 0;
    for (float v : values) {
        const float expected = as_read(v), got = scope_sample_read_back(v);
        if (std::memcmp(&expected, &got, sizeof got) != 0 && ++wrong <= 5)
            ADD_FAILURE() << v << ": " << got << " against " << expected;
    }
    EXPECT_EQ(wrong, 0);
}

// A tap of three frames of two channels, interleaved, oldest first, named with a quote to escape.
std::shared_ptr<ScopeTap> two_channel_tap(const std::vector<float>& samples) {
    auto tap = new_scope_ring("wave \"1\"", 44100, 3);
    tap->ring->channels = 2;
    tap->ring->write_frame = 0;
    std::copy(samples.begin(), samples.end(), tap->ring->buffer.begin());
    return tap;
}

// The payload as samples: its text is the scope's text, written around the channels' arrays its head and tail name,
// and its samples read back, channel after channel, are the text's numbers as read (null as 0).
TEST(MeterTick, AScopePayloadsSamplesAreItsTextsNumbersAsRead) {
    const auto tap = two_channel_tap({0.25f, -1e-7f, std::nanf(""), 1.0f / 3.0f, -INFINITY, 123456.789f});
    const auto payload = ScopePayload::of(*tap, read_waveform_ring(*tap));
    ASSERT_TRUE(payload);
    const std::string text = payload->text();
    std::string written;
    ASSERT_TRUE(write_scope_event(*tap, read_waveform_ring(*tap), written));
    EXPECT_EQ(text, written);
    EXPECT_EQ(payload->head(), R"({"channels":2,"data":[)");
    EXPECT_EQ(payload->tail(), R"(],"nodeId":"wave \"1\"","sampleRate":44100})");
    ASSERT_TRUE(text.starts_with(payload->head()) && text.ends_with(payload->tail())) << text;
    std::vector<float> read = {7.0f};  // appended to
    std::vector<std::size_t> ends;
    payload->read_back(read, ends);
    EXPECT_EQ(ends, (std::vector<std::size_t>{4, 7}));
    // The numbers as the text has them, between its head and its tail: "[n,...],[n,...]".
    std::vector<float> numbers = {7.0f};
    const std::string channels = text.substr(payload->head().size(),
                                             text.size() - payload->head().size() - payload->tail().size());
    std::string digits;
    for (char c : channels) {
        if (c != '[' && c != ']' && c != ',') {
            digits += c;
            continue;
        }
        if (digits.empty()) continue;
        float v = -1;
        if (digits != "null") EXPECT_TRUE(std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc());
        numbers.push_back(digits == "null" ? 0.0f : v);
        digits.clear();
    }
    EXPECT_EQ(read, numbers);
    // A node id that is not UTF-8 makes no payload, as it writes no text.
    EXPECT_FALSE(ScopePayload::of(*new_scope_ring("\xff", 48000, 1), ScopeReadout{}));
}

// The scope's text is written without a JSON value: it reads as the payload a JSON value of the same readings
// would give, non-finite samples as null and the node id escaped.
TEST(MeterTick, ScopeTextReadsAsThePayload) {
    const auto tap = two_channel_tap({0.25f, -1e-7f, std::nanf(""), 1.0f / 3.0f, -INFINITY, 0.0f});
    std::string text;
    ASSERT_TRUE(write_scope_event(*tap, read_waveform_ring(*tap), text));
    EXPECT_EQ(nlohmann::json::parse(text).dump(),
              R"({"channels":2,"data":[[0.25,null,null],[0.0,0.33333,0.0]],"nodeId":"wave \"1\"","sampleRate":44100})");
}

// A pass reads every read-out before it emits its first event, so that its events follow each other without the
// scope's writing between them (the shell delivers what arrives together in one script). An emitter that moves the
// readings while it takes the first event shows which readings the later events carry.
TEST(MeterTick, APassReadsEveryReadoutBeforeItsFirstEvent) {
    struct MovingEmitter : test::RecordingEmitter {
        std::shared_ptr<ScopeTap> scope;
        std::shared_ptr<ParamCell> gain;
        void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
            if (events().empty()) {
                scope->ring->buffer[0] = 0.75f;
                gain->store(0.25f);
            }
            RecordingEmitter::emit(event, payload);
        }
    };
    auto emitter = std::make_shared<MovingEmitter>();
    emitter->scope = new_scope_ring("s", 48000, 1);
    emitter->scope->ring->channels = 1;
    emitter->scope->ring->buffer[0] = 0.5f;
    emitter->gain = new_param_cell(1.0f);
    MeterReadouts r;
    r.level.push_back(new_level_meter("l"));
    r.gain_reduction.push_back({"g", emitter->gain});
    r.scopes.push_back(emitter->scope);
    run_meter_tick_pass(AppHandle(emitter), r);
    const auto events = emitter->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].payload["grLin"], 1.0);
    EXPECT_EQ(events[2].payload["data"][0][0], 0.5);
}

TEST(MeterTick, ThreadEmitsInKindOrderAndStopsPromptly) {
    auto emitter = std::make_shared<test::RecordingEmitter>();
    MeterReadouts r;
    r.scopes.push_back(new_scope_ring("s", 48000, 8));
    r.gain_reduction.push_back({"g", new_param_cell(1.0f)});
    r.level.push_back(new_level_meter("l"));
    auto worker = spawn_meter_tick_thread(AppHandle(emitter), r);
    ASSERT_TRUE(worker);
    ASSERT_TRUE(emitter->wait_for("audio://scope", 2, 10s));
    const auto start = std::chrono::steady_clock::now();
    stop_and_join_worker(*worker);
    // Seen within one tick's sleep; how soon is measured by bench/engine (worker_stop_bench), the limit here only
    // leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const auto events = emitter->events();
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events[0].name, "audio://meter");
    EXPECT_EQ(events[1].name, "audio://gr");
    EXPECT_EQ(events[2].name, "audio://scope");
}

}  // namespace
}  // namespace tessel
