// The processor's optional instruction sets, detected during static initialisation.
// Read by the effect kernels and the resampler on the sink threads.
#include "core/cpu_features.h"

#include <atomic>

namespace tessel {
namespace {

bool detect_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

const bool has_avx2 = detect_avx2();
std::atomic<bool> use_avx2{has_avx2};

}  // namespace

bool cpu_has_avx2() { return use_avx2.load(std::memory_order_relaxed); }

void allow_avx2(bool allowed) { use_avx2.store(allowed && has_avx2, std::memory_order_relaxed); }

}  // namespace tessel
