// Turns live processing nodes into effect nodes: the node's kind and data become its EffectSettings.
// Called by build_runtime_graph for every validation.
#include "graph/effect_from_node.h"

#include <algorithm>
#include <cassert>

namespace tessel {
namespace {

using Json = nlohmann::json;

// Reads the record with `read` and wraps it as the settings variant, or names the kind in the error.
template <typename Record>
Expected<EffectSettings, AudioError> settings_from(json_read::ReadResult<Record> record, std::string_view name) {
    // A read error becomes a validation error with the kind in front, such as "invalid Gain data:
    // " followed by the reader's message.
    if (!record) {
        return Unexpected(AudioError::validation("invalid " + std::string(name) + " data: " + record.error()));
    }
    // The record's type alone selects the alternative: GainData gives index 0, MuteData index 1.
    // This works because no record type occurs twice in the variant.
    return EffectSettings{std::move(record).value()};
}

}  // namespace

Expected<EffectSettings, AudioError> effect_from_node(std::string_view id, NodeKind kind, const Json& data) {
    // The reader called in each case decides the resulting variant, and the literal only feeds the
    // error text. Keep the literals equal to the names in effect_settings_name, which serve as the
    // kinds' display names.
    switch (kind) {
        case NodeKind::Gain: return settings_from(read_gain_data(data), "Gain");
        case NodeKind::Mute: return settings_from(read_mute_data(data), "Mute");
        case NodeKind::ChannelBalance: return settings_from(read_channel_balance_data(data), "ChannelBalance");
        case NodeKind::Saturator: return settings_from(read_saturator_data(data), "Saturator");
        case NodeKind::Eq: return settings_from(read_eq_data(data), "Eq");
        case NodeKind::LevelMeter: return settings_from(read_level_meter_data(data), "LevelMeter");
        case NodeKind::LufsMeter: return settings_from(read_lufs_meter_data(data), "LufsMeter");
        case NodeKind::Waveform: return settings_from(read_waveform_data(data), "Waveform");
        case NodeKind::Spectrum: return settings_from(read_spectrum_data(data), "Spectrum");
        case NodeKind::Limiter: return settings_from(read_limiter_data(data), "Limiter");
        case NodeKind::Compressor: return settings_from(read_compressor_data(data), "Compressor");
        case NodeKind::NoiseGate: return settings_from(read_noise_gate_data(data), "NoiseGate");
        case NodeKind::Delay: return settings_from(read_delay_data(data), "Delay");
        case NodeKind::Reverb: return settings_from(read_reverb_data(data), "Reverb");
        case NodeKind::NoiseSuppressor: return settings_from(read_noise_suppressor_data(data), "NoiseSuppressor");
        case NodeKind::Declick: return settings_from(read_declick_data(data), "Declick");
        case NodeKind::DeEsser: return settings_from(read_de_esser_data(data), "DeEsser");
        // Handled apart from settings_from because the Plugin alternative is not PluginData
        // itself: it also carries the node's id.
        case NodeKind::Plugin: {
            auto record = read_plugin_data(data);
            if (!record) return Unexpected(AudioError::validation("invalid Plugin data: " + record.error()));
            // A non-const reference, so that the texts can be moved out of the record; the saved
            // state may be long.
            PluginData& p = record.value();
            // Initialised by position, so the order must follow the struct's declaration. path and
            // plugin_id are both strings, and swapping them would still compile.
            return EffectSettings{EffectSettings::Plugin{std::string(id), p.format, std::move(p.path),
                                                         std::move(p.plugin_id), p.bypassed, std::move(p.state)}};
        }
        // With this default, a newly added processing kind compiles without a case and ends in the
        // error below.
        default: break;
    }
    // Validation gives the Processing role to the eighteen kinds above only.
    assert(false && "effect_from_node called for a kind that is not a processing kind");
    // Where NDEBUG removes the assert, the caller gets this error instead of a stop.
    return Unexpected(AudioError::validation("node " + std::string(id) + " of kind " +
                                             std::string(node_kind_name(kind)) + " is not an effect"));
}

Expected<std::vector<RuntimeEffectNode>, AudioError> collect_effect_nodes(std::span<const GraphRole> roles,
                                                                          const RoleIdSet& kept) {
    std::vector<RuntimeEffectNode> nodes;
    // Nothing is kept, so no node's data is read and no data error can arise.
    if (kept.empty()) return nodes;
    // An upper bound, since it ignores `kept`: with five processing roles of which three are kept,
    // room for five is reserved.
    nodes.reserve(static_cast<std::size_t>(
        std::count_if(roles.begin(), roles.end(), [](const GraphRole& r) { return r.role == RoleKind::Processing; })));
    for (const auto& role : roles) {
        // The set compares the ids' characters, not their addresses. A processing node outside
        // `kept` is skipped before its data is read, so invalid data there does not fail the
        // graph.
        if (role.role != RoleKind::Processing || !kept.contains(std::string_view(role.id))) continue;
        // Dereferenced without a check: a kept processing role must have its data set.
        auto settings = effect_from_node(role.id, role.kind, *role.data);
        // The nodes collected so far are dropped; the caller gets either the full list or one
        // error.
        if (!settings) return Unexpected(std::move(settings).error());
        nodes.push_back(RuntimeEffectNode{role.id, std::move(settings).value()});
    }
    return nodes;
}

}  // namespace tessel
