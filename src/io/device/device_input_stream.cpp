// The microphone's capture stream over the audio host.
// Opened by the pipeline build; its callbacks run on the device layer's stream thread.
#include "io/device/device_input_stream.h"

#include "core/health_counters.h"
#include "core/log.h"
#include "io/device/sample_conversion.h"

#include <vector>

namespace tessel {
namespace {

// Turns a device's capture callbacks into float blocks fed to an input bridge. Opening checks the
// sample format and the bridge, moves bridge, meter and scratch buffer into the data callback,
// then builds and starts the stream. From then on a device block first applies pending bridge
// commands, then is converted, metered and pushed. Errors take a separate callback with its own
// context, which sets the failed flag, counts, logs and emits two events.
constexpr const char* INPUT_WINDOWS_TARGET = "qova_tessel_lib::audio::pipeline::input::windows";

// What the data callback owns.
struct InputCallbackState {
    std::shared_ptr<InputBridge> bridge;  // never null
    std::vector<float> scratch;
    InputMeter meter;
    std::size_t channels = 0;

    // real-time: converts, meters and pushes one device block.
    void operator()(const InputBuffer& buffer) {
        // Runs before the empty-block return, so pending commands are applied even when a block
        // carries no samples.
        apply_input_bridge_commands(*bridge);
        const std::size_t n = buffer.samples;
        if (n == 0 || channels == 0) return;
        // The buffer starts at 16384 samples, which is 8192 stereo frames, and only grows, so a
        // resize happens only for a block larger than its current size.
        if (scratch.size() < n) scratch.resize(n, 0.0f);
        convert_input_to_f32(buffer, scratch.data());
        // Limited to n because the buffer may be longer and its tail can hold samples of an
        // earlier block.
        const std::span<const float> block(scratch.data(), n);
        if (meter) meter(block, channels);
        push_input_bridge(*bridge, block, channels);
    }
};

}  // namespace

void on_input_stream_error(const InputErrorContext& context, const DeviceError& error) {
    // Set before the events go out, so the input is already marked when they are emitted; a null
    // cell is skipped.
    if (context.failed) context.failed->store(true, std::memory_order_release);
    pipeline_health.STREAM_ERRORS.fetch_add(1, std::memory_order_relaxed);
    log::error(INPUT_WINDOWS_TARGET, "input stream error",
               {log::field("node_id", context.node_id), log::display("error", error.display())});
    const std::string message = "input: " + error.display();
    context.app.emit("audio://state", nlohmann::json{{"kind", "error"}, {"message", message}});
    context.app.emit("audio://node_error", nlohmann::json{{"error", message}, {"nodeId", context.node_id}});
}

Expected<std::unique_ptr<AudioStream>, AudioError> open_device_input_stream(AudioHost& host, const AudioDevice& device,
                                                                           const DeviceConfig& config,
                                                                           std::shared_ptr<InputBridge> bridge,
                                                                           InputMeter meter, InputErrorContext context) {
    if (!sample_format_convertible(config.sample_format)) {
        return Unexpected(AudioError::validation("unsupported input sample format: " +
                                                 std::string(sample_format_name(config.sample_format))));
    }
    if (!bridge) return Unexpected(AudioError::validation("input runtime missing for " + context.node_id));
    InputCallbackState state{std::move(bridge), std::vector<float>(INPUT_SCRATCH_SAMPLES, 0.0f),
                             std::move(meter), config.config.channels};
    auto built = host.build_input_stream(
        device, config.config, config.sample_format,
        make_input_callbacks(std::move(state), [context = std::move(context)](const DeviceError& error) {
            on_input_stream_error(context, error);
        }));
    if (!built) return Unexpected(AudioError::stream("input build: " + built.error().display()));
    std::unique_ptr<AudioStream> stream = std::move(built).value();
    // A built stream does not run until play. On failure this return destroys the stream, and with
    // it the callbacks and their share of the bridge.
    if (auto played = stream->play(); !played) {
        return Unexpected(AudioError::stream("input play: " + played.error().display()));
    }
    return stream;
}

void pause_input_stream_on_teardown(AudioStream& stream) {
    if (auto paused = stream.pause(); !paused) {
        log::warn("qova_tessel_lib::audio::pipeline::input", "failed to pause input stream on teardown",
                  {log::display("error", paused.error().display())});
    }
}

}  // namespace tessel
