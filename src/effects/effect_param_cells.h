// Where each built-in effect's live number parameters sit in its handles, in the order of the effect's parameter
// table, and how a cell takes a value (the table's conversion and range). build_effect fills new handles and
// apply_effect_params updates them through these, so a rebuild and a live update always agree.
#pragma once

#include <array>
#include <cstddef>
#include <limits>

#include "effects/effect_param_handles.h"
#include "effects/level_conversions.h"
#include "graph/effect_params.h"

namespace tessel {

// The record of a handles type and its cells, one per live number parameter, in table order.
template <typename Handles>
struct HandleCells;

#define TESSEL_HANDLE_CELLS(H, R, ...)                                                                    \
    template <>                                                                                           \
    struct HandleCells<H> {                                                                               \
        using Record = R;                                                                                 \
        static constexpr auto cells = std::to_array<ParamCellPtr H::*>({__VA_ARGS__});                   \
    }

TESSEL_HANDLE_CELLS(GainHandles, GainData, &GainHandles::gain);
TESSEL_HANDLE_CELLS(ChannelBalanceHandles, ChannelBalanceData, &ChannelBalanceHandles::left_gain,
                    &ChannelBalanceHandles::right_gain);
TESSEL_HANDLE_CELLS(SaturatorHandles, SaturatorData, &SaturatorHandles::ceiling, &SaturatorHandles::drive);
TESSEL_HANDLE_CELLS(LimiterHandles, LimiterData, &LimiterHandles::ceiling, &LimiterHandles::release_ms);
TESSEL_HANDLE_CELLS(CompressorHandles, CompressorData, &CompressorHandles::threshold_db, &CompressorHandles::ratio,
                    &CompressorHandles::attack_ms, &CompressorHandles::release_ms, &CompressorHandles::knee_db,
                    &CompressorHandles::makeup_db);
TESSEL_HANDLE_CELLS(NoiseGateHandles, NoiseGateData, &NoiseGateHandles::threshold_db, &NoiseGateHandles::range_db,
                    &NoiseGateHandles::attack_ms, &NoiseGateHandles::hold_ms, &NoiseGateHandles::release_ms);
TESSEL_HANDLE_CELLS(DelayHandles, DelayData, &DelayHandles::time_ms, &DelayHandles::feedback, &DelayHandles::mix);
TESSEL_HANDLE_CELLS(ReverbHandles, ReverbData, &ReverbHandles::room_size, &ReverbHandles::damping,
                    &ReverbHandles::width, &ReverbHandles::mix);
TESSEL_HANDLE_CELLS(NoiseSuppressorHandles, NoiseSuppressorData, &NoiseSuppressorHandles::attenuation_limit_db,
                    &NoiseSuppressorHandles::post_filter_beta, &NoiseSuppressorHandles::min_thresh_db,
                    &NoiseSuppressorHandles::max_erb_thresh_db, &NoiseSuppressorHandles::max_df_thresh_db);
TESSEL_HANDLE_CELLS(DeclickHandles, DeclickData, &DeclickHandles::sensitivity, &DeclickHandles::max_width_ms);
TESSEL_HANDLE_CELLS(DeEsserHandles, DeEsserData, &DeEsserHandles::frequency, &DeEsserHandles::threshold_db,
                    &DeEsserHandles::ratio);

#undef TESSEL_HANDLE_CELLS

template <typename Handles>
concept TableHandles = requires { typename HandleCells<Handles>::Record; };

// real-time: `x` kept in the parameter's range (an open end keeps nothing; a NaN becomes a closed end).
template <typename Record>
float keep_in_range(const NumberParam<Record>& param, float x) {
    constexpr float open = std::numeric_limits<float>::infinity();
    if (param.min != -open && param.max != open) return clamp_to(x, param.min, param.max);
    if (param.min != -open) return at_least(x, param.min);
    if (param.max != open) return at_most(x, param.max);
    return x;
}

// The value a cell holds for `x`: kept in the parameter's range, then converted.
template <typename Record>
float cell_value(const NumberParam<Record>& param, float x) {
    x = keep_in_range(param, x);
    switch (param.conversion) {
        case ParamConversion::DbToGain: return db_to_lin(x);
        case ParamConversion::DbToGainFloor: return db_to_lin_floor(x);
        case ParamConversion::None: break;
    }
    return x;
}

template <typename Record>
constexpr std::size_t live_param_count() {
    std::size_t n = 0;
    for (const auto& param : EffectParams<Record>::numbers) n += param.live ? 1 : 0;
    return n;
}

// Calls `visit(param, cell)` for each live number parameter and its cell in `handles`, in table order.
template <TableHandles Handles, typename Visit>
void for_each_live_cell(Handles& handles, Visit&& visit) {
    using Record = typename HandleCells<Handles>::Record;
    static_assert(live_param_count<Record>() == HandleCells<Handles>::cells.size(), "one cell per live parameter");
    std::size_t next = 0;
    for (const auto& param : EffectParams<Record>::numbers) {
        if (!param.live) continue;
        visit(param, handles.*HandleCells<Handles>::cells[next++]);
    }
}

// New handles holding the record's values.
template <TableHandles Handles>
Handles handles_from(const typename HandleCells<Handles>::Record& record) {
    Handles made;
    for_each_live_cell(made, [&](const auto& param, ParamCellPtr& cell) {
        cell = new_param_cell(cell_value(param, record.*param.member));
    });
    return made;
}

}  // namespace tessel
