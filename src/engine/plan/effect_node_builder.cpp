// The library effect builder: one effect instance per call, run through process_effect_block.
// Recorder plans (not live) run heavy effects inline instead of on offload workers.
#include "engine/plan/effect_node_builder.h"

#include <type_traits>

#include "effects/build_effect.h"
#include "effects/process_effect_block.h"

namespace tessel {

namespace {

// The latency an instance adds, in frames at the output rate.
std::uint64_t effect_latency(const EffectKind& effect) {
    // The type is chosen at compile time because each field exists on only one kind. A kind with
    // no branch reports 0, so a new effect that delays its audio needs a branch here, or the
    // planner adds too little delay to the paths that run beside it.
    return std::visit(
        [](const auto& fx) -> std::uint64_t {
            using T = std::decay_t<decltype(fx)>;
            if constexpr (std::is_same_v<T, LimiterEffect>) return fx.lookahead_frames;
            else if constexpr (std::is_same_v<T, NoiseSuppressorEffect>) return fx.latency_frames;
            else if constexpr (std::is_same_v<T, DeclickEffect>) return fx.output_delay;
            else if constexpr (std::is_same_v<T, PluginEffect>) return fx.latency_frames;
            else return 0;
        },
        effect);
}

class EffectProcessor final : public NodeProcessor {
public:
    // Latency is read from the member `effect_`, since the parameter has already been moved from.
    // It is computed once, so it stays fixed for the life of the processor.
    explicit EffectProcessor(EffectKind effect) : effect_(std::move(effect)), latency_(effect_latency(effect_)) {}
    // real-time: the effects library's dispatcher.
    void process(std::span<float> block, std::span<const float> sidechain) override {
        // An empty sidechain is turned into an explicit null pointer with size 0, because the data
        // pointer of an empty span need not be null.
        process_effect_block(effect_, block.data(), block.size(), sidechain.empty() ? nullptr : sidechain.data(),
                             sidechain.size());
    }
    std::uint64_t latency_frames() const override { return latency_; }

private:
    // Must stay declared before `latency_`: members initialise in declaration order, and the
    // latency is computed from this one.
    EffectKind effect_;
    std::uint64_t latency_;
};

}  // namespace

BuiltNode LibraryEffectBuilder::build(const EffectSettings& settings, const std::string& node_id,
                                      std::uint32_t sample_rate, bool live, bool primary, std::uint32_t channels) {
    // The registry is dereferenced here without a check, as the constructor takes it by reference.
    // The plug-in host stays a pointer because it may be null.
    BuiltEffect built = build_effect(settings, node_id, sample_rate, live, primary, channels, *registry_, plugin_host_);
    BuiltNode node;
    node.processor = std::make_unique<EffectProcessor>(std::move(built.processor));
    node.bypass = std::move(built.bypass);
    node.bypass_is_new = built.bypass_is_new;
    node.control = std::move(built.new_handles);
    node.level_meter = std::move(built.level_meter);
    node.loudness = std::move(built.loudness);
    node.gain_reduction = std::move(built.gain_reduction);
    node.scope = std::move(built.scope);
    node.takes_all_channels = built.plugin_channels_match;
    return node;
}

}  // namespace tessel
