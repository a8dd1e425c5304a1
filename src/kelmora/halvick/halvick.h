// halvick: the context manager, the agent-facing facade of the memory half.
//
// Files:
//   module.cpp     the module: imports of the memory store and the folder view
//   sessions.cpp   the record class `SessionContext`, the shared instance
//                  (`_halvick`, `get_halvick`), the class `Halvick` with its
//                  constructor and the session operations
//   memory.cpp     memory add, search, context answer, listing, summaries and
//                  the pass-throughs to the store and the folder view
//   heuristics.cpp the phrase rules: auto_remember, should_remember,
//                  pre_response_check, am_i_missing_something, get_memory_hints
//
// State.  A Halvick keeps its members `store`, `fs` and `_sessions` in its
// instance dict, plain and assignable, and every operation reads them again
// through the instance; the C++ side holds only the absolute root the
// instance was made on, which `get_halvick` compares.  Sessions live in
// memory only; the context manager writes no file itself.
//
// Store calls go through the host exactly as the callers of the memory store
// rely on them: the positional and keyword arguments of each call are fixed,
// keywords in a fixed order.  Text rules are the host's: lower(), str(),
// slicing and equality; the phrase tests are plain substring searches on the
// lower-cased text (an ASCII text is lower-cased here, which is the host's
// rule for ASCII).
//
// Module state, in the module's globals (a module loaded under a second name
// has its own): `_halvick` (None or the shared Halvick) and `_halvick_lock`
// (a host threading.Lock: waiting for it releases the GIL).  The classes are
// registered once per process; the constructor reads `LocalWendrel` and
// `LocalLomber` from the globals of the module that defined the class.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace brivane::halvick {

namespace nb = nanobind;

struct Halvick {
    nb::object abs_root;  // os.path.abspath of the constructor's root
};

// ---------------------------------------------------------------- helpers (sessions.cpp)

// Interned key and attribute texts, made once.
nb::handle key(const char* s);
// getattr(self, name): a member of the instance.
nb::object member(nb::handle self, const char* name);
// d[k] = v for an exact dict.
void put(nb::dict& d, const char* k, nb::handle v);
// obj[start:stop] with the host's slice rules; `stop` None for an open end.
nb::object slice(nb::handle obj, nb::handle start, nb::handle stop);
// len(obj) as an int.
nb::int_ length(nb::handle obj);
// The local time formatted by strftime.
nb::str local_time(const char* format);
// fn(*args, **kw) with keywords in the order given.
nb::object call(nb::handle fn, std::initializer_list<nb::handle> args,
                std::initializer_list<std::pair<const char*, nb::handle>> kw = {});

// ---------------------------------------------------------------- registration

void bind_sessions(nb::module_& m);  // SessionContext, Halvick, get_halvick
void bind_memory(nb::class_<Halvick>& cls);
void bind_heuristics(nb::class_<Halvick>& cls);

}  // namespace brivane::halvick
