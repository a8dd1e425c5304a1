// pelvane: the agent-facing facade of the coding half.
//
// A `Pelvane` owns one of each coding component on one storage root and
// answers the agent operations by calling them through the host, so that a
// component replaced on the instance (or a method replaced on the class) is
// the one used:
//   store      the coding context store      (drosk.CodingContextStore)
//   yarbow     the chunk vector store        (nimbrel.Nimbrel)
//   builder    the coding memory builder     (ottrin.Ottrin)
//   retriever  the hybrid code retriever     (quembly.Quembly)
//   lomber     the coding folder view        (tarnwick.Tarnwick)
//   _perf_tracker  {operation: {"total_ms", "count", "last_ms"}}, in memory
//
// Files:
//   module.cpp    the module body: sibling imports, the class
//   facade.cpp    the class: constructor, timing tracker and profile,
//                 pass-throughs, folder listing, snapshots, aliases
//   indexing.cpp  index_file, reindex_file, _ingest_file (local chunking)
//   search.cpp    search_codebase (call chain, purpose groups)
//   update.cpp    delta_update, invalidate_cache
//   summary.cpp   summarize_context
//   analysis.cpp  dependency_graph, usage_analysis, circular_dependency_check
//
// State: every attribute lives in the instance dictionary; the C++ object is
// empty.  No lock and no thread of its own: the components lock their files,
// and the tracker is updated by plain read-modify-write steps.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <string>

#include "bridge/py.h"

namespace brivane::pelvane {

namespace nb = nanobind;

struct Pelvane {};

// The module that first defined the class: its attributes are the component
// classes the constructor calls, and its package is where `scarvel` is found.
nb::handle home_module();
void set_home_module(nb::handle m);

// `from .NAME import ATTR`, relative to the home module's package.
nb::object import_sibling(const char* module, const char* attr);

// ---------------------------------------------------------------- host helpers

// obj.get(key, dflt): exact dicts directly, anything else through the host.
using bridge::get_or;
// obj[key] and obj[key] = value (bridge/py.h).
using bridge::get_item;
using bridge::set_item;
// The host's time.perf_counter() in seconds.
double perf_counter();
// self._record_perf(op, elapsed_ms), looked up on the instance.
void record_perf(nb::handle self, const char* op, double elapsed_ms);
// The text after the last "/" (os.path.basename on this host; anything but
// a str through the host's basename).
nb::object base_name(nb::handle path);
// The error map {"status": "error", "message": text}.
nb::dict error_map(nb::handle message);
nb::dict error_map(const char* message);
// Runs `body`.  An ordinary error (a host Exception, or a C++ error as the
// bridge's table makes it) becomes the error map with message prefix +
// str(error), which is returned; nullopt when `body` finished.  Interruptions
// and exits (KeyboardInterrupt, SystemExit) propagate.
std::optional<nb::dict> error_map_of(const char* prefix, const std::function<void()>& body);

// ---------------------------------------------------------------- files (indexing.cpp)

// What lies at a path: regular files and folders are present; devices,
// pipes and sockets are "special" and are answered like missing files.
enum class Presence { missing, special, present };
Presence presence_of(nb::handle file_path);
// Raised by read_text when the path no longer names a regular file.
struct NotRegular {};
// The file's text as the host reads it with encoding "utf-8", errors
// "replace" and universal newlines (a byte-order mark kept).
nb::object read_text(nb::handle file_path);
// The chunker's chunks of the file as maps, each without a summary given
// "Code unit: " and its name ("unnamed" without one).
nb::list chunk_locally(nb::handle scarvel_cls, nb::handle language, nb::handle file_path);

// ---------------------------------------------------------------- bindings

// Each file gives the definitions of its operations by name (bind_<area>);
// bind_pelvane adds them to the class in the class's own order, listed once
// in facade.cpp.
using Cls = nb::class_<Pelvane>;
using PH = nb::pointer_and_handle<Pelvane>;
using MethodDef = void (*)(Cls&);

// Defines NAME(self, agent_id, file_path, chunks=None) -> dict, answered by
// Op(self, agent_id, file_path, chunks).
using FileOp = nb::object (*)(nb::handle self, nb::handle agent_id, nb::handle file_path, nb::handle chunks);
template <FileOp Op>
void def_file_op(Cls& cls, const char* name, const char* doc) {
    const std::string sig =
        std::string("def ") + name + "(self, agent_id: str, file_path: str, chunks: list | None = None) -> dict";
    cls.def(name, [](PH s, nb::handle a, nb::handle p, nb::handle c) { return Op(s.h, a, p, c); },
            nb::arg("agent_id").none(), nb::arg("file_path").none(), nb::arg("chunks").none() = nb::none(),
            nb::sig(sig.c_str()), doc);
}
using Methods = std::vector<std::pair<std::string_view, MethodDef>>;

void bind_pelvane(nb::module_& m);
void bind_facade(Methods& m);    // facade.cpp: constructor, reports, snapshots, profile, aliases
void bind_analysis(Methods& m);  // analysis.cpp: dependency_graph, usage_analysis, circular_dependency_check
void bind_update(Methods& m);    // update.cpp: delta_update, invalidate_cache
void bind_summary(Methods& m);   // summary.cpp: summarize_context
void bind_indexing(Methods& m);  // indexing.cpp: index_file, reindex_file, _ingest_file
void bind_search(Methods& m);    // search.cpp: search_codebase

}  // namespace brivane::pelvane
