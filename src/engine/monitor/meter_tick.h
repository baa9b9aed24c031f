// The "meter-tick" thread of a running pipeline: about every 33 ms it turns the analysis nodes' cells into the
// front-end events "audio://meter", "audio://lufs", "audio://gr" and "audio://scope".
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "core/expected.h"
#include "core/shown_nodes.h"
#include "effects/level_meter.h"
#include "effects/loudness_cells.h"
#include "effects/scope_tap.h"
#include "engine/worker_handle.h"

namespace tessel {

inline constexpr std::chrono::milliseconds METER_TICK_SLEEP{33};

struct MeterReadouts {
    std::vector<std::shared_ptr<LevelMeterTap>> level;
    std::vector<std::shared_ptr<LoudnessCells>> loudness;
    std::vector<GainReductionTap> gain_reduction;
    std::vector<std::shared_ptr<ScopeTap>> scopes;
    bool empty() const { return level.empty() && loudness.empty() && gain_reduction.empty() && scopes.empty(); }
};

// Payloads, members in ascending key order; non-finite numbers become null.
nlohmann::json meter_event(const std::string& node_id, const LevelReadout& readout);
nlohmann::json loudness_event(const LoudnessCells& cells);
nlohmann::json gain_reduction_event(const GainReductionTap& tap);
nlohmann::json scope_event(const ScopeTap& tap, const ScopeReadout& readout);
// A scope sample's decimals. The panels need no more: the waveform draws a lane at most 1200 px high to a tenth
// of a pixel (about 2e-4 of full scale), and the spectrum's 80 bars of tones from 0 to -90 dB and of noise come
// within 0.03 dB of those of the exact samples (four decimals: 0.9 dB at -80 dB), under half a pixel of its
// tallest plot. The float's shortest decimal took 9 to 12 characters a sample; this takes 3 to 8.
inline constexpr int SCOPE_SAMPLE_DECIMALS = 5;

// `v` (finite) as a JSON number rounded to SCOPE_SAMPLE_DECIMALS, trailing zeros dropped, a whole number as "n.0".
void append_scope_sample(std::string& out, float v);

// The float the text append_scope_sample writes for `v` reads back as (the nearest 32-bit float to its decimals),
// worked out without the text; 0 for a value that is not finite (null in the text).
float scope_sample_read_back(float v);

// The scope payload written straight as JSON text into `out` (thousands of samples a pass: no JSON value is
// built); false, with nothing written, for a node id that is not UTF-8.
bool write_scope_event(const ScopeTap& tap, const ScopeReadout& readout, std::string& out);

// The scope payload as samples (see SamplesPayload): its text is write_scope_event's, written only for an emitter
// that sends text; the desktop shell's batch takes the samples read back without it.
class ScopePayload final : public SamplesPayload {
public:
    // None for a node id that is not UTF-8.
    static std::optional<ScopePayload> of(const ScopeTap& tap, ScopeReadout readout);

    std::string text() const override;
    std::string_view head() const override { return head_; }
    std::string_view tail() const override { return tail_; }
    void read_back(std::vector<float>& samples, std::vector<std::size_t>& ends) const override;

private:
    ScopePayload(std::string head, std::string tail, ScopeReadout readout)
        : head_(std::move(head)), tail_(std::move(tail)), readout_(std::move(readout)) {}
    std::size_t channels() const { return std::max<std::size_t>(readout_.channels, 1); }
    std::string head_;
    std::string tail_;
    ScopeReadout readout_;
};

// One pass: every level meter, then loudness, gain reduction and scopes, one event each for a node that `shown`
// counts as shown (the process's record by default). Every level meter is read, shown or not.
void run_meter_tick_pass(const AppHandle& app, const MeterReadouts& readouts, const ShownNodes& shown);
void run_meter_tick_pass(const AppHandle& app, const MeterReadouts& readouts);

// Starts "meter-tick": sleep 33 ms, one pass, until the stop flag is seen at the top of a pass.
// Fails with the operating system's text when the thread cannot be created.
Expected<WorkerHandle, std::string> spawn_meter_tick_thread(AppHandle app, MeterReadouts readouts);

}  // namespace tessel
