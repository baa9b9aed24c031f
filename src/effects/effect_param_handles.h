// The live cells of one effect node that update_effect may change, one variant per kind of handle.
// Created by build_effect, kept in the running pipeline's EffectHandleRegistry, read by apply_effect_params.
#pragma once

#include <array>
#include <memory>
#include <variant>

#include "effects/param_cell.h"

namespace tessel {

// The plug-in parameter ring lives with plug-in hosting; effects only carry it around.
class ParamRing;

struct GainHandles { ParamCellPtr gain; };
struct MuteHandles { FlagCellPtr muted; };
struct ChannelBalanceHandles { ParamCellPtr left_gain, right_gain; };
struct SaturatorHandles { ParamCellPtr ceiling, drive; };
struct EqHandles { std::array<ParamCellPtr, 10> band_gains_db; };
struct LimiterHandles { ParamCellPtr ceiling, release_ms; };
struct CompressorHandles { ParamCellPtr threshold_db, ratio, attack_ms, release_ms, knee_db, makeup_db; };
struct NoiseGateHandles { ParamCellPtr threshold_db, range_db, attack_ms, hold_ms, release_ms; };
struct DelayHandles { ParamCellPtr time_ms, feedback, mix; };
struct ReverbHandles { ParamCellPtr room_size, damping, width, mix; };
struct NoiseSuppressorHandles {
    ParamCellPtr attenuation_limit_db, post_filter_beta, min_thresh_db, max_erb_thresh_db, max_df_thresh_db;
};
struct DeclickHandles { ParamCellPtr sensitivity, max_width_ms; };
struct DeEsserHandles { ParamCellPtr frequency, threshold_db, ratio; };
struct PluginHandles { std::shared_ptr<ParamRing> param_ring; };

// Tag order is fixed: 0 Gain .. 13 Plugin.
using EffectParamHandles =
    std::variant<GainHandles, MuteHandles, ChannelBalanceHandles, SaturatorHandles, EqHandles, LimiterHandles,
                 CompressorHandles, NoiseGateHandles, DelayHandles, ReverbHandles, NoiseSuppressorHandles,
                 DeclickHandles, DeEsserHandles, PluginHandles>;

}  // namespace tessel
