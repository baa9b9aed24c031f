// Breaks in a recorded tone, as a listener hears them: a pure tone satisfies x[n] = 2cos(w)x[n-1] - x[n-2], so
// the residual of that recurrence stays near zero through level and slow pitch changes, and rises wherever
// samples are missing, repeated, cut or replaced by silence. A residual above 1 % of the tone's amplitude is a
// break; the samples of one disturbance (the two edges of a gap, a crossfade) count as one break.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace tessel::test {

struct SineBreaks {
    std::size_t count = 0;
    std::vector<std::size_t> at;  // the first sample of each break
    double worst = 0.0;           // the largest residual, as a fraction of the amplitude

    // "n breaks at 1.234 s, 5.678 s, ... (worst 3.1 %)" for failure messages.
    std::string describe(double rate) const {
        std::string out = std::to_string(count) + " breaks";
        for (std::size_t i = 0; i < at.size() && i < 12; ++i)
            out += (i ? ", " : " at ") + std::to_string(double(at[i]) / rate).substr(0, 6) + " s";
        if (at.size() > 12) out += ", ...";
        return out + " (worst " + std::to_string(worst * 100.0).substr(0, 5) + " %)";
    }
};

// Breaks of a tone of `hz` and `amplitude` in mono `x` at `rate`, judged from sample `from` on; residuals closer
// together than `merge` samples belong to one break.
inline SineBreaks sine_breaks(std::span<const float> x, double rate, double hz, double amplitude, std::size_t from = 0,
                              std::size_t merge = 0) {
    SineBreaks out;
    if (merge == 0) merge = std::size_t(rate / 50.0);  // 20 ms
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
    const double limit = 0.01 * amplitude;
    std::size_t last = 0;
    bool any = false;
    for (std::size_t n = std::max<std::size_t>(from, 2); n < x.size(); ++n) {
        const double r = std::abs(double(x[n]) - k * double(x[n - 1]) + double(x[n - 2]));
        if (amplitude > 0.0) out.worst = std::max(out.worst, r / amplitude);
        if (r <= limit) continue;
        if (!any || n - last > merge) {
            ++out.count;
            out.at.push_back(n);
        }
        last = n;
        any = true;
    }
    return out;
}

}  // namespace tessel::test
