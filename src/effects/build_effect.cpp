// build_effect: bypass cell, parameter cells (reused per node id while the kind stays), fresh processing
// state, shared taps, and plug-in loading through the installed plug-in host.
#include "effects/build_effect.h"

#include <unordered_map>

#include "core/log.h"
#include "effects/effect_param_cells.h"
#include "effects/level_conversions.h"
#include "effects/plugin_host.h"

namespace tessel {
namespace {

constexpr std::string_view TARGET = "qova_tessel_lib::audio::effects";

ParamCellPtr cell(float value) { return new_param_cell(value); }

// What one build_effect call builds with, and what it hands back.
struct EffectBuild {
    // The references make this valid only during one build_effect call; nothing may keep an
    // EffectBuild afterwards.
    const std::string& node_id;
    std::uint32_t sample_rate;
    bool offload;
    bool primary;
    std::uint32_t channels;
    EffectHandleRegistry& registry;
    PluginHost* host;
    BuiltEffect& built;
};

// The node's handles of type H: reused from the registry when the kind matches, else made by `make` and inserted.
template <typename H, typename Make>
H handles_for(EffectBuild& b, Make make) {
    // When handles of the same kind exist, `make` never runs, so the settings' values are ignored
    // and live changes made since the first build survive. The returned copy points at the same
    // cells that apply_effect_params writes to.
    if (const auto it = b.registry.param_handles.find(b.node_id); it != b.registry.param_handles.end()) {
        if (const H* existing = std::get_if<H>(&it->second)) return *existing;
    }
    H made = make();
    // Reached for an unknown node and also for one whose kind changed, so the old entry must be
    // overwritten; a plain emplace would leave the other kind's handles in place and updates would
    // miss the new processor.
    b.registry.param_handles.insert_or_assign(b.node_id, made);
    b.built.new_handles = made;
    return made;
}

// The handles of a kind whose settings convert to them one to one.
template <typename H, typename S>
H handles_from_settings(EffectBuild& b, const S& s) {
    return handles_for<H>(b, [&] { return handles_from<H>(s); });
}

// The node's shared read-out (a meter or scope tap) from `taps`, or a new one from `make`, which is also handed
// back in `fresh` for the engine to register.
template <typename T, typename Make>
std::shared_ptr<T> tap_for(EffectBuild& b, std::unordered_map<std::string, std::shared_ptr<T>>& taps,
                           std::shared_ptr<T>& fresh, Make make) {
    // A reused tap leaves `fresh` null, which tells the caller there is nothing new to register.
    // `make` runs only for a node without a tap, so its arguments have no effect on an existing
    // one.
    if (const auto it = taps.find(b.node_id); it != taps.end()) return it->second;
    auto tap = make();
    taps.emplace(b.node_id, tap);
    fresh = tap;
    return tap;
}

// Unlike tap_for, this reports the cell in `built` on every build, reused or new. The value is a
// linear gain, so a new cell starts at 1, meaning no reduction; the compressor stores its smallest
// gain of each block here.
ParamCellPtr gain_reduction_for(EffectBuild& b) {
    ParamCellPtr gr;
    if (const auto it = b.registry.gain_reduction.find(b.node_id); it != b.registry.gain_reduction.end()) {
        gr = it->second;
    } else {
        gr = cell(1.0f);
    }
    b.registry.gain_reduction.insert_or_assign(b.node_id, gr);
    b.built.gain_reduction = GainReductionTap{b.node_id, gr};
    return gr;
}

// The node's bypass cell: reused while the node lives, so a rebuilt plan keeps the page's bypass.
void bypass_for(EffectBuild& b, const EffectSettings& settings) {
    // A bypass cell found here wins over the settings: if the page turned bypass on after the
    // first build, a rebuild from settings that say off stays bypassed. `bypass_is_new` then keeps
    // its default of false.
    if (const auto it = b.registry.bypass.find(b.node_id); it != b.registry.bypass.end()) {
        b.built.bypass = it->second;
        return;
    }
    b.built.bypass = new_flag_cell(effect_settings_bypassed(settings));
    b.registry.bypass.emplace(b.node_id, b.built.bypass);
    b.built.bypass_is_new = true;
}

// Stands in for a plug-in that cannot run: silence with gain 0, or pass-through with gain 1. The
// flag and the gain must agree. The cell is not put in the registry, so a `muted` update cannot
// reach it.
MuteEffect placeholder(bool silent) { return MuteEffect{new_flag_cell(silent), silent ? 0.0f : 1.0f}; }

// The instance's parameter ring: the node's own while it lives, so queued changes survive a rebuild.
std::shared_ptr<ParamRing> param_ring_for(EffectBuild& b) {
    // Callers must have checked `b.host`, since a node without a ring gets one from it.
    if (const auto it = b.registry.param_rings.find(b.node_id); it != b.registry.param_rings.end()) return it->second;
    auto ring = b.host->new_param_ring();
    b.registry.param_rings.emplace(b.node_id, ring);
    return ring;
}

// Needs both a host and `s.format`, which are dereferenced unchecked; build_processor tests them
// first.
PluginLoadResult load_plugin(EffectBuild& b, const EffectSettings::Plugin& s, const std::shared_ptr<ParamRing>& ring,
                             bool record) {
    PluginCreateRequest request;
    request.node_id = b.node_id;
    request.path = s.path;
    request.plugin_id = s.plugin_id;
    request.param_ring = ring;
    // Matches BLOCK_FRAMES, the block size the effects work on.
    request.max_block_frames = 1024;
    request.channels = b.channels;
    request.saved_state = s.state;
    request.sample_rate = b.sample_rate;
    request.record_format = record;
    return b.host->load_plugin_instance(*s.format, request);
}

// The order of checks decides what is heard: an empty path is tested first and passes audio
// through even when the format is missing too, while a path without a format, or a failed load,
// gives silence.
EffectKind build_processor(const EffectSettings::Plugin& s, EffectBuild& b) {
    if (s.path.empty()) {
        // Clearing the path of a running node also drops the instance the host holds under its id.
        if (b.host) b.host->unload_plugin_instance(b.node_id);
        return placeholder(false);
    }
    if (!s.format) {
        log::error(TARGET, "plugin node has no format", {log::field("node_id", b.node_id), log::field("path", s.path)});
        return placeholder(true);
    }
    // Every primary build records its instance, rebuilds too: the node's newest instance then answers for it
    // (status, parameters, state, editor) once the one it replaces has gone with its old plan.
    const bool record = b.primary;
    // Starts out holding an error, so a build without a host takes the same logging and silent
    // path as a failed load.
    PluginLoadResult loaded = std::string("plug-in hosting is not available");
    std::shared_ptr<ParamRing> ring;
    if (b.host) {
        ring = param_ring_for(b);
        loaded = load_plugin(b, s, ring, record);
    }
    if (auto* error = std::get_if<std::string>(&loaded)) {
        log::error(TARGET, "plugin failed to load",
                   {log::field("node_id", b.node_id), log::field("path", s.path),
                    log::field("plugin_id", s.plugin_id), log::field("error", *error)});
        // After a failed load the host is told to unload the node's instance as well, so the
        // silent placeholder does not sit beside an earlier one.
        if (b.host) b.host->unload_plugin_instance(b.node_id);
        return placeholder(true);
    }
    // Only a primary build hands back plug-in handles; any other build still gets the node's ring
    // through its request but leaves `new_handles` empty. The handles are not written to the
    // registry here, unlike in handles_for.
    if (record) {
        b.registry.recorded_plugins.insert(b.node_id);
        b.built.new_handles = PluginHandles{ring};
    }
    // The error case has returned by now, so the variant must hold the instance. Ownership moves
    // out of `loaded`, which must not be used after this.
    PluginEffect fx = offload_plugin(std::move(std::get<std::unique_ptr<PluginNode>>(loaded)), b.offload);
    // Compares the channel count the effect reports with the one requested; placeholders return
    // earlier and leave this false.
    b.built.plugin_channels_match = fx.channels == b.channels;
    return fx;
}

EffectKind build_processor(const EffectSettings::Gain& s, EffectBuild& b) {
    auto h = handles_from_settings<GainHandles>(b, s);
    // The starting gain is read from the cell rather than from `s`, because a reused cell may hold
    // a later live value than the settings.
    return GainEffect{h.gain, h.gain->load()};
}

EffectKind build_processor(const EffectSettings::Mute& s, EffectBuild& b) {
    auto h = handles_for<MuteHandles>(b, [&] { return MuteHandles{new_flag_cell(s.muted)}; });
    // As with gain, the starting level follows the cell: a node muted live is rebuilt at 0 even if
    // its settings say unmuted.
    return MuteEffect{h.muted, h.muted->load() ? 0.0f : 1.0f};
}

EffectKind build_processor(const EffectSettings::ChannelBalance& s, EffectBuild& b) {
    auto h = handles_from_settings<ChannelBalanceHandles>(b, s);
    return ChannelBalanceEffect{h.left_gain, h.right_gain};
}

EffectKind build_processor(const EffectSettings::Saturator& s, EffectBuild& b) {
    auto h = handles_from_settings<SaturatorHandles>(b, s);
    return SaturatorEffect{h.ceiling, h.drive};
}

EffectKind build_processor(const EffectSettings::Eq& s, EffectBuild& b) {
    // The band cells are filled one by one in band order, the same index apply_effect_params uses
    // for `gains_db`.
    auto h = handles_for<EqHandles>(b, [&] {
        EqHandles made;
        for (std::size_t i = 0; i < EQ_BANDS; ++i) made.band_gains_db[i] = cell(s.gains_db[i]);
        return made;
    });
    return make_eq(h.band_gains_db, b.sample_rate);
}

EffectKind build_processor(const EffectSettings::LevelMeter&, EffectBuild& b) {
    return LevelMeterEffect{
        tap_for(b, b.registry.level_meters, b.built.level_meter, [&] { return new_level_meter(b.node_id); })};
}

EffectKind build_processor(const EffectSettings::LufsMeter&, EffectBuild& b) {
    // The loudness cells outlive a rebuild, while the meter made around them is new each time.
    auto cells = tap_for(b, b.registry.loudness, b.built.loudness, [&] { return new_loudness_cells(b.node_id); });
    return make_lufs_meter(cells, b.sample_rate);
}

EffectKind scope_processor(EffectBuild& b, std::size_t frames) {
    return ScopeTapEffect{
        tap_for(b, b.registry.scopes, b.built.scope, [&] { return new_scope_ring(b.node_id, b.sample_rate, frames); })};
}
EffectKind build_processor(const EffectSettings::Waveform&, EffectBuild& b) { return scope_processor(b, WAVEFORM_RING_FRAMES); }
EffectKind build_processor(const EffectSettings::Spectrum&, EffectBuild& b) { return scope_processor(b, SPECTRUM_RING_FRAMES); }

EffectKind build_processor(const EffectSettings::Limiter& s, EffectBuild& b) {
    auto h = handles_from_settings<LimiterHandles>(b, s);
    // Ceiling and release are passed as cells and can change live; the lookahead is a plain number
    // from the settings, fixed for this instance until the next build.
    return make_limiter(h.ceiling, h.release_ms, gain_reduction_for(b), s.lookahead_ms, b.sample_rate);
}

EffectKind build_processor(const EffectSettings::Compressor& s, EffectBuild& b) {
    auto h = handles_from_settings<CompressorHandles>(b, s);
    // Positional initialisation: the order must match the fields of CompressorEffect. Most are
    // pointers to cells of one type, so a swapped pair would compile and silently exchange two
    // controls.
    CompressorEffect fx{h.threshold_db, h.ratio,     h.attack_ms,           h.release_ms,  h.knee_db,
                        h.makeup_db,    gain_reduction_for(b), b.sample_rate, 0.0f};
    return fx;
}

EffectKind build_processor(const EffectSettings::NoiseGate& s, EffectBuild& b) {
    auto h = handles_from_settings<NoiseGateHandles>(b, s);
    NoiseGateEffect fx{h.threshold_db, h.range_db, h.attack_ms, h.hold_ms, h.release_ms, gain_reduction_for(b),
                       b.sample_rate};
    return fx;
}

EffectKind build_processor(const EffectSettings::Delay& s, EffectBuild& b) {
    auto h = handles_from_settings<DelayHandles>(b, s);
    return make_delay(h.time_ms, h.feedback, h.mix, b.sample_rate);
}

EffectKind build_processor(const EffectSettings::Reverb& s, EffectBuild& b) {
    auto h = handles_from_settings<ReverbHandles>(b, s);
    ReverbEffect fx;
    // The cells are handed over together with the sample rate, and `fx` must be initialised before
    // it is returned, as its default state has none of them.
    init_effect_state(fx, h.room_size, h.damping, h.width, h.mix, b.sample_rate);
    return fx;
}

EffectKind build_processor(const EffectSettings::NoiseSuppressor& s, EffectBuild& b) {
    auto h = handles_from_settings<NoiseSuppressorHandles>(b, s);
    // The braced list is positional too; keep its order in step with the parameter type.
    return build_noise_suppressor(
        {h.attenuation_limit_db, h.post_filter_beta, h.min_thresh_db, h.max_erb_thresh_db, h.max_df_thresh_db},
        b.sample_rate, b.offload);
}

EffectKind build_processor(const EffectSettings::Declick& s, EffectBuild& b) {
    auto h = handles_from_settings<DeclickHandles>(b, s);
    return make_declick(h.sensitivity, h.max_width_ms, b.sample_rate);
}

EffectKind build_processor(const EffectSettings::DeEsser& s, EffectBuild& b) {
    auto h = handles_from_settings<DeEsserHandles>(b, s);
    return make_de_esser(h.frequency, h.threshold_db, h.ratio, b.sample_rate);
}

}  // namespace

// Bypass is set up for every kind, failed plug-ins included. The visit then picks the
// build_processor overload for the active settings type, so a new kind without a matching overload
// fails to compile.
BuiltEffect build_effect(const EffectSettings& settings, const std::string& node_id, std::uint32_t sample_rate,
                         bool offload, bool primary, std::uint32_t channels, EffectHandleRegistry& registry,
                         PluginHost* plugin_host) {
    BuiltEffect built;
    EffectBuild b{node_id, sample_rate, offload, primary, channels, registry, plugin_host, built};
    bypass_for(b, settings);
    built.processor = std::visit([&](const auto& s) { return build_processor(s, b); }, settings.value);
    return built;
}

}  // namespace tessel
