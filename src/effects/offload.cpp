// The offload worker: rings of 16 blocks, a one-block silent prefill on the return side, resync when the
// worker runs ahead, starvation when it is late, and the worker loop itself.
#include "effects/offload.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/health_counters.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "effects/block.h"

namespace tessel {
namespace {

// Runs a processor on its own thread while the audio side neither waits nor locks.
// offload_processor sets up both rings and starts worker_loop; process_offloaded_block then pushes
// a block into the request ring and reads an earlier result from the return ring, while the worker
// moves batches from one ring through step() to the other. The two threads share the rings and the
// stop and failed flags. The worker must be joined before its handle is overwritten or destroyed,
// which join_offload_worker does for both cases.
constexpr std::string_view OFFLOAD_TARGET = "qova_tessel_lib::audio::effects::offload";

// The processor waits here until the worker takes it (exactly once).
struct ProcessorSlot {
    std::mutex lock;
    std::unique_ptr<OffloadProcessor> processor;
};

// Polls the request ring until stop is set. The flag is checked between batches, so a join may
// have to wait for a running step() or a 1 ms sleep to end.
void worker_loop(std::shared_ptr<ProcessorSlot> slot, SampleRingConsumer request, SampleRingProducer returned,
                 std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> failed,
                 std::size_t width) {
    std::unique_ptr<OffloadProcessor> processor;
    {
        std::lock_guard guard(slot->lock);
        processor = std::move(slot->processor);
    }
    try {
        // Allocated inside the try block, so running out of memory here is reported through failed
        // like an error in step().
        std::vector<float> input(width * BLOCK_FRAMES, 0.0f);
        std::vector<float> output;
        output.reserve(width * BLOCK_FRAMES);
        while (!stop->load(std::memory_order_acquire)) {
            const std::size_t waiting = request.available();
            if (waiting < width) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // Rounds down to whole frames and caps the batch at one block. With width 2, 2051
            // waiting samples become 2050 and then 2048; the rest wait for the next pass.
            const std::size_t take = std::min(waiting / width * width, width * BLOCK_FRAMES);
            request.read(input.data(), take);
            output.clear();
            processor->step(input.data(), take, output);
            transfer_offload_ring(returned, output.data(), output.size(), width);
        }
    } catch (...) {
        // An exception leaving a thread function would end the program. Once the loop has ended,
        // the audio side plays what is left in the return ring and then gets silence.
        failed->store(true, std::memory_order_release);
    }
    // The processor is dropped here, on the worker thread.
}

}  // namespace

OffloadedProcessor& OffloadedProcessor::operator=(OffloadedProcessor&& other) noexcept {
    if (this != &other) {
        // The old worker still uses the old rings, and assigning to a joinable std::thread
        // terminates the program, so it is joined before any member is replaced.
        join_offload_worker(*this);
        request = std::move(other.request);
        returned = std::move(other.returned);
        stop = std::move(other.stop);
        failed = std::move(other.failed);
        worker = std::move(other.worker);
        width = other.width;
        name = std::move(other.name);
    }
    return *this;
}

// A moved-from object has no stop flag and no joinable thread, so the join does nothing for it.
OffloadedProcessor::~OffloadedProcessor() { join_offload_worker(*this); }

OffloadResult offload_processor(std::unique_ptr<OffloadProcessor> processor, const std::string& name,
                                std::size_t width) {
    // Width is a divisor in the worker and in the ring transfers, so zero is refused; as with the
    // other failures here, the caller gets its processor back.
    if (width == 0) {
        log::error(OFFLOAD_TARGET, "offload: width must be at least 1", {log::field("name", name)});
        return processor;
    }
    auto [request_producer, request_consumer] = new_sample_ring(width * BLOCK_FRAMES * OFFLOAD_RING_BLOCKS);
    auto [return_producer, return_consumer] = new_sample_ring(width * BLOCK_FRAMES * OFFLOAD_RING_BLOCKS);
    const std::vector<float> pad(width * BLOCK_FRAMES, 0.0f);
    // Done before the worker exists, while this thread still holds the producer end; the first
    // exchange then finds a full block to read.
    if (return_producer.write(pad.data(), pad.size()) != pad.size()) {
        log::error(OFFLOAD_TARGET, "offload: failed to prefill return ring pad",
                   {log::field("name", name), log::field("error", "return ring too small")});
        return processor;
    }
    auto offloaded = std::make_unique<OffloadedProcessor>();
    offloaded->stop = std::make_shared<std::atomic<bool>>(false);
    offloaded->failed = std::make_shared<std::atomic<bool>>(false);
    offloaded->width = width;
    offloaded->name = name;
    // The slot is shared rather than moved into the thread, so the processor can still be
    // recovered if the thread does not start.
    auto slot = std::make_shared<ProcessorSlot>();
    slot->processor = std::move(processor);
    try {
        offloaded->worker = spawn_named("offload:" + name,
                                        [slot, request = std::move(request_consumer),
                                         returned = std::move(return_producer), stop = offloaded->stop,
                                         failed = offloaded->failed, width]() mutable {
                                            worker_loop(std::move(slot), std::move(request), std::move(returned),
                                                        std::move(stop), std::move(failed), width);
                                        });
    } catch (const std::system_error& e) {
        log::warn(OFFLOAD_TARGET, "offload: failed to spawn worker thread",
                  {log::field("name", name), log::field("error", e.what())});
        std::lock_guard guard(slot->lock);
        // worker_loop never ran, so the processor is still in the slot.
        return std::move(slot->processor);
    }
    offloaded->request = std::move(request_producer);
    offloaded->returned = std::move(return_consumer);
    return offloaded;
}

// real-time
std::size_t transfer_offload_ring(SampleRingProducer& producer, const float* samples, std::size_t count,
                                  std::size_t width) {
    const std::size_t free = producer.free_space();
    std::size_t k = std::min(free, count);
    // Only whole frames go in, or the channels would be shifted for everything that follows. With
    // 5 samples free, a count of 2048 and width 2, 4 are written and the last 2044 are dropped and
    // counted.
    k -= k % width;
    if (k < count) {
        pipeline_health.OFFLOAD_RING_OVERRUN_SAMPLES.fetch_add(count - k, std::memory_order_relaxed);
    }
    if (k == 0) return 0;
    return producer.write(samples, k);
}

// real-time
void process_offloaded_block(OffloadedProcessor& offloaded, float* block, std::size_t n) {
    if (n == 0) return;
    const std::size_t width = offloaded.width;
    transfer_offload_ring(offloaded.request, block, n, width);
    std::size_t available = offloaded.returned.available();
    // One block beyond the current need is tolerated as slack. After late deliveries more can pile
    // up, which would stay as added latency, so the oldest samples are skipped: with width 2 and n
    // = 2048, keep is 4096, and 6144 available samples lose 2048.
    const std::size_t keep = n + width * BLOCK_FRAMES;
    if (available > keep) {
        std::size_t excess = available - keep;
        excess -= excess % width;
        if (excess > 0) {
            offloaded.returned.skip(excess);
            available -= excess;
            pipeline_health.OFFLOAD_RESYNC_DROPPED_SAMPLES.fetch_add(excess, std::memory_order_relaxed);
        }
    }
    const std::size_t taken = offloaded.returned.read(block, std::min(available, n));
    if (taken < n) {
        // The block still holds the unprocessed input past taken, which must not be heard.
        std::fill(block + taken, block + n, 0.0f);
        pipeline_health.OFFLOAD_STARVED_SAMPLES.fetch_add(n - taken, std::memory_order_relaxed);
    }
}

void join_offload_worker(OffloadedProcessor& offloaded) {
    if (offloaded.stop) offloaded.stop->store(true, std::memory_order_release);
    if (offloaded.worker.joinable()) {
        // The failed flag is read after the join, when the worker can no longer change it. A
        // second call finds nothing joinable and returns.
        offloaded.worker.join();
        if (offloaded.failed && offloaded.failed->load(std::memory_order_acquire)) {
            log::warn(OFFLOAD_TARGET, "offload: worker thread panicked", {log::field("name", offloaded.name)});
        }
    }
}

}  // namespace tessel
