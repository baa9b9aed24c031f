// Shared live-value cells between the audio thread (writer) and the threads that run effects or read meters.
// Built by build_effect, written by apply_effect_params, read by every effect kernel and the meter tick.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>

namespace tessel {

// One atomic 32-bit word holding a float's bits (or an unsigned count). Relaxed ordering throughout:
// no reader expects two cells to change together.
class ParamCell {
public:
    explicit ParamCell(float value = 0.0f) : bits_(std::bit_cast<std::uint32_t>(value)) {}

    float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
    void store(float value) { bits_.store(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed); }

    std::uint32_t load_count() const { return bits_.load(std::memory_order_relaxed); }
    void store_count(std::uint32_t count) { bits_.store(count, std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> bits_;
};

// One atomic byte holding a bool (mute and bypass flags).
class FlagCell {
public:
    explicit FlagCell(bool value = false) : value_(value) {}

    bool load() const { return value_.load(std::memory_order_relaxed); }
    void store(bool value) { value_.store(value, std::memory_order_relaxed); }

private:
    std::atomic<bool> value_;
};

using ParamCellPtr = std::shared_ptr<ParamCell>;
using FlagCellPtr = std::shared_ptr<FlagCell>;

inline ParamCellPtr new_param_cell(float value) { return std::make_shared<ParamCell>(value); }
inline FlagCellPtr new_flag_cell(bool value) { return std::make_shared<FlagCell>(value); }

}  // namespace tessel
