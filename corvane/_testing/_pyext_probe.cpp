// Exercises the helper layer for the test suite: classes derived from
// BaseEstimator, Enum and argparse.Action, argument binding, call-time
// look-ups, assertions, exception translation and the main-program flag.
#include <pyext.h>

#include <stdexcept>

namespace py = pybind11;
using pyext::Arguments;
using pyext::arg;
using pyext::kwonly;

PYEXT_MODULE(_pyext_probe, "Helper-layer probe used by the tests.") {
    py::module_ sklearn_base = py::module_::import("sklearn.base");
    py::module_ enum_module = py::module_::import("enum");
    py::module_ argparse = py::module_::import("argparse");
    m.attr("argparse") = argparse;

    // A shared default object, made once with the class, as a `def` default is.
    py::list shared_items;
    pyext::ClassBuilder estimator(m, "Estimator", py::make_tuple(sklearn_base.attr("BaseEstimator")),
                                  "An estimator with one positional and one keyword-only parameter.");
    // Slots follow the order of declaration, keyword-only parameters included: 0 is self, 1 is
    // alpha and 2 is items.
    estimator.def("__init__", {arg("self"), arg("alpha", py::float_(1.0)), kwonly("items", shared_items)},
                  [](Arguments& a) {
                      // BaseEstimator's get_params reads attributes named after the constructor's
                      // parameters, so both are stored unchanged under their own names. Two
                      // estimators built without `items` therefore hold the same list, and an
                      // append through one shows in the other.
                      a[0].attr("alpha") = a[1];
                      a[0].attr("items") = a[2];
                      return py::none();
                  });
    // `y` is accepted for scikit-learn's calling convention and not read. Returning self lets
    // calls be chained.
    estimator.def("fit", {arg("self"), arg("X"), arg("y", py::none())}, [](Arguments& a) {
        // `sum` is looked up when fit runs, so a replacement placed in the module namespace takes
        // effect. With X = [1, 2, 3] and alpha = 0.5, total_ is 3.0.
        a[0].attr("total_") = a.global("sum")(a[1]) * a[0].attr("alpha");
        return py::reinterpret_borrow<py::object>(a[0]);
    }, "Sum X, scaled by alpha.");
    // A static method gets no self, so slot 0 is already x: 3 gives 6.
    estimator.def_static("twice", {arg("x")}, [](Arguments& a) { return a[0] * py::int_(2); });
    // Only alpha is stored, so the two values cannot drift apart: setting half_alpha to 3 makes
    // alpha 6, and reading it back divides by 2 to give 3.0.
    estimator.def_property(
        "half_alpha", [](Arguments& a) { return py::object(a[0].attr("alpha")) / py::int_(2); },
        [](Arguments& a) {
            a[0].attr("alpha") = a[1] * py::int_(2);
            return py::none();
        },
        "alpha / 2, settable.");
    estimator.create();

    pyext::ClassBuilder color(m, "Color", py::make_tuple(enum_module.attr("Enum")), "Three colours.");
    // Enum makes its members from the names in the class body while the class is being created, so
    // these must be set before create(). Added to the finished class, they would be plain
    // attributes.
    color.attr("RED", py::int_(1)).attr("GREEN", py::int_(2)).attr("BLUE", py::int_(3));
    color.def("describe", {arg("self")}, [](Arguments& a) {
        return py::str("{}={}").format(a[0].attr("name"), a[0].attr("value"));
    });
    color.create();

    pyext::ClassBuilder upper(m, "UpperAction", py::make_tuple(argparse.attr("Action")),
                              "Stores the option's value in upper case.");
    // The parameters after self follow the order in which argparse calls an action. The value is
    // expected to be one string, not the list that nargs="+" gives, because upper() is called on
    // it.
    upper.def("__call__",
              {arg("self"), arg("parser"), arg("namespace"), arg("values"),
               arg("option_string", py::none())},
              [](Arguments& a) {
                  // argparse's own error() prints the usage and exits, so the store below is not
                  // reached. For --name=-x the message is "argument --name: bad value '-x'". A
                  // parser whose error() returns would go on to store the value.
                  if (py::str(a[3]).attr("startswith")("-").cast<bool>())
                      a[1].attr("error")(py::str("argument {}: bad value {!r}").format(a[4], a[3]));
                  // `dest` is the attribute name argparse chose for the option, so "abc" for
                  // --name is stored as "ABC" in namespace.name.
                  py::setattr(a[2], a[0].attr("dest"), a[3].attr("upper")());
                  return py::none();
              });
    upper.create();

    // `c` may lack a default although `b` has one, because it is keyword-only. The call bind(1, 7,
    // 8, c=3, e=9) gives a=1, b=7, 8 in args, c=3, d=4 and e=9 in kwargs.
    pyext::def(m, "bind", {arg("a"), arg("b", py::int_(2)), pyext::varargs("args"),
                           kwonly("c"), kwonly("d", py::int_(4)), pyext::varkw("kwargs")},
               "Returns its bound arguments.", [](Arguments& a) {
                   return py::make_tuple(a[0], a[1], a[2], a[3], a[4], a[5]);
               });
    // Nothing in this module sets LATE, so the caller must put it in the namespace before calling.
    pyext::def(m, "late_name", {}, "Reads LATE from the module namespace at call time.",
               [](Arguments& a) { return a.global("LATE"); });
    pyext::def(m, "checked", {arg("x")}, "Asserts x > 0 with a message.", [](Arguments& a) {
        // Zero fails as well as negative numbers, and so does NaN, since comparing it is false. A
        // value that is no number fails in the cast, before the condition is tested.
        PYEXT_ASSERT_MSG(a[0].cast<double>() > 0, "x must be positive");
        return py::reinterpret_borrow<py::object>(a[0]);
    });
    pyext::def(m, "checked_bare", {arg("x")}, "Asserts x > 0.", [](Arguments& a) {
        PYEXT_ASSERT(a[0].cast<double>() > 0);
        // The caller's own object is returned, not the double made for the comparison.
        return py::reinterpret_borrow<py::object>(a[0]);
    });
    // The return type is spelled out because a body that only throws would be deduced as void.
    pyext::def(m, "fail_in_cpp", {arg("message")}, "Throws a C++ exception.", [](Arguments& a) -> py::object {
        throw std::runtime_error(a[0].cast<std::string>());
    });

    // Python idioms of the helper layer, exposed for their tests.
    pyext::def(m, "from_import", {arg("module"), arg("name")}, "from module import name.",
               [](Arguments& a) {
                   // The temporary strings live until the full expression ends, so both pointers
                   // stay valid during the call.
                   return pyext::import_from(a[0].cast<std::string>().c_str(),
                                             a[1].cast<std::string>().c_str());
               });
    pyext::def(m, "pair", {arg("value")}, "first, second = value.", [](Arguments& a) {
        auto [first, second] = pyext::unpack_pair(a[0]);
        return py::make_tuple(first, second);
    });
    // The result is rebuilt from a C++ integer, so it is a plain int: True comes back as 1.
    pyext::def(m, "as_index", {arg("value")}, "operator.index(value).",
               [](Arguments& a) { return py::int_(pyext::index_value(a[0])); });
    pyext::def(m, "call_with", {arg("function"), arg("mapping")}, "function(**mapping).",
               [](Arguments& a) {
                   py::dict keywords;
                   pyext::merge_keywords(keywords, a[1], a[0]);
                   return a[0](**keywords);
               });
    pyext::def(m, "while_handling", {arg("exception"), arg("function")},
               "Calls function() as inside `except` for exception.", [](Arguments& a) {
                   // The guard needs a name: an unnamed temporary would be destroyed at the
                   // semicolon, before function() runs.
                   pyext::HandlingException handling(a[0]);
                   return a[1]();
               });
    pyext::def(m, "with_block", {arg("manager"), arg("function")},
               "with manager as value: return function(value).", [](Arguments& a) {
                   // The callback returns nothing, so the value leaves through this variable. It
                   // stays None if function raises and the manager suppresses the error.
                   py::object result = py::none();
                   pyext::with_context(a[0], [&](py::handle value) { result = a[1](value); });
                   return result;
               });
    pyext::def(m, "write_atomically", {arg("path"), arg("function")},
               "Writes the text file `path` whole: function(file) fills it.", [](Arguments& a) {
                   pyext::write_text_atomically(a[0], [&](py::handle file) { a[1](file); });
                   return py::none();
               });
    pyext::def(m, "read_with_change", {arg("path"), arg("change")},
               "The regular file `path` read as the road's reader reads it, change() called between the open "
               "and the read.",
               [](Arguments& a) {
                   std::string native = pyext::native_path(a[0]);
                   pyext::OpenedFile file = pyext::open_regular_file(native);
                   // This must stay between the open and the read: it lets a test append to,
                   // truncate or replace the file while the reader already holds it open.
                   a[1]();
                   return py::bytes(pyext::read_opened_file(file, native));
               });
    pyext::def(m, "rename_path", {arg("source"), arg("target"), arg("exchange")},
               "Renames without replacing, or swaps the two when exchange is true; False: no such rename here.",
               [](Arguments& a) {
                   // The flag follows Python's truth rules, so 1 or a non-empty string also
                   // selects the exchange.
                   auto mode = pyext::truthy(a[2]) ? pyext::RenameMode::exchange : pyext::RenameMode::no_replace;
                   return py::bool_(pyext::rename_path(a[0], a[1], mode));
               });
    pyext::def(m, "percent", {arg("format"), arg("args")}, "format % args.", [](Arguments& a) {
        return pyext::percent(a[0].cast<std::string>().c_str(), a[1]);
    });
    pyext::def(m, "load_plain_data", {arg("file"), arg("source")},
               "Unpickles one object of plain data from the binary file.", [](Arguments& a) {
                   return pyext::load_plain_data(a[0], a[1].cast<std::string>());
               });
    pyext::def(m, "absorb_errors", {arg("function")},
               "Calls function(); an error other than an interrupt or exit is returned.",
               [](Arguments& a) -> py::object {
                   try {
                       return a[0]();
                   } catch (py::error_already_set& error) {
                       // The bare throw passes on the same exception object. Other errors are
                       // returned as the exception instance, so the caller cannot tell a raised
                       // error from one that function() returned.
                       if (pyext::is_interrupt_or_exit(error)) throw;
                       return error.value();
                   }
               });

    // A plain import prints nothing. When run as the main program, the module prints one JSON
    // object with its name, the arguments and the first search path entry, for the parent process
    // to parse.
    if (pyext::is_main_module(m)) {
        py::module_ json = py::module_::import("json");
        py::module_ sys = py::module_::import("sys");
        py::print(json.attr("dumps")(py::dict(py::arg("name") = m.attr("__name__"),
                                              py::arg("argv") = sys.attr("argv"),
                                              py::arg("path0") = sys.attr("path")[py::int_(0)])));
    }
}
