// Band-limited windowed-sinc sample-rate converter with an adjustable ratio: the one converter configuration
// of every rate conversion in the program. ChunkResampler (fixed input) and the stream registry (fixed output) use it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace tessel {

inline constexpr std::size_t SINC_TAPS = 256;
inline constexpr std::size_t SINC_OVERSAMPLING = 256;
inline constexpr double SINC_CUTOFF = 0.95;         // of the Nyquist frequency of the lower rate
inline constexpr double SINC_MAX_RELATIVE_RATIO = 1.05;

// The tabulated, windowed (Blackman-Harris squared) sinc kernel for one cutoff; shared read-only between converters.
struct SincTable;

// Float storage starting on a cache line, so that rows of coefficients never straddle one more than they must.
template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t ALIGNMENT{64};
    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), ALIGNMENT)); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, ALIGNMENT); }
    template <typename U>
    bool operator==(const CacheLineAllocator<U>&) const { return true; }
};
using AlignedFloats = std::vector<float, CacheLineAllocator<float>>;

// The kernel's coefficients (SINC_TAPS of them) for an output `fraction` (0 <= fraction < 1) of a frame after
// an input frame, at `cutoff` (of the input's Nyquist frequency): exactly the row the converter uses.
void sinc_kernel_row(double cutoff, double fraction, float* coeffs);

class SincConverter {
public:
    // Fixed input: every call consumes `frames` input frames. Fixed output: every call produces `frames` output frames.
    enum class Mode { FixedInput, FixedOutput };

    // Fails with the converter's text when the ratio is not positive or finite, the relative range is below 1,
    // the block size is 0 or there are no channels.
    static std::optional<SincConverter> create(double ratio, double max_relative_ratio, std::size_t frames,
                                               std::size_t channels, Mode mode, std::string& error);

    SincConverter(SincConverter&&) noexcept;
    SincConverter& operator=(SincConverter&&) noexcept;
    ~SincConverter();

    std::size_t channels() const { return channels_; }
    // Input frames the next call consumes (fixed input: always the chunk).
    std::size_t input_frames_next() const;
    // Output frames the next call may produce at most.
    std::size_t output_frames_max() const { return max_output_frames_; }
    std::size_t input_frames_max() const { return max_input_frames_; }

    // Moves the ratio to nominal x `relative` (ramped over the next call); false when outside the allowed range.
    bool set_ratio_relative(double relative);

    // real-time: consumes input_frames_next() frames from each planar input buffer and writes the produced frames
    // into the start of each output buffer (which must hold output_frames_max()). Returns the frames produced.
    std::size_t process(const float* const* input, float* const* output);
    // Where the next call's input of channel `ch` goes (room for input_frames_max() frames): a caller that
    // writes the input_frames_next() frames there itself calls process_staged(), which saves process() its copy.
    float* staged_input(std::size_t ch) { return work_[ch].data() + SINC_TAPS; }
    // real-time: process() of the input already written at staged_input().
    std::size_t process_staged(float* const* output);

    // True when both are one-channel converters of one configuration at the same position, ratio and ramp,
    // so that their next calls take the same course.
    bool moves_with(const SincConverter& other) const;
    // real-time: the next call of two converters that move with each other, run as one two-channel converter
    // (positions and coefficient rows worked out once): the same samples as two process() calls. Returns the
    // frames each produced.
    static std::size_t process_in_step(SincConverter& a, SincConverter& b, const float* input_a,
                                       const float* input_b, float* output_a, float* output_b);

private:
    SincConverter() = default;

    std::shared_ptr<const SincTable> table_;
    Mode mode_ = Mode::FixedInput;
    std::size_t channels_ = 0;
    std::size_t block_frames_ = 0;
    std::size_t max_input_frames_ = 0;
    std::size_t max_output_frames_ = 0;
    double nominal_ratio_ = 1.0;
    double max_relative_ = 1.0;
    double ratio_ = 1.0;         // ratio in effect at the end of the previous call
    double target_ratio_ = 1.0;  // ratio the next call ramps to
    double position_ = 0.0;      // next output position, in frames from the start of the working buffer
    std::vector<AlignedFloats> work_;  // per channel: SINC_TAPS frames of history, then the new input
    std::vector<const float*> bases_;  // work_[ch].data(), for the dot products
    AlignedFloats coeffs_;
    double coeffs_fraction_ = -1.0;  // the fraction coeffs_ was interpolated for (none yet)
    // input_frames_next() of the fixed-output form while the ratio moves: a walk over the whole block, made
    // once between two calls (UNKNOWN until then).
    static constexpr std::size_t UNKNOWN = std::size_t(-1);
    mutable std::size_t next_input_ = UNKNOWN;

    // While the ratio is still the nominal one and that is a fraction out/in = L/M with L up to
    // MAX_PHASES, every output falls on one of L phases between input frames: their coefficient rows are
    // computed once (phase_rows_, L x SINC_TAPS) and the position is kept exactly as whole_ + phase_ / L.
    // The rows are stored in the order the outputs visit them (phase 0, M, 2M, ... modulo L), so that
    // the walk through them is one sequential pass per L outputs; row_ is the next output's row.
    // The first ratio change leaves this for the interpolated path for good.
    static constexpr std::size_t MAX_PHASES = 512;
    bool fixed_ = false;
    std::size_t phases_ = 0;      // L
    std::size_t phase_step_ = 0;  // M: input frames per output, in 1/L
    std::size_t whole_ = 0;
    std::size_t phase_ = 0;
    std::size_t row_ = 0;
    AlignedFloats phase_rows_;
    std::size_t process_fixed(std::size_t n_in, const float* const* bases, std::size_t channels,
                              float* const* output);
    std::size_t process_drifting(std::size_t n_in, const float* const* bases, std::size_t channels,
                                 float* const* output);
    void finish_call(std::size_t n_in);
    std::size_t input_frames_fixed() const;
};

}  // namespace tessel
