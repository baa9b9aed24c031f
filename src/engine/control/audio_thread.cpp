// The audio thread's message loop and its handling of each AudioCommand while idle and while running.
// Only this thread touches the running PipelineRuntime; values reach real-time threads through shared cells.
#include "engine/control/audio_thread.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/thread_name.h"
#include "engine/control/pipeline_controls.h"
#include "engine/pipeline_runtime.h"
#include "engine/teardown.h"

namespace tessel {

namespace {

// Exists only while a pipeline runs: whether AudioThread's optional holds one is the whole
// idle/running state, so there is no separate flag to keep in step.
struct RunningPipeline {
    std::string pipeline_id;
    std::unique_ptr<PipelineRuntime> runtime;
    AppHandle app;  // of the last start or reconcile: where recovered devices are reported
};

// Merges the lambdas into one overload set, from which std::visit picks by the message's type. A
// new AudioCommand alternative without a matching lambda fails to compile.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Gets one call at a time from the loop in run_audio_thread, so its state needs no lock. A slow
// step delays every message queued behind it.
class AudioThread {
public:
    explicit AudioThread(PipelineOps ops) : ops_(std::move(ops)) {}

    void handle(AudioCommand command) {
        // Visits the message as an lvalue, so the handlers get mutable references and can move the
        // graph's id, app handle and result out of it.
        std::visit(Overloaded{
                       [&](AudioCommand::Start& m) { start(m); },
                       [&](AudioCommand::Stop& m) { stop(m); },
                       [&](AudioCommand::Reconcile& m) { reconcile(m); },
                       [&](AudioCommand::UpdateEffect& m) {
                           // The live controls answer success while idle too, and nothing is kept
                           // for a later start. Success says the message was handled, not that a
                           // node changed.
                           if (running_) ops_.apply_effect_params(*running_->runtime, m.node_id, m.update);
                           m.reply.send(AudioResult::success());
                       },
                       [&](AudioCommand::SeekAudioFile& m) {
                           if (running_) seek_audio_file_input(*running_->runtime, m.node_id, m.frame);
                           m.reply.send(AudioResult::success());
                       },
                       [&](AudioCommand::SetAudioFileLoop& m) {
                           if (running_) set_audio_file_loop_input(*running_->runtime, m.node_id, m.enabled);
                           m.reply.send(AudioResult::success());
                       },
                       [&](AudioCommand::SetAudioFilePaused& m) {
                           if (running_) set_audio_file_paused_input(*running_->runtime, m.node_id, m.paused);
                           m.reply.send(AudioResult::success());
                       },
                       [&](AudioCommand::SetInputVolume& m) {
                           if (running_) set_input_volume(*running_->runtime, m.node_id, m.scalar);
                           m.reply.send(AudioResult::success());
                       },
                       [&](AudioCommand::IsRunning& m) { m.reply.send(running_.has_value()); },
                       [&](AudioCommand::ActivePipelineId& m) {
                           m.reply.send(running_ ? std::optional<std::string>(running_->pipeline_id) : std::nullopt);
                       },
                       [&](AudioCommand::OutputLatencyMs& m) {
                           m.reply.send(running_ ? compute_output_latency_ms(*running_->runtime) : 0u);
                       },
                   },
                   command.message);
    }

    // No command came for a recovery period.
    void idle() {
        // The hook is tested first because calling an empty std::function throws.
        if (running_ && ops_.recover_devices) ops_.recover_devices(*running_->runtime, running_->app);
    }
    bool running() const { return running_.has_value(); }
    std::chrono::milliseconds recovery_period() const { return ops_.recovery_period; }

    // The channel has closed: a running pipeline is torn down without the "pipeline torn down" log.
    void finish() {
        if (!running_) return;
        // Takes the runtime out before the reset, which would otherwise destroy it before
        // teardown_pipeline gets it.
        auto runtime = std::move(running_->runtime);
        running_.reset();
        teardown_pipeline(std::move(runtime));
        // No pipeline_ended: what it would tell (the remote streams) may have gone with the context already.
    }

private:
    void start(AudioCommand::Start& m) {
        if (running_) {
            log::warn(ENGINE_LOG_TARGET, "start ignored: pipeline already running");
            m.reply.send(AudioError::already_running());
            return;
        }
        // The runtime gets a raw pointer; the shared_ptr in ops_ keeps the host alive, and ops_
        // outlives running_ because it is declared first.
        auto runtime = new_pipeline_runtime(ops_.plugin_host.get());
        // Copied before the next line moves the handle away; the running pipeline keeps this copy
        // for device recovery.
        AppHandle app = m.app;
        AudioResult result = ops_.apply_runtime_graph(*runtime, m.graph, std::move(m.app));
        if (!result) {
            // running_ was never set, so the thread is still idle and a later start is accepted.
            discard_failed_start(std::move(runtime));
            ended();
            log::error(ENGINE_LOG_TARGET, "failed to start pipeline", {log::display("error", result.error().display())});
            m.reply.send(std::move(result));
            return;
        }
        log::info(ENGINE_LOG_TARGET, "pipeline built and running");
        // Set only after the graph was applied; from here on the loop uses timed waits.
        running_ = RunningPipeline{std::move(m.pipeline_id), std::move(runtime), std::move(app)};
        m.reply.send(AudioResult::success());
    }

    void stop(AudioCommand::Stop& m) {
        if (!running_) {
            log::warn(ENGINE_LOG_TARGET, "stop ignored: pipeline not running");
            m.reply.send(AudioResult::success());
            return;
        }
        auto runtime = std::move(running_->runtime);
        running_.reset();
        teardown_pipeline(std::move(runtime));
        ended();
        log::info(ENGINE_LOG_TARGET, "pipeline torn down");
        // Replies last, so a requester that sees success knows that teardown and the
        // pipeline_ended hook are done.
        m.reply.send(AudioResult::success());
    }

    void reconcile(AudioCommand::Reconcile& m) {
        if (!running_) {
            m.reply.send(AudioError::not_running());
            return;
        }
        // Replaced before the outcome is known, so even after a failed reconcile recovered devices
        // are reported to the newest handle.
        running_->app = m.app;
        AudioResult result = ops_.reconcile_running_pipeline(*running_->runtime, m.graph, std::move(m.app));
        if (!result) log::error(ENGINE_LOG_TARGET, "reconcile failed", {log::display("error", result.error().display())});
        // An error does not clear running_: the pipeline still counts as running until a stop.
        m.reply.send(std::move(result));
    }

    void ended() {
        if (ops_.pipeline_ended) ops_.pipeline_ended();
    }

    PipelineOps ops_;
    std::optional<RunningPipeline> running_;
};

}  // namespace

void run_audio_thread(AudioCommandReceiver receiver, PipelineOps ops) {
    log::info(ENGINE_LOG_TARGET, "audio thread started");
    AudioThread thread(std::move(ops));
    for (;;) {
        std::optional<AudioCommand> command;
        if (thread.running()) {
            bool closed = false;
            // Each command restarts the wait. With a 250 ms period, a command arriving after 200
            // ms puts the next recovery at least 450 ms after the wait began.
            command = receiver.receive_for(thread.recovery_period(), closed);
            // closed is set only once the queue is empty as well, so messages sent before the last
            // sender went are still handled.
            if (closed) break;
            if (!command) {
                thread.idle();
                continue;
            }
        } else {
            // Nothing needs recovery while idle, so this blocks without a timeout; an empty result
            // can only mean the channel has closed.
            command = receiver.receive();
            if (!command) break;
        }
        thread.handle(std::move(*command));
        // The message, with whatever payload and reply end it still holds, is dropped here.
    }
    log::info(ENGINE_LOG_TARGET, "audio thread stopped");
    thread.finish();
    receiver.close();
}

AudioCommandSender spawn_audio_thread(PipelineOps ops) {
    auto [sender, receiver] = make_command_channel<AudioCommand>();
    try {
        // The lambda is mutable so that it can move its captures on. The moved-from local receiver
        // holds no state, so its destructor does not close the channel.
        std::thread thread = spawn_named("audio", [receiver = std::move(receiver), ops = std::move(ops)]() mutable {
            run_audio_thread(std::move(receiver), std::move(ops));
        });
        thread.detach();
    } catch (const std::system_error&) {
        std::fputs("spawn audio thread\n", stderr);
        std::terminate();
    }
    // Moving leaves the local sender without state, so its destructor does not lower the count of
    // 1 and the channel stays open for the caller.
    return std::move(sender);
}

}  // namespace tessel
