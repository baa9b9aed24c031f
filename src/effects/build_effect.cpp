// build_effect: bypass cell, parameter cells (reused per node id while the kind stays), fresh processing
// state, shared taps, and plug-in loading through the installed plug-in host.
#include "effects/build_effect.h"

#include "core/log.h"
#include "effects/effect_param_cells.h"
#include "effects/level_conversions.h"
#include "effects/plugin_host.h"

namespace tessel {
namespace {

constexpr std::string_view TARGET = "qova_tessel_lib::audio::effects";

ParamCellPtr cell(float value) { return new_param_cell(value); }

// The node's handles of type H: reused from map 1 when the kind matches, else made by `make` and inserted.
template <typename H, typename Make>
H handles_for(EffectHandleRegistry& registry, const std::string& node_id, BuiltEffect& built, Make make) {
    if (const auto it = registry.param_handles.find(node_id); it != registry.param_handles.end()) {
        if (const H* existing = std::get_if<H>(&it->second)) return *existing;
    }
    H made = make();
    registry.param_handles.insert_or_assign(node_id, made);
    built.new_handles = made;
    return made;
}

ParamCellPtr gain_reduction_for(EffectHandleRegistry& registry, const std::string& node_id, BuiltEffect& built) {
    ParamCellPtr gr;
    if (const auto it = registry.gain_reduction.find(node_id); it != registry.gain_reduction.end()) {
        gr = it->second;
    } else {
        gr = cell(1.0f);
    }
    registry.gain_reduction.insert_or_assign(node_id, gr);
    built.gain_reduction = GainReductionTap{node_id, gr};
    return gr;
}

MuteEffect placeholder(bool silent) { return MuteEffect{new_flag_cell(silent), silent ? 0.0f : 1.0f}; }

EffectKind build_plugin(const EffectSettings::Plugin& s, const std::string& node_id, std::uint32_t sample_rate,
                        bool offload, bool primary, std::uint32_t channels, EffectHandleRegistry& registry,
                        PluginHost* host, BuiltEffect& built) {
    if (s.path.empty()) {
        if (host) host->unload_plugin_instance(node_id);
        return placeholder(false);
    }
    if (!s.format) {
        log::error(TARGET, "plugin node has no format", {log::field("node_id", node_id), log::field("path", s.path)});
        return placeholder(true);
    }
    // Every primary build records its instance, rebuilds too: the node's newest instance then answers for it
    // (status, parameters, state, editor) once the one it replaces has gone with its old plan.
    const bool record = primary;
    PluginLoadResult loaded = std::string("plug-in hosting is not available");
    std::shared_ptr<ParamRing> ring;
    if (host) {
        if (const auto it = registry.param_rings.find(node_id); it != registry.param_rings.end()) {
            ring = it->second;
        } else {
            ring = host->new_param_ring();
            registry.param_rings.emplace(node_id, ring);
        }
        PluginCreateRequest request;
        request.node_id = node_id;
        request.path = s.path;
        request.plugin_id = s.plugin_id;
        request.param_ring = ring;
        request.max_block_frames = 1024;
        request.channels = channels;
        request.saved_state = s.state;
        request.sample_rate = sample_rate;
        request.record_format = record;
        loaded = host->load_plugin_instance(*s.format, request);
    }
    if (auto* error = std::get_if<std::string>(&loaded)) {
        log::error(TARGET, "plugin failed to load",
                   {log::field("node_id", node_id), log::field("path", s.path), log::field("plugin_id", s.plugin_id),
                    log::field("error", *error)});
        if (host) host->unload_plugin_instance(node_id);
        return placeholder(true);
    }
    if (record) {
        registry.recorded_plugins.insert(node_id);
        built.new_handles = PluginHandles{ring};
    }
    PluginEffect fx = offload_plugin(std::move(std::get<std::unique_ptr<PluginNode>>(loaded)), offload);
    built.plugin_channels_match = fx.channels == channels;
    return fx;
}

}  // namespace

BuiltEffect build_effect(const EffectSettings& settings, const std::string& node_id, std::uint32_t sample_rate,
                         bool offload, bool primary, std::uint32_t channels, EffectHandleRegistry& registry,
                         PluginHost* plugin_host) {
    BuiltEffect built;
    if (const auto it = registry.bypass.find(node_id); it != registry.bypass.end()) {
        built.bypass = it->second;
    } else {
        built.bypass = new_flag_cell(effect_settings_bypassed(settings));
        registry.bypass.emplace(node_id, built.bypass);
        built.bypass_is_new = true;
    }

    built.processor = std::visit(
        [&](const auto& s) -> EffectKind {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, EffectSettings::Gain>) {
                auto h = handles_for<GainHandles>(registry, node_id, built, [&] { return handles_from<GainHandles>(s); });
                return GainEffect{h.gain, h.gain->load()};
            } else if constexpr (std::is_same_v<S, EffectSettings::Mute>) {
                auto h = handles_for<MuteHandles>(registry, node_id, built, [&] { return MuteHandles{new_flag_cell(s.muted)}; });
                return MuteEffect{h.muted, h.muted->load() ? 0.0f : 1.0f};
            } else if constexpr (std::is_same_v<S, EffectSettings::ChannelBalance>) {
                auto h = handles_for<ChannelBalanceHandles>(registry, node_id, built,
                                                            [&] { return handles_from<ChannelBalanceHandles>(s); });
                return ChannelBalanceEffect{h.left_gain, h.right_gain};
            } else if constexpr (std::is_same_v<S, EffectSettings::Saturator>) {
                auto h = handles_for<SaturatorHandles>(registry, node_id, built,
                                                       [&] { return handles_from<SaturatorHandles>(s); });
                return SaturatorEffect{h.ceiling, h.drive};
            } else if constexpr (std::is_same_v<S, EffectSettings::Eq>) {
                auto h = handles_for<EqHandles>(registry, node_id, built, [&] {
                    EqHandles made;
                    for (std::size_t i = 0; i < EQ_BANDS; ++i) made.band_gains_db[i] = cell(s.gains_db[i]);
                    return made;
                });
                return make_eq(h.band_gains_db, sample_rate);
            } else if constexpr (std::is_same_v<S, EffectSettings::LevelMeter>) {
                std::shared_ptr<LevelMeterTap> tap;
                if (const auto it = registry.level_meters.find(node_id); it != registry.level_meters.end()) {
                    tap = it->second;
                } else {
                    tap = new_level_meter(node_id);
                    registry.level_meters.emplace(node_id, tap);
                    built.level_meter = tap;
                }
                return LevelMeterEffect{tap};
            } else if constexpr (std::is_same_v<S, EffectSettings::LufsMeter>) {
                std::shared_ptr<LoudnessCells> cells;
                if (const auto it = registry.loudness.find(node_id); it != registry.loudness.end()) {
                    cells = it->second;
                } else {
                    cells = new_loudness_cells(node_id);
                    registry.loudness.emplace(node_id, cells);
                    built.loudness = cells;
                }
                return make_lufs_meter(cells, sample_rate);
            } else if constexpr (std::is_same_v<S, EffectSettings::Waveform> || std::is_same_v<S, EffectSettings::Spectrum>) {
                std::shared_ptr<ScopeTap> tap;
                if (const auto it = registry.scopes.find(node_id); it != registry.scopes.end()) {
                    tap = it->second;
                } else {
                    const std::size_t frames =
                        std::is_same_v<S, EffectSettings::Waveform> ? WAVEFORM_RING_FRAMES : SPECTRUM_RING_FRAMES;
                    tap = new_scope_ring(node_id, sample_rate, frames);
                    registry.scopes.emplace(node_id, tap);
                    built.scope = tap;
                }
                return ScopeTapEffect{tap};
            } else if constexpr (std::is_same_v<S, EffectSettings::Limiter>) {
                auto h = handles_for<LimiterHandles>(registry, node_id, built,
                                                     [&] { return handles_from<LimiterHandles>(s); });
                return make_limiter(h.ceiling, h.release_ms, gain_reduction_for(registry, node_id, built), s.lookahead_ms,
                                    sample_rate);
            } else if constexpr (std::is_same_v<S, EffectSettings::Compressor>) {
                auto h = handles_for<CompressorHandles>(registry, node_id, built,
                                                        [&] { return handles_from<CompressorHandles>(s); });
                CompressorEffect fx{h.threshold_db, h.ratio, h.attack_ms, h.release_ms, h.knee_db, h.makeup_db,
                                    gain_reduction_for(registry, node_id, built), sample_rate, 0.0f};
                return fx;
            } else if constexpr (std::is_same_v<S, EffectSettings::NoiseGate>) {
                auto h = handles_for<NoiseGateHandles>(registry, node_id, built,
                                                       [&] { return handles_from<NoiseGateHandles>(s); });
                NoiseGateEffect fx{h.threshold_db, h.range_db, h.attack_ms, h.hold_ms, h.release_ms,
                                   gain_reduction_for(registry, node_id, built), sample_rate};
                return fx;
            } else if constexpr (std::is_same_v<S, EffectSettings::Delay>) {
                auto h = handles_for<DelayHandles>(registry, node_id, built, [&] { return handles_from<DelayHandles>(s); });
                return make_delay(h.time_ms, h.feedback, h.mix, sample_rate);
            } else if constexpr (std::is_same_v<S, EffectSettings::Reverb>) {
                auto h = handles_for<ReverbHandles>(registry, node_id, built, [&] { return handles_from<ReverbHandles>(s); });
                ReverbEffect fx;
                init_effect_state(fx, h.room_size, h.damping, h.width, h.mix, sample_rate);
                return fx;
            } else if constexpr (std::is_same_v<S, EffectSettings::NoiseSuppressor>) {
                auto h = handles_for<NoiseSuppressorHandles>(registry, node_id, built,
                                                             [&] { return handles_from<NoiseSuppressorHandles>(s); });
                return build_noise_suppressor({h.attenuation_limit_db, h.post_filter_beta, h.min_thresh_db,
                                               h.max_erb_thresh_db, h.max_df_thresh_db},
                                              sample_rate, offload);
            } else if constexpr (std::is_same_v<S, EffectSettings::Declick>) {
                auto h = handles_for<DeclickHandles>(registry, node_id, built,
                                                     [&] { return handles_from<DeclickHandles>(s); });
                return make_declick(h.sensitivity, h.max_width_ms, sample_rate);
            } else if constexpr (std::is_same_v<S, EffectSettings::DeEsser>) {
                auto h = handles_for<DeEsserHandles>(registry, node_id, built,
                                                     [&] { return handles_from<DeEsserHandles>(s); });
                return make_de_esser(h.frequency, h.threshold_db, h.ratio, sample_rate);
            } else {
                static_assert(std::is_same_v<S, EffectSettings::Plugin>);
                return build_plugin(s, node_id, sample_rate, offload, primary, channels, registry, plugin_host, built);
            }
        },
        settings.value);
    return built;
}

}  // namespace tessel
