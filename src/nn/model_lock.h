// One call at a time per model: the models of both halves keep a mutex that
// their fit, predict, save and load hold while they run.
#pragma once

#include "gil.h"

#include <mutex>

namespace corvane_nn {

// Takes a model's lock with the interpreter lock released, so a thread
// waiting here never blocks one that holds the model and needs Python.
inline std::unique_lock<std::mutex> lock_model(std::mutex& mutex) {
    pyext::WithoutGil released;
    return std::unique_lock<std::mutex>(mutex);
}

}  // namespace corvane_nn
