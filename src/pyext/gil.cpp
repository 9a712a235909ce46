#include "gil.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pyext {

namespace {

struct ExitHandshake {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> exiting{false};
    // Threads inside a LongCall that hold the lock or are about to take it.
    int threads_with_gil = 0;
};

// Never destroyed: parked threads still refer to it while the process ends.
ExitHandshake& handshake() {
    static ExitHandshake* shared = new ExitHandshake;
    return *shared;
}

thread_local int call_depth = 0;
thread_local bool counted = false;  // this thread counts in threads_with_gil
thread_local bool runs_signal_handlers = false;

[[noreturn]] void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Called without the lock, before taking it: parks when the process exits.
void before_taking_gil() {
    ExitHandshake& h = handshake();
    std::unique_lock<std::mutex> lock(h.mutex);
    if (h.exiting) {
        lock.unlock();
        park();
    }
    if (call_depth > 0 && !counted) {
        ++h.threads_with_gil;
        counted = true;
    }
}

void after_giving_up_gil() {
    ExitHandshake& h = handshake();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!counted) return;
    --h.threads_with_gil;
    counted = false;
    h.changed.notify_all();
}

// The atexit hook: runs in the main thread with the lock, before finalisation.
void on_interpreter_exit() {
    ExitHandshake& h = handshake();
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.exiting = true;
    }
    const int own = counted ? 1 : 0;
    PyThreadState* state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(h.mutex);
        h.changed.wait(lock, [&] { return h.threads_with_gil == own; });
    }
    PyEval_RestoreThread(state);
}

void register_exit_hook_once() {
    static bool registered = false;  // guarded by the interpreter lock
    if (registered) return;
    py::module_::import("atexit").attr("register")(py::cpp_function(&on_interpreter_exit));
    registered = true;
}

}  // namespace

LongCall::LongCall() {
    register_exit_hook_once();
    if (call_depth++ > 0) return;
    runs_signal_handlers = _PyOS_IsMainThread();
    ExitHandshake& h = handshake();
    std::unique_lock<std::mutex> lock(h.mutex);
    if (h.exiting) {
        lock.unlock();
        PyEval_SaveThread();
        park();
    }
    ++h.threads_with_gil;
    counted = true;
}

LongCall::~LongCall() {
    if (--call_depth == 0) after_giving_up_gil();
}

WithoutGil::WithoutGil() {
    after_giving_up_gil();
    state_ = PyEval_SaveThread();
}

WithoutGil::~WithoutGil() {
    before_taking_gil();
    PyEval_RestoreThread(state_);
}

WithGil::WithGil() {
    before_taking_gil();
    state_ = PyGILState_Ensure();
}

WithGil::~WithGil() {
    PyGILState_Release(state_);
    after_giving_up_gil();
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void check_signals_without_gil() {
    if (!runs_signal_handlers) {
        if (handshake().exiting) park();
        return;
    }
    WithGil gil;
    check_signals();
}

}  // namespace pyext
