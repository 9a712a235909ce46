/*
 * Turns paths given from Python into the raw bytes the file system takes and back again, leaving
 * the encoding rules to os.fsencode and os.fsdecode.
 */
#include "file_io.h"

namespace corvane_nn {

namespace py = pybind11;

std::string path_argument(py::handle value, const char* what) {
    if (!py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value) && !py::hasattr(value, "__fspath__"))
        throw py::type_error(std::string(what) + " must be a path (str, bytes or os.PathLike), not " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
    std::string native = py::bytes(py::module_::import("os").attr("fsencode")(value));
    // C file calls stop at the first NUL, so "a\0b" would quietly open the file "a".
    if (native.find('\0') != std::string::npos) throw py::value_error(std::string(what) + ": embedded null byte");
    return native;
}

py::str path_text(const std::string& path) {
    return py::module_::import("os").attr("fsdecode")(py::bytes(path));
}

std::string shown_path(const std::string& path) {
    return py::bytes(path).attr("decode")("utf-8", "backslashreplace").cast<std::string>();
}

}  // namespace corvane_nn
