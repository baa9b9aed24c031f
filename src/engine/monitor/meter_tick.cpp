// Meter tick: reads the read-out cells with plain atomic loads (decaying held peaks) and emits one event per
// read-out of a node the page shows, per pass. Not real-time; each pass allocates its JSON values (the scope's, its
// readout).
#include "engine/monitor/meter_tick.h"

#include <charconv>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

namespace tessel {

namespace {

// A 32-bit value as a JSON number, or null when it is not finite. The number is the float's shortest decimal
// (at most 9 digits), which reads back as the same float: the widened double would print with up to 17 digits,
// and the page parses every digit of the scope's thousands of samples a pass.
nlohmann::json number(float v) {
    if (!std::isfinite(v)) return nullptr;
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    double shortest = 0;
    std::from_chars(text, end, shortest);
    return shortest;
}

nlohmann::json numbers(const std::vector<float>& values) {
    nlohmann::json out = nlohmann::json::array();
    for (float v : values) out.push_back(number(v));
    return out;
}

}  // namespace

namespace {

// The decimals' scale: the float times it is exact in a double (24 bits of the float's and 17 of 100000's fit in
// its 53), so rounding that product to the nearest integer, halves to even, is rounding the float itself, as the
// fixed-point text does.
constexpr double SCOPE_SAMPLE_SCALE = 100000.0;
static_assert(SCOPE_SAMPLE_DECIMALS == 5, "SCOPE_SAMPLE_SCALE holds 10 to the power of the decimals");
// Below it the scaled sample's integer fits in 64 bits with room to spare; a larger one takes the general path.
constexpr double SCOPE_SAMPLE_FAST_LIMIT = 1e12;

void append_scope_sample_fixed(std::string& out, float v) {
    char text[64];  // the widest fixed-point float: 39 digits, the point, the decimals and a sign
    char* end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, SCOPE_SAMPLE_DECIMALS).ptr;
    while (end[-1] == '0') --end;  // the decimals always hold a digit before the point: "0.00000" stops at "0."
    const char* begin = text;
    if (end - text == 3 && text[0] == '-' && text[1] == '0') ++begin;  // "-0." is zero
    out.append(begin, std::size_t(end - begin));
    // A whole number keeps a "0" after its point, so the sample stays a floating-point number for a reader that
    // tells the two apart.
    if (end[-1] == '.') out += '0';
}

}  // namespace

void append_scope_sample(std::string& out, float v) {
    // The spectrum's window is thousands of samples a pass, nearly all within full scale: their digits are taken
    // from the scaled integer, the same text the general fixed-point path writes (a test compares the two).
    const double scaled = double(v) * SCOPE_SAMPLE_SCALE;
    if (!(std::fabs(scaled) < SCOPE_SAMPLE_FAST_LIMIT)) return append_scope_sample_fixed(out, v);
    const long long steps = std::llrint(scaled);  // halves to even, the default rounding
    if (steps == 0) {
        out += "0.0";  // "-0.0" and what rounds to it are zero
        return;
    }
    unsigned long long magnitude = steps < 0 ? 0ull - static_cast<unsigned long long>(steps) : steps;
    unsigned long long whole = magnitude / 100000;
    unsigned fraction = unsigned(magnitude % 100000);
    char text[32];
    char* end = text + sizeof text;
    char* at = end;
    // The decimals without their trailing zeros, at least one digit ("n.0" for a whole number).
    int decimals = SCOPE_SAMPLE_DECIMALS;
    while (decimals > 1 && fraction % 10 == 0) {
        fraction /= 10;
        --decimals;
    }
    for (int d = 0; d < decimals; ++d, fraction /= 10) *--at = char('0' + fraction % 10);
    *--at = '.';
    do {
        *--at = char('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    if (steps < 0) *--at = '-';
    out.append(at, std::size_t(end - at));
}

nlohmann::json meter_event(const std::string& node_id, const LevelReadout& readout) {
    nlohmann::json j = nlohmann::json::object();
    j["nodeId"] = node_id;
    j["peaks"] = numbers(readout.peaks);
    j["rms"] = numbers(readout.rms);
    return j;
}

nlohmann::json loudness_event(const LoudnessCells& cells) {
    using I = LoudnessCells::Index;
    auto f = [&](I i) { return cells.cells[i] ? number(cells.cells[i]->load()) : nlohmann::json(nullptr); };
    nlohmann::json j = nlohmann::json::object();
    j["nodeId"] = cells.node_id;
    j["momentary"] = f(I::Momentary);
    j["shortterm"] = f(I::ShortTerm);
    j["integrated"] = f(I::Integrated);
    j["tpL"] = f(I::TpL);
    j["tpR"] = f(I::TpR);
    j["lra"] = f(I::Lra);
    j["rms"] = f(I::Rms);
    j["noiseFloor"] = f(I::NoiseFloor);
    j["samplePeak"] = f(I::SamplePeak);
    j["dcOffset"] = f(I::DcOffset);
    j["correlation"] = f(I::Correlation);
    j["clips"] = cells.cells[I::Clips] ? cells.cells[I::Clips]->load_count() : 0u;
    return j;
}

nlohmann::json gain_reduction_event(const GainReductionTap& tap) {
    nlohmann::json j = nlohmann::json::object();
    j["nodeId"] = tap.node_id;
    j["grLin"] = tap.gain_reduction ? number(tap.gain_reduction->load()) : nlohmann::json(nullptr);
    return j;
}

float scope_sample_read_back(float v) {
    if (!std::isfinite(v)) return 0.0f;
    // The fast path's text is the decimal k / 100000 of the scaled sample's integer k. That quotient as a double
    // (k is exact in one, and the division rounds correctly) lies closer to it than any halfway point between two
    // floats can (one is at least 2^-42 of the value away from such a decimal, the double within 2^-53), so it
    // rounds to the same float as the decimal does, which is what the text reads back as (a test compares them).
    const double scaled = double(v) * SCOPE_SAMPLE_SCALE;
    if (std::fabs(scaled) < SCOPE_SAMPLE_FAST_LIMIT) return float(double(std::llrint(scaled)) / SCOPE_SAMPLE_SCALE);
    std::string text;
    append_scope_sample_fixed(text, v);
    float out = 0;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

std::optional<ScopePayload> ScopePayload::of(const ScopeTap& tap, ScopeReadout readout) {
    std::string node_id;
    try {
        node_id = nlohmann::json(tap.node_id).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a node id that is not UTF-8
    }
    char text[32];
    auto number = [&](auto value) { return std::string(text, std::to_chars(text, text + sizeof text, value).ptr); };
    std::string head = R"({"channels":)" + number(std::max<std::size_t>(readout.channels, 1)) + R"(,"data":[)";
    std::string tail = R"(],"nodeId":)" + node_id + R"(,"sampleRate":)" + number(tap.sample_rate) + "}";
    return ScopePayload(std::move(head), std::move(tail), std::move(readout));
}

std::string ScopePayload::text() const {
    const std::size_t c = channels();
    const std::size_t frames = readout_.samples.size() / c;
    std::string out;
    out.reserve(head_.size() + tail_.size() + c * frames * 12);
    out += head_;
    for (std::size_t k = 0; k < c; ++k) {
        if (k) out += ',';
        out += '[';
        for (std::size_t f = 0; f < frames; ++f) {
            if (f) out += ',';
            const float v = readout_.samples[f * c + k];
            if (!std::isfinite(v)) {
                out += "null";
                continue;
            }
            append_scope_sample(out, v);
        }
        out += ']';
    }
    out += tail_;
    return out;
}

void ScopePayload::read_back(std::vector<float>& samples, std::vector<std::size_t>& ends) const {
    const std::size_t c = channels();
    const std::size_t frames = readout_.samples.size() / c;
    samples.reserve(samples.size() + c * frames);
    for (std::size_t k = 0; k < c; ++k) {
        for (std::size_t f = 0; f < frames; ++f) samples.push_back(scope_sample_read_back(readout_.samples[f * c + k]));
        ends.push_back(samples.size());
    }
}

bool write_scope_event(const ScopeTap& tap, const ScopeReadout& readout, std::string& out) {
    out.clear();
    const auto payload = ScopePayload::of(tap, readout);
    if (!payload) return false;
    out = payload->text();
    return true;
}

nlohmann::json scope_event(const ScopeTap& tap, const ScopeReadout& readout) {
    std::string text;
    if (!write_scope_event(tap, readout, text)) return nullptr;
    return nlohmann::json::parse(text);
}

void run_meter_tick_pass(const AppHandle& app, const MeterReadouts& r, const ShownNodes& shown_record) {
    const auto shown = shown_record.snapshot();
    // Every payload of the pass is made before the first is emitted, so that the events follow each other within
    // microseconds: the shell hands the page, as one script, what arrives before its main loop's next turn, and
    // while the scopes' windows were written between the gain reductions and the scopes, the turn often fell there
    // and the page got the pass in two scripts, each one costing the web view a message and a run of its own. (A
    // scope's window is read here; its text, for a sink that sends text, is written as it is emitted, last.)
    std::vector<std::pair<const char*, nlohmann::json>> values;
    for (const auto& tap : r.level) {
        // Read (and so decay the held peak) whether or not the node is shown: a panel that appears gets the very
        // reading it would have had.
        const LevelReadout readout = read_level_meter(*tap);
        if (shows(shown, tap->node_id)) values.emplace_back("audio://meter", meter_event(tap->node_id, readout));
    }
    for (const auto& cells : r.loudness)
        if (shows(shown, cells->node_id)) values.emplace_back("audio://lufs", loudness_event(*cells));
    for (const auto& gr : r.gain_reduction)
        if (shows(shown, gr.node_id)) values.emplace_back("audio://gr", gain_reduction_event(gr));
    std::vector<ScopePayload> scopes;
    for (const auto& scope : r.scopes) {
        if (!shows(shown, scope->node_id)) continue;
        if (auto payload = ScopePayload::of(*scope, read_waveform_ring(*scope))) scopes.push_back(std::move(*payload));
    }
    for (const auto& [event, payload] : values) app.emit(event, payload);
    for (const auto& payload : scopes) app.emit_samples("audio://scope", payload);
}

void run_meter_tick_pass(const AppHandle& app, const MeterReadouts& readouts) {
    run_meter_tick_pass(app, readouts, shown_nodes());
}

Expected<WorkerHandle, std::string> spawn_meter_tick_thread(AppHandle app, MeterReadouts readouts) {
    return spawn_worker("meter-tick", new_stop_flag(),
                        [app = std::move(app), readouts = std::move(readouts)](const std::atomic<bool>& stop) {
                            while (!stop.load(std::memory_order_acquire)) {
                                std::this_thread::sleep_for(METER_TICK_SLEEP);
                                run_meter_tick_pass(app, readouts);
                            }
                        });
}

}  // namespace tessel
