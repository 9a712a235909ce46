// The helper layer's path policy, reader and writer for the package's
// Python modules (the feature extraction, the search engine and its cache),
// so that they read and replace files by the same rules and the same code
// as the commands, not by a copy of them.
#include <pyext.h>

namespace py = pybind11;
using pyext::arg;

namespace {

// A null pointer has to be caught before the conversion, since py::str reads its argument as a C
// string. Both branches are wrapped in py::object because the conditional operator needs one
// common type.
py::object text_or_none(const char* text) { return text ? py::object(py::str(text)) : py::object(py::none()); }

// The optional `what` argument as the C++ helpers take it (null for None).
struct What {
    // Members are initialised in declaration order, so `given` must stay declared above `text`,
    // whose initialiser reads it. A value other than None goes through str(), so it need not be a
    // string.
    explicit What(py::handle value) : given(!value.is_none()), text(given ? std::string(py::str(value)) : "") {}
    // The pointer reaches into `text` and is valid only while this What lives. An empty string
    // that was given yields a pointer to "", not null.
    const char* get() const { return given ? text.c_str() : nullptr; }
    bool given;
    std::string text;
};

}  // namespace

PYEXT_MODULE(_paths, "What the commands may read, replace or write in, by one look at a path.") {
    pyext::def(m, "special_file_kind", {arg("path")},
               "What `path` (or an open descriptor) is when it is a FIFO, socket or device, links followed: "
               "'a FIFO', 'a character device', ...; None for a regular file, a folder or a missing path. "
               "Such a file is never read: it would block the reader or never end.",
               [](pyext::Arguments& a) { return text_or_none(pyext::special_file_kind(a.get(0))); });
    pyext::def(m, "unreplaceable_kind", {arg("path")},
               "What `path` is when a file written aside must not be renamed over it: 'a FIFO', 'a link to a "
               "character device', 'a folder', ...; None when it may be (missing, a regular file, a link).",
               [](pyext::Arguments& a) {
                   // This helper says "may be replaced" with an empty string, where
                   // special_file_kind uses a null pointer; both reach Python as None.
                   std::string kind = pyext::unreplaceable_kind(a.get(0));
                   return kind.empty() ? py::object(py::none()) : py::object(py::str(kind));
               });
    pyext::def(m, "remake_folder", {arg("path")},
               "Makes the folder `path` again, with its missing parents, when it is gone; an existing folder is "
               "left alone.",
               [](pyext::Arguments& a) {
                   pyext::remake_folder(a.get(0));
                   return py::none();
               });
    pyext::def(m, "input_named_by", {arg("path"), arg("inputs")},
               "The (path, what) pair of `inputs` whose file `path` is (the same device and inode, links followed "
               "and '..' resolved, or the same path once resolved while either is missing); None when none is. "
               "An output that is one of its run's inputs would be written over.",
               [](pyext::Arguments& a) {
                   // The pairs are walked here and indexed again for the result, so they are held
                   // in a list, whose order `inputs` must match one for one.
                   py::list pairs = pyext::new_list(a.get(1));
                   std::vector<pyext::InputFile> inputs;
                   for (py::handle pair : pairs) {
                       auto [path, what] = pyext::unpack_pair(pair);
                       inputs.push_back({path, std::string(py::str(what))});
                   }
                   // The result points into `inputs`, so the vector must not grow or go away
                   // before the subtraction below.
                   const pyext::InputFile* input = pyext::input_named_by(a.get(0), inputs);
                   // Subtracting the start of the vector turns the pointer into a position: a
                   // match on the third input gives 2, and pairs[2], the caller's own pair, is
                   // returned.
                   return input ? py::object(pairs[input - inputs.data()]) : py::object(py::none());
               });
    // The temporary What lives until the call returns, which keeps the label's pointer valid for
    // that long. Reading `text` directly means that None gives an empty label here, not a null
    // one.
    pyext::def(m, "read_file", {arg("path"), arg("what")},
               "The bytes of the regular file `path`, at most as many as it held when opened. A FIFO, socket or "
               "device (or a link to one) is refused without waiting on it: ValueError \"ERROR: <what> must be a "
               "regular file, found <path>, a FIFO\"; a failing open raises what open() raises.",
               [](pyext::Arguments& a) { return pyext::read_file(a.get(0), What(a.get(1)).text.c_str()); });
    pyext::def(m, "open_file", {arg("path"), arg("what")},
               "`path` opened for reading in binary, refused as by read_file: for readers that stream.",
               [](pyext::Arguments& a) { return pyext::open_file(a.get(0), What(a.get(1)).text.c_str()); });
    pyext::def(m, "write_together", {arg("files"), arg("what", py::none())},
               "Puts files in place whole: `files` is a list of (path, write) pairs; each write(temporary) "
               "writes its file at the path of a new temporary beside it, which is synced and, once every "
               "one is written, renamed over its path. A failed write leaves every path as it was. Errors "
               "name the path and `what` (the option), never a temporary. The temporary is locked by the "
               "writer until renamed: `write` must not lock it itself.",
               [](pyext::Arguments& a) {
                   std::vector<std::pair<py::object, py::object>> files;
                   for (py::handle pair : a.get(0)) {
                       // Converting to a tuple lets a pair be a list or another iterable of two
                       // items.
                       py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(pair));
                       if (py::len(items) != 2) throw py::value_error("write_together takes (path, write) pairs");
                       // os.fspath turns a path object into its str or bytes and raises TypeError
                       // for anything else, such as an integer descriptor. The loop ends before
                       // writing starts, so a bad third pair is refused before the first pair's
                       // `write` is called.
                       files.emplace_back(py::module_::import("os").attr("fspath")(items[0]), items[1]);
                   }
                   What what(a.get(1));
                   // get() passes null when the option was left out, unlike the empty label that
                   // read_file would pass.
                   pyext::write_files_together(files, what.get());
                   return py::none();
               });
}
