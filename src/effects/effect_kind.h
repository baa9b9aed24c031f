// One effect instance as the plan runs it: a variant over every processor, in a fixed arm order.
// Made by build_effect, run by process_effect_block, dropped with its plan.
#pragma once

#include <memory>
#include <variant>

#include "effects/channel_balance.h"
#include "effects/compressor.h"
#include "effects/de_esser.h"
#include "effects/declick.h"
#include "effects/delay.h"
#include "effects/eq.h"
#include "effects/gain.h"
#include "effects/level_meter.h"
#include "effects/limiter.h"
#include "effects/lufs_meter.h"
#include "effects/mute.h"
#include "effects/noise_gate.h"
#include "effects/noise_suppressor.h"
#include "effects/plugin_effect.h"
#include "effects/reverb.h"
#include "effects/saturator.h"
#include "effects/scope_tap.h"

namespace tessel {

struct LevelMeterEffect {
    std::shared_ptr<LevelMeterTap> tap;
};

// Waveform and spectrum nodes both build this arm.
struct ScopeTapEffect {
    std::shared_ptr<ScopeTap> tap;
};

// Arm order: 0 Gain, 1 Mute, 2 ChannelBalance, 3 Saturator, 4 Eq, 5 LevelMeter, 6 LufsMeter, 7 ScopeTap,
// 8 Limiter, 9 Compressor, 10 NoiseGate, 11 Delay, 12 Reverb, 13 NoiseSuppressor, 14 Declick, 15 DeEsser, 16 Plugin.
using EffectKind =
    std::variant<GainEffect, MuteEffect, ChannelBalanceEffect, SaturatorEffect, EqEffect, LevelMeterEffect,
                 LufsMeterEffect, ScopeTapEffect, LimiterEffect, CompressorEffect, NoiseGateEffect, DelayEffect,
                 ReverbEffect, NoiseSuppressorEffect, DeclickEffect, DeEsserEffect, PluginEffect>;

}  // namespace tessel
