// The helper layer's path policy for the package's Python modules (the
// feature extraction, the search cache), so that they decide what they may
// read or replace by the same rules as the commands, not by a copy of them.
#include <pyext.h>

namespace py = pybind11;
using pyext::arg;

namespace {

py::object text_or_none(const char* text) { return text ? py::object(py::str(text)) : py::object(py::none()); }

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
                   py::list pairs = pyext::new_list(a.get(1));
                   std::vector<pyext::InputFile> inputs;
                   for (py::handle pair : pairs) {
                       auto [path, what] = pyext::unpack_pair(pair);
                       inputs.push_back({path, std::string(py::str(what))});
                   }
                   const pyext::InputFile* input = pyext::input_named_by(a.get(0), inputs);
                   return input ? py::object(pairs[input - inputs.data()]) : py::object(py::none());
               });
}
