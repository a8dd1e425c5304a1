// One table where C++ exceptions become host exceptions.
//
//   nb::python_error         -> the host exception it carries
//   nb::builtin_exception    -> its host type (TypeError, ValueError, ...)
//   nb::cast_error           -> TypeError
//   core::OsError            -> OSError subclass chosen by errno (FileNotFoundError,
//                               PermissionError, ...), with strerror text and filename
//   core::ZlibError          -> zlib.error, with the zlib module's text
//   core::http::StatusError  -> urllib.error.HTTPError(url, code, reason, None, None)
//   core::http::Error        -> urllib.error.URLError (could not connect, refused by
//                               policy), TimeoutError, ValueError (reply too large),
//                               ConnectionError (broken reply)
//   std::bad_alloc           -> MemoryError
//   std::invalid_argument, std::domain_error, std::length_error, std::range_error
//                            -> ValueError
//   std::out_of_range        -> IndexError
//   std::overflow_error      -> OverflowError
//   other std::exception     -> RuntimeError with what()
//
// Functions made by nanobind reach the table through the translator that
// install_exception_translators() registers; functions made by the call layer
// (bridge/call.h) call set_python_error() themselves.  Every module calls
// install_exception_translators() from its module definition; repeated calls
// (a second module, or one module loaded twice) register once.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <string>
#include <utility>

#include "core/fileio.h"

namespace brivane::bridge {

namespace nb = nanobind;

void install_exception_translators();

// Make the host exception for `error` the pending exception, by the table above.
void set_python_error(const std::exception_ptr& error);

// Set the host's OSError for `e` as the pending exception (for code that
// reports an error without going through a C++ throw).
void set_os_error(const core::OsError& e);

// ---------------------------------------------------------------- catching and reporting

// The host exception for the error being handled, inside a C++ catch block:
// an nb::python_error as it is, any other C++ error made by the table above.
nb::python_error current_python_error();

// Runs `body`.  When it ends with an ordinary error (an instance of the host's
// Exception, a C++ error counted by what the table makes of it), that host
// error is handed to `report(nb::python_error&)` and the result is false; true
// when `body` finished.  Interruptions and exits (KeyboardInterrupt,
// SystemExit, ...) propagate.  Call with the GIL held.
template <class Body, class Report>
bool report_ordinary(Body&& body, Report&& report) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (...) {
        nb::python_error e = current_python_error();
        if (!e.matches(PyExc_Exception)) throw e;
        std::forward<Report>(report)(e);
        return false;
    }
}

// Runs `body`.  An ordinary error (as report_ordinary tells it) comes back as
// its exception object; an invalid object when `body` finished.
// Interruptions and exits propagate.  Call with the GIL held.
template <class Body>
nb::object catch_ordinary(Body&& body) {
    nb::object failure;
    report_ordinary(std::forward<Body>(body), [&](nb::python_error& e) { failure = nb::borrow(e.value()); });
    return failure;
}

// Runs `body`.  When it ends with any error at all, interruptions and exits
// included (KeyboardInterrupt from a callee, SystemExit, ...), that host
// error is handed to `report(nb::python_error&)` and the result is false;
// true when `body` finished.  For the operations whose contract turns every
// failure into a report (a notice) and a neutral result.  Call with the GIL
// held.
template <class Body, class Report>
bool report_any(Body&& body, Report&& report) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (...) {
        nb::python_error e = current_python_error();
        std::forward<Report>(report)(e);
        return false;
    }
}

// str(exc) of a host error as UTF-8 (odd characters as backslash escapes);
// `fallback` when str() itself fails.
std::string error_text(const nb::python_error& e, const char* fallback = "<unprintable error>");

}  // namespace brivane::bridge
