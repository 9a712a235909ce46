// Runs one of the package's extension modules as the main program.
//
// Built once per command with CORVANE_MAIN_MODULE set to the module's dotted
// name; built without it, the first argument names the module
//   corvane-run <dotted.module.name> [args...]
// The command line (minus that name) becomes sys.argv, the module's folder
// goes first on sys.path (as a script's folder would, so the module can
// import its siblings by bare name), the module's `<name>_is_main` flag is
// set, and the module is imported: it initialises as "__main__".
#include <Python.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

[[maybe_unused]] const char* const usage = "usage: corvane-run MODULE [ARG ...]\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

// Prints the pending Python error as the interpreter would; returns the exit
// status it implies (SystemExit's code, or 1).
int report_python_error() {
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Print();  // exits the process with the SystemExit's code
        return 1;
    }
    PyErr_Print();
    return 1;
}

// Finds the module's shared object without importing it.
std::string module_origin(const std::string& dotted) {
    PyObject* util = PyImport_ImportModule("importlib.util");
    if (util == nullptr) return {};
    PyObject* spec = PyObject_CallMethod(util, "find_spec", "s", dotted.c_str());
    Py_DECREF(util);
    if (spec == nullptr) return {};
    if (spec == Py_None) {
        Py_DECREF(spec);
        PyErr_Format(PyExc_ModuleNotFoundError, "No module named '%s'", dotted.c_str());
        return {};
    }
    PyObject* origin = PyObject_GetAttrString(spec, "origin");
    Py_DECREF(spec);
    if (origin == nullptr) return {};
    std::string result;
    if (PyUnicode_Check(origin)) result = PyUnicode_AsUTF8(origin);
    else PyErr_Format(PyExc_ImportError, "module '%s' has no file", dotted.c_str());
    Py_DECREF(origin);
    return result;
}

int run_module(const std::string& dotted) {
    std::string origin = module_origin(dotted);
    if (origin.empty()) return report_python_error();

    std::string folder = origin.substr(0, origin.rfind('/'));
    PyObject* sys_path = PySys_GetObject("path");  // borrowed
    PyObject* folder_str = PyUnicode_FromString(folder.c_str());
    if (sys_path == nullptr || folder_str == nullptr || PyList_Insert(sys_path, 0, folder_str) < 0) {
        Py_XDECREF(folder_str);
        return report_python_error();
    }
    Py_DECREF(folder_str);

    // The import below opens the same file again and gets this same handle,
    // so the flag set here is the one the module reads while it initialises.
    void* library = dlopen(origin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return fail(std::string("cannot load ") + origin + ": " + dlerror());
    std::string short_name = dotted.substr(dotted.rfind('.') + 1);
    auto* is_main = static_cast<int*>(dlsym(library, (short_name + "_is_main").c_str()));
    if (is_main == nullptr) return fail("module " + dotted + " cannot run as a program");
    *is_main = 1;

    PyObject* module = PyImport_ImportModule(dotted.c_str());
    if (module == nullptr) return report_python_error();
    Py_DECREF(module);
    return 0;
}

// The name the interpreter computes its prefix and site-packages from. An
// installed command sits in an environment's scripts folder beside that
// environment's `python`; posing as that program makes the interpreter find
// the environment (its pyvenv.cfg, its site-packages and, when the
// environment allows them, the system's) however the command was started:
// through PATH, by a full path or through a link. Elsewhere (the build
// tree) the command's own name is used.
std::string interpreter_program_name(const char* argv0) {
    char own[4096];
    ssize_t n = readlink("/proc/self/exe", own, sizeof(own) - 1);
    if (n > 0) {
        own[n] = '\0';
        std::string folder(own, std::string(own).rfind('/') + 1);
        for (const char* python : {"python3", "python"}) {
            std::string candidate = folder + python;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return argv0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef CORVANE_MAIN_MODULE
    std::string dotted = CORVANE_MAIN_MODULE;
    std::vector<char*> args(argv, argv + argc);
#else
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::string dotted = argv[1];
    std::vector<char*> args{argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
#endif

    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;  // every argument belongs to the command
    std::string program_name = interpreter_program_name(argv[0]);
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, program_name.c_str());
    if (!PyStatus_Exception(status))
        status = PyConfig_SetBytesArgv(&config, static_cast<Py_ssize_t>(args.size()), args.data());
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);

    int code = run_module(dotted);
    if (Py_FinalizeEx() < 0 && code == 0) code = 120;
    return code;
}
