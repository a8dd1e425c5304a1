// Small host helpers every module uses, each once (a module needing one uses
// it from here rather than keeping its own copy).  This header holds owned
// references and includes the others, one per concern:
//   py_text.h      text and path conversions, the host's text operations
//   py_ops.h       the host's object operations (truth, comparison, lookup, calls, items)
//   imports.h      sibling modules and names of other modules
//   gil.h          releasing the GIL, waiting for a lock without it
//   dict_stamp.h   a dict watched for changes
//   thread_free.h  the readers a pool worker may use while the GIL holder waits
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/dict_stamp.h"
#include "bridge/gil.h"
#include "bridge/imports.h"
#include "bridge/py_ops.h"
#include "bridge/py_text.h"
#include "bridge/thread_free.h"

namespace brivane::bridge {

namespace nb = nanobind;

// A new reference returned by a C API call, owned; a null result raises the
// host's pending exception.
inline nb::object owned(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}
// A status returned by a C API call: a negative one raises the pending exception.
inline void check_status(int status) {
    if (status < 0) throw nb::python_error();
}

}  // namespace brivane::bridge
