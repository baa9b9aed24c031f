// Stopping and joining the engine's flagged threads.
// Called by teardown, by the graph application and by the build when they replace a thread.
#include "engine/worker_handle.h"

#include "core/log.h"

namespace tessel {

void log_worker_exception(std::string_view reason) {
    log::error("qova_tessel_lib::audio::pipeline", "worker thread ended by an exception",
               {log::field("thread", current_thread_name()), log::field("error", reason)});
}

void stop_and_join_worker(WorkerHandle& worker) {
    if (worker.stop) worker.stop->exchange(true, std::memory_order_seq_cst);
    std::thread thread = std::move(worker.thread);
    if (thread.joinable()) thread.join();
    worker.stop.reset();
}

}  // namespace tessel
