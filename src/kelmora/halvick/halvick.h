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

#include "bridge/names.h"
#include "bridge/py.h"

namespace brivane::halvick {

namespace nb = nanobind;
namespace br = brivane::bridge;

struct Halvick {
    nb::object abs_root;  // os.path.abspath of the constructor's root
};

// ---------------------------------------------------------------- helpers (sessions.cpp)

// Interned key, attribute and keyword names, made once.
#define HALVICK_KEYS(X) \
    X(top_k, "top_k") X(lossless_restatement, "lossless_restatement") X(topic, "topic") X(keywords, "keywords") \
    X(memory_type, "memory_type") X(status, "status") X(extracted_facts, "extracted_facts") X(facts, "facts") \
    X(stored, "stored") X(type, "type") X(reason, "reason") X(should_remember, "should_remember") \
    X(recommendations, "recommendations") X(confidence, "confidence") X(reminders, "reminders") \
    X(check_memory, "check_memory") X(user_message_length, "user_message_length") X(warnings, "warnings") \
    X(has_issues, "has_issues") X(suggestions, "suggestions") X(stats, "stats") X(add_memory, "add_memory") \
    X(store, "store") X(total, "total") X(memories, "memories") X(semantic, "semantic") X(episodic, "episodic") \
    X(checkpoints, "checkpoints") X(status_ok, "OK") X(agent_id, "agent_id") X(content, "content") \
    X(persons, "persons") X(entities, "entities") X(importance, "importance") X(metadata, "metadata") \
    X(limit, "limit") X(offset, "offset") X(entry_ids, "entry_ids") X(count, "count") X(results, "results") \
    X(query, "query") X(id, "id") X(context, "context") X(sources, "sources") X(source_count, "source_count") \
    X(summary, "summary") X(topics, "topics") X(total_memories, "total_memories") \
    X(known_persons, "known_persons") X(recent_context, "recent_context") X(path, "path") X(nodes, "nodes") \
    X(error, "error") X(_sessions, "_sessions") X(recent_queries, "recent_queries") X(fs, "fs") \
    X(status_error, "ERROR") X(session_id, "session_id") X(started_at, "started_at") X(last_activity, "last_activity") \
    X(name, "name") X(checkpoint_type, "checkpoint_type") X(description, "description") \
    X(working_memory_count, "working_memory_count") X(conversation_summary, "conversation_summary") \
    X(key_points, "key_points") X(context_loaded, "context_loaded") X(message, "message") \
    X(checkpoint_created, "checkpoint_created") X(checkpoint_id, "checkpoint_id") \
    X(working_memory, "working_memory")
BRIVANE_NAME_TABLE(Keys, HALVICK_KEYS);
inline const Keys& keys() { return br::names<Keys>(); }
// The instance's members `store` (the memory store) and `fs` (the folder view), read again at every use.
inline nb::object store_of(nb::handle self) { return br::attr(self, keys().store); }
inline nb::object folders_of(nb::handle self) { return br::attr(self, keys().fs); }
// len(obj) as an int.
nb::int_ length(nb::handle obj);
// The local time formatted by strftime.
nb::str local_time(const char* format);

// ---------------------------------------------------------------- registration

void bind_sessions(nb::module_& m);  // SessionContext, Halvick, get_halvick
void bind_memory(nb::class_<Halvick>& cls);
void bind_heuristics(nb::class_<Halvick>& cls);

}  // namespace brivane::halvick
