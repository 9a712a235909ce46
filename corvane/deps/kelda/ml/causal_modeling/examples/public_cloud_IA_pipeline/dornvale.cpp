// Sequence-to-sequence autoencoder over sequences of discrete symbols: one-hot
// placeholders per segment, an LSTM encoder, an optional compressor of its
// final state, a decoder loop with feedback and masked fusion, a softmax
// cross-entropy loss with the graph's L2 penalties, and the trainable model
// object. Everything graph-related is reached through the module-level names
// `tf`, `tflearn`, `rnn_cell`, `rnn`, `np` and `copy`, read at each call.
#include <pyext.h>

#include <string>
#include <vector>

namespace py = pybind11;
using pyext::Arguments;
using pyext::arg;
using pyext::none;

namespace {

// Written into __module__ of the class and its native functions. Pickle finds a class again by
// this path and the class name, so it has to match the place the module is imported from.
const char* const kModuleName = "corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.dornvale";

// ---- interpreter semantics --------------------------------------------------

bool truthy(py::handle v) {
    // Python reports a failed truth test with -1, for instance for an array of several elements.
    // Turning that into a C++ exception keeps the error from being read as true.
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// op is one of Py_LT, Py_EQ and so on. For Py_EQ, Python treats two references to the same object
// as equal without calling its comparison method.
bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Takes over a new reference, and a null result raises the Python error that is pending. It must
// not be given a borrowed reference, which would then be released once too often.
py::object checked(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `format % args`, the interpreter's text formatting.
py::object percent(const std::string& format, py::handle args) {
    // A tuple in args is spread over the format's fields. Callers whose value might itself be a
    // tuple therefore wrap it in a tuple of one.
    return checked(PyNumber_Remainder(py::str(format).ptr(), args.ptr()));
}

py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object divide(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// `a, b = value` with the interpreter's errors.
std::pair<py::object, py::object> unpack2(py::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        // The pending error is dropped and replaced by a TypeError that names the type, as in
        // "cannot unpack non-iterable int object".
        PyErr_Clear();
        pyext::raise(PyExc_TypeError, "cannot unpack non-iterable " +
                                          std::string(Py_TYPE(value.ptr())->tp_name) + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    // Stops after a third item: that is enough to know there are too many, and an endless iterator
    // cannot hang the loop.
    while (items.size() < 3) {
        PyObject* next = PyIter_Next(iter.ptr());
        if (!next) {
            // A null from PyIter_Next means either the end or a failure, and only the pending
            // error tells them apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items.push_back(py::reinterpret_steal<py::object>(next));
    }
    if (items.size() > 2) pyext::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (items.size() < 2)
        pyext::raise(PyExc_ValueError,
                     "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    return {items[0], items[1]};
}

// A `with` block: enters at construction, exits at destruction (also while
// an exception passes; an error of the exit itself cannot be raised then).
class With {
public:
    // If __enter__ throws, the object is never fully constructed, so the destructor and with it
    // __exit__ do not run, as in a Python with statement.
    explicit With(py::object manager) : manager_(std::move(manager)) { value_ = manager_.attr("__enter__")(); }
    ~With() {
        try {
            manager_.attr("__exit__")(none(), none(), none());
        } catch (...) {
        }
    }
    const py::object& value() const { return value_; }

private:
    py::object manager_;
    py::object value_;
};

// Equivalent to tensor[..., start:stop]; None leaves that end open. With start None and stop 2 it
// yields the first two columns of the last axis, whatever the number of axes before it.
py::object slice_last(py::handle tensor, py::handle start, py::handle stop) {
    py::object s = checked(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return tensor[py::make_tuple(py::ellipsis(), s)];
}

void print_line(const Arguments& a, py::object text) { a.global("print")(text); }

// ---- the decoder ---------------------------------------------------------------

py::object rnn_decoder(Arguments& a) {
    // The positions follow the parameter list under which rnn_decoder is registered at the end of
    // the file: 6 is loop_fuse_range, 8 is verbose. A parameter inserted there shifts every index
    // after it here.
    py::object decoder_inputs = a.get(0), initial_state = a.get(1), cell = a.get(2);
    py::object projection_dim = a.get(3), loop_function = a.get(4), use_previous_from_t = a.get(5);
    py::object fuse = a.get(6), scope = a.get(7), verbose = a.get(8);
    py::object tf = a.global("tf"), tflearn = a.global("tflearn"), np = a.global("np");

    if (!fuse.is_none()) {
        py::object width = decoder_inputs[py::int_(0)].attr("shape")[py::int_(-1)];
        // The range is inclusive at both ends, so its largest value must stay below the input
        // width. For width 5, (1, 3) passes and (1, 5) fails.
        PYEXT_ASSERT(py::len(fuse) == 2 && compare(np.attr("max")(fuse), width, Py_LT) &&
                     compare(np.attr("min")(fuse), py::int_(0), Py_GE));
    }
    With decoder_scope(tf.attr("variable_scope")(truthy(scope) ? scope : py::str("rnn_decoder")));
    py::object state = initial_state;
    py::list outputs, states;
    py::object prev = none();
    int64_t i = 0;
    for (py::handle step : decoder_inputs) {
        py::object inp = py::reinterpret_borrow<py::object>(step);
        py::int_ t(i);
        // prev is None at the first step, and stays None throughout when there is no
        // loop_function. In that case the given inputs are used at every step, and neither
        // use_previous_from_t nor the fuse range changes them.
        if (!prev.is_none()) {
            // With use_previous_from_t = 3, steps 0 to 2 take the given inputs and step 3 is the
            // first to take a previous output. With 0 the first is step 1, since step 0 has no
            // predecessor.
            if (compare(t, use_previous_from_t, Py_GE)) {
                if (fuse.is_none()) {
                    if (truthy(verbose))
                        print_line(a, percent("INFO: using previous decoder output for time slot t=%d", t));
                    With loop_scope(tf.attr("variable_scope")("loop_function", py::arg("reuse") = true));
                    inp = loop_function(prev, t);
                } else {
                    py::object from = fuse[py::int_(0)], to = fuse[py::int_(1)];
                    if (truthy(verbose))
                        print_line(a, py::str("INFO: using masked FUSION (from/to={}/{}) of previous decoder output for time slot t={}")
                                          .format(py::int_(from), py::int_(to), t));
                    With loop_scope(tf.attr("variable_scope")("loop_function", py::arg("reuse") = true));
                    // A slice excludes its end while the fuse range includes it, hence the added
                    // 1. For width 6 and range (2, 3), columns 0-1 come from the input, 2-3 from
                    // the previous output and 4-5 from the input again, so the width stays 6.
                    py::object after = add(to, py::int_(1));
                    py::list parts;
                    parts.append(slice_last(inp, none(), from));
                    parts.append(slice_last(prev, from, after));
                    parts.append(slice_last(inp, after, none()));
                    // loop_function is not called on this path; the columns of prev are taken as
                    // they are. This needs prev to have the same column layout as the input.
                    inp = tf.attr("concat")(parts, py::arg("axis") = -1);
                }
            } else if (truthy(verbose)) {
                print_line(a, percent("INFO: using decoder inputs (GT) for time slot t=%d", t));
            }
        }
        // From the second step on the variables are reused, so that all time steps share one set
        // of cell weights.
        if (i > 0) tf.attr("get_variable_scope")().attr("reuse_variables")();
        auto [output, new_state] = unpack2(cell(inp, state));
        state = new_state;
        // The projection is shared across the steps in the same way: step 0 creates "cell_proj",
        // later steps reuse it. As output is overwritten, both the returned outputs and the
        // fed-back prev are projected, while the state stays the cell's own.
        if (!projection_dim.is_none())
            output = tflearn.attr("fully_connected")(output, projection_dim, py::arg("activation") = "linear",
                                                     py::arg("scope") = "cell_proj", py::arg("reuse") = i > 0);
        outputs.append(output);
        states.append(state);
        if (!loop_function.is_none()) prev = output;
        ++i;
    }
    return py::make_tuple(outputs, states);
}

// ---- step and sequence losses ------------------------------------------------------

py::object scoped_mean(const Arguments& a, const char* scope, const std::function<py::object(py::object tf)>& body) {
    // Runs body inside the name scope, so that the operations it creates are grouped there, and
    // reduces its result to one scalar by averaging over all elements.
    py::object tf = a.global("tf");
    With s(tf.attr("name_scope")(scope));
    return tf.attr("reduce_mean")(py::arg("input_tensor") = body(tf));
}

py::object mean_square_loss(Arguments& a) {
    // Argument 0 is targets and 1 is preds. A prediction of 3 for a target of 1 contributes 4.
    return scoped_mean(a, "MeanSquare", [&](py::object tf) {
        return tf.attr("square")(checked(PyNumber_Subtract(a.get(1).ptr(), a.get(0).ptr())));
    });
}

py::object cross_entropy(Arguments& a) {
    return scoped_mean(a, "CE", [&](py::object tf) {
        // The logits are raw decoder outputs, as the softmax is applied inside this call. The
        // labels are the targets, already divided by normfactor when the call comes from
        // seq_loss_by_example.
        return tf.attr("nn").attr("softmax_cross_entropy_with_logits")(py::arg("labels") = a.get(0),
                                                                       py::arg("logits") = a.get(1));
    });
}

py::object mean_loglikelihood_loss(Arguments& a) {
    return scoped_mean(a, "NegLogLikelihood", [&](py::object tf) {
        // Argument 2 is a log variance v, and the term is error^2 / exp(v) + v. This is twice the
        // Gaussian negative log-likelihood without its constant. An error of 2 costs 4 at v = 0; a
        // larger v shrinks the first part but is charged by the second.
        py::object sq = tf.attr("square")(checked(PyNumber_Subtract(a.get(1).ptr(), a.get(0).ptr())));
        return add(divide(sq, tf.attr("exp")(a.get(2))), a.get(2));
    });
}

// Plain squared error. It is registered with the same three parameters as _mean_loglikelihood_loss
// so that either can be passed as the loss function.
py::object mean_loglikelihood_loss_no_variance(Arguments& a) {
    return scoped_mean(a, "NegLogLikelihood", [&](py::object tf) {
        return tf.attr("square")(checked(PyNumber_Subtract(a.get(1).ptr(), a.get(0).ptr())));
    });
}

// The callers pair the two lists with zip, which stops at the shorter one; without this check
// surplus steps would be dropped unnoticed.
void check_lengths(py::handle logits, py::handle targets) {
    size_t nl = py::len(logits), nt = py::len(targets);
    if (nt != nl)
        pyext::raise(PyExc_ValueError, "Lengths of logits, and targets must be the same " + std::to_string(nl) + ", " +
                                           std::to_string(nt) + ".");
}

// Gives one scalar when averaging, otherwise the Python list of per-step losses. The callers in
// this class wrap the result in reduce_sum, which leaves the averaged scalar as it is.
py::object average_or_list(const Arguments& a, py::list per_step, py::handle average) {
    if (truthy(average)) return a.global("tf").attr("reduce_mean")(py::arg("input_tensor") = per_step);
    return std::move(per_step);
}

py::object seq_loss_by_example(Arguments& a) {
    py::object logits = a.get(0), targets = a.get(1), average = a.get(2), loss_function = a.get(3);
    py::object name = a.get(4), normfactor = a.get(5);
    check_lengths(logits, targets);
    py::object tf = a.global("tf");
    // logits and targets are joined with +, so both have to be lists of per-step tensors and not
    // single tensors.
    With scope(tf.attr("name_scope")(name, "sequence_loss_by_example", add(logits, targets)));
    py::list per_step;
    py::object zipped = py::module_::import("builtins").attr("zip")(logits, targets);
    for (py::handle pair : zipped) {
        // Scales the target so that the joined one-hot rows of several segments sum to 1. With two
        // segments of 3 and 2 symbols, [0,1,0,1,0] divided by 2 becomes [0,0.5,0,0.5,0]. The
        // default normfactor of 1.0 keeps the values.
        py::object target = divide(pair[py::int_(1)], normfactor);
        per_step.append(loss_function(target, pair[py::int_(0)]));
    }
    return average_or_list(a, per_step, average);
}

py::object seq_loss_with_variance_by_example(Arguments& a) {
    py::object logits = a.get(0), targets = a.get(1), average = a.get(2), loss_function = a.get(3);
    py::object name = a.get(4);
    check_lengths(logits, targets);
    py::object builtins = py::module_::import("builtins");
    // The logits must be exactly twice as wide as the targets: the first half is the prediction,
    // the second the log variance. For targets of width 4, columns 0-3 and 4-7 of the logits are
    // passed on separately.
    py::object targsdim = builtins.attr("int")(targets[py::int_(0)].attr("shape")[py::int_(-1)]);
    PYEXT_ASSERT(compare(checked(PyNumber_Multiply(targsdim.ptr(), py::int_(2).ptr())),
                         logits[py::int_(0)].attr("shape")[py::int_(-1)], Py_EQ));
    py::object tf = a.global("tf");
    With scope(tf.attr("name_scope")(name, "sequence_likelihood_loss_by_example", add(logits, targets)));
    py::list per_step;
    for (py::handle pair : builtins.attr("zip")(logits, targets)) {
        py::object logit = pair[py::int_(0)];
        per_step.append(loss_function(pair[py::int_(1)], slice_last(logit, none(), targsdim),
                                      slice_last(logit, targsdim, none())));
    }
    return average_or_list(a, per_step, average);
}

// Feeds the previous output back unchanged; the step index that rnn_decoder passes as second
// argument is ignored.
py::object direct_loop_function(Arguments& a) { return a.get(0); }

py::object direct_loop_function_with_variances(Arguments& a) {
    py::object prev = a.get(0);
    py::object width = prev.attr("shape")[py::int_(-1)];
    // The width must be even, since it holds predictions followed by as many log variances. For
    // width 8, n is 4 and only columns 0-3 are fed back.
    PYEXT_ASSERT(compare(checked(PyNumber_Remainder(width.ptr(), py::int_(2).ptr())), py::int_(0), Py_EQ));
    py::object builtins = py::module_::import("builtins");
    py::object n = builtins.attr("int")(divide(builtins.attr("int")(width), py::int_(2)));
    return slice_last(prev, none(), n);
}

// ---- training losses --------------------------------------------------------------

// cost + sum of the graph's regularization losses ("acc_L2_loss"), if any.
py::object add_regularization(const Arguments& a, py::object self, py::object cost) {
    py::object tf = a.global("tf");
    py::object reg_losses = none();
    py::object graph = self.attr("graph");
    // graph is None until a build has started, and then there is no collection to read. With no
    // graph or an empty collection the cost is returned as it came.
    if (!graph.is_none())
        reg_losses = self.attr("graph").attr("get_collection")(tf.attr("GraphKeys").attr("REGULARIZATION_LOSSES"));
    if (truthy(reg_losses) && py::len(reg_losses) > 0) {
        py::object l2_loss = tf.attr("reduce_sum")(py::arg("input_tensor") = reg_losses, py::arg("name") = "acc_L2_loss");
        cost = checked(PyNumber_InPlaceAdd(cost.ptr(), l2_loss.ptr()));
    }
    return cost;
}

// Needs a number in verbose; the constructor stores 0 when it was given None.
bool verbose_above(py::object self, int level) { return compare(self.attr("verbose"), py::int_(level), Py_GT); }

py::object sequence_loss(Arguments& a) {
    py::object self = a.get(0), y_pred = a.get(1), y_true = a.get(2);
    if (verbose_above(self, 2))
        print_line(a, add(add(add(py::str("my_sequence_loss y_pred="), py::str(y_pred)), py::str(", y_true=")), py::str(y_true)));
    py::object tf = a.global("tf");
    // Splits batch x steps x width along the time axis into a list with one batch x width tensor
    // per step, the form that the per-step loss expects.
    py::object logits = tf.attr("unstack")(y_pred, py::arg("axis") = 1);
    py::object targets = tf.attr("unstack")(y_true, py::arg("axis") = 1);
    With scope(tf.attr("name_scope")(py::arg("name") = "sequence_loss"));
    py::object cost = tf.attr("reduce_sum")(py::arg("input_tensor") = self.attr("_seq_loss_by_example")(
        logits, targets, py::arg("loss_function") = self.attr("_mean_square_loss")));
    return add_regularization(a, self, cost);
}

py::object sequence_ae_loss_ce(Arguments& a) {
    py::object self = a.get(0), y_pred = a.get(1);
    if (verbose_above(self, 2)) print_line(a, percent("my_sequence_loss y_pred=%s", py::make_tuple(y_pred)));
    py::object tf = a.global("tf");
    py::object logits = tf.attr("unstack")(y_pred, py::arg("axis") = 1);
    // The targets are the list that build_graph stored on the object, not the y_true argument. The
    // loss can thus be called only after that assignment.
    py::object targets = self.attr("outputs");
    // The number of segments, because each target row holds one 1 per segment. It cannot be zero,
    // as the constructor refuses an empty input_descr.
    py::object normfactor = py::float_(static_cast<double>(py::len(self.attr("input_descr"))));
    With scope(tf.attr("name_scope")(py::arg("name") = "sequence_ae_loss_ce"));
    py::object cost = tf.attr("reduce_sum")(py::arg("input_tensor") = self.attr("_seq_loss_by_example")(
        logits, targets, py::arg("normfactor") = normfactor, py::arg("loss_function") = self.attr("_cross_entropy")));
    return add_regularization(a, self, cost);
}

py::object sequence_loss_with_variances(Arguments& a) {
    py::object self = a.get(0), y_pred = a.get(1), y_true = a.get(2);
    if (verbose_above(self, 2))
        print_line(a, add(add(add(py::str("_sequence_likelihood_loss y_pred="), py::str(y_pred)), py::str(", y_true=")),
                          py::str(y_true)));
    py::object tf = a.global("tf");
    py::object logits = tf.attr("unstack")(y_pred, py::arg("axis") = 1);
    py::object targets = tf.attr("unstack")(y_true, py::arg("axis") = 1);
    py::object which_loss_fct = self.attr("_mean_loglikelihood_loss");
    // Mode 2 drops the variance term and leaves squared error; any other value uses the full
    // likelihood. The logits still need double width in both cases.
    if (compare(self.attr("nll_variance_mode"), py::int_(2), Py_EQ))
        which_loss_fct = self.attr("_mean_loglikelihood_loss_no_variance");
    With scope(tf.attr("name_scope")(py::arg("name") = "sequence_likelihood_loss"));
    py::object cost = tf.attr("reduce_sum")(py::arg("input_tensor") = self.attr("_seq_loss_with_variance_by_example")(
        logits, targets, py::arg("loss_function") = which_loss_fct));
    return add_regularization(a, self, cost);
}

py::object rectify_tf2_tflearn_issues(Arguments& a) {
    py::object tf = a.global("tf");
    // Asks for the collection itself and not a copy, because the entries are replaced in place. It
    // takes no self and works on the current default graph, so it has to be called while the graph
    // being built is active.
    py::list losses = tf.attr("get_collection_ref")(tf.attr("GraphKeys").attr("REGULARIZATION_LOSSES"));
    size_t n = py::len(losses);
    for (size_t i = 0; i < n; ++i) {
        std::string type_text = py::str(py::type::of(losses[i]));
        // The type is recognised by its printed name, so the class itself need not be imported.
        // Other entries stay untouched and the order is kept.
        if (type_text.find("_LazyEvalTensor") != std::string::npos) losses[i] = losses[i].attr("_as_tensor")();
    }
    return none();
}

// ---- one-hot feed ----------------------------------------------------------------

py::object create_input_feed_list(Arguments& a) {
    py::object input_descr = a.get(0), X = a.get(1);
    py::object np = a.global("np");
    py::list result;
    py::object shape = X.attr("shape");
    py::object segments = shape[py::int_(-1)];
    // X is batch x steps x segments, with one column of symbol indices per entry of input_descr.
    // The result is a list of one-hot arrays in that same order.
    PYEXT_ASSERT(compare(segments, py::int_(py::len(input_descr)), Py_EQ));
    int64_t c = 0;
    for (py::handle entry : input_descr) {
        auto [kind, cardinality] = unpack2(entry);
        py::object x = X[py::make_tuple(py::slice(none(), none(), none()), py::slice(none(), none(), none()), py::int_(c))];
        if (!compare(kind, a.global("DISCRETE_KEYWORD"), Py_EQ))
            pyext::raise(PyExc_RuntimeError, std::string(py::str(percent("ERROR: unsupported keyword in inp_def (%s)", py::make_tuple(kind)))));
        // Symbols are indices: a fraction (or NaN, or infinity) is refused
        // rather than truncated, and the range is tested on the whole
        // numbers themselves, so a symbol beyond 32 bits cannot wrap into
        // the vocabulary.
        py::object symbols;
        {
            // Casting NaN or infinity to an integer makes NumPy warn; the warning is silenced
            // because the comparison below rejects those values anyway.
            With quiet(np.attr("errstate")(py::arg("invalid") = "ignore"));
            symbols = x.attr("astype")(np.attr("int64"));
        }
        // 3.0 survives the cast unchanged and passes. 2.5 becomes 2 and is refused, and NaN is
        // unequal to any integer.
        if (truthy(np.attr("any")(np.attr("not_equal")(x, symbols))))
            pyext::raise(PyExc_RuntimeError, "ERROR: interpreting input data segment " + std::to_string(c) +
                                                 " as discrete symbol seq. found symbols that are not integers");
        py::list sizes;
        sizes.append(x.attr("shape")[py::int_(0)]);
        sizes.append(x.attr("shape")[py::int_(1)]);
        sizes.append(cardinality);
        py::object xoh = np.attr("zeros")(sizes);
        int64_t steps = py::int_(symbols.attr("shape")[py::int_(-1)]);
        for (int64_t i = 0; i < steps; ++i) {
            py::object cards = symbols[py::make_tuple(py::ellipsis(), py::int_(i))];
            py::object lo = np.attr("min")(cards);
            // Has to come before the assignment below: NumPy counts a negative index from the end,
            // so a symbol of -1 would quietly mark the last vocabulary entry. With cardinality 5
            // the accepted symbols are 0 to 4.
            if (!compare(lo, py::int_(0), Py_GE) || !compare(np.attr("max")(cards), cardinality, Py_LT)) {
                py::object builtins = py::module_::import("builtins");
                auto as_int = [&](py::object v) { return std::string(py::str(builtins.attr("int")(v))); };
                pyext::raise(PyExc_RuntimeError,
                             "ERROR: interpreting input data segment " + std::to_string(c) +
                                 " as discrete symbol seq.(range=[" + as_int(np.attr("min")(cards)) + "," +
                                 as_int(np.attr("max")(cards)) + "] but vocab is [0," +
                                 as_int(checked(PyNumber_Subtract(cardinality.ptr(), py::int_(1).ptr()))) + "])");
            }
            // Pairs each row number with its own symbol, so exactly one cell per row is set. For
            // cards [2, 0] at step i these are [0, i, 2] and [1, i, 0].
            py::object rows = np.attr("arange")(py::len(cards));
            xoh[py::make_tuple(rows, py::int_(i), cards)] = py::int_(1);
        }
        result.append(xoh);
        ++c;
    }
    return std::move(result);
}

// ---- constructor -----------------------------------------------------------------

py::object construct(Arguments& a) {
    py::object self = a.get(0);
    py::object tf = a.global("tf");
    self.attr("seq2seq_model") = truthy(a.get(3)) ? a.get(3) : py::str("basic_rnn");
    // Passing this check does not mean that a graph can be built for the name: build_graph raises
    // NotImplementedError for anything but "basic_rnn".
    PYEXT_ASSERT(self.attr("AVAILABLE_MODELS").contains(self.attr("seq2seq_model")));
    self.attr("in_seq_len") = a.get(1);
    // The last constructor parameter. None makes the output as long as the input, the autoencoder
    // case; another length triggers the warning at the end when verbose is set.
    self.attr("out_seq_len") = a.get(13).is_none() ? self.attr("in_seq_len") : a.get(13);
    // Both dimensions stay None until build_graph derives them from the joined width of the
    // segments.
    self.attr("out_seq_dim") = none();
    self.attr("dec_inp_dim") = self.attr("out_seq_dim");
    self.attr("verbose") = truthy(a.get(4)) ? a.get(4) : py::int_(0);
    self.attr("input_descr") = a.get(2);
    // A tuple is refused as well as an empty list. The length is later the divisor of the targets
    // in the cross-entropy loss.
    PYEXT_ASSERT(py::isinstance<py::list>(self.attr("input_descr")) && py::len(self.attr("input_descr")) > 0);
    self.attr("model_instance") = none();
    self.attr("name") = a.get(5);
    self.attr("data_dir") = a.get(6);
    self.attr("go_value") = a.get(7);
    self.attr("initializer") = none();
    self.attr("l2_weight") = a.get(8).is_none() ? py::object(none()) : py::module_::import("builtins").attr("float")(a.get(8));
    self.attr("regularizer") = none();
    py::object l2_weight = self.attr("l2_weight");
    // Keras' l2(l) computes l times the sum of squares, so the factor 0.5 gives the usual weight /
    // 2 * sum(w^2): a weight of 0.01 becomes l = 0.005. With None or 0 the regularizer stays None.
    if (truthy(l2_weight) && compare(l2_weight, py::float_(0.0), Py_GT))
        self.attr("regularizer") = tf.attr("keras").attr("regularizers").attr("l2")(
            py::arg("l") = checked(PyNumber_Multiply(py::float_(0.5).ptr(), l2_weight.ptr())));
    self.attr("graph") = none();
    self.attr("num_att_heads") = a.get(9);
    self.attr("att_look_at_all_layers") = a.get(10);
    self.attr("nll_variance_mode") = a.get(11);
    // Filled from the parameter hidden_state_ae_layers; None switches the compressor off.
    self.attr("hidden_state_ae") = a.get(12);
    if (truthy(self.attr("verbose")) && compare(self.attr("in_seq_len"), self.attr("out_seq_len"), Py_NE))
        print_line(a, py::str("WARN: AE re-configured for prediction!"));
    return none();
}

// ---- graph building -------------------------------------------------------------

const char* const kAttentionError =
    "ERROR: User requested a feature (attention from all layers)that is not supported by currently installed TF "
    "version. The module \"rnn_cell_impl\" needs to be patched by modifed stuff - talk to Orlenby, maybe (gonna costya).";

// The three placeholder passes of one build, filed in the input collection.
py::list make_placeholders(const Arguments& a, py::object self, const char* suffix, const char* length_attr, bool test_kind) {
    py::object tf = a.global("tf");
    py::list made;
    int64_t segc = 0;
    for (py::handle entry : self.attr("input_descr")) {
        auto [segtype, cardinality] = unpack2(entry);
        // Only the first of the three passes tests the kind. All three walk the same input_descr,
        // so one test covers them.
        if (test_kind && !compare(segtype, a.global("DISCRETE_KEYWORD"), Py_EQ))
            pyext::raise(PyExc_RuntimeError, "This implementation does not allow vector input.");
        // The batch size is left open. For a segment of 5 symbols over 10 steps the shape is
        // [None, 10, 5], and the first encoder placeholder is called "seg0_inputoh".
        py::list shape;
        shape.append(none());
        shape.append(self.attr(length_attr));
        shape.append(cardinality);
        py::object ph = tf.attr("placeholder")(tf.attr("float32"), py::arg("shape") = shape,
                                               py::arg("name") = percent("seg%d_" + std::string(suffix), py::int_(segc)));
        // The collection keeps the order of creation: all encoder segments, then all decoder
        // inputs, then all outputs. Two segments give six entries, and reordering the passes in
        // build_graph would change which array belongs to which placeholder.
        tf.attr("add_to_collection")(tf.attr("GraphKeys").attr("INPUTS"), ph);
        made.append(ph);
        ++segc;
    }
    return made;
}

py::object concat_steps(py::object tf, const py::list& placeholders) {
    // Joins the segments along the symbol axis: cardinalities 3 and 2 give batch x steps x 5.
    return tf.attr("concat")(py::list(placeholders), 2);
}

// The compressor of the encoder's final state (one LSTM pair per layer).
py::object compress_state(const Arguments& a, py::object self, py::object enc_state, int64_t num_layers, py::object cell_size) {
    py::object tf = a.global("tf"), tflearn = a.global("tflearn"), np = a.global("np");
    py::list init_state;
    PYEXT_ASSERT(py::isinstance<py::list>(self.attr("hidden_state_ae")));
    auto part = [&](const char* key) -> py::object {
        // A single-layer state is one named tuple, read directly. With several layers the parts
        // are joined on the last axis, so two layers of 32 give a width of 64.
        if (num_layers == 1) return enc_state.attr("_asdict")()[key];
        py::list parts;
        size_t n = py::len(enc_state);
        for (size_t s = 0; s < n; ++s) parts.append(enc_state[py::int_(s)].attr("_asdict")()[key]);
        return tf.attr("concat")(parts, py::arg("axis") = -1);
    };
    auto layer_name = [](const char* path, py::handle i, int64_t l) {
        return py::str("hidden_ae_{}_{}_{}").format(path, i, l);
    };
    // Builds a separate stack for each decoder layer, and each one starts from the joined state of
    // all encoder layers.
    for (int64_t l = 0; l < num_layers; ++l) {
        py::object htensor = part("h"), ctensor = part("c");
        py::object net_h = htensor, net_c = ctensor;
        // Index of the narrowest layer, the first one on a tie: [16, 4, 16] gives 1.
        py::object bottleneck_id = np.attr("argmin")(self.attr("hidden_state_ae"));
        py::object i = py::int_(0);
        int64_t index = 0;
        for (py::handle ls : self.attr("hidden_state_ae")) {
            i = py::int_(index);
            net_h = tflearn.attr("fully_connected")(net_h, ls, py::arg("activation") = "linear", py::arg("scope") = layer_name("h", i, l));
            net_c = tflearn.attr("fully_connected")(net_c, ls, py::arg("activation") = "linear", py::arg("scope") = layer_name("c", i, l));
            // Only the h branch is filed as bottleneck features, once per decoder layer; the c
            // branch of the same width is not.
            if (compare(i, bottleneck_id, Py_EQ))
                tf.attr("add_to_collection")(tf.attr("GraphKeys").attr("BOTTLENECK_FEATURES"), net_h);
            ++index;
        }
        // i still holds the last index of the loop, so the closing layer gets the next free number
        // in its scope name: for three sizes and layer 0 that is "hidden_ae_h_3_0". It restores
        // the width to cell_size, which the decoder cell needs.
        py::object last = add(i, py::int_(1));
        net_h = tflearn.attr("fully_connected")(net_h, cell_size, py::arg("activation") = "linear", py::arg("scope") = layer_name("h", last, l));
        net_c = tflearn.attr("fully_connected")(net_c, cell_size, py::arg("activation") = "linear", py::arg("scope") = layer_name("c", last, l));
        // LSTMStateTuple takes c first and h second, the reverse of the order in which they are
        // computed here.
        init_state.append(a.global("rnn_cell").attr("LSTMStateTuple")(net_c, net_h));
    }
    // The result has the form of the state it replaces: a bare pair for one layer, a tuple of
    // pairs for several.
    return num_layers == 1 ? py::object(init_state[0]) : py::object(py::tuple(init_state));
}

py::object build_graph(Arguments& a) {
    py::object self = a.get(0), mode = a.get(1), num_layers = a.get(2), cell_size = a.get(3), cell_type = a.get(4);
    py::object learning_rate = a.get(5), tensorboard_verbose = a.get(6), tensorboard_dir = a.get(7);
    py::object checkpoint_path = a.get(8), max_checkpoints = a.get(9), use_previous_from_t = a.get(10);
    py::object dec_fuse_previous_from_to = a.get(11);
    PYEXT_ASSERT(compare(mode, py::str("train"), Py_EQ) || compare(mode, py::str("predict"), Py_EQ));
    py::object tf = a.global("tf"), tflearn = a.global("tflearn"), np = a.global("np");

    // Falls back to "s2s_checkpoint.tfl", under data_dir if one is set (data_dir "runs" gives
    // "runs/s2s_checkpoint.tfl") and otherwise relative to the working directory.
    if (!truthy(checkpoint_path)) {
        bool has_dir = truthy(self.attr("data_dir"));
        std::string prefix = has_dir ? std::string(py::str(self.attr("data_dir"))) + "/" : "";
        checkpoint_path = py::str(prefix + "s2s_checkpoint.tfl");
    }
    py::object go_value = self.attr("go_value");
    py::object tfG = tf.attr("Graph")();
    // Stored before anything is built, because add_regularization reads self.graph to find the L2
    // penalties.
    self.attr("graph") = tfG;
    // Stays in force until this function returns, so everything created below belongs to the new
    // graph and the caller's default graph comes back afterwards.
    With graph_context(tfG.attr("as_default")());

    // Stage one: placeholders and per-step lists.
    py::list oh_inputs = make_placeholders(a, self, "inputoh", "in_seq_len", true);
    py::list oh_decinputs = make_placeholders(a, self, "decinoh", "out_seq_len", false);
    py::list oh_outputs = make_placeholders(a, self, "outputoh", "out_seq_len", false);
    py::object encoder_inputs = concat_steps(tf, oh_inputs);
    py::object width = encoder_inputs.attr("shape")[py::int_(-1)];
    // The sum of all cardinalities. As out_seq_dim it is also the projection width of the decoder,
    // so outputs can be compared with the targets and fed back as inputs.
    self.attr("dec_inp_dim") = width;
    self.attr("out_seq_dim") = width;
    encoder_inputs = tf.attr("unstack")(encoder_inputs, py::arg("axis") = 1);
    py::object decoder_inputs = tf.attr("unstack")(concat_steps(tf, oh_decinputs), py::arg("axis") = 1);
    // The start symbol takes its batch size from the first decoder input. With the default
    // go_value of -1 all its entries are -1, which no one-hot row contains.
    py::object go_input = tf.attr("multiply")(
        tf.attr("ones_like")(decoder_inputs[py::int_(0)], py::arg("dtype") = tf.attr("float32")), go_value);
    py::list go;
    go.append(go_input);
    py::object last = checked(PyNumber_Subtract(self.attr("out_seq_len").ptr(), py::int_(1).ptr()));
    // Shifts the decoder inputs by one step and drops the last. For out_seq_len 4 they become [GO,
    // d0, d1, d2], so each step sees the symbol before the one it has to produce.
    decoder_inputs = add(go, decoder_inputs[checked(PySlice_New(nullptr, last.ptr(), nullptr))]);
    py::object decoder_outputs = tf.attr("unstack")(concat_steps(tf, oh_outputs), py::arg("axis") = 1);
    self.attr("inputs") = decoder_inputs;
    self.attr("outputs") = decoder_outputs;

    // Stage two: cells, encoder, compressor, decoder, head.
    auto get_a_cell = [&](py::object size) {
        return a.global("rnn_cell").attr(cell_type)(size, py::arg("state_is_tuple") = true);
    };
    py::object dec_cell;
    // Tells compress_state whether the encoder state is one pair or a tuple of pairs, and so has
    // to agree with the kind of cell built below.
    int64_t layers = 1;
    if (compare(num_layers, py::int_(1), Py_EQ)) {
        dec_cell = get_a_cell(cell_size);
    } else {
        py::object multi = a.global("_multi_rnn_cell").attr("MultiRNNCell");
        layers = py::int_(num_layers);
        bool all_layers = truthy(self.attr("att_look_at_all_layers"));
        if (all_layers) {
            py::object argspec = a.global("getargspec")(multi);
            // Looks for the parameter before using it, so an unsuitable MultiRNNCell is reported
            // with an explanation and not as an unexpected keyword.
            if (!argspec.attr("args").contains(py::str("output_is_tuple")))
                pyext::raise(PyExc_RuntimeError, kAttentionError);
        }
        py::list cells;
        for (py::handle unused : py::module_::import("builtins").attr("range")(num_layers)) {
            (void)unused;
            // A new cell for each layer; repeating one object would tie the layers together.
            cells.append(get_a_cell(cell_size));
        }
        dec_cell = all_layers ? multi(cells, py::arg("output_is_tuple") = self.attr("att_look_at_all_layers")) : multi(cells);
    }
    py::object which_loss_function = self.attr("_sequence_ae_loss_ce");
    if (!compare(self.attr("seq2seq_model"), py::str("basic_rnn"), Py_EQ))
        pyext::raise(PyExc_NotImplementedError,
                     std::string(py::str(percent("Unknown seq2seq model requested %s", py::make_tuple(self.attr("seq2seq_model"))))));
    py::object model_outputs, states;
    {
        With scope(tf.attr("variable_scope")("basic_rnn_seq2seq", py::arg("regularizer") = self.attr("regularizer")));
        // Copied before either cell has been used, so encoder and decoder have the same
        // configuration but remain separate objects with their own weights.
        py::object enc_cell = a.global("copy").attr("deepcopy")(dec_cell);
        auto [enc_outputs, enc_state] = unpack2(
            a.global("rnn").attr("static_rnn")(enc_cell, encoder_inputs, py::arg("dtype") = tf.attr("float32")));
        (void)enc_outputs;
        // Files the encoder state as it was before compression; the narrow layer is filed
        // separately by compress_state.
        tf.attr("add_to_collection")(tf.attr("GraphKeys").attr("HIDDEN_STATE"), enc_state);
        if (!self.attr("hidden_state_ae").is_none()) enc_state = compress_state(a, self, enc_state, layers, cell_size);
        // In training there is no loop function, so the decoder reads its placeholders at every
        // step. In prediction it feeds back its own outputs from use_previous_from_t on.
        py::object loop_function = compare(mode, py::str("train"), Py_EQ) ? py::object(none())
                                                                          : py::object(self.attr("_direct_loop_function"));
        // Called through the module name, so a rebinding of rnn_decoder takes effect here. Only
        // the encoder's final state, compressed or not, connects encoder and decoder; the per-step
        // encoder outputs are dropped.
        auto [outputs, decoder_states] = unpack2(a.global("rnn_decoder")(
            decoder_inputs, enc_state, dec_cell, py::arg("projection_dim") = self.attr("out_seq_dim"),
            py::arg("loop_function") = loop_function, py::arg("use_previous_from_t") = use_previous_from_t,
            py::arg("loop_fuse_range") = dec_fuse_previous_from_to, py::arg("verbose") = self.attr("verbose")));
        model_outputs = outputs;
        states = decoder_states;
        tf.attr("add_to_collection")(tf.attr("GraphKeys").attr("WHITEBOX_FEATURES"), states);
    }
    tf.attr("add_to_collection")(add(add(py::str(tf.attr("GraphKeys").attr("LAYER_VARIABLES")), py::str("/")), py::str("seq2seq_model")),
                                 model_outputs);
    // Puts the per-step outputs back into one batch x steps x width tensor, which the loss splits
    // again along axis 1.
    py::object network = tf.attr("stack")(model_outputs, py::arg("axis") = 1);
    if (compare(self.attr("verbose"), py::int_(3), Py_GT)) {
        py::object all_vars = tf.attr("get_collection")(tf.attr("GraphKeys").attr("VARIABLES"));
        print_line(a, percent("INFO: all_vars = %s", py::make_tuple(all_vars)));
    }
    // No target placeholder is requested, since the loss takes its targets from self.outputs.
    network = tflearn.attr("regression")(network, py::arg("placeholder") = none(), py::arg("optimizer") = "adam",
                                         py::arg("learning_rate") = learning_rate, py::arg("loss") = which_loss_function,
                                         py::arg("metric") = none(), py::arg("name") = "Y", py::arg("trainable_vars") = none());
    // Has to run after the layers have filled the collection of penalties and while the graph
    // context is still active, because it looks at the default graph.
    self.attr("rectify_tf2_tflearn_issues")();
    py::object model = tflearn.attr("DNN")(network, py::arg("tensorboard_verbose") = tensorboard_verbose,
                                           py::arg("tensorboard_dir") = tensorboard_dir,
                                           py::arg("checkpoint_path") = checkpoint_path,
                                           py::arg("max_checkpoints") = max_checkpoints);
    return py::make_tuple(model, tfG);
}

// A failed build leaves the object as it was before the call, so it never
// points at a half-built graph.
py::object get_model_graph(Arguments& a) {
    py::object self = a.get(0);
    // These are the attributes that build_graph assigns. One that is newly assigned there belongs
    // in this list too, or a failed build would leave it changed.
    const char* kept[] = {"graph", "dec_inp_dim", "out_seq_dim", "inputs", "outputs"};
    py::dict before;
    for (const char* name : kept)
        if (py::hasattr(self, name)) before[name] = self.attr(name);
    try {
        return build_graph(a);
    } catch (...) {
        // By now the graph context has been left. An attribute that had a value gets it back;
        // inputs and outputs, which do not exist before the first build, are deleted again.
        for (const char* name : kept) {
            if (before.contains(name)) self.attr(name) = before[name];
            else if (py::hasattr(self, name)) py::delattr(self, name);
        }
        throw;
    }
}

void set_module(py::handle f) {
    // Static methods and bound methods are wrappers, and __func__ leads to the function inside.
    if (py::hasattr(f, "__func__")) f = f.attr("__func__");
    // Other class members, such as the AVAILABLE_MODELS list, are passed over, so the caller may
    // hand in anything found in the class dictionary.
    if (pyext::is_native_function(f)) f.attr("__module__") = kModuleName;
}

}  // namespace

PYEXT_MODULE(dornvale, "Encoder-decoder autoencoder over sequences of discrete symbols, in graph mode.") {
    py::object tflearn = py::module_::import("corvane.nn.layers");
    m.attr("tflearn") = tflearn;
    py::object tf = py::module_::import("corvane.nn");
    m.attr("tf") = tf;
    tf.attr("logging").attr("set_verbosity")(tf.attr("logging").attr("ERROR"));
    m.attr("copy") = py::module_::import("copy");
    m.attr("xrange") = py::module_::import("six.moves").attr("xrange");
    m.attr("np") = py::module_::import("numpy");
    m.attr("array_ops") = tf;
    m.attr("rnn_cell") = py::module_::import("corvane.nn.rnn_cell");
    m.attr("rnn") = py::module_::import("corvane.nn.rnn");
    m.attr("nn_ops") = tf.attr("nn");
    py::object inspect = py::module_::import("inspect");
    m.attr("inspect") = inspect;
    m.attr("_multi_rnn_cell") = py::module_::import("multi_rnn_cell");
    // Newer Python versions no longer have getargspec, so the full variant is preferred. Both
    // results have the args field that build_graph reads.
    m.attr("getargspec") = py::hasattr(inspect, "getfullargspec") ? inspect.attr("getfullargspec") : inspect.attr("getargspec");
    m.attr("DISCRETE_KEYWORD") = "discrete";
    // Adds collection names to the key class of the shared layer, so they are visible to its other
    // users too. They must be set before a graph is built, as the build files tensors under them.
    py::object keys = tf.attr("GraphKeys");
    keys.attr("ATTENTION_MASKS") = "attention_masks";
    keys.attr("WHITEBOX_FEATURES") = "whitebox_features";
    keys.attr("HIDDEN_STATE") = "hidden_state";
    keys.attr("BOTTLENECK_FEATURES") = "bottleneck_features";

    set_module(pyext::def(m, "rnn_decoder",
                          {arg("decoder_inputs"), arg("initial_state"), arg("cell"), arg("projection_dim", none()),
                           arg("loop_function", none()), arg("use_previous_from_t", py::int_(0)),
                           arg("loop_fuse_range", none()), arg("scope", none()), arg("verbose", py::bool_(true))},
                          "Unrolls `cell` over `decoder_inputs` from `initial_state`, projecting each output to "
                          "`projection_dim`; from step `use_previous_from_t` on, the previous output (or, with "
                          "`loop_fuse_range`, its columns from..to) replaces the input. Returns (outputs, states).",
                          rnn_decoder));

    pyext::ClassBuilder cls(m, "dornvale", py::make_tuple(py::module_::import("builtins").attr("object")),
                            "Sequence-to-sequence autoencoder over one-hot coded discrete segments.");
    py::list models;
    for (const char* kind : {"basic_rnn", "attention_rnn", "basic_rnn_with_variances", "basic_rnn_with_vardropout"})
        models.append(kind);
    // One list on the class, shared by all instances and used by the constructor's check.
    cls.attr("AVAILABLE_MODELS", models);
    // construct reads its arguments by position, so the order here is binding: 12 is
    // hidden_state_ae_layers and 13 is out_seq_len.
    cls.def("__init__",
            {arg("self"), arg("in_seq_len"), arg("input_descr"), arg("seq2seq_model", none()), arg("verbose", none()),
             arg("name", none()), arg("data_dir", none()), arg("go_value", py::int_(-1)), arg("l2_weight", none()),
             arg("num_att_heads", py::int_(1)), arg("att_look_at_all_layers", py::bool_(false)),
             arg("nll_variance_mode", py::int_(0)), arg("hidden_state_ae_layers", none()), arg("out_seq_len", none())},
            construct);

    // The sequence helpers default to the static methods bound just before
    // them, as a class body would give them.
    auto static_method = [&](const char* name, std::vector<pyext::Param> params, pyext::Implementation impl) {
        // The qualified name becomes, for example, "dornvale._cross_entropy". Wrapping the
        // function as a staticmethod keeps self out of its arguments when it is called on an
        // instance, as the loss methods do.
        py::object fn = pyext::make_function(cls.globals(), {name, std::string("dornvale.") + name, "", std::move(params), std::move(impl)});
        py::object sm = py::module_::import("builtins").attr("staticmethod")(fn);
        cls.attr(name, sm);
        return sm;
    };
    // Kept in a variable because it is the default loss_function of _seq_loss_by_example, so it
    // has to be created first; mll plays the same part for the variance version.
    py::object msl = static_method("_mean_square_loss", {arg("targets"), arg("preds")}, mean_square_loss);
    static_method("_cross_entropy", {arg("targets"), arg("preds")}, cross_entropy);
    py::object mll = static_method("_mean_loglikelihood_loss", {arg("targets"), arg("preds"), arg("lvariance")},
                                   mean_loglikelihood_loss);
    static_method("_mean_loglikelihood_loss_no_variance", {arg("targets"), arg("preds"), arg("lvariance")},
                  mean_loglikelihood_loss_no_variance);
    static_method("_seq_loss_by_example",
                  {arg("logits"), arg("targets"), arg("average_across_timesteps", py::bool_(true)), arg("loss_function", msl),
                   arg("name", none()), arg("normfactor", py::float_(1.0))},
                  seq_loss_by_example);
    static_method("_seq_loss_with_variance_by_example",
                  {arg("logits"), arg("targets"), arg("average_across_timesteps", py::bool_(true)), arg("loss_function", mll),
                   arg("name", none())},
                  seq_loss_with_variance_by_example);
    static_method("_direct_loop_function", {arg("prev"), arg("_")}, direct_loop_function);
    static_method("_direct_loop_function_with_variances", {arg("prev"), arg("_")}, direct_loop_function_with_variances);
    cls.def("_sequence_loss", {arg("self"), arg("y_pred"), arg("y_true")}, sequence_loss);
    cls.def("_sequence_ae_loss_ce", {arg("self"), arg("y_pred"), arg("y_true")}, sequence_ae_loss_ce);
    cls.def("_sequence_loss_with_variances", {arg("self"), arg("y_pred"), arg("y_true")}, sequence_loss_with_variances);
    static_method("rectify_tf2_tflearn_issues", {}, rectify_tf2_tflearn_issues);
    static_method("create_input_feed_list", {arg("input_descr"), arg("X")}, create_input_feed_list);
    cls.def("get_model_graph",
            {arg("self"), arg("mode", py::str("train")), arg("num_layers", py::int_(1)), arg("cell_size", py::int_(32)),
             arg("cell_type", py::str("BasicLSTMCell")), arg("learning_rate", py::float_(0.0001)),
             arg("tensorboard_verbose", py::int_(0)), arg("tensorboard_dir", py::str("/tmp/tensorboard_log")),
             arg("checkpoint_path", none()), arg("max_checkpoints", py::int_(0)), arg("use_previous_from_t", py::int_(0)),
             arg("dec_fuse_previous_from_to", none()), arg("input_keep_prob", py::float_(1.0)),
             arg("output_keep_prob", py::float_(1.0)), arg("state_keep_prob", py::float_(1.0)),
             arg("apply_encoder_dropout", py::bool_(false))},
            get_model_graph,
            "Builds the autoencoder in a new graph; returns (model object, graph).");
    py::object klass = cls.create();
    klass.attr("__module__") = kModuleName;
    // Runs after create, when the class dictionary is filled. It changes attributes of the
    // functions and not the dictionary itself, so iterating over it meanwhile is possible.
    for (auto item : klass.attr("__dict__").attr("values")()) set_module(item);
}
