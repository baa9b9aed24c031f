// Moves a heavy processor (a plug-in, the noise suppressor) onto a worker thread "offload:<name>": the
// effect's thread exchanges one block per period with it through two lock-free rings, one block late.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/sample_ring.h"

namespace tessel {

inline constexpr std::size_t OFFLOAD_RING_BLOCKS = 16;

// The work a worker does for each batch of whole frames it takes from the request ring.
class OffloadProcessor {
public:
    virtual ~OffloadProcessor() = default;
    // Appends the processed samples of `count` interleaved input samples to `output`.
    virtual void step(const float* samples, std::size_t count, std::vector<float>& output) = 0;
};

struct OffloadedProcessor {
    SampleRingProducer request;
    SampleRingConsumer returned;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> failed;  // set when the worker ended through an unhandled failure
    std::thread worker;
    std::size_t width = 1;
    std::string name;

    OffloadedProcessor() = default;
    OffloadedProcessor(OffloadedProcessor&&) noexcept = default;
    OffloadedProcessor& operator=(OffloadedProcessor&& other) noexcept;
    ~OffloadedProcessor();
};

// The offloaded processor, or the processor given back when the worker could not be set up.
using OffloadResult = std::variant<std::unique_ptr<OffloadedProcessor>, std::unique_ptr<OffloadProcessor>>;

OffloadResult offload_processor(std::unique_ptr<OffloadProcessor> processor, const std::string& name,
                                std::size_t width);

// real-time: pushes whole frames of `samples` into the ring; what does not fit is counted as an offload
// ring overrun. Returns the samples written.
std::size_t transfer_offload_ring(SampleRingProducer& producer, const float* samples, std::size_t count,
                                  std::size_t width);

// real-time: hands `n` samples to the worker and replaces them with `n` processed samples of an earlier
// exchange (silence, counted as starved, for what the worker has not delivered yet).
void process_offloaded_block(OffloadedProcessor& offloaded, float* block, std::size_t n);

// Stops and joins the worker; runs when the offloaded processor is dropped.
void join_offload_worker(OffloadedProcessor& offloaded);

}  // namespace tessel
