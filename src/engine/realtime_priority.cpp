// Real-time scheduling through POSIX SCHED_FIFO; refused without the privilege, which leaves the thread at
// normal priority with a warning.
#include "engine/realtime_priority.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <string>

#include "core/log.h"

namespace tessel {

namespace {
constexpr const char* LOG_TARGET = "qova_tessel_lib::audio::pipeline::output";
// Below the device layer's own stream threads, above everything at normal priority.
constexpr int SINK_PRIORITY = 10;
}  // namespace

std::optional<RealtimeHandle> promote_to_realtime(std::string_view worker, std::uint32_t sample_rate) {
    (void)sample_rate;  // SCHED_FIFO has no notion of a period; the rate only matters to schedulers that have one
    RealtimeHandle handle;
    sched_param previous{};
    pthread_getschedparam(pthread_self(), &handle.previous_policy, &previous);
    handle.previous_priority = previous.sched_priority;
    sched_param param{};
    param.sched_priority = SINK_PRIORITY;
    if (const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); rc != 0) {
        log::warn(LOG_TARGET, "real-time promotion failed, running at normal priority",
                  {log::display("worker", worker), log::display("error", std::string(std::strerror(rc)) + " (" +
                                                                             std::to_string(rc) + ")")});
        return std::nullopt;
    }
    log::info(LOG_TARGET, "worker thread promoted to real-time", {log::display("worker", worker)});
    return handle;
}

void demote_from_realtime(const std::optional<RealtimeHandle>& handle) {
    if (!handle) return;
    sched_param param{};
    param.sched_priority = handle->previous_priority;
    if (const int rc = pthread_setschedparam(pthread_self(), handle->previous_policy, &param); rc != 0)
        log::warn(LOG_TARGET, "real-time demotion failed",
                  {log::display("error", std::string(std::strerror(rc)) + " (" + std::to_string(rc) + ")")});
}

}  // namespace tessel
