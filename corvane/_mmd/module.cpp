/*
 * Exposes the MMD functions to Python as the module _mmd, each binding passing its NumPy arrays on
 * to a C++ function that checks them. A search calls them in stages: query_affinity scores history
 * pieces against queries, window_weights and window_self_terms give the terms of each window, and
 * the nearest_ functions combine these into ranked windows. The stl header converts lists to the
 * alphas vector and None to the empty optionals.
 */
#include <pybind11/stl.h>

#include "mmd.h"

using namespace mmd;

// py::arg names pair with C++ parameters by position, so reordering a signature means reordering
// its names here: neighbours of one type would otherwise swap silently.
PYEXT_MODULE(_mmd, "Kernel two-sample (MMD) distances between sets of embeddings and the windowed search loops.") {
    m.def("rbf_gram", &rbf_gram, py::arg("x"), py::arg("y"), py::arg("alphas"),
          "K[i, j] = sum over alphas a of exp(-a * |x[i] - y[j]|^2).");
    // An empty set raises ValueError, as the means divide by the row counts.
    m.def("mmd2", &mmd2, py::arg("x"), py::arg("y"), py::arg("alphas"),
          "Squared maximum mean discrepancy (biased form) between the sets of rows of x and y.");
    // With noconvert, and taken as a plain py::array, `out` is the caller's own buffer, not a cast
    // copy; a wrong dtype, order or shape raises instead.
    m.def("query_affinity", &query_affinity, py::arg("history"), py::arg("queries"), py::arg("weights"),
          py::arg("alphas"), py::arg("piece_weights") = py::none(), py::arg("out").noconvert() = py::none(),
          "A[u, q] = piece_weights[u] * sum over j of weights[q, j] * k(history[u], queries[j]), written into "
          "`out` when given (float64, C order, of that shape).");
    m.def("window_runs", &window_run_lengths, py::arg("piece_weights"), py::arg("piece_ids"),
          py::arg("window_pieces"), py::arg("repeats") = py::none(),
          "The lengths of the runs of window starts whose windows hold the same pieces of weight above 0, over "
          "piece_ids[e] repeated repeats[e] times (once each without repeats).");
    m.def("window_weights", &window_weights, py::arg("piece_weights"), py::arg("piece_ids"), py::arg("window_pieces"),
          py::arg("repeats") = py::none(),
          "The total weight of the pieces of each window of window_pieces consecutive pieces (0 exactly for a "
          "window whose pieces all weigh 0); with repeats, one per run of windows (window_runs).");
    // For query_self 1, self term 0.8 and affinities summing to 3 over total weight 4, the scan
    // gets 1 + 0.8 - 2 * 3 / 4 = 0.3.
    m.def("window_self_terms", &window_self_terms, py::arg("embeddings"), py::arg("piece_ids"),
          py::arg("window_pieces"), py::arg("alphas"), py::arg("piece_weights") = py::none(),
          py::arg("repeats") = py::none(),
          "Mean kernel over all pairs of pieces of each window of window_pieces consecutive pieces, each pair "
          "weighing the product of its pieces' weights; with repeats, one per run of windows (window_runs).");
    m.def("nearest_windows", &nearest_windows, py::arg("affinity"), py::arg("piece_ids"), py::arg("window_pieces"),
          py::arg("self_terms"), py::arg("query_self"), py::arg("stride"), py::arg("skip_begin"),
          py::arg("skip_end"), py::arg("count"), py::arg("separation"), py::arg("window_weights") = py::none(),
          "The `count` nearest windows per query, as (starts, squared MMDs) in rank order.");
    // repeats needs window_runs, and same_terms needs same_queries, else ValueError. With steps in
    // order, 1000 candidates over 4 queries allow each 250 runs per scan, or count if larger.
    m.def("nearest_moments", &nearest_moments, py::arg("affinity"), py::arg("piece_ids"), py::arg("window_pieces"),
          py::arg("self_terms"), py::arg("query_self"), py::arg("stride"), py::arg("skip_begin"),
          py::arg("skip_end"), py::arg("count"), py::arg("first_steps"), py::arg("last_steps"),
          py::arg("window_weights") = py::none(), py::arg("repeats") = py::none(), py::arg("window_runs") = py::none(),
          py::arg("first_step_starts") = py::none(), py::arg("last_step_starts") = py::none(),
          py::arg("candidates") = py::none(), py::arg("same_terms") = py::none(),
          py::arg("same_queries") = py::none(),
          "The `count` nearest windows per query that overlap no nearer one in time, as (starts, squared MMDs) "
          "in rank order. With repeats, self_terms and window_weights come one per run of windows (window_runs), "
          "and with step starts, first_steps[k] is the first step of window start first_step_starts[k], one more "
          "for each start after it up to the next (last steps likewise). `candidates` bounds the runs of windows "
          "held at once over all queries (more scans when a query needs more). The windows of term "
          "same_terms[k] (rising) hold the very weighted pieces of query same_queries[k]: their squared MMD is 0.");
}
