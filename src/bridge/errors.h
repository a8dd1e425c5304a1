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

#include "core/fileio.h"

namespace brivane::bridge {

void install_exception_translators();

// Make the host exception for `error` the pending exception, by the table above.
void set_python_error(const std::exception_ptr& error);

// Set the host's OSError for `e` as the pending exception (for code that
// reports an error without going through a C++ throw).
void set_os_error(const core::OsError& e);

}  // namespace brivane::bridge
