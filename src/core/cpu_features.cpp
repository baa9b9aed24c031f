// The processor's optional instruction sets, detected during static initialisation.
// Read by the effect kernels and the resampler on the sink threads.
#include "core/cpu_features.h"

#include <atomic>

namespace tessel {
namespace {

struct Detected {
    bool avx2 = false, avx512 = false;
};

Detected detect() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    return {avx2, avx2 && __builtin_cpu_supports("avx512f")};
#else
    return {};
#endif
}

const Detected detected = detect();
const bool has_avx2 = detected.avx2;
const bool has_avx512 = detected.avx512;
std::atomic<bool> use_avx2{has_avx2};
std::atomic<bool> use_avx512{has_avx512};

}  // namespace

bool cpu_has_avx2() { return use_avx2.load(std::memory_order_relaxed); }

void allow_avx2(bool allowed) { use_avx2.store(allowed && has_avx2, std::memory_order_relaxed); }

bool cpu_has_avx512() { return use_avx512.load(std::memory_order_relaxed) && cpu_has_avx2(); }

void allow_avx512(bool allowed) { use_avx512.store(allowed && has_avx512, std::memory_order_relaxed); }

}  // namespace tessel
