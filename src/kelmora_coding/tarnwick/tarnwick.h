// tarnwick: the coding folder view.
//
// An agent's coding cache shown as a small folder tree:
//   files/<language>/<id8>_<file name>   one file per cached file context
//   sessions/<sid12>.json                 the newest 20 coding sessions
//   snapshots/<sha8>.json                 the newest 20 snapshots of the history
//   stats/overview.json, stats/token_savings.json
//
// Files:
//   records.cpp    `CodingFileNode` and `LANGUAGE_EXTENSIONS`
//   view.cpp       the class `Tarnwick`: constructor, the lazily opened history
//                  `dag`, node maps and every listing (`list_dir` and its folders)
//   files.cpp      `read_file`, `write_file`, `delete_file`
//   snapshots.cpp  `commit_snapshot`, `get_history`, `get_snapshot`, `get_diff`,
//                  `get_stats`, and how a snapshot name is matched to a commit
//
// State: `store` (the coding context store, any object with its methods) and
// `_dag` (the `MemoryDAG` of the folder ".kelmora" under the store's root, or
// None until it is opened).  Tarnwick keeps no files of its own.
//
// Locking: the one history serves every agent, and its current agent and
// staging list are plain state, so every sequence that selects an agent on it
// and then uses it (list, snapshot, export, diff, count) holds `history_lock`
// from the selection to the last use.  The lock is recursive and is waited for
// with the GIL released.  Lock order: `history_lock` first, then whatever the
// history and the store take inside their own calls (their store locks);
// neither of those ever calls back into a Tarnwick.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

#include "bridge/errors.h"
#include "bridge/lock.h"
#include "bridge/py.h"

namespace brivane::tarnwick {

namespace nb = nanobind;
namespace br = brivane::bridge;

using br::add;
using br::call_kw;
using br::compare;
using br::contains;
using br::get_or;
using br::owned;

struct Tarnwick {
    nb::object store;  // not type-tested: any object with the store's methods
    nb::object dag;    // the history, or None
    std::shared_ptr<br::StoreLock> history_lock = std::make_shared<br::StoreLock>();
};

Tarnwick& tarnwick_of(nb::handle self);

// ---------------------------------------------------------------- view.cpp

// The history, opened at first use (None when the object store module cannot
// be imported).  Other errors of the opening propagate.
nb::object open_dag(Tarnwick& t);
// A node map {"name", "path", "type"} after the argument tests of `_node`
// (within a listing whose view replaced `_node`, what that returns).
nb::object make_node(nb::handle name, bool is_dir, nb::handle path, nb::handle size, nb::handle date,
                     nb::handle content_type, nb::handle id, nb::handle language, nb::handle line_count,
                     nb::handle token_estimate);
// A node with the defaults of every optional argument except those given.
nb::object simple_node(const char* name, bool is_dir, const char* path, const char* content_type = "file");

// Text helpers over host strings.
using br::concat;
using br::cut;
using br::lower;
using br::split_char;
using br::strip_char;
using br::str_equals;
nb::object replace_all(nb::handle s, const char* old, const char* with);  // s.replace(old, with)
bool has_key(nb::handle obj, const char* key);  // key in obj

// The store's lists, read through `_load_agent_data` (by position).
nb::object load_list(Tarnwick& t, nb::handle agent_id, const char* which);

// ---------------------------------------------------------------- snapshots.cpp

// True when an agent id may select a history: not empty, ".", ".." and
// holding no "/", "\\" or NUL.  A refused id makes every history operation
// answer its fallback.
bool agent_id_safe(nb::handle agent_id);
// Log `error` at warning level on this module's logger (named after the
// module): "OP failed for agent AGENT: TYPE: TEXT".
void log_swallowed(const char* op, nb::handle agent_id, const nb::python_error& error);
// Run `body` (which selects the agent and uses the history) under the history
// lock; any ordinary error, a C++ one as the table of bridge/errors.h makes
// it, is logged at warning level and gives `fallback`.  A refused agent id
// gives `fallback` without calling the history.
template <class F>
nb::object guarded(Tarnwick& t, const char* op, nb::handle agent_id, nb::object fallback, F&& body) {
    if (!agent_id_safe(agent_id)) return fallback;
    nb::object result = fallback;
    br::report_ordinary(
        [&] {
            br::StoreLock::Guard g(*t.history_lock);
            result = body();
        },
        [&](nb::python_error& e) {
            result = fallback;
            log_swallowed(op, agent_id, e);
        });
    return result;
}
// A snapshot name as a commit name of the agent's history: "" stays "";
// 64 lower-case hex digits are used as they are; 8 to 63 lower-case hex digits
// name the one commit of the agent's log that begins with them.  Any other
// name (or a prefix that matches none or several) gives nullopt.  Call under
// the history lock, after selecting the agent.
std::optional<nb::object> resolve_commit(nb::handle dag, nb::handle name);

// ---------------------------------------------------------------- binding

void bind_records(nb::module_& m);
void bind_tarnwick(nb::module_& m);
void bind_view(nb::class_<Tarnwick>& cls);
void bind_files(nb::class_<Tarnwick>& cls);
void bind_snapshots(nb::class_<Tarnwick>& cls);

}  // namespace brivane::tarnwick
