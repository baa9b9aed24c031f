// Cost of hosting a CLAP plug-in per 1024-frame stereo block, around the test plug-in's pass-through variant
// (which only copies its input), next to the same copies done inline: the difference is the host's own share
// (ring drain, de- and re-interleaving, the process record). Also the parameter ring's push and drain rates.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "core/log.h"
#include "platform/glib/glib_loop_thread.h"
#include "plugins/param_ring.h"
#include "plugins/plugin_registry.h"

namespace tessel {
namespace {

std::vector<float> noise_block() {
    std::vector<float> block(2048);
    unsigned seed = 7;
    for (auto& x : block) {
        seed = seed * 1664525u + 1013904223u;
        x = (static_cast<float>((seed >> 9) & 0xffff) / 65536.0f - 0.5f) * 0.5f;
    }
    return block;
}

struct Hosted {
    GlibLoopThread loop;
    std::unique_ptr<PluginRegistry> registry;
    std::unique_ptr<PluginNode> node;
    std::shared_ptr<ParamRing> ring;

    explicit Hosted(const char* plugin_id) {
        log::set_console(false);
        const std::string path = std::filesystem::canonical(TEST_FX_CLAP_PATH).string();
        PluginHostingConfig config;
        config.clap_environment.getenv = [folder = std::filesystem::path(path).parent_path().string()](
                                             const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "CLAP_PATH") return folder;
            return std::nullopt;
        };
        config.clap_environment.system_folders = {};
        registry = std::make_unique<PluginRegistry>(config);
        registry->attach_main_loop(loop.loop());
        ring = registry->new_param_ring();
        PluginCreateRequest r;
        r.node_id = "bench";
        r.path = path;
        r.plugin_id = plugin_id;
        r.param_ring = ring;
        r.record_format = true;
        auto loaded = registry->load_plugin_instance(PluginFormat::Clap, r);
        if (auto* n = std::get_if<std::unique_ptr<PluginNode>>(&loaded)) node = std::move(*n);
    }
    ~Hosted() {
        node.reset();
        registry.reset();
    }
};

void BM_HostedPassThroughBlock(benchmark::State& state) {
    Hosted hosted("tessel.test.thru");
    if (!hosted.node) {
        state.SkipWithError("the test plug-in did not load");
        return;
    }
    auto block = noise_block();
    for (auto _ : state) {
        hosted.node->process(block.data(), 1024);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_HostedPassThroughBlock);

// The plug-in's own work in the benchmark above: one copy per channel.
void BM_PassThroughWorkAlone(benchmark::State& state) {
    std::vector<float> in(2048), out(2048);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), 1024 * sizeof(float));
        std::memcpy(out.data() + 1024, in.data() + 1024, 1024 * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PassThroughWorkAlone);

// A block that also carries `range(0)` parameter changes through the ring into the gain plug-in.
void BM_HostedGainBlockWithChanges(benchmark::State& state) {
    Hosted hosted("tessel.test.gain");
    if (!hosted.node) {
        state.SkipWithError("the test plug-in did not load");
        return;
    }
    auto block = noise_block();
    const auto changes = state.range(0);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < changes; ++i) push_param_change(*hosted.ring, 7, 0.5 + 0.001 * double(i));
        hosted.node->process(block.data(), 1024);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_HostedGainBlockWithChanges)->Arg(0)->Arg(1)->Arg(64);

void BM_ParamRingPushThenDrain(benchmark::State& state) {
    auto ring = std::make_shared<ParamRing>();
    ParamRingReader reader(ring);
    const auto batch = state.range(0);
    double sum = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) ring->push(std::uint32_t(i), double(i));
        while (reader.drain([&](std::uint32_t, double v) { sum += v; }) > 0) {
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ParamRingPushThenDrain)->Arg(1)->Arg(64)->Arg(512);

}  // namespace
}  // namespace tessel
