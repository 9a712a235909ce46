// The arithmetic of the MMD loops: sums of RBF kernels over squared
// distances, squared distances between single-precision vectors, and the
// small matrix products of the query affinities.
//
// Each routine is built twice: for processors with AVX2 and FMA, and for
// any x86-64; the first call picks what the processor runs. Both sum in
// the same order, so they differ at most by the rounding of fused steps.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <vector>

namespace mmd {

bool has_avx2_fma();

#define CORVANE_AVX2 __attribute__((target("avx2,fma")))

constexpr double kRoundingShift = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer

// The kernel widths, and how the four-lane routine takes each: an alpha
// that is a whole multiple k <= 16 of the smallest (to its last digits) as
// the smallest's kernel to the power k, exp(-k a d) = exp(-a d)^k, a few
// multiplications instead of an exp (within a few units in the last place).
struct Widths {
    std::vector<double> alphas;
    size_t smallest = 0;
    std::vector<int> power;  // per alpha: k, or 0 for an exp of its own

    explicit Widths(const std::vector<double>& given);
};

// out[i] = sum over alphas a of exp(-a * d2[i]) for i < n (out may be d2).
void kernel_values(const double* d2, int64_t n, const Widths& widths, double* out);

// The eight partial sums of a squared length, joined in a fixed order.
inline double join_parts(const double (&part)[8]) {
    return ((part[0] + part[4]) + (part[1] + part[5])) + ((part[2] + part[6]) + (part[3] + part[7]));
}

// |x - y|^2 of single-precision vectors, from their exact differences:
// eight partial sums (two lanes of four), joined in a fixed order. The
// batch runs four pairs side by side, each by the same steps as one alone,
// so a pair's distance does not depend on its company.
CORVANE_AVX2 inline double join_avx2(__m256d s0, __m256d s1, const float* x, const float* y, int64_t k, int64_t d) {
    alignas(32) double part[8];
    _mm256_store_pd(part, s0);
    _mm256_store_pd(part + 4, s1);
    for (; k < d; ++k) {
        double t = static_cast<double>(x[k]) - static_cast<double>(y[k]);
        part[0] += t * t;
    }
    return join_parts(part);
}

CORVANE_AVX2 inline void difference_avx2(const float* x, const float* y, __m256d& s0, __m256d& s1) {
    __m256 a = _mm256_loadu_ps(x), b = _mm256_loadu_ps(y);
    __m256d t0 = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(a)), _mm256_cvtps_pd(_mm256_castps256_ps128(b)));
    __m256d t1 = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)), _mm256_cvtps_pd(_mm256_extractf128_ps(b, 1)));
    s0 = _mm256_fmadd_pd(t0, t0, s0);
    s1 = _mm256_fmadd_pd(t1, t1, s1);
}

CORVANE_AVX2 inline double squared_distance_avx2(const float* x, const float* y, int64_t d) {
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    int64_t k = 0;
    for (; k + 8 <= d; k += 8) difference_avx2(x + k, y + k, s0, s1);
    return join_avx2(s0, s1, x, y, k, d);
}

// out[i] = |x - row(i)|^2 for i < n.
template <class Rows>
CORVANE_AVX2 void squared_distances_avx2(const float* x, Rows row, int64_t n, int64_t d, double* out) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float* y[4] = {row(i), row(i + 1), row(i + 2), row(i + 3)};
        __m256d s0[4], s1[4];
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) s0[v] = s1[v] = _mm256_setzero_pd();
        int64_t k = 0;
        for (; k + 8 <= d; k += 8)
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) difference_avx2(x + k, y[v] + k, s0[v], s1[v]);
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) out[i + v] = join_avx2(s0[v], s1[v], x, y[v], k, d);
    }
    for (; i < n; ++i) out[i] = squared_distance_avx2(x, row(i), d);
}

inline double squared_distance_plain(const float* x, const float* y, int64_t d) {
    double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t k = 0;
    for (; k + 8 <= d; k += 8)
        for (int l = 0; l < 8; ++l) {
            double t = static_cast<double>(x[k + l]) - static_cast<double>(y[k + l]);
            part[l] += t * t;
        }
    for (; k < d; ++k) {
        double t = static_cast<double>(x[k]) - static_cast<double>(y[k]);
        part[0] += t * t;
    }
    return join_parts(part);
}

inline double squared_distance(const float* x, const float* y, int64_t d) {
    return has_avx2_fma() ? squared_distance_avx2(x, y, d) : squared_distance_plain(x, y, d);
}

template <class Rows>
void squared_distances(const float* x, Rows row, int64_t n, int64_t d, double* out) {
    if (has_avx2_fma())
        squared_distances_avx2(x, row, n, d, out);
    else
        for (int64_t i = 0; i < n; ++i) out[i] = squared_distance_plain(x, row(i), d);
}

// c = a b for a block of `rows` rows (a multiple of 4) of a (row stride lda),
// `depth` columns of a and rows of b, and n columns of b and c (a multiple of
// 4, rows of b and c stored n apart).
constexpr int64_t kTileRows = 4, kLaneWidth = 4;
void multiply(const double* a, int64_t lda, int64_t rows, int64_t depth, const double* b, int64_t n, double* c);

// Rows of single-precision values into double precision (rows d apart),
// with each row's squared length; a row holding a value that is not finite
// has a length that is not finite.
void load_rows(const float* rows, int64_t n, int64_t d, double* out, double* lengths);

// d2 = |h|^2 + |x|^2 - 2 h.x in place over a row of products h.x (n a
// multiple of 4); whether any came out at or below kExpandedFloor times
// |h|^2 + |x|^2, where the expanded form has lost too many digits.
constexpr double kExpandedFloor = 1.0 / 256;
bool expand(double* dots, double h_length, const double* x_lengths, int64_t n);

inline bool expanded_too_small(double e, double h_length, double x_length) {
    return e <= kExpandedFloor * (h_length + x_length);
}

inline int64_t round_up(int64_t n, int64_t multiple) { return (n + multiple - 1) / multiple * multiple; }

}  // namespace mmd
