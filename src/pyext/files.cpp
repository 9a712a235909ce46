#include "files.h"

#include "objects.h"

namespace pyext {

void write_text_atomically(py::handle path, const std::function<void(py::handle file)>& write) {
    py::object os = py::module_::import("os");
    py::object target = os.attr("fspath")(path);
    // Unique per process and call, in the target's own folder so the rename
    // stays on one file system.
    py::object temporary =
        target + percent(".%d.%s.tmp", py::make_tuple(os.attr("getpid")(), os.attr("urandom")(4).attr("hex")()));
    try {
        with_context(builtin("open")(temporary, "x"), [&](py::handle file) {
            write(file);
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
        });
        os.attr("replace")(temporary, target);
    } catch (...) {
        try {
            os.attr("unlink")(temporary);
        } catch (py::error_already_set&) {
            // Never created, or already renamed: the first failure is the one to report.
        }
        throw;
    }
}

}  // namespace pyext
