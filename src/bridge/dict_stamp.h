// A dict watched for changes (the interpreter's dict watchers).  GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace brivane::bridge {

namespace nb = nanobind;

// Whether a dict has changed since a look at it, without looking again: the
// dict is watched (the interpreter's dict watchers) from `mark` on, and any
// change to any dict this module watches, or the end of one, counts.  GIL
// held.  Without a free watcher nothing is ever unchanged.
struct DictStamp {
    PyObject* dict = nullptr;  // not held: its end counts as a change
    uint64_t changes = 0;
    // `d` is the dict marked and no watched dict has changed since.
    bool unchanged(PyObject* d) const;
    // Marks the dict `d` as looked at now.
    void mark(PyObject* d);
    void forget() { dict = nullptr; }
};

}  // namespace brivane::bridge
