// Releasing the GIL around native work, and waiting for a C++ lock without
// holding it.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>

namespace brivane::bridge {

namespace nb = nanobind;

// Run `f` with the GIL released; its exceptions cross back with the GIL held.
// Call with the GIL held.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    std::exception_ptr ep;
    {
        nb::gil_scoped_release unlocked;
        try {
            return f();
        } catch (...) {
            ep = std::current_exception();
        }
    }
    std::rethrow_exception(ep);
}

// Run `wait` with the GIL released when this thread holds it (for code that
// may run with or without the GIL, such as waiting for a lock).
template <class F>
void without_gil_if_held(F&& wait) {
    if (Py_IsInitialized() && PyGILState_Check()) {
        nb::gil_scoped_release unlocked;
        wait();
    } else {
        wait();
    }
}

// Lock `mu`, waiting for it (if it is taken) with the GIL released when this
// thread holds it: never wait on a C++ lock holding the GIL.
template <class Mutex>
void lock_releasing_gil(Mutex& mu) {
    if (!mu.try_lock()) without_gil_if_held([&] { mu.lock(); });
}

}  // namespace brivane::bridge
