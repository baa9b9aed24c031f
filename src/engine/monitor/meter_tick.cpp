// Meter tick: reads the read-out cells with plain atomic loads (decaying held peaks) and emits one event per
// read-out per pass. Not real-time; each pass allocates its JSON values.
#include "engine/monitor/meter_tick.h"

#include <charconv>
#include <cmath>
#include <thread>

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

nlohmann::json scope_event(const ScopeTap& tap, const ScopeReadout& readout) {
    const std::size_t c = std::max<std::size_t>(readout.channels, 1);
    const std::size_t frames = readout.samples.size() / c;
    nlohmann::json data = nlohmann::json::array();
    for (std::size_t k = 0; k < c; ++k) {
        nlohmann::json channel = nlohmann::json::array();
        for (std::size_t f = 0; f < frames; ++f) channel.push_back(number(readout.samples[f * c + k]));
        data.push_back(std::move(channel));
    }
    nlohmann::json j = nlohmann::json::object();
    j["nodeId"] = tap.node_id;
    j["channels"] = c;
    j["data"] = std::move(data);
    j["sampleRate"] = tap.sample_rate;
    return j;
}

void run_meter_tick_pass(const AppHandle& app, const MeterReadouts& r) {
    for (const auto& tap : r.level) app.emit("audio://meter", meter_event(tap->node_id, read_level_meter(*tap)));
    for (const auto& cells : r.loudness) app.emit("audio://lufs", loudness_event(*cells));
    for (const auto& gr : r.gain_reduction) app.emit("audio://gr", gain_reduction_event(gr));
    for (const auto& scope : r.scopes) app.emit("audio://scope", scope_event(*scope, read_waveform_ring(*scope)));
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
