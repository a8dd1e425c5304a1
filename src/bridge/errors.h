// One place where C++ exceptions become host exceptions.
//
//   core::OsError      -> OSError subclass chosen by errno (FileNotFoundError,
//                         PermissionError, ...), with strerror text and filename
//   std::bad_alloc     -> MemoryError
//   std::overflow_error-> OverflowError (nanobind's own mapping; others likewise:
//                         invalid_argument/domain_error -> ValueError,
//                         out_of_range -> IndexError, other std::exception -> RuntimeError)
//
// Every module calls install_exception_translators() from its NB_MODULE body;
// repeated calls (a second module, or one module loaded twice) register once.
#pragma once

#include <nanobind/nanobind.h>

#include "core/fileio.h"

namespace brivane::bridge {

void install_exception_translators();

// Set the host's OSError for `e` as the pending exception (for code that
// reports an error without going through a C++ throw).
void set_os_error(const core::OsError& e);

}  // namespace brivane::bridge
