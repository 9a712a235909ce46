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
// the cores this process may use (pyext::parallel_for). Embeddings are read
// in single precision; distances and sums are computed in double precision,
// and the sums that slide with a window exactly, in fixed point
// (FixedPoint), so that a window's terms depend on its pieces alone.
#pragma once

#include <optional>
#include <vector>

#include "inputs.h"

namespace mmd {

// Set distances (set_distances.cpp).
py::array_t<double> rbf_gram(const Embeddings& x_in, const Embeddings& y_in, const std::vector<double>& alphas);
double mmd2(const Embeddings& x_in, const Embeddings& y_in, const std::vector<double>& alphas);
py::array_t<double> query_affinity(const Embeddings& history_in, const Embeddings& queries_in, const Doubles& weights_in,
                                   const std::vector<double>& alphas, const std::optional<Doubles>& piece_weights,
                                   const std::optional<py::array>& out);

// Per-window terms (window_terms.cpp). Piece sequences come as piece ids,
// each repeated repeats[e] times when repeats are given (else once); with
// repeats the terms come one per run of windows (window_run_lengths), else
// one per window start.
py::array_t<int64_t> window_run_lengths(const Doubles& piece_weights, const PieceIds& piece_ids,
                                        int64_t window_pieces, const std::optional<Steps>& repeats);
py::array_t<double> window_weights(const Doubles& piece_weights, const PieceIds& piece_ids, int64_t window_pieces,
                                   const std::optional<Steps>& repeats);
py::array_t<double> window_self_terms(const Embeddings& embeddings, const PieceIds& piece_ids, int64_t window_pieces,
                                      const std::vector<double>& alphas, const std::optional<Doubles>& piece_weights,
                                      const std::optional<Steps>& repeats);
// The scans (window_scan.cpp).
py::list nearest_windows(const Doubles& affinity_in, const PieceIds& piece_ids, int64_t window_pieces,
                         const Doubles& self_terms_in, const Doubles& query_self_in, int64_t stride, int64_t skip_begin,
                         int64_t skip_end, int64_t count, int64_t separation, const std::optional<Doubles>& window_weights);
py::list nearest_moments(const Doubles& affinity_in, const PieceIds& piece_ids, int64_t window_pieces,
                         const Doubles& self_terms_in, const Doubles& query_self_in, int64_t stride, int64_t skip_begin,
                         int64_t skip_end, int64_t count, const Steps& first_steps_in, const Steps& last_steps_in,
                         const std::optional<Doubles>& window_weights, const std::optional<Steps>& repeats,
                         const std::optional<Steps>& window_runs, const std::optional<Steps>& first_step_starts,
                         const std::optional<Steps>& last_step_starts, const std::optional<int64_t>& candidates,
                         const std::optional<Steps>& same_terms, const std::optional<Steps>& same_queries);
}  // namespace mmd
