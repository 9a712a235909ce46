// What the window loops share: sums kept exactly as they slide, and the
// chunks the loops are split in.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace mmd {

// Windows per chunk of the window loops, or more for long windows: the
// first window of a chunk is summed whole, so a chunk at least as long as a
// window keeps that within the cost of its slide. Chunks change no result:
// the sums are exact (FixedPoint).
constexpr int64_t kWindowBlock = 4096;

inline int64_t window_chunk(int64_t window_positions) { return std::max(kWindowBlock, window_positions); }

// Sums over sliding windows kept in fixed point: each value a whole number
// of units (a power of two, so that no sum of at most `bound` reaches 2^62
// of them), added and subtracted exactly. So a window's sum depends on the
// values it holds alone, never on the slide that led to it nor on the
// chunks or the cores: windows of the same pieces get the very same sums,
// and one whose values all are 0 a sum of 0. Rounding each value to a unit
// costs far less than the rounding of a sum in double precision.
class FixedPoint {
public:
    // Sums of at most `bound` below 2^bits units.
    explicit FixedPoint(double bound, int bits = 62) {
        int exponent = 1024;
        if (std::isfinite(bound)) {
            if (bound > 0) std::frexp(bound, &exponent);  // bound < 2^exponent
            else exponent = 0;
        }
        to_units_ = std::ldexp(1.0, bits - exponent);
        unit_ = std::ldexp(1.0, exponent - bits);
    }

    // The factor that takes a value to units (a power of two).
    double to_units() const { return to_units_; }

    // A value (at most the bound in magnitude) in units, rounded to nearest.
    int64_t units(double value) const { return _mm_cvtsd_si64(_mm_set_sd(value * to_units_)); }

    // As units(), but a value above 0 is at least one unit: a weight that
    // counts stays counted.
    int64_t units_counted(double value) const { return value > 0 ? std::max<int64_t>(1, units(value)) : 0; }

    double value(int64_t units) const { return static_cast<double>(units) * unit_; }

private:
    double to_units_ = 1.0, unit_ = 1.0;
};

// The most positions of any window of m positions whose id is marked.
int64_t most_marked(const int32_t* ids, int64_t length, int64_t m, const std::vector<char>& marked);

}  // namespace mmd
