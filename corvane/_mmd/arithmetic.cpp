/*
 * Computes the inner numeric loops behind RBF kernel sums, small matrix products and squared
 * distances, each in an AVX2/FMA form and a plain one. The public functions ask has_avx2_fma and
 * pass the same arguments to one of the two, so both forms must keep one contract. Widths works
 * out beforehand which alphas can be had as powers of the smallest one's kernel, and the AVX2
 * kernel loop follows that plan for each block of 16 distances. A row of products from multiply
 * can go through expand and then kernel_values in place.
 */
#include "arithmetic.h"

#include <algorithm>
#include <cmath>

namespace mmd {

// The answer is found on the first call and kept in a local static, which C++ initialises once
// even when several threads arrive together. Functions marked CORVANE_AVX2 may run only where this
// is true.
bool has_avx2_fma() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has;
}

namespace {

// exp(t) for t <= 0, to about one unit in the last place, for kLanes vectors
// of four at once (independent chains keep the multipliers busy):
// t = n ln 2 + r with |r| <= ln 2 / 2, exp(r) by its Taylor series to r^12
// (the next term is below 2e-16 of the result) in Estrin's order, 2^n
// through the exponent bits. Below the smallest normal double the result is 0.
constexpr int kLanes = 4;
constexpr double kExpLowest = -708.3964185322641;  // ln(2^-1022)

CORVANE_AVX2 inline void exp_avx2(__m256d (&t)[kLanes]) {
    const __m256d lowest = _mm256_set1_pd(kExpLowest), shift = _mm256_set1_pd(kRoundingShift);
    __m256d below[kLanes], n[kLanes], r[kLanes], r2[kLanes], r4[kLanes];
#pragma GCC unroll 4
    for (int v = 0; v < kLanes; ++v) {
        below[v] = _mm256_cmp_pd(t[v], lowest, _CMP_LT_OQ);
        // The clamp keeps n at -1022 or above, so n + 1023 stays from 1 to 1023, a normal
        // exponent. The mask has to be taken first, as the clamped t no longer shows which lanes
        // were lower.
        t[v] = _mm256_max_pd(t[v], lowest);
        n[v] = _mm256_fmadd_pd(t[v], _mm256_set1_pd(1.4426950408889634), shift);  // n + shift
        __m256d whole = _mm256_sub_pd(n[v], shift);
        // ln 2 in two parts; the integer times the first is exact.
        r[v] = _mm256_fnmadd_pd(whole, _mm256_set1_pd(6.93145751953125e-1), t[v]);
        r[v] = _mm256_fnmadd_pd(whole, _mm256_set1_pd(1.42860682030941723212e-6), r[v]);
        r2[v] = _mm256_mul_pd(r[v], r[v]);
        r4[v] = _mm256_mul_pd(r2[v], r2[v]);
    }
#pragma GCC unroll 4
    for (int v = 0; v < kLanes; ++v) {
        __m256d p01 = _mm256_fmadd_pd(_mm256_set1_pd(1.0), r[v], _mm256_set1_pd(1.0));
        __m256d p23 = _mm256_fmadd_pd(_mm256_set1_pd(1.0 / 6), r[v], _mm256_set1_pd(1.0 / 2));
        __m256d p45 = _mm256_fmadd_pd(_mm256_set1_pd(1.0 / 120), r[v], _mm256_set1_pd(1.0 / 24));
        __m256d p67 = _mm256_fmadd_pd(_mm256_set1_pd(1.0 / 5040), r[v], _mm256_set1_pd(1.0 / 720));
        __m256d p89 = _mm256_fmadd_pd(_mm256_set1_pd(1.0 / 362880), r[v], _mm256_set1_pd(1.0 / 40320));
        __m256d p1011 = _mm256_fmadd_pd(_mm256_set1_pd(1.0 / 39916800), r[v], _mm256_set1_pd(1.0 / 3628800));
        __m256d q0 = _mm256_fmadd_pd(p23, r2[v], p01);
        __m256d q1 = _mm256_fmadd_pd(p67, r2[v], p45);
        __m256d q2 = _mm256_fmadd_pd(p1011, r2[v], p89);
        __m256d q3 = _mm256_fmadd_pd(_mm256_set1_pd(1.0 / 479001600), r4[v], q2);  // the r^12 term
        __m256d p = _mm256_fmadd_pd(_mm256_fmadd_pd(q3, r4[v], q1), r4[v], q0);
        // The low bits of n + shift hold n; shifted into the exponent field they give 2^n.
        __m256i bits = _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(n[v]), _mm256_set1_epi64x(1023)), 52);
        t[v] = _mm256_andnot_pd(below[v], _mm256_mul_pd(p, _mm256_castsi256_pd(bits)));
    }
}

CORVANE_AVX2 inline void exp_of_product_avx2(double a, const __m256d (&d)[kLanes], __m256d (&out)[kLanes]) {
#pragma GCC unroll 4
    for (int v = 0; v < kLanes; ++v) out[v] = _mm256_mul_pd(_mm256_set1_pd(-a), d[v]);
    exp_avx2(out);
}

// out[i] = sum over alphas a of exp(-a * d2[i]), for 4 * kLanes values.
CORVANE_AVX2 inline void kernel_lanes_avx2(const double* d2, const Widths& widths, double* out) {
    __m256d d[kLanes], sum[kLanes], base[kLanes], term[kLanes];
#pragma GCC unroll 4
    for (int v = 0; v < kLanes; ++v) d[v] = _mm256_loadu_pd(d2 + 4 * v), sum[v] = _mm256_setzero_pd();
    // The smallest alpha's kernel is the base of all the powers, so widths must hold at least one
    // alpha; the index is not checked. Where the base underflows to 0 its powers are 0 too, which
    // fits, as a larger alpha only shrinks the exponential.
    exp_of_product_avx2(widths.alphas[widths.smallest], d, base);
    for (size_t i = 0; i < widths.alphas.size(); ++i) {
        int k = widths.power[i];
        if (k == 0) {
            exp_of_product_avx2(widths.alphas[i], d, term);
        } else {  // base^k by squaring
            __m256d square[kLanes];
#pragma GCC unroll 4
            for (int v = 0; v < kLanes; ++v) square[v] = base[v], term[v] = _mm256_set1_pd(1.0);
            // For k = 5, binary 101, the first pass takes base, the second only squares, and the
            // third multiplies by base^4, giving base^5.
            for (; k > 0; k >>= 1) {
#pragma GCC unroll 4
                for (int v = 0; v < kLanes; ++v) {
                    if (k & 1) term[v] = _mm256_mul_pd(term[v], square[v]);
                    square[v] = _mm256_mul_pd(square[v], square[v]);
                }
            }
        }
#pragma GCC unroll 4
        for (int v = 0; v < kLanes; ++v) sum[v] = _mm256_add_pd(sum[v], term[v]);
    }
#pragma GCC unroll 4
    for (int v = 0; v < kLanes; ++v) _mm256_storeu_pd(out + 4 * v, sum[v]);
}

// The same for any n.
CORVANE_AVX2 void kernel_values_avx2(const double* d2, int64_t n, const Widths& widths, double* out) {
    constexpr int64_t width = 4 * kLanes;
    int64_t i = 0;
    for (; i + width <= n; i += width) kernel_lanes_avx2(d2 + i, widths, out + i);
    if (i < n) {  // the tail through the same lanes, so a value never depends on its place
        double lanes[width] = {};
        // With n = 18 one block covers 16 values and the last two are copied here; the other 14
        // lanes stay zero and their results are dropped.
        std::copy(d2 + i, d2 + n, lanes);
        kernel_lanes_avx2(lanes, widths, lanes);
        std::copy(lanes, lanes + (n - i), out + i);
    }
}

void kernel_values_plain(const double* d2, int64_t n, const Widths& widths, double* out) {
    for (int64_t i = 0; i < n; ++i) {
        // Gathered in v and stored last, because out may be d2 and each alpha still needs the
        // distance.
        double v = 0;
        for (double a : widths.alphas) v += std::exp(-a * d2[i]);
        out[i] = v;
    }
}

}  // namespace

// Sets power[i] to k where alphas[i] is k times the smallest. For {0.5, 1, 0.7} the powers are 1,
// 2 and 0: 0.7 / 0.5 rounds to 1, but 1 * 0.5 misses 0.7 by far more than the tolerance. Empty
// input must return before alphas[smallest] is read.
Widths::Widths(const std::vector<double>& given) : alphas(given), power(given.size(), 0) {
    if (alphas.empty()) return;
    smallest = std::min_element(alphas.begin(), alphas.end()) - alphas.begin();
    const double a = alphas[smallest];
    for (size_t i = 0; i < alphas.size(); ++i) {
        const double k = std::round(alphas[i] / a);
        // The range test comes before the cast, so a NaN or infinite quotient, as from a zero
        // alpha, leaves power 0 and is not converted to int. Kernel builds its Widths before
        // checking the alphas, so such values can arrive here.
        if (k >= 1 && k <= 16 && std::fabs(k * a - alphas[i]) <= 0x1p-50 * alphas[i]) power[i] = static_cast<int>(k);
    }
}

void kernel_values(const double* d2, int64_t n, const Widths& widths, double* out) {
    if (has_avx2_fma())
        kernel_values_avx2(d2, n, widths, out);
    else
        kernel_values_plain(d2, n, widths, out);
}

namespace {

// A tile of 4 rows and up to 12 columns of c is summed in registers, down
// the whole depth.

template <int V>
CORVANE_AVX2 inline void tile_avx2(const double* a, int64_t lda, int64_t depth, const double* b, int64_t n, double* c) {
    // Four rows by three vectors make 12 sums; with three vectors of b and one broadcast value
    // they fill the 16 AVX registers.
    __m256d sum[kTileRows][V];
#pragma GCC unroll 4
    for (int r = 0; r < kTileRows; ++r)
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) sum[r][v] = _mm256_setzero_pd();
    for (int64_t k = 0; k < depth; ++k) {
        __m256d column[V];
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) column[v] = _mm256_loadu_pd(b + k * n + 4 * v);
#pragma GCC unroll 4
        for (int r = 0; r < kTileRows; ++r) {
            const __m256d x = _mm256_broadcast_sd(a + r * lda + k);
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) sum[r][v] = _mm256_fmadd_pd(x, column[v], sum[r][v]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < kTileRows; ++r)
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) _mm256_storeu_pd(c + r * n + 4 * v, sum[r][v]);
}

CORVANE_AVX2 void multiply_avx2(const double* a, int64_t lda, int64_t rows, int64_t depth, const double* b, int64_t n,
                                double* c) {
    // Each tile reads and writes four whole rows, so a count that is not a multiple of 4 would run
    // past the block.
    for (int64_t r = 0; r < rows; r += kTileRows) {
        const double* ar = a + r * lda;
        double* cr = c + r * n;
        int64_t j = 0;
        for (; j + 12 <= n; j += 12) tile_avx2<3>(ar, lda, depth, b + j, n, cr + j);
        // j does not move after the wide tiles, so at most one of these two runs. With n = 20,
        // columns 0 to 11 take a wide tile and the other 8 this one.
        if (n - j == 8) tile_avx2<2>(ar, lda, depth, b + j, n, cr + j);
        if (n - j == 4) tile_avx2<1>(ar, lda, depth, b + j, n, cr + j);
    }
}

void multiply_plain(const double* a, int64_t lda, int64_t rows, int64_t depth, const double* b, int64_t n, double* c) {
    for (int64_t r = 0; r < rows; ++r) {
        double* cr = c + r * n;
        // Cleared first because the products are added into c, which therefore must not overlap a
        // or b.
        std::fill(cr, cr + n, 0.0);
        for (int64_t k = 0; k < depth; ++k) {
            const double x = a[r * lda + k];
            const double* bk = b + k * n;
            for (int64_t j = 0; j < n; ++j) cr[j] += x * bk[j];
        }
    }
}

}  // namespace

void multiply(const double* a, int64_t lda, int64_t rows, int64_t depth, const double* b, int64_t n, double* c) {
    if (has_avx2_fma())
        multiply_avx2(a, lda, rows, depth, b, n, c);
    else
        multiply_plain(a, lda, rows, depth, b, n, c);
}

namespace {

// The square of a float fits a double exactly, so the fused steps here round as the plain
// routine's separate ones do. The largest float squared is about 1.2e77, far from overflow, while
// a NaN or infinity carries through to the length.
CORVANE_AVX2 void load_rows_avx2(const float* rows, int64_t n, int64_t d, double* out, double* lengths) {
    for (int64_t r = 0; r < n; ++r) {
        const float* x = rows + r * d;
        double* y = out + r * d;
        __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
        int64_t k = 0;
        for (; k + 8 <= d; k += 8) {
            __m256 a = _mm256_loadu_ps(x + k);
            __m256d a0 = _mm256_cvtps_pd(_mm256_castps256_ps128(a)), a1 = _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1));
            _mm256_storeu_pd(y + k, a0);
            _mm256_storeu_pd(y + k + 4, a1);
            s0 = _mm256_fmadd_pd(a0, a0, s0);
            s1 = _mm256_fmadd_pd(a1, a1, s1);
        }
        alignas(32) double part[8];
        _mm256_store_pd(part, s0);
        _mm256_store_pd(part + 4, s1);
        for (; k < d; ++k) {
            y[k] = x[k];
            part[0] += y[k] * y[k];
        }
        lengths[r] = join_parts(part);
    }
}

void load_rows_plain(const float* rows, int64_t n, int64_t d, double* out, double* lengths) {
    for (int64_t r = 0; r < n; ++r) {
        const float* x = rows + r * d;
        double* y = out + r * d;
        double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int64_t k = 0;
        for (; k + 8 <= d; k += 8)
            for (int l = 0; l < 8; ++l) {
                // part[l] plays one vector lane, 0 to 3 for s0 and 4 to 7 for s1, so join_parts
                // adds the same sums in both versions.
                y[k + l] = x[k + l];
                part[l] += y[k + l] * y[k + l];
            }
        for (; k < d; ++k) {
            y[k] = x[k];
            part[0] += y[k] * y[k];
        }
        lengths[r] = join_parts(part);
    }
}

}  // namespace

void load_rows(const float* rows, int64_t n, int64_t d, double* out, double* lengths) {
    if (has_avx2_fma())
        load_rows_avx2(rows, n, d, out, lengths);
    else
        load_rows_plain(rows, n, d, out, lengths);
}

namespace {

CORVANE_AVX2 bool expand_avx2(double* dots, double h_length, const double* x_lengths, int64_t n) {
    const __m256d h = _mm256_set1_pd(h_length), two = _mm256_set1_pd(2.0), floor = _mm256_set1_pd(kExpandedFloor);
    __m256d small = _mm256_setzero_pd();
    for (int64_t j = 0; j < n; j += 4) {
        __m256d norms = _mm256_add_pd(h, _mm256_loadu_pd(x_lengths + j));
        __m256d e = _mm256_sub_pd(norms, _mm256_mul_pd(two, _mm256_loadu_pd(dots + j)));
        // With both lengths 1 the limit is 2 / 256 = 0.0078, so a product of 0.999 leaves 0.002
        // and marks its lane. Two zero vectors are marked as well, since 0 <= 0 holds; a NaN
        // compares false and is not.
        small = _mm256_or_pd(small, _mm256_cmp_pd(e, _mm256_mul_pd(floor, norms), _CMP_LE_OQ));
        _mm256_storeu_pd(dots + j, e);
    }
    return !_mm256_testz_pd(small, small);
}

bool expand_plain(double* dots, double h_length, const double* x_lengths, int64_t n) {
    bool small = false;
    for (int64_t j = 0; j < n; ++j) {
        dots[j] = (h_length + x_lengths[j]) - 2.0 * dots[j];
        // The loop does not stop at the first hit, since the remaining products must still be
        // turned into distances.
        small |= expanded_too_small(dots[j], h_length, x_lengths[j]);
    }
    return small;
}

}  // namespace

bool expand(double* dots, double h_length, const double* x_lengths, int64_t n) {
    return has_avx2_fma() ? expand_avx2(dots, h_length, x_lengths, n) : expand_plain(dots, h_length, x_lengths, n);
}

}  // namespace mmd
