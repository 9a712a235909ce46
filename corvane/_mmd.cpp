// Kernel two-sample distances between sets of embeddings, and the sliding
// window loops of the windowed embedding search: the maximum mean
// discrepancy (MMD) with a sum of RBF kernels
//
//     k(x, y) = sum over alphas a of exp(-a * |x - y|^2),
//
// in its biased (V-statistic) form, which is the squared distance between the
// two sets' mean embeddings in the kernel's feature space and so never below
// zero. Every loop runs with the GIL released (through the helper layer, so
// a daemon thread in here cannot abort the interpreter's exit), split over
// the cores this process may use. Embeddings are read in single precision; distances and
// sums are computed in double precision, and the sums that slide with a
// window exactly, in fixed point (FixedPoint), so that a window's terms
// depend on its pieces alone.
#include <pyext.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using Embeddings = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
// Only safe casts into the piece ids: a wider integer is refused, not truncated.
using PieceIds = py::array_t<int32_t, py::array::c_style>;
using Steps = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// ------------------------------------------------------------------ threads

int64_t usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// A chunk of parallel work should be worth a thread's start: about this many
// elementary steps.
constexpr int64_t kChunkWork = 1 << 18;

int64_t grain_for(int64_t work_per_item) { return std::max<int64_t>(1, kChunkWork / std::max<int64_t>(work_per_item, 1)); }

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Threads for n items in chunks of `chunk` items: one per core, at most one per chunk.
int64_t workers_for(int64_t n, int64_t chunk) {
    return n <= 0 ? 0 : std::min(usable_cores(), ceil_div(n, std::max<int64_t>(chunk, 1)));
}

// Threads kept waiting between parallel loops. Starting threads costs about
// as much as a small loop itself (about a millisecond for seven on a virtual
// machine), and a search runs several loops in a row, so the threads a loop
// starts stay for the next. A loop offers its helper places in a job; an
// idle kept thread takes one, runs the loop's work on the cores its caller
// may use (so a caller narrowed to fewer cores keeps its helpers on them),
// and waits again. The pool is never destroyed, so a thread still waiting
// when the process exits holds nothing that needs tearing down; a forked
// child, which has none of its parent's threads, starts a pool of its own.
class WorkerPool {
public:
    static constexpr const char* kThreadName = "mmd worker";

    struct Job {
        void (*run)(void* work, int64_t worker);
        void* work;
        cpu_set_t cores;
        int64_t open;             // helper places not taken yet
        int64_t next_worker = 1;  // the caller is worker 0
        int64_t running = 0;      // helpers inside run
    };

    static WorkerPool& instance() {
        static const int forgotten_in_children = pthread_atfork(nullptr, nullptr, [] { current_.store(nullptr); });
        (void)forgotten_in_children;
        WorkerPool* pool = current_.load(std::memory_order_acquire);
        if (pool) return *pool;
        auto* made = new WorkerPool;
        if (current_.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return *made;
        delete made;
        return *pool;
    }

    // Offers job.open places to the kept threads, starting more if fewer wait.
    void post(Job& job) {
        std::lock_guard<std::mutex> hold(lock_);
        try {
            for (; idle_ < job.open; ++idle_) std::thread([this] { serve(); }).detach();
        } catch (const std::exception&) {
            // Out of threads: those kept and the caller share the work.
        }
        jobs_.push_back(&job);
        for (int64_t i = 0; i < job.open; ++i) wake_.notify_one();
    }

    // Withdraws the places no thread took and waits for those taken to be done.
    void finish(Job& job) {
        std::unique_lock<std::mutex> hold(lock_);
        if (job.open > 0) {
            jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
            job.open = 0;
        }
        done_.wait(hold, [&] { return job.running == 0; });
    }

private:
    void serve() {
        pthread_setname_np(pthread_self(), kThreadName);
        cpu_set_t mine;
        CPU_ZERO(&mine);
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return !jobs_.empty(); });
            Job& job = *jobs_.front();
            const int64_t worker = job.next_worker++;
            if (--job.open == 0) jobs_.pop_front();
            ++job.running;
            --idle_;
            hold.unlock();
            if (!CPU_EQUAL(&mine, &job.cores) && sched_setaffinity(0, sizeof job.cores, &job.cores) == 0)
                mine = job.cores;
            job.run(job.work, worker);
            hold.lock();
            ++idle_;
            if (--job.running == 0) done_.notify_all();
        }
    }

    static std::atomic<WorkerPool*> current_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    std::deque<Job*> jobs_;
    int64_t idle_ = 0;  // threads waiting, or woken and not yet at a job
};

std::atomic<WorkerPool*> WorkerPool::current_{nullptr};

// Runs body(lo, hi, worker) over [0, n) in chunks [k * chunk, (k + 1) * chunk),
// handed out in turn to `workers` threads (the calling thread among them), so
// a core slowed by other work takes fewer chunks. Chunk bounds do not depend
// on the number of threads: a body whose result depends on them gives the
// same result on any core count. When no thread can help the caller takes
// every chunk; the first exception of a body is raised here once all have stopped.
template <class Body>
void parallel_for(int64_t n, int64_t chunk, int64_t workers, Body body) {
    if (n <= 0) return;
    chunk = std::max<int64_t>(chunk, 1);
    const int64_t chunks = ceil_div(n, chunk);
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_lock;
    auto work = [&](int64_t worker) {
        try {
            for (int64_t k; !failed.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < chunks;)
                body(k * chunk, std::min(n, (k + 1) * chunk), worker);
        } catch (...) {
            std::lock_guard<std::mutex> hold(error_lock);
            if (!error) error = std::current_exception();
            failed = true;
        }
    };
    WorkerPool::Job job{[](void* w, int64_t worker) { (*static_cast<decltype(work)*>(w))(worker); }, &work, {},
                        std::min(workers, chunks) - 1};
    if (job.open > 0 && sched_getaffinity(0, sizeof job.cores, &job.cores) == 0) {
        WorkerPool& pool = WorkerPool::instance();
        pool.post(job);
        work(0);
        pool.finish(job);
    } else {
        work(0);
    }
    if (error) std::rethrow_exception(error);
}

template <class Body>
void parallel_for(int64_t n, int64_t chunk, Body body) {
    parallel_for(n, chunk, workers_for(n, chunk), body);
}

// Chunks for work whose result does not depend on them: at least a grain,
// and a few per core so that a busy core does not hold the others up.
int64_t balanced_chunk(int64_t n, int64_t work_per_item) {
    return std::max(grain_for(work_per_item), ceil_div(n, 8 * usable_cores()));
}

// ------------------------------------------------------------------ arithmetic
//
// Each routine is built twice: for processors with AVX2 and FMA, and for
// any x86-64; the first call picks what the processor runs. Both sum in
// the same order, so they differ at most by the rounding of fused steps.

bool has_avx2_fma() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has;
}

#define CORVANE_AVX2 __attribute__((target("avx2,fma")))

// exp(t) for t <= 0, to about one unit in the last place, for kLanes vectors
// of four at once (independent chains keep the multipliers busy):
// t = n ln 2 + r with |r| <= ln 2 / 2, exp(r) by its Taylor series to r^12
// (the next term is below 2e-16 of the result) in Estrin's order, 2^n
// through the exponent bits. Below the smallest normal double the result is 0.
constexpr int kLanes = 4;
constexpr double kExpLowest = -708.3964185322641;  // ln(2^-1022)
constexpr double kRoundingShift = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer

CORVANE_AVX2 inline void exp_avx2(__m256d (&t)[kLanes]) {
    const __m256d lowest = _mm256_set1_pd(kExpLowest), shift = _mm256_set1_pd(kRoundingShift);
    __m256d below[kLanes], n[kLanes], r[kLanes], r2[kLanes], r4[kLanes];
#pragma GCC unroll 4
    for (int v = 0; v < kLanes; ++v) {
        below[v] = _mm256_cmp_pd(t[v], lowest, _CMP_LT_OQ);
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

// The kernel widths, and how the four-lane routine takes each: an alpha
// that is a whole multiple k <= 16 of the smallest (to its last digits) as
// the smallest's kernel to the power k, exp(-k a d) = exp(-a d)^k, a few
// multiplications instead of an exp (within a few units in the last place).
struct Widths {
    std::vector<double> alphas;
    size_t smallest = 0;
    std::vector<int> power;  // per alpha: k, or 0 for an exp of its own

    explicit Widths(const std::vector<double>& given) : alphas(given), power(given.size(), 0) {
        if (alphas.empty()) return;
        smallest = std::min_element(alphas.begin(), alphas.end()) - alphas.begin();
        const double a = alphas[smallest];
        for (size_t i = 0; i < alphas.size(); ++i) {
            const double k = std::round(alphas[i] / a);
            if (k >= 1 && k <= 16 && std::fabs(k * a - alphas[i]) <= 0x1p-50 * alphas[i]) power[i] = static_cast<int>(k);
        }
    }
};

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
    exp_of_product_avx2(widths.alphas[widths.smallest], d, base);
    for (size_t i = 0; i < widths.alphas.size(); ++i) {
        int k = widths.power[i];
        if (k == 0) {
            exp_of_product_avx2(widths.alphas[i], d, term);
        } else {  // base^k by squaring
            __m256d square[kLanes];
#pragma GCC unroll 4
            for (int v = 0; v < kLanes; ++v) square[v] = base[v], term[v] = _mm256_set1_pd(1.0);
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
        std::copy(d2 + i, d2 + n, lanes);
        kernel_lanes_avx2(lanes, widths, lanes);
        std::copy(lanes, lanes + (n - i), out + i);
    }
}

void kernel_values_plain(const double* d2, int64_t n, const Widths& widths, double* out) {
    for (int64_t i = 0; i < n; ++i) {
        double v = 0;
        for (double a : widths.alphas) v += std::exp(-a * d2[i]);
        out[i] = v;
    }
}

void kernel_values(const double* d2, int64_t n, const Widths& widths, double* out) {
    if (has_avx2_fma())
        kernel_values_avx2(d2, n, widths, out);
    else
        kernel_values_plain(d2, n, widths, out);
}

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

CORVANE_AVX2 double squared_distance_avx2(const float* x, const float* y, int64_t d) {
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

double squared_distance_plain(const float* x, const float* y, int64_t d) {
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

double squared_distance(const float* x, const float* y, int64_t d) {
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
// 4, rows of b and c stored n apart). A tile of 4 rows and up to 12 columns
// of c is summed in registers, down the whole depth.
constexpr int64_t kTileRows = 4, kLaneWidth = 4;

template <int V>
CORVANE_AVX2 inline void tile_avx2(const double* a, int64_t lda, int64_t depth, const double* b, int64_t n, double* c) {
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
    for (int64_t r = 0; r < rows; r += kTileRows) {
        const double* ar = a + r * lda;
        double* cr = c + r * n;
        int64_t j = 0;
        for (; j + 12 <= n; j += 12) tile_avx2<3>(ar, lda, depth, b + j, n, cr + j);
        if (n - j == 8) tile_avx2<2>(ar, lda, depth, b + j, n, cr + j);
        if (n - j == 4) tile_avx2<1>(ar, lda, depth, b + j, n, cr + j);
    }
}

void multiply_plain(const double* a, int64_t lda, int64_t rows, int64_t depth, const double* b, int64_t n, double* c) {
    for (int64_t r = 0; r < rows; ++r) {
        double* cr = c + r * n;
        std::fill(cr, cr + n, 0.0);
        for (int64_t k = 0; k < depth; ++k) {
            const double x = a[r * lda + k];
            const double* bk = b + k * n;
            for (int64_t j = 0; j < n; ++j) cr[j] += x * bk[j];
        }
    }
}

void multiply(const double* a, int64_t lda, int64_t rows, int64_t depth, const double* b, int64_t n, double* c) {
    if (has_avx2_fma())
        multiply_avx2(a, lda, rows, depth, b, n, c);
    else
        multiply_plain(a, lda, rows, depth, b, n, c);
}

// Rows of single-precision values into double precision (rows d apart),
// with each row's squared length; a row holding a value that is not finite
// has a length that is not finite.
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

void load_rows(const float* rows, int64_t n, int64_t d, double* out, double* lengths) {
    if (has_avx2_fma())
        load_rows_avx2(rows, n, d, out, lengths);
    else
        load_rows_plain(rows, n, d, out, lengths);
}

// d2 = |h|^2 + |x|^2 - 2 h.x in place over a row of products h.x (n a
// multiple of 4); whether any came out at or below kExpandedFloor times
// |h|^2 + |x|^2, where the expanded form has lost too many digits.
constexpr double kExpandedFloor = 1.0 / 256;

CORVANE_AVX2 bool expand_avx2(double* dots, double h_length, const double* x_lengths, int64_t n) {
    const __m256d h = _mm256_set1_pd(h_length), two = _mm256_set1_pd(2.0), floor = _mm256_set1_pd(kExpandedFloor);
    __m256d small = _mm256_setzero_pd();
    for (int64_t j = 0; j < n; j += 4) {
        __m256d norms = _mm256_add_pd(h, _mm256_loadu_pd(x_lengths + j));
        __m256d e = _mm256_sub_pd(norms, _mm256_mul_pd(two, _mm256_loadu_pd(dots + j)));
        small = _mm256_or_pd(small, _mm256_cmp_pd(e, _mm256_mul_pd(floor, norms), _CMP_LE_OQ));
        _mm256_storeu_pd(dots + j, e);
    }
    return !_mm256_testz_pd(small, small);
}

bool expanded_too_small(double e, double h_length, double x_length) {
    return e <= kExpandedFloor * (h_length + x_length);
}

bool expand_plain(double* dots, double h_length, const double* x_lengths, int64_t n) {
    bool small = false;
    for (int64_t j = 0; j < n; ++j) {
        dots[j] = (h_length + x_lengths[j]) - 2.0 * dots[j];
        small |= expanded_too_small(dots[j], h_length, x_lengths[j]);
    }
    return small;
}

bool expand(double* dots, double h_length, const double* x_lengths, int64_t n) {
    return has_avx2_fma() ? expand_avx2(dots, h_length, x_lengths, n) : expand_plain(dots, h_length, x_lengths, n);
}

int64_t round_up(int64_t n, int64_t multiple) { return ceil_div(n, multiple) * multiple; }

// ------------------------------------------------------------------ inputs

struct Matrix {
    const float* data;
    int64_t rows, cols;
    const float* row(int64_t i) const { return data + i * cols; }
};

[[noreturn]] void not_finite(const char* name) {
    throw py::value_error(std::string(name) + " holds a value that is not finite");
}

Matrix shape_of(const Embeddings& a, const char* name) {
    if (a.ndim() != 2) throw py::value_error(std::string(name) + " must be a 2-D array (items, dimensions)");
    return Matrix{a.data(), a.shape(0), a.shape(1)};
}

bool all_finite(const float* values, int64_t n) {
    bool finite = true;
    for (int64_t i = 0; i < n; ++i) finite &= std::isfinite(values[i]);
    return finite;
}

Matrix matrix(const Embeddings& a, const char* name) {
    Matrix m = shape_of(a, name);
    std::atomic<bool> finite{true};
    parallel_for(m.rows, balanced_chunk(m.rows, m.cols), [&](int64_t lo, int64_t hi, int64_t) {
        if (!all_finite(m.row(lo), (hi - lo) * m.cols)) finite = false;
    });
    if (!finite) not_finite(name);
    return m;
}

void same_width(const Matrix& a, const Matrix& b, const char* what) {
    if (a.cols != b.cols)
        throw py::value_error(std::string(what) + ": embeddings of different dimensions (" + std::to_string(a.cols) +
                              " and " + std::to_string(b.cols) + ")");
}

const double* vector_of(const Doubles& a, int64_t size, const char* name) {
    if (a.ndim() != 1 || a.shape(0) != size)
        throw py::value_error(std::string(name) + " must be a 1-D array of " + std::to_string(size) + " values");
    return a.data();
}

// Whether good(v) holds for each of n values; checked on all cores, as a
// search checks a million of them each time.
template <class Good>
bool all_values(const double* values, int64_t n, Good good) {
    std::atomic<bool> valid{true};
    parallel_for(n, balanced_chunk(n, 1), [&](int64_t lo, int64_t hi, int64_t) {
        bool ok = true;
        for (int64_t i = lo; i < hi; ++i) ok &= good(values[i]);
        if (!ok) valid = false;
    });
    return valid;
}

// A 1-D array of `size` finite values.
const double* finite_vector(const Doubles& a, int64_t size, const char* name) {
    const double* values = vector_of(a, size, name);
    if (!all_values(values, size, [](double v) { return std::isfinite(v); })) not_finite(name);
    return values;
}

// A 1-D array of `size` weights, each finite and not negative.
const double* weights_of(const Doubles& a, int64_t size, const char* name) {
    const double* values = vector_of(a, size, name);
    // NaN fails both comparisons.
    if (!all_values(values, size, [](double v) { return (v >= 0) & (v <= std::numeric_limits<double>::max()); }))
        throw py::value_error(std::string(name) + " must be finite and not negative");
    return values;
}

// Per distinct piece, its weight in the windows that hold it: none given
// (None) weighs every piece 1; weights must be finite and not negative.
struct PieceWeights {
    const double* values = nullptr;

    PieceWeights(const std::optional<Doubles>& given, int64_t distinct) {
        if (!given) return;
        values = weights_of(*given, distinct, "piece_weights");
    }

    double operator[](int64_t id) const { return values ? values[id] : 1.0; }
};

// The first position whose id is not in [0, limit), or -1.
int64_t first_bad_id(const int32_t* ids, int64_t length, int64_t limit) {
    std::atomic<int64_t> first{length};
    parallel_for(length, std::max<int64_t>(kChunkWork, ceil_div(length, 8 * usable_cores())), [&](int64_t lo, int64_t hi, int64_t) {
        for (int64_t i = lo; i < hi; ++i)
            if (ids[i] < 0 || ids[i] >= limit) {
                for (int64_t seen = first.load(); i < seen && !first.compare_exchange_weak(seen, i);) {
                }
                return;
            }
    });
    return first == length ? -1 : first.load();
}

// The sum of RBF kernels, one per alpha (its inverse squared width).
struct Kernel {
    Widths widths;

    explicit Kernel(const std::vector<double>& given) : widths(given) {
        if (given.empty()) throw py::value_error("alphas: at least one kernel width is needed");
        for (double a : given)
            if (!(std::isfinite(a) && a > 0)) throw py::value_error("alphas must be finite and positive, got " + std::to_string(a));
    }

    // k(x, x): every kernel is 1 at distance 0.
    double self() const { return static_cast<double>(widths.alphas.size()); }
};

// out[j] = k(x, rows[first + j]) for j < count: the loop every set distance runs.
void kernel_row(const Kernel& kernel, const float* x, const Matrix& rows, int64_t first, int64_t count, double* out) {
    squared_distances(x, [&](int64_t j) { return rows.row(first + j); }, count, rows.cols, out);
    kernel_values(out, count, kernel.widths, out);
}

// ------------------------------------------------------------------ set distances

py::array_t<double> rbf_gram(const Embeddings& x_in, const Embeddings& y_in, const std::vector<double>& alphas) {
    Kernel kernel(alphas);
    Matrix x = matrix(x_in, "x"), y = matrix(y_in, "y");
    same_width(x, y, "rbf_gram");
    py::array_t<double> out({x.rows, y.rows});
    double* o = out.mutable_data();
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        parallel_for(x.rows, balanced_chunk(x.rows, y.rows * x.cols), [&](int64_t lo, int64_t hi, int64_t) {
            for (int64_t i = lo; i < hi; ++i)
                kernel_row(kernel, x.row(i), y, 0, y.rows, o + i * y.rows);
        });
    }
    return out;
}

// Mean of k over all pairs of a and b (a == b: all ordered pairs of one set).
double mean_kernel(const Kernel& kernel, const Matrix& a, const Matrix& b, bool same) {
    std::vector<double> rows(a.rows, 0.0);
    parallel_for(a.rows, balanced_chunk(a.rows, b.rows * a.cols), [&](int64_t lo, int64_t hi, int64_t) {
        std::vector<double> k(b.rows);
        for (int64_t i = lo; i < hi; ++i) {
            double s = 0;
            if (same) {
                kernel_row(kernel, a.row(i), b, i + 1, b.rows - i - 1, k.data());
                for (int64_t j = 0; j < b.rows - i - 1; ++j) s += k[j];
                s = 2 * s + kernel.self();
            } else {
                kernel_row(kernel, a.row(i), b, 0, b.rows, k.data());
                for (int64_t j = 0; j < b.rows; ++j) s += k[j];
            }
            rows[i] = s;
        }
    });
    double total = 0;
    for (double r : rows) total += r;  // in row order, so the result does not depend on the core count
    return total / (static_cast<double>(a.rows) * static_cast<double>(b.rows));
}

double mmd2(const Embeddings& x_in, const Embeddings& y_in, const std::vector<double>& alphas) {
    Kernel kernel(alphas);
    Matrix x = matrix(x_in, "x"), y = matrix(y_in, "y");
    same_width(x, y, "mmd2");
    if (x.rows == 0 || y.rows == 0) throw py::value_error("mmd2: both sets need at least one embedding");
    pyext::LongCall call;
    pyext::WithoutGil unlocked;
    return mean_kernel(kernel, x, x, true) + mean_kernel(kernel, y, y, true) - 2 * mean_kernel(kernel, x, y, false);
}

// affinity[u, q] = w[u] * sum over j of weights[q, j] * k(history[u], queries[j]):
// with weights[q] the share of each distinct piece in query q, the mean kernel
// between history piece u and query q's pieces, times the weight w[u] of
// history piece u (1 without piece_weights).
//
// Blocks of history rows, one block at a time per thread: the squared
// distances as |h|^2 + |x|^2 - 2 h.x (the products as one matrix product),
// the kernels in four lanes, and the weighted sums as a second product. The
// expanded form loses the digits that |h|^2 and |x|^2 share, so a distance
// that comes out small beside them is taken again from the differences:
// pieces equal to a query piece are at distance 0 exactly, near ones at their
// exact distance.
constexpr int64_t kHistoryBlock = 128;

py::array_t<double> query_affinity(const Embeddings& history_in, const Embeddings& queries_in, const Doubles& weights_in,
                                   const std::vector<double>& alphas, const std::optional<Doubles>& piece_weights) {
    Kernel kernel(alphas);
    Matrix history = shape_of(history_in, "history"), queries = matrix(queries_in, "queries");
    const PieceWeights history_weights(piece_weights, history.rows);
    same_width(history, queries, "query_affinity");
    if (weights_in.ndim() != 2 || weights_in.shape(1) != queries.rows)
        throw py::value_error("weights must be a 2-D array (queries, " + std::to_string(queries.rows) + " distinct pieces)");
    const int64_t nq = weights_in.shape(0), nj = queries.rows, d = history.cols, rows = history.rows;
    const double* weights = weights_in.data();
    py::array_t<double> out({rows, nq});
    double* o = out.mutable_data();
    if (nq == 0 || nj == 0) {
        matrix(history_in, "history");
        std::fill(o, o + rows * nq, 0.0);
        return out;
    }
    pyext::LongCall call;
    pyext::WithoutGil unlocked;
    // Queries as columns in double precision, padded to whole tiles with zeros.
    const int64_t njp = round_up(nj, kLaneWidth), nqp = round_up(nq, kLaneWidth);
    std::vector<double> x(nj * d), xn(njp, 0.0), xt(d * njp, 0.0), wt(nj * nqp, 0.0);
    load_rows(queries.data, nj, d, x.data(), xn.data());
    for (int64_t j = 0; j < nj; ++j) {
        for (int64_t k = 0; k < d; ++k) xt[k * njp + j] = x[j * d + k];
        for (int64_t q = 0; q < nq; ++q) wt[j * nqp + q] = weights[q * nj + j];
    }

    struct Scratch {
        std::vector<double> h, hn, d2, k, sums;
    };
    const int64_t workers = workers_for(rows, kHistoryBlock);
    std::vector<Scratch> scratch(workers);
    std::atomic<bool> finite{true};
    parallel_for(rows, kHistoryBlock, workers, [&](int64_t lo, int64_t hi, int64_t worker) {
        Scratch& s = scratch[worker];
        const int64_t n = hi - lo, np = round_up(n, kTileRows);
        if (s.h.empty()) {  // padding rows stay zero
            s.h.resize(kHistoryBlock * d, 0.0);
            s.hn.resize(kHistoryBlock, 0.0);
            s.d2.resize(kHistoryBlock * njp);
            s.k.resize(kHistoryBlock * njp);
            s.sums.resize(kHistoryBlock * nqp);
        }
        load_rows(history.row(lo), n, d, s.h.data(), s.hn.data());
        if (!std::all_of(s.hn.begin(), s.hn.begin() + n, [](double v) { return std::isfinite(v); })) {
            finite = false;
            return;
        }
        if (n < np) {  // a short last block: its padding rows again zero
            std::fill(s.h.begin() + n * d, s.h.begin() + np * d, 0.0);
            std::fill(s.hn.begin() + n, s.hn.begin() + np, 0.0);
        }
        multiply(s.h.data(), d, np, d, xt.data(), njp, s.d2.data());
        for (int64_t r = 0; r < np; ++r) {
            double* d2 = s.d2.data() + r * njp;
            if (!expand(d2, s.hn[r], xn.data(), njp) || r >= n) continue;
            for (int64_t j = 0; j < nj; ++j)
                if (expanded_too_small(d2[j], s.hn[r], xn[j]))
                    d2[j] = squared_distance(history.row(lo + r), queries.row(j), d);
        }
        kernel_values(s.d2.data(), np * njp, kernel.widths, s.k.data());
        multiply(s.k.data(), njp, np, nj, wt.data(), nqp, s.sums.data());
        for (int64_t r = 0; r < n; ++r) {
            const double w = history_weights[lo + r];
            for (int64_t q = 0; q < nq; ++q) o[(lo + r) * nq + q] = w * s.sums[r * nqp + q];
        }
    });
    if (!finite) not_finite("history");
    return out;
}

// ------------------------------------------------------------------ windows over a piece sequence

// A history: its distinct pieces' embeddings and, per position, which one.
struct PieceSequence {
    Matrix embeddings;
    const int32_t* ids;
    int64_t length;

    PieceSequence(const Embeddings& emb, const PieceIds& ids_in) : embeddings(matrix(emb, "embeddings")) {
        if (ids_in.ndim() != 1) throw py::value_error("piece_ids must be a 1-D array");
        ids = ids_in.data();
        length = ids_in.shape(0);
        int64_t bad = first_bad_id(ids, length, embeddings.rows);
        if (bad >= 0)
            throw py::value_error("piece_ids: id " + std::to_string(ids[bad]) + " at position " + std::to_string(bad) +
                                  " is outside the " + std::to_string(embeddings.rows) + " embeddings");
    }

    int64_t window_count(int64_t window_pieces) const {
        if (window_pieces < 1) throw py::value_error("window_pieces must be at least 1");
        return std::max<int64_t>(0, length - window_pieces + 1);
    }
};

// Squared distances between the pieces at two ids, with the shortcuts that
// matter in a sparse history: equal ids, and the most frequent piece (mostly
// "no alert") against all others, taken once. A distance does not depend on
// the order of its two pieces nor on the batch it is taken in.
struct PairDistance {
    const Matrix& emb;
    int32_t hot = -1;
    std::vector<double> hot_row;

    explicit PairDistance(const PieceSequence& seq) : emb(seq.embeddings) {
        if (emb.rows == 0 || seq.length == 0) return;
        std::vector<int64_t> counts(emb.rows, 0);
        for (int64_t i = 0; i < seq.length; ++i) ++counts[seq.ids[i]];
        hot = static_cast<int32_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
        hot_row.resize(emb.rows);
        parallel_for(emb.rows, balanced_chunk(emb.rows, emb.cols), [&](int64_t lo, int64_t hi, int64_t) {
            squared_distances(emb.row(hot), [&](int64_t u) { return emb.row(lo + u); }, hi - lo, emb.cols, &hot_row[lo]);
        });
    }

    // out[j] = squared distance between the pieces of ids a and others[j],
    // for j < n; the pairs without a shortcut in one batch.
    void between(int32_t a, const int32_t* others, int64_t n, double* out, std::vector<int64_t>& pending) const {
        pending.clear();
        for (int64_t j = 0; j < n; ++j) {
            const int32_t b = others[j];
            if (a == b)
                out[j] = 0.0;
            else if (a == hot)
                out[j] = hot_row[b];
            else if (b == hot)
                out[j] = hot_row[a];
            else
                pending.push_back(j);
        }
        if (pending.empty()) return;
        std::vector<double> found(pending.size());
        squared_distances(emb.row(a), [&](int64_t q) { return emb.row(others[pending[q]]); }, pending.size(), emb.cols,
                          found.data());
        for (size_t q = 0; q < pending.size(); ++q) out[pending[q]] = found[q];
    }
};

// Windows per chunk of the window loops, or more for long windows: the
// first window of a chunk is summed whole, so a chunk at least as long as a
// window keeps that within the cost of its slide. Chunks change no result:
// the sums are exact (FixedPoint).
constexpr int64_t kWindowBlock = 4096;

int64_t window_chunk(int64_t window_positions) { return std::max(kWindowBlock, window_positions); }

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
int64_t most_marked(const int32_t* ids, int64_t length, int64_t m, const std::vector<char>& marked) {
    const int64_t count = std::max<int64_t>(0, length - m + 1);
    std::atomic<int64_t> most{0};
    parallel_for(count, window_chunk(m), [&](int64_t lo, int64_t hi, int64_t) {
        int64_t inside = 0;
        for (int64_t i = lo; i < lo + m; ++i) inside += marked[ids[i]];
        int64_t chunk_most = inside;
        for (int64_t s = lo + 1; s < hi; ++s) {
            inside += marked[ids[s + m - 1]] - marked[ids[s - 1]];
            chunk_most = std::max(chunk_most, inside);
        }
        for (int64_t seen = most.load(); chunk_most > seen && !most.compare_exchange_weak(seen, chunk_most);) {
        }
    });
    return most.load();
}

// Each window's total piece weight (exactly 0 for a window whose pieces all
// weigh 0), the pieces of weight above 0 marked, and the most of them in a
// window.
struct WindowWeights {
    std::vector<char> weighted;
    int64_t most = 0;
    std::vector<double> totals;

    WindowWeights(const PieceWeights& weights, int64_t distinct, const int32_t* ids, int64_t length, int64_t m)
        : weighted(distinct), totals(std::max<int64_t>(0, length - m + 1)) {
        double heaviest = 0;
        for (int64_t u = 0; u < distinct; ++u) {
            weighted[u] = weights[u] > 0;
            heaviest = std::max(heaviest, weights[u]);
        }
        most = most_marked(ids, length, m, weighted);
        const FixedPoint sums(heaviest * static_cast<double>(most));
        std::vector<int64_t> units(distinct);
        for (int64_t u = 0; u < distinct; ++u) units[u] = sums.units_counted(weights[u]);
        const int64_t count = static_cast<int64_t>(totals.size());
        parallel_for(count, window_chunk(m), [&](int64_t lo, int64_t hi, int64_t) {
            int64_t total = 0;
            for (int64_t i = lo; i < lo + m; ++i) total += units[ids[i]];
            totals[lo] = sums.value(total);
            for (int64_t s = lo + 1; s < hi; ++s) {
                total += units[ids[s + m - 1]] - units[ids[s - 1]];
                totals[s] = sums.value(total);
            }
        });
    }

    double heaviest_window() const { return totals.empty() ? 0.0 : *std::max_element(totals.begin(), totals.end()); }
};

// total[s] = sum of the weights of pieces s .. s + m - 1.
py::array_t<double> window_weights(const Doubles& piece_weights, const PieceIds& piece_ids, int64_t window_pieces) {
    if (piece_weights.ndim() != 1) throw py::value_error("piece_weights must be a 1-D array");
    const int64_t distinct = piece_weights.shape(0);
    const PieceWeights weights(piece_weights, distinct);
    if (piece_ids.ndim() != 1) throw py::value_error("piece_ids must be a 1-D array");
    const int32_t* ids = piece_ids.data();
    const int64_t length = piece_ids.shape(0), m = window_pieces;
    if (m < 1) throw py::value_error("window_pieces must be at least 1");
    int64_t bad = first_bad_id(ids, length, distinct);
    if (bad >= 0)
        throw py::value_error("piece_ids: id " + std::to_string(ids[bad]) + " at position " + std::to_string(bad) +
                              " is outside the " + std::to_string(distinct) + " piece weights");
    std::optional<WindowWeights> windows;
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        windows.emplace(weights, distinct, ids, length, m);
    }
    return py::array_t<double>(static_cast<py::ssize_t>(windows->totals.size()), windows->totals.data());
}

// self[s] = mean of k over all ordered pairs of pieces s .. s + m - 1, each
// pair weighing the product of its pieces' weights (0 for a window whose
// pieces all weigh 0).
//
// Only pieces of weight above 0 take part, so a window costs what its
// weighted pieces cost, however many pieces of weight 0 (steps without
// alerts) lie between them: the window slides over those at no cost. The
// weighted pieces inside the window are kept in a ring; one entering is
// paired with those in the ring, one leaving with those still in it, each
// pair's term (kernel times both weights) in fixed point, so that what
// leaves is exactly what entered and equal windows get equal self terms.
py::array_t<double> window_self_terms(const Embeddings& embeddings, const PieceIds& piece_ids, int64_t window_pieces,
                                      const std::vector<double>& alphas, const std::optional<Doubles>& piece_weights) {
    Kernel kernel(alphas);
    PieceSequence seq(embeddings, piece_ids);
    const PieceWeights weights(piece_weights, seq.embeddings.rows);
    const int64_t m = window_pieces, count = seq.window_count(m);
    py::array_t<double> out(count);
    double* o = out.mutable_data();
    pyext::LongCall call;
    pyext::WithoutGil unlocked;
    const WindowWeights windows(weights, seq.embeddings.rows, seq.ids, seq.length, m);
    const double heaviest = windows.heaviest_window();
    const FixedPoint sums(kernel.self() * heaviest * heaviest);
    PairDistance distance(seq);
    const int32_t* ids = seq.ids;
    const int64_t capacity = windows.most;
    parallel_for(count, window_chunk(m), [&](int64_t lo, int64_t hi, int64_t) {
        // The weighted pieces in the window, oldest first: entries
        // [oldest, next) at slot entry % capacity.
        std::vector<int32_t> ring(std::max<int64_t>(capacity, 1)), others(capacity);
        std::vector<double> d2(capacity);
        std::vector<int64_t> pending;
        int64_t oldest = 0, next = 0, total = 0;  // total: in units, all ordered pairs
        // The units of the pairs of piece `id` with the others in the ring.
        auto pairs_with = [&](int32_t id, int64_t from, int64_t to) {
            const int64_t n = to - from;
            for (int64_t e = from; e < to; ++e) others[e - from] = ring[e % capacity];
            distance.between(id, others.data(), n, d2.data(), pending);
            kernel_values(d2.data(), n, kernel.widths, d2.data());
            const double w = weights[id];
            int64_t pairs = 0;
            for (int64_t j = 0; j < n; ++j) pairs += sums.units(d2[j] * (w * weights[others[j]]));
            return sums.units(w * w * kernel.self()) + 2 * pairs;
        };
        auto enter = [&](int64_t i) {
            total += pairs_with(ids[i], oldest, next);
            ring[next++ % capacity] = ids[i];
        };
        auto leave = [&] {
            const int32_t id = ring[oldest++ % capacity];
            total -= pairs_with(id, oldest, next);
        };
        auto mean = [&](int64_t s) {
            const double w = windows.totals[s];
            return w > 0 ? sums.value(total) / (w * w) : 0.0;
        };
        for (int64_t i = lo; i < lo + m; ++i)
            if (windows.weighted[ids[i]]) enter(i);
        o[lo] = mean(lo);
        for (int64_t s = lo + 1; s < hi; ++s) {
            if (windows.weighted[ids[s - 1]]) leave();
            if (windows.weighted[ids[s + m - 1]]) enter(s + m - 1);
            o[s] = mean(s);
        }
    });
    return out;
}

// A run of `windows` consecutive windows of a scan from `start` on, all at
// the same squared MMD `value` (the same pieces of weight above 0 slid over
// steps of weight 0: a long window over a sparse history makes long runs).
// Runs are ranked by (value, start), as their windows are.
struct Run {
    double value;
    int64_t start, windows;

    bool operator<(const Run& other) const {
        return value < other.value || (value == other.value && start < other.start);
    }
};

// The `needed` smallest runs offered, kept with some slack: most offers are
// turned away by one comparison with the bound.
class Nearest {
public:
    using Item = Run;

    explicit Nearest(size_t needed) : needed_(needed) {}

    // Offers above this cannot be among the `needed` smallest.
    double limit() const { return bound_.value; }

    // Whether the offer lowered the limit.
    bool offer(const Item& item) {
        if (needed_ == 0 || !(item < bound_)) return false;
        items_.push_back(item);
        if (items_.size() < 2 * needed_ + 64) return false;
        // The `needed` smallest, unordered: the largest of them is the bound.
        std::nth_element(items_.begin(), items_.begin() + (needed_ - 1), items_.end());
        items_.resize(needed_);
        bound_ = items_.back();
        return true;
    }

    // The `needed` smallest offered, in order.
    std::vector<Item> smallest() const {
        std::vector<Item> kept = items_;
        if (kept.size() > needed_) {
            std::nth_element(kept.begin(), kept.begin() + needed_, kept.end());
            kept.resize(needed_);
        }
        std::sort(kept.begin(), kept.end());
        return kept;
    }

private:
    size_t needed_;
    std::vector<Item> items_;
    Item bound_{std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::max(), 0};
};

// One query's Nearest, shared by the workers of a scan. A worker gathers its
// offers in a batch and hands them over under the lock, so every worker
// turns offers away by the bound of all the windows handed over so far (read
// without the lock): workers that each kept a Nearest of their own would
// each take offers up to the bound of their own part of the history, several
// times as many. A full batch waits while another worker holds the lock
// (waiting for a lock costs a system call); a chunk's last one is handed over
// in any case.
class SharedNearest {
public:
    static constexpr size_t kBatch = 64;

    explicit SharedNearest(size_t needed) : nearest_(needed) {}

    double limit() const { return limit_.load(std::memory_order_relaxed); }

    // Offers a full batch and empties it, unless the lock is held.
    bool offer_if_free(std::vector<Nearest::Item>& batch) {
        std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
        if (!hold.owns_lock()) return false;
        take(batch);
        return true;
    }

    // Offers the batch and empties it.
    void offer(std::vector<Nearest::Item>& batch) {
        if (batch.empty()) return;
        std::lock_guard<std::mutex> hold(lock_);
        take(batch);
    }

    // The `needed` smallest offered, in order: once every worker is done.
    std::vector<Nearest::Item> smallest() const { return nearest_.smallest(); }

private:
    void take(std::vector<Nearest::Item>& batch) {
        for (const auto& item : batch)
            if (nearest_.offer(item)) limit_.store(nearest_.limit(), std::memory_order_relaxed);
        batch.clear();
    }

    std::mutex lock_;
    Nearest nearest_;
    // On a cache line of its own: read all the time, written at times.
    alignas(64) std::atomic<double> limit_{std::numeric_limits<double>::infinity()};
};

// The scan's sums stay below 2^kScanBits units, so that each affinity
// becomes its units by one add: for |x| < 2^51 the low bits of
// x + 1.5 * 2^52 hold x rounded to an integer, and the difference of two
// such sums' bits is that of the two integers.
constexpr int kScanBits = 50;

inline int64_t shifted_bits(double x) {
    const double t = x + kRoundingShift;
    int64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    return bits;
}

// run[q] += units of entering[q] - units of leaving[q] (to_units: per query).
CORVANE_AVX2 void slide_avx2(const double* entering, const double* leaving, const double* to_units, int64_t nq,
                             int64_t* run) {
    const __m256d shift = _mm256_set1_pd(kRoundingShift);
    int64_t q = 0;
    for (; q + 4 <= nq; q += 4) {
        const __m256d scale = _mm256_loadu_pd(to_units + q);  // a power of two: the products are exact
        const __m256d in = _mm256_fmadd_pd(_mm256_loadu_pd(entering + q), scale, shift);
        const __m256d out = _mm256_fmadd_pd(_mm256_loadu_pd(leaving + q), scale, shift);
        __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run + q));
        sum = _mm256_add_epi64(sum, _mm256_sub_epi64(_mm256_castpd_si256(in), _mm256_castpd_si256(out)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(run + q), sum);
    }
    for (; q < nq; ++q) run[q] += shifted_bits(entering[q] * to_units[q]) - shifted_bits(leaving[q] * to_units[q]);
}

void slide_plain(const double* entering, const double* leaving, const double* to_units, int64_t nq, int64_t* run) {
    for (int64_t q = 0; q < nq; ++q)
        run[q] += shifted_bits(entering[q] * to_units[q]) - shifted_bits(leaving[q] * to_units[q]);
}

// run[q] = sum of affinity[id, q] over the pieces of window w in units of
// query q's FixedPoint, from the sums of window w - 1 in run (unless
// `whole`): the first window of a chunk summed whole, each next slid (its
// pieces left behind dropped, those entered added) unless the stride skips
// a whole window. Pieces whose affinities are all 0 (`counts` 0) are passed
// over, and so is a piece that enters where an equal one leaves.
inline void window_sums(const double* __restrict affinity, const int32_t* __restrict ids,
                        const char* __restrict counts, const double* __restrict to_units, int64_t nq, int64_t m,
                        int64_t stride, int64_t w, bool whole, int64_t* __restrict run) {
    const int64_t s = w * stride;
    if (whole || stride >= m) {
        std::fill(run, run + nq, 0);
        const int64_t zero = shifted_bits(0.0);
        for (int64_t i = s; i < s + m; ++i) {
            if (!counts[ids[i]]) continue;
            const double* __restrict row = affinity + ids[i] * nq;
            for (int64_t q = 0; q < nq; ++q) run[q] += shifted_bits(row[q] * to_units[q]) - zero;
        }
        return;
    }
    const bool avx2 = has_avx2_fma();
    for (int64_t i = s - stride; i < s; ++i) {
        const int32_t in = ids[i + m], out = ids[i];
        if (in == out || !(counts[in] | counts[out])) continue;
        if (avx2)
            slide_avx2(affinity + in * nq, affinity + out * nq, to_units, nq, run);
        else
            slide_plain(affinity + in * nq, affinity + out * nq, to_units, nq, run);
    }
}

// A squared MMD within this share of its two self terms is their rounding
// (a few units in the last place; the sums are exact) and counts as 0: a
// window of the same pieces as the query compares equal to it, and equal
// windows rank by their starts.
constexpr double kRoundingOfTerms = 0x1p-40;

inline double squared_mmd(double query_self, double self_term, double scale, int64_t sum, double unit) {
    const double v = (query_self + self_term) - (scale * unit) * static_cast<double>(sum);
    return std::fabs(v) <= kRoundingOfTerms * (query_self + self_term) ? 0.0 : v;
}

// value[q] = the squared MMD of a window to query q from its sum in units
// (unit: per query; scale: 2 over the window's total weight); whether any is
// at or below its query's limit. The sums are below 2^51: shifted as in
// shifted_bits, their bits give them as doubles exactly.
CORVANE_AVX2 bool nearer_avx2(const double* query_self, double self_term, double scale, const int64_t* sums,
                              const double* unit, const double* limit, int64_t nq, double* value) {
    const __m256d shift = _mm256_set1_pd(kRoundingShift), self = _mm256_set1_pd(self_term),
                  by = _mm256_set1_pd(scale), share = _mm256_set1_pd(kRoundingOfTerms), sign = _mm256_set1_pd(-0.0);
    const __m256i shift_bits = _mm256_castpd_si256(shift);
    __m256d any = _mm256_setzero_pd();
    int64_t q = 0;
    for (; q + 4 <= nq; q += 4) {
        const __m256i run = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + q));
        const __m256d sum = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(run, shift_bits)), shift);
        const __m256d terms = _mm256_add_pd(_mm256_loadu_pd(query_self + q), self);
        __m256d v = _mm256_fnmadd_pd(_mm256_mul_pd(by, _mm256_loadu_pd(unit + q)), sum, terms);
        const __m256d rounding = _mm256_cmp_pd(_mm256_andnot_pd(sign, v), _mm256_mul_pd(share, terms), _CMP_LE_OQ);
        v = _mm256_andnot_pd(rounding, v);
        _mm256_storeu_pd(value + q, v);
        any = _mm256_or_pd(any, _mm256_cmp_pd(v, _mm256_loadu_pd(limit + q), _CMP_LE_OQ));
    }
    bool found = _mm256_movemask_pd(any) != 0;
    for (; q < nq; ++q) {
        value[q] = squared_mmd(query_self[q], self_term, scale, sums[q], unit[q]);
        found |= value[q] <= limit[q];
    }
    return found;
}

bool nearer_plain(const double* query_self, double self_term, double scale, const int64_t* sums, const double* unit,
                  const double* limit, int64_t nq, double* value) {
    bool any = false;
    for (int64_t q = 0; q < nq; ++q) {
        value[q] = squared_mmd(query_self[q], self_term, scale, sums[q], unit[q]);
        any |= value[q] <= limit[q];
    }
    return any;
}

// The search's inputs, checked: window w starts at piece s = w * stride and
// holds pieces s .. s + m - 1; its squared MMD to query q is
//     query_self[q] + self_terms[s] - 2 * sum over its pieces of affinity[id, q] / total[s],
// with total[s] its pieces' total weight (window_weights), or m when the
// pieces are not weighted. Windows starting in [skip_begin, skip_end), and
// windows of total weight 0, take no part.
struct WindowScan {
    const double* affinity;
    const int32_t* ids;
    const double* self_terms;
    const double* query_self;
    const double* totals = nullptr;
    int64_t nq, m, stride, starts, windows, skip_begin, skip_end;
    std::vector<char> counts;       // per distinct piece: whether any of its affinities is not 0
    std::vector<FixedPoint> units;  // per query: the window sums' units
    std::vector<double> to_units;   // per query: its units' factor
    std::vector<double> unit;       // per query: its unit

    WindowScan(const Doubles& affinity_in, const PieceIds& piece_ids, int64_t window_pieces, const Doubles& self_terms_in,
               const Doubles& query_self_in, int64_t stride_in, int64_t skip_begin_in, int64_t skip_end_in,
               const std::optional<Doubles>& window_weights_in) {
        if (affinity_in.ndim() != 2) throw py::value_error("affinity must be a 2-D array (distinct pieces, queries)");
        if (stride_in < 1) throw py::value_error("stride must be at least 1");
        const int64_t distinct = affinity_in.shape(0);
        nq = affinity_in.shape(1);
        if (piece_ids.ndim() != 1) throw py::value_error("piece_ids must be a 1-D array");
        const int64_t length = piece_ids.shape(0);
        ids = piece_ids.data();
        int64_t bad = first_bad_id(ids, length, distinct);
        if (bad >= 0)
            throw py::value_error("piece_ids: id " + std::to_string(ids[bad]) + " at position " + std::to_string(bad) +
                                  " has no row in affinity (" + std::to_string(distinct) + " rows)");
        if (window_pieces < 1) throw py::value_error("window_pieces must be at least 1");
        m = window_pieces;
        stride = stride_in;
        skip_begin = skip_begin_in;
        skip_end = skip_end_in;
        starts = std::max<int64_t>(0, length - m + 1);
        affinity = affinity_in.data();
        self_terms = finite_vector(self_terms_in, starts, "self_terms");
        query_self = finite_vector(query_self_in, nq, "query_self");
        if (window_weights_in) {
            totals = weights_of(*window_weights_in, starts, "window_weights");
        }
        windows = starts == 0 ? 0 : (starts - 1) / stride + 1;
        choose_units(distinct, length);
    }

    // Windows per chunk of the scan: a chunk slides over at least a window's length.
    int64_t chunk() const { return std::max(kWindowBlock, ceil_div(m, stride)); }

    // Each query's sums in fixed point, bounded by its largest affinity
    // times the most pieces of affinities not all 0 in a window.
    void choose_units(int64_t distinct, int64_t length) {
        counts.assign(distinct, 0);
        std::vector<double> largest(nq, 0.0);
        std::mutex lock;
        std::atomic<bool> finite{true};
        parallel_for(distinct, balanced_chunk(distinct, nq), [&](int64_t lo, int64_t hi, int64_t) {
            std::vector<double> own(nq, 0.0);
            bool ok = true;
            for (int64_t u = lo; u < hi; ++u) {
                const double* row = affinity + u * nq;
                for (int64_t q = 0; q < nq; ++q) {
                    ok &= std::isfinite(row[q]);
                    own[q] = std::max(own[q], std::fabs(row[q]));
                    counts[u] |= row[q] != 0;
                }
            }
            if (!ok) finite = false;
            std::lock_guard<std::mutex> hold(lock);
            for (int64_t q = 0; q < nq; ++q) largest[q] = std::max(largest[q], own[q]);
        });
        if (!finite) not_finite("affinity");
        const double most = static_cast<double>(most_marked(ids, length, m, counts));
        for (int64_t q = 0; q < nq; ++q) {
            units.emplace_back(largest[q] * most, kScanBits);
            to_units.push_back(units.back().to_units());
            unit.push_back(units.back().value(1));
        }
    }

    // Calls pick(q, candidates) for each query with its `needed` nearest
    // windows in order of (squared MMD, start). Called with the GIL released.
    template <class Pick>
    void nearest(size_t needed, Pick pick) const {
        if (needed == 0) {  // nothing to find: no scan
            for (int64_t q = 0; q < nq; ++q) pick(q, {});
            return;
        }
        const int64_t workers = workers_for(windows, chunk());
        std::vector<std::unique_ptr<SharedNearest>> found(nq);
        for (auto& query : found) query = std::make_unique<SharedNearest>(needed);
        const double unweighted_scale = 2.0 / static_cast<double>(m);
        const bool avx2 = has_avx2_fma();
        parallel_for(windows, chunk(), workers, [&](int64_t lo, int64_t hi, int64_t) {
            std::vector<int64_t> sums(nq);
            std::vector<double> value(nq), limit(nq), run(nq);
            std::vector<std::vector<Nearest::Item>> batch(nq);
            for (int64_t q = 0; q < nq; ++q) limit[q] = found[q]->limit();
            // The run of windows at the values `run`: from run_start, run_windows of them.
            int64_t run_start = 0, run_windows = 0;
            auto offer_run = [&] {
                for (int64_t q = 0; run_windows > 0 && q < nq; ++q)
                    if (run[q] <= limit[q]) {
                        batch[q].push_back(Run{run[q], run_start, run_windows});
                        if (batch[q].size() >= SharedNearest::kBatch && found[q]->offer_if_free(batch[q]))
                            limit[q] = found[q]->limit();
                    }
                run_windows = 0;
            };
            for (int64_t w = lo; w < hi; ++w) {
                window_sums(affinity, ids, counts.data(), to_units.data(), nq, m, stride, w, w == lo, sums.data());
                const int64_t s = w * stride;
                if ((s >= skip_begin && s < skip_end) || (totals && totals[s] == 0)) {
                    offer_run();
                    continue;
                }
                const double scale = totals ? 2.0 / totals[s] : unweighted_scale;
                const bool near = (avx2 ? nearer_avx2 : nearer_plain)(query_self, self_terms[s], scale, sums.data(),
                                                                     unit.data(), limit.data(), nq, value.data());
                if (run_windows > 0 && value == run) {  // the windows since the run's start all at w's values
                    ++run_windows;
                    continue;
                }
                offer_run();
                if (near) run.swap(value), run_start = s, run_windows = 1;
            }
            offer_run();
            for (int64_t q = 0; q < nq; ++q) found[q]->offer(batch[q]);
        });
        parallel_for(nq, 1, [&](int64_t lo, int64_t hi, int64_t) {
            for (int64_t q = lo; q < hi; ++q) pick(q, found[q]->smallest());
        });
    }
};

using Picked = std::vector<std::pair<double, int64_t>>;

// The greedy choice: the windows of the candidate runs in rank order, each
// taken unless it meets one taken before, until `count` are. past(p, s):
// a start after s before which every window from s on meets the taken
// window p (which s meets), so the windows between are passed over at once.
template <class Meet, class Past>
Picked choose(const std::vector<Nearest::Item>& candidates, int64_t count, int64_t stride, Meet meet, Past past) {
    Picked picked;
    for (const auto& run : candidates) {
        for (int64_t k = 0; k < run.windows && static_cast<int64_t>(picked.size()) < count;) {
            const int64_t s = run.start + k * stride;
            auto taken = std::find_if(picked.begin(), picked.end(), [&](const auto& p) { return meet(p.second, s); });
            if (taken == picked.end()) {
                picked.emplace_back(run.value, s);
                ++k;
            } else {
                k = std::max(k + 1, ceil_div(past(taken->second, s) - run.start, stride));
            }
        }
        if (static_cast<int64_t>(picked.size()) >= count) break;
    }
    return picked;
}

py::list picked_lists(const std::vector<Picked>& chosen) {
    py::list result;
    for (auto& picked : chosen) {
        py::array_t<int64_t> window_starts(static_cast<py::ssize_t>(picked.size()));
        py::array_t<double> values(static_cast<py::ssize_t>(picked.size()));
        for (size_t i = 0; i < picked.size(); ++i) {
            window_starts.mutable_data()[i] = picked[i].second;
            values.mutable_data()[i] = picked[i].first;
        }
        result.append(py::make_tuple(window_starts, values));
    }
    return result;
}

// The nearest windows of a history for each of several queries (see
// WindowScan). For each query the `count` nearest windows are chosen
// greedily, nearest first, passing over a window that starts fewer than
// `separation` pieces from one already chosen (so overlapping windows do not
// crowd each other out). Returns per query (starts, squared MMDs) in rank
// order; equal distances rank the earlier start first.
py::list nearest_windows(const Doubles& affinity_in, const PieceIds& piece_ids, int64_t window_pieces,
                         const Doubles& self_terms_in, const Doubles& query_self_in, int64_t stride, int64_t skip_begin,
                         int64_t skip_end, int64_t count, int64_t separation, const std::optional<Doubles>& window_weights) {
    if (count < 0) throw py::value_error("count must not be negative");
    WindowScan scan(affinity_in, piece_ids, window_pieces, self_terms_in, query_self_in, stride, skip_begin, skip_end,
                    window_weights);
    count = std::min(count, scan.windows);
    // Greedy choice needs at most this many of the nearest candidates:
    // each chosen window passes over fewer than 2 * span others.
    const int64_t span = std::min(ceil_div(std::max<int64_t>(separation, 1), stride), scan.windows + 1);
    const size_t needed = count == 0 ? 0 : static_cast<size_t>(std::min(count * 2 * span + 1, scan.windows));
    std::vector<Picked> chosen(scan.nq);
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        scan.nearest(needed, [&](int64_t q, const std::vector<Nearest::Item>& candidates) {
            chosen[q] = choose(candidates, count, stride,
                               [&](int64_t a, int64_t b) { return std::llabs(a - b) < separation; },
                               [&](int64_t p, int64_t) { return p + separation; });
        });
    }
    return picked_lists(chosen);
}

// The first index from `i` on where before(values[index]) no longer holds,
// for `before` true on a prefix of values[i, n): a gallop, then a bisection.
template <class Before>
int64_t first_not_before(const int64_t* values, int64_t n, int64_t i, Before before) {
    if (i >= n || !before(values[i])) return i;
    int64_t step = 1, hi = i + 1;
    while (hi < n && before(values[hi])) i = hi, step *= 2, hi = i + step;
    return std::partition_point(values + i + 1, values + std::min(hi, n), before) - values;
}

// At least the most windows of a scan that the steps of one window meet,
// besides itself, when first and last steps never decrease. Then the
// windows meeting window s are the starts from the first whose last step
// reaches first[s] to the last whose first step is within last[s]; each
// block of windows is bounded at once, from its first window's first start
// to its last window's last: at most the block's width above the most of
// any of its windows.
int64_t windows_met_bound(const WindowScan& scan, const int64_t* first, const int64_t* last) {
    constexpr int64_t kBlock = 16;
    const int64_t starts = scan.starts, stride = scan.stride, blocks = ceil_div(scan.windows, kBlock);
    std::atomic<int64_t> most{0};
    parallel_for(blocks, balanced_chunk(blocks, 64), [&](int64_t lo, int64_t hi, int64_t) {
        int64_t from = 0, to = 0, chunk_most = 0;
        for (int64_t k = lo; k < hi; ++k) {
            const int64_t a = k * kBlock * stride, b = (std::min((k + 1) * kBlock, scan.windows) - 1) * stride;
            from = first_not_before(last, starts, from, [&](int64_t step) { return step < first[a]; });
            to = first_not_before(first, starts, std::max(to, from), [&](int64_t step) { return step <= last[b]; });
            chunk_most = std::max(chunk_most, ceil_div(to, stride) - ceil_div(from, stride));
        }
        for (int64_t seen = most.load(); chunk_most > seen && !most.compare_exchange_weak(seen, chunk_most);) {
        }
    });
    return most.load();
}

// The nearest distinct moments of a history for each of several queries (see
// WindowScan): window starts s cover the grid steps first_steps[s] ..
// last_steps[s]. The `count` nearest windows are chosen greedily, nearest
// first, passing over a window whose steps meet those of one already chosen.
// Returns per query (starts, squared MMDs) in rank order; equal distances
// rank the earlier start first.
py::list nearest_moments(const Doubles& affinity_in, const PieceIds& piece_ids, int64_t window_pieces,
                         const Doubles& self_terms_in, const Doubles& query_self_in, int64_t stride, int64_t skip_begin,
                         int64_t skip_end, int64_t count, const Steps& first_steps_in, const Steps& last_steps_in,
                         const std::optional<Doubles>& window_weights) {
    if (count < 0) throw py::value_error("count must not be negative");
    WindowScan scan(affinity_in, piece_ids, window_pieces, self_terms_in, query_self_in, stride, skip_begin, skip_end,
                    window_weights);
    for (const Steps* steps : {&first_steps_in, &last_steps_in})
        if (steps->ndim() != 1 || steps->shape(0) != scan.starts)
            throw py::value_error("first_steps and last_steps must be 1-D arrays of " + std::to_string(scan.starts) +
                                  " steps, one per window start");
    const int64_t* first = first_steps_in.data();
    const int64_t* last = last_steps_in.data();
    count = std::min(count, scan.windows);
    std::vector<Picked> chosen(scan.nq);
    {
        pyext::LongCall call;
        pyext::WithoutGil unlocked;
        // Every window the greedy choice passes over meets one it chose
        // before, so it reaches its count within count * (1 + most met) of
        // the nearest: enough candidates in one scan. (A step that holds
        // many alerts makes many windows meet.)
        int64_t needed = 0;
        if (count > 0) {
            const int64_t met = windows_met_bound(scan, first, last);
            needed = met + 1 >= ceil_div(scan.windows, count) ? scan.windows : count * (met + 1);
        }
        std::atomic<bool> short_of{false};
        // With steps in order, the windows from s on that meet window p end
        // where the first steps pass p's last.
        const bool in_order = std::is_sorted(first, first + scan.starts) && std::is_sorted(last, last + scan.starts);
        auto past = [&](int64_t p, int64_t s) {
            if (!in_order) return s + 1;
            return first_not_before(first, scan.starts, s + 1, [&](int64_t step) { return step <= last[p]; });
        };
        auto pick = [&](int64_t q, const std::vector<Nearest::Item>& candidates) {
            chosen[q] = choose(candidates, count, stride,
                               [&](int64_t a, int64_t b) { return first[b] <= last[a] && last[b] >= first[a]; }, past);
            if (static_cast<int64_t>(chosen[q].size()) < count && static_cast<int64_t>(candidates.size()) == needed)
                short_of = true;
        };
        scan.nearest(static_cast<size_t>(needed), pick);
        // Only steps out of order (never those of a laid-out history) leave
        // the bound short: then every window is a candidate.
        if (short_of && needed < scan.windows) {
            needed = scan.windows;
            scan.nearest(static_cast<size_t>(needed), pick);
        }
    }
    return picked_lists(chosen);
}

}  // namespace
PYEXT_MODULE(_mmd, "Kernel two-sample (MMD) distances between sets of embeddings and the windowed search loops.") {
    m.def("rbf_gram", &rbf_gram, py::arg("x"), py::arg("y"), py::arg("alphas"),
          "K[i, j] = sum over alphas a of exp(-a * |x[i] - y[j]|^2).");
    m.def("mmd2", &mmd2, py::arg("x"), py::arg("y"), py::arg("alphas"),
          "Squared maximum mean discrepancy (biased form) between the sets of rows of x and y.");
    m.def("query_affinity", &query_affinity, py::arg("history"), py::arg("queries"), py::arg("weights"),
          py::arg("alphas"), py::arg("piece_weights") = py::none(),
          "A[u, q] = piece_weights[u] * sum over j of weights[q, j] * k(history[u], queries[j]).");
    m.def("window_weights", &window_weights, py::arg("piece_weights"), py::arg("piece_ids"), py::arg("window_pieces"),
          "The total weight of the pieces of each window of window_pieces consecutive pieces (0 exactly for a "
          "window whose pieces all weigh 0).");
    m.def("window_self_terms", &window_self_terms, py::arg("embeddings"), py::arg("piece_ids"),
          py::arg("window_pieces"), py::arg("alphas"), py::arg("piece_weights") = py::none(),
          "Mean kernel over all pairs of pieces of each window of window_pieces consecutive pieces, each pair "
          "weighing the product of its pieces' weights.");
    m.def("nearest_windows", &nearest_windows, py::arg("affinity"), py::arg("piece_ids"), py::arg("window_pieces"),
          py::arg("self_terms"), py::arg("query_self"), py::arg("stride"), py::arg("skip_begin"),
          py::arg("skip_end"), py::arg("count"), py::arg("separation"), py::arg("window_weights") = py::none(),
          "The `count` nearest windows per query, as (starts, squared MMDs) in rank order.");
    m.def("nearest_moments", &nearest_moments, py::arg("affinity"), py::arg("piece_ids"), py::arg("window_pieces"),
          py::arg("self_terms"), py::arg("query_self"), py::arg("stride"), py::arg("skip_begin"),
          py::arg("skip_end"), py::arg("count"), py::arg("first_steps"), py::arg("last_steps"),
          py::arg("window_weights") = py::none(),
          "The `count` nearest windows per query that overlap no nearer one in time, as (starts, squared MMDs) "
          "in rank order.");
}
