// Real-time scheduling for sink threads: SCHED_FIFO when the process may take it, else through the
// real-time broker the sink was given (rtkit on desktops), else a warning and normal priority.
#include "engine/rt/realtime_priority.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/realtime_broker.h"

namespace tessel {

namespace {
constexpr const char* PRIORITY_LOG_TARGET = "qova_tessel_lib::audio::pipeline::output";
// Below the device layer's own stream threads, above everything at normal priority.
constexpr int SINK_PRIORITY = 10;

std::string errno_text(int rc) { return std::string(std::strerror(rc)) + " (" + std::to_string(rc) + ")"; }

// Nothing when the calling thread now runs at real-time priority, else why not. Unprivileged desktop sessions
// get it only from the broker, asked once, at thread start.
std::optional<std::string> enter_realtime(RealtimeBroker* broker) {
    sched_param param{};
    param.sched_priority = SINK_PRIORITY;
    if (sched_setscheduler(0, SCHED_FIFO, &param) == 0) return std::nullopt;
    std::string error = errno_text(errno);
    if (!broker) return error;
    auto granted = broker->make_current_thread_realtime(SINK_PRIORITY);
    if (granted) return std::nullopt;
    return error + "; " + granted.error();
}
}  // namespace

std::optional<RealtimeHandle> promote_to_realtime(std::string_view worker, std::uint32_t sample_rate,
                                                  RealtimeBroker* broker) {
    (void)sample_rate;  // SCHED_FIFO has no notion of a period; the rate only matters to schedulers that have one
    // The sched_* calls with id 0 act on the calling thread and, unlike the pthread ones, read the kernel's
    // state rather than a cache that a broker's change would leave stale.
    RealtimeHandle handle;
    sched_param previous{};
    handle.previous_policy = sched_getscheduler(0);
    sched_getparam(0, &previous);
    handle.previous_priority = previous.sched_priority;
    if (auto error = enter_realtime(broker)) {
        log::warn(PRIORITY_LOG_TARGET, "real-time promotion failed, running at normal priority",
                  {log::display("worker", worker), log::display("error", *error)});
        return std::nullopt;
    }
    log::info(PRIORITY_LOG_TARGET, "worker thread promoted to real-time", {log::display("worker", worker)});
    return handle;
}

void demote_from_realtime(const std::optional<RealtimeHandle>& handle) {
    if (!handle) return;
    sched_param param{};
    param.sched_priority = handle->previous_priority;
    // A broker may have set reset-on-fork; only a privileged thread may clear it, so it stays.
    const int policy = handle->previous_policy | (sched_getscheduler(0) & SCHED_RESET_ON_FORK);
    if (sched_setscheduler(0, policy, &param) != 0)
        log::warn(PRIORITY_LOG_TARGET, "real-time demotion failed", {log::display("error", errno_text(errno))});
}

}  // namespace tessel
