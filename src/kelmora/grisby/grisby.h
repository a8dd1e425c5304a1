// grisby: the console self-check of the memory store's vector features.
//
// Loaded as the interpreter's main module (its name is "__main__") it runs
// `main`; loaded under any other name it only applies the import-path rule,
// imports `LocalWendrel` from the top-level package `kelmora` and defines its
// functions.
//
// Files:
//   load.cpp     `kelmora_path`, the import-path rule, `LocalWendrel`,
//                `TEST_AGENT_ID`
//   console.cpp  lines through the host's `print`, the prompt through
//                `input`, banners, the three-decimal score format, cuts,
//                and the capture of ordinary errors
//   checks.cpp   the four checks: `test_wendrel_with_vectors`,
//                `test_keyword_search`, `test_hybrid_search`,
//                `test_vector_stats`
//   run.cpp      `cleanup_test_data` and `main`
//
// State: none beyond the module's attributes.  Each function looks up the
// names it uses (`LocalWendrel`, `TEST_AGENT_ID`, the checks,
// `cleanup_test_data`, `print`, `input`) at call time in the module's globals
// and then in the builtins, as a function written in Python would, so a
// replaced attribute is the one called.  Nothing is written to the process's
// streams directly: every line goes through `print` (so capture and
// interleaving with other output work), the traceback through the host's
// `traceback` module.  Single-threaded; no locks; the GIL is held throughout.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

#include "bridge/errors.h"
#include "bridge/py.h"

namespace brivane::grisby {

namespace nb = nanobind;
namespace br = brivane::bridge;

// The scratch store's root, relative to the working folder.
inline constexpr const char* kScratch = "./.kelmora_test_data";

// ---------------------------------------------------------------- console.cpp

// `name` as a Python function of the module sees it: its global, else the
// builtin; else the host's NameError.
nb::object lookup(nb::handle g, const char* name);
// print(line), print(parts joined) and print(line, file=sys.stderr).
void say(nb::handle g, nb::handle line);
void say(nb::handle g, std::initializer_list<nb::handle> parts);
void say(nb::handle g, std::initializer_list<const char*> parts);
void complain(nb::handle g, const char* line);
// The three lines of a banner: "\n" + 60 "=", the title, 60 "=".
void banner(nb::handle g, const char* title);
// format(x, ".3f").
nb::str fixed3(nb::handle x);
// v[:n] (the host's error for a value that cannot be sliced), and str from UTF-8.
using br::cut;
using br::str_of;

// While alive, `exc` is the exception being handled (sys.exception()), as in
// a Python `except` or `finally` block: errors raised meanwhile get it as
// their context.
class Handling {
public:
    explicit Handling(nb::handle exc);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;
};

// ---------------------------------------------------------------- the areas

void bind_load(nb::module_& m);    // kelmora_path, import-path rule, LocalWendrel, TEST_AGENT_ID
void bind_checks(nb::module_& m);  // the four checks
void bind_run(nb::module_& m);     // cleanup_test_data, main
// main() of the module whose globals are `g`.
void run_main(nb::handle g);

}  // namespace brivane::grisby
