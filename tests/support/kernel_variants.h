// The kernel variants this processor runs (portable, AVX2, AVX-512) and switching between them, for the
// tests that hold the variants of the effect and resampler kernels to each other.
#pragma once

#include <string>
#include <vector>

#include "core/cpu_features.h"

namespace tessel::test {

enum class KernelVariant { portable, avx2, avx512 };

inline void use_kernel_variant(KernelVariant v) {
    allow_avx2(v != KernelVariant::portable);
    allow_avx512(v == KernelVariant::avx512);
}

// Back to the default: the widest variant the processor has.
inline void use_widest_kernels() { use_kernel_variant(KernelVariant::avx512); }

// Every variant this processor has, the portable one first; leaves the widest in use.
inline std::vector<KernelVariant> kernel_variants() {
    std::vector<KernelVariant> found{KernelVariant::portable};
    use_widest_kernels();
    if (cpu_has_avx2()) found.push_back(KernelVariant::avx2);
    if (cpu_has_avx512()) found.push_back(KernelVariant::avx512);
    return found;
}

inline std::string kernel_variant_name(KernelVariant v) {
    return v == KernelVariant::portable ? "portable" : v == KernelVariant::avx2 ? "AVX2" : "AVX-512";
}

}  // namespace tessel::test
