// Long C++ work without the interpreter lock, interruptible by Ctrl-C and
// safe against the interpreter exiting meanwhile.
//
//   py::object fit(...) {
//       pyext::LongCall call;                 // first, with the lock held
//       ...
//       {
//           pyext::WithoutGil released;       // the lock is given up here
//           for (const auto& batch : batches) {
//               step(batch);
//               pyext::check_signals_without_gil();  // Ctrl-C raises KeyboardInterrupt
//           }
//       }                                     // and taken back here
//   }
//
// Why: a daemon thread that takes the lock back once the interpreter has
// begun to finalise is ended from inside that call (pthread_exit); the
// unwinding through C++ frames aborts the process ("terminate called without
// an active exception"). So an exit hook, run before finalisation begins,
// marks the process as exiting and hands the lock over until no thread
// inside a LongCall holds it or waits for it; from then on a thread that
// would take the lock back in these helpers parks for good instead (the
// process is ending, and nothing it holds is needed again).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace pyext {

namespace py = pybind11;

// Opened at the start of a call that gives up the lock (with the lock held);
// the thread takes part in the exit handshake until the call returns. Calls
// may nest. A thread that starts one while the process exits parks.
class LongCall {
public:
    LongCall();
    ~LongCall();
    LongCall(const LongCall&) = delete;
    LongCall& operator=(const LongCall&) = delete;
};

// Gives up the lock for its lifetime; taking it back parks the thread when
// the process is exiting.
class WithoutGil {
public:
    WithoutGil();
    ~WithoutGil();
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

// Takes the lock back for its lifetime, inside a WithoutGil scope.
class WithGil {
public:
    WithGil();
    ~WithGil();
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;

private:
    PyGILState_STATE state_;
};

// Runs the handlers of signals that arrived (with the lock held) and raises
// what they raise: KeyboardInterrupt for Ctrl-C.
void check_signals();

// The same from work inside a WithoutGil scope of a LongCall; the lock is
// taken only in the main thread, the one thread that runs signal handlers.
// Other threads only park here once the process is exiting.
void check_signals_without_gil();

}  // namespace pyext
