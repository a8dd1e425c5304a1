// drosk: the coding context store.
//
// Files: module.cpp (the module definition), store.cpp (layout, configuration,
// agent folders, the class's registration), path_keys.cpp (normalised path
// keys), filehash.cpp (content hashes of files on disk); the store files
// themselves (stamps, member caches, move-aside) are shared/store_files.h.
//
// One CodingContextStore per storage root holds:
//   - the root layout, configuration and agent files (store.cpp),
//   - the chunk registry and the global symbol index (registry.cpp),
//   - the agents' file contexts (file_contexts.cpp),
//   - session activity and the token-savings, usage and cache reports (reports.cpp),
//   - symbol references, imports and importers (queries.cpp),
//   - invalidation, stale cleanup and agent administration (maintenance.cpp).
// Each of these files registers its operations through a bind_* function
// declared at the end.
//
// Locking: every read-modify-write of a store file holds `lock` (a recursive
// thread lock plus an advisory lock on "index/.lock", so other instances and
// other processes on the root wait too) from before the read until after the
// durable rewrite.  The lock is never waited for with the GIL held (StoreLock
// releases it).  No other lock is taken while it is held.
//
// Caches (all guarded by `lock`; see also kept.cpp for the parsed lists the
// retriever reads): the registry and an agent's file contexts are
// kept as their serialised members, so a lookup parses one member and a
// rewrite writes the members (straight to the file, without joining them)
// instead of parsing and re-serialising the whole file.  A cache is trusted only while the file on disk is the one it was
// built from (see FileStamp); a change by another instance or process makes
// the next operation re-read the file.
#pragma once

#include <nanobind/nanobind.h>

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/lock.h"
#include "bridge/py.h"
#include "shared/held_items.h"
#include "shared/kept_contexts.h"
#include "shared/store_files.h"

namespace brivane::drosk {

namespace nb = nanobind;

// ---------------------------------------------------------------- shared helpers

using bridge::add;
using bridge::compare;
using bridge::contains;
using bridge::fs_decode;
using bridge::fs_encode;
using bridge::get_or;
using bridge::join_path;
using bridge::owned;
using bridge::str_of;
using bridge::without_gil;
using shared::dump_indented;
using shared::FileStamp;
using shared::guard_overwrite;
using shared::join_list;
using shared::join_object;
using shared::json_damaged;
using shared::MemberCache;
using shared::move_aside;
using shared::nest;
using shared::nested_items;
using shared::parse_json_bytes;
using shared::path_exists;
using shared::read_file;
using shared::write_file;
using shared::write_list;
using shared::write_object;

// ---------------------------------------------------------------- path_keys.cpp

// os.path.normpath of a str, as UTF-8 (surrogates passed through) and back.
std::string norm_key(nb::handle str);
nb::str key_to_str(std::string_view key);

// ---------------------------------------------------------------- filehash.cpp

// SHA-256 hex of a regular file's text read as UTF-8 with ill-formed bytes
// replaced by U+FFFD and every line end (CR LF, CR, LF) read as LF; a BOM
// stays.  nullopt when the file cannot be opened or read, or is not a
// regular file (a folder, device or pipe).  Releases the GIL.
std::optional<std::string> text_hash_file(const std::string& path);
// The same transform over bytes in memory (for tests of the decoder).
std::string text_hash_bytes(std::string_view data);

// What a freshness check found at one path.
enum class FileState { Missing, Unreadable, Hashed };
struct FileCheck {
    FileState state = FileState::Missing;
    std::string hex;  // the text hash when Hashed
};
// Check many paths at once: a path that names nothing (or nullopt: a name the
// file system cannot hold) is Missing; one that exists but cannot be hashed as
// a regular file is Unreadable.  Runs on several native threads with the GIL
// released; call with the GIL held.
std::vector<FileCheck> check_files(const std::vector<std::optional<std::string>>& paths);

// ---------------------------------------------------------------- the store

// An agent's file-context list kept parsed for the retriever's searches
// (kept.cpp): the parse, the file it came from, and each record's text and
// the memory its parse holds, so a rebuild after a change parses only the
// records that changed.
struct KeptEntry {
    std::shared_ptr<shared::KeptContexts> snap;
    FileStamp stamp;
    std::vector<std::string> texts;
    std::vector<size_t> parse_bytes;  // by record
    size_t bytes = 0;                 // texts and parses
};

// Everything the store keeps of one agent folder between calls: its file
// contexts as members, and the parsed list kept for code search.
struct AgentKept {
    MemberCache contexts;
    KeptEntry list;
    uint64_t last_use = 0;
    size_t contexts_bytes = 0;  // as last counted
    bool counted = false;       // contexts_bytes is up to date
};
// A use of an agent's file contexts: keeps the agent's entry alive (and out of
// eviction) for as long as it is held, whatever calls are made meanwhile.
using ContextsPin = std::shared_ptr<MemberCache>;

// Everything kept for code search in one store (member caches, parsed lists
// and the retriever's data derived from them) stays within this many bytes,
// least recently used agents first out; the agent in use is always kept.
inline constexpr size_t kCodeSearchBudget = size_t(512) << 20;

struct Store {
    // File-system paths (bytes), set at construction.
    std::string root, agents, index, chunks, config, global_index, lock_file;
    // Shared with the Python-visible `_lock` handle, which must not keep the store alive.
    std::shared_ptr<brivane::bridge::StoreLock> lock = std::make_shared<brivane::bridge::StoreLock>();
    nb::object module;  // the drosk module: STALE_DAYS_THRESHOLD, ContextTreeBuilder, logger name

    MemberCache registry;
    // The symbol index: the dict last loaded into or saved from `_global_index`.
    FileStamp index_stamp;
    nb::object index_synced;
    bool index_dirty = false;  // changed in memory and not saved (save=False)
    // The index file's members as last written ("key": [paths], nested), in
    // file order, each with what it was made from: a member is reused while its
    // key, its list and the list's str elements are the same objects.
    struct IndexMember {
        nb::object key, list;            // unset: not reusable (not a str key with a list of str)
        shared::HeldItems paths;         // the list's items when its text was made
    };
    std::vector<std::string> index_members;
    std::vector<IndexMember> index_meta;

    // What is kept of each agent folder (see kept.cpp for the budget);
    // guarded by `lock`.
    std::unordered_map<std::string, std::shared_ptr<AgentKept>> kept_agents;
    uint64_t kept_clock = 0;

    // What is kept of the agent, made empty when new; marks the agent used.
    std::shared_ptr<AgentKept> agent(const std::string& agent_dir);
    // The agent's file contexts, made empty when new; marks the agent used.
    ContextsPin agent_cache(const std::string& agent_dir) {
        std::shared_ptr<AgentKept> a = agent(agent_dir);
        return ContextsPin(a, &a->contexts);
    }

    // File contexts waiting for `lock` (GIL-guarded): whichever caller gets
    // the lock next stores those of its agent folder with one rewrite (group
    // commit; see file_contexts.cpp).
    std::vector<struct PendingContext*> waiting;
    // Agent ids by folder, noted while `_load_agent_data` or
    // `_save_agent_data` is replaced (route.cpp).
    std::unordered_map<std::string, nb::object> routed_ids;
};

// The C++ store behind a Python instance.
Store& store_of(nb::handle self);

// route.cpp: the agent lists through a replaced `_load_agent_data` /
// `_save_agent_data` (see there).
struct AgentIo {
    bool load = false, save = false;  // which of the two goes through the instance
    nb::object self, agent_id;
    nb::object load_list(const char* data_type) const;
    void save_list(const char* data_type, nb::handle list) const;
};
void record_agent_io(nb::handle cls);
void note_agent(Store& s, const std::string& dir, nb::handle agent_id);  // by agent_dir
AgentIo routed(Store& s, const std::string& dir);
// Held by the store's own `_load_agent_data` and `_save_agent_data`: their
// reads and writes are the files'.
struct OwnAgentIo {
    OwnAgentIo();
    ~OwnAgentIo();
    OwnAgentIo(const OwnAgentIo&) = delete;
    OwnAgentIo& operator=(const OwnAgentIo&) = delete;
};

// store.cpp
std::string agent_dir(Store& s, nb::handle agent_id);         // checks agent_id
void ensure_agent(Store& s, const std::string& dir);           // under the lock
std::string data_file(Store& s, const std::string& dir, nb::handle data_type);  // checks data_type
std::string timestamp_now();

// registry.cpp: the chunk registry, under the lock (used by bulk.cpp).
std::string encode_key(nb::handle k);                     // json.dumps of a dict key
void add_member(MemberCache& c, std::string key, nb::handle value);
MemberCache& registry_sync(Store& s);                     // re-read when another writer changed it
void registry_write(Store& s);                            // durable rewrite from the members
nb::dict registry_entry(nb::handle chunk);                // the chunk map without its "vector"
// True when `_load_chunks` or `_save_chunks` was replaced (registrations and
// lookups then go through the instance).
bool registry_by_host(nb::handle self);
void record_registry_ops(nb::handle cls);
// True when `_update_global_index`, `_remove_from_global_index` or
// `_save_global_index` was replaced (index_* below then call the instance's).
bool index_by_host(nb::handle self);

// registry.cpp: the symbol index, under the lock.
nb::dict index_current(Store& s, nb::handle self);   // `_global_index`, reloaded if another writer changed the file
void index_save(Store& s, nb::handle self);
void index_remove(Store& s, nb::handle self, const std::string& key, bool save);
void index_update(Store& s, nb::handle self, const std::string& key, nb::handle symbols);
// The path under each of `symbols` in the index (in memory; not saved).
void index_add(Store& s, nb::handle self, const std::string& key, nb::handle symbols);

// file_contexts.cpp: the agent's file contexts, under the lock.
// With `parsed`: the list parsed from the file when it was read here (else unset).
ContextsPin contexts_sync(Store& s, const std::string& dir, nb::object* parsed = nullptr);
void contexts_write(Store& s, const std::string& dir, MemberCache& c);
// Serialise a list's elements into `c` (file_contexts keys included).
void contexts_fill(MemberCache& c, nb::handle list);
inline constexpr size_t npos = static_cast<size_t>(-1);
// Position of the first record whose normalised "file_path" is `key`, or npos.
size_t find_first(MemberCache& c, const std::string& key);
// The normalised "file_path" of record i (TypeError for a path that is not text).
std::string record_key(MemberCache& c, size_t i);
nb::object parse_record(const std::string& text);
// The fields both ways of storing a file context set last, in this order:
// language, agent_id, session_id, last_accessed_at (ts), token_estimate,
// file_modified_at (ts) and content_hash.
void set_context_fields(nb::handle rec, nb::handle language, nb::handle agent_id, nb::handle session_id,
                        nb::handle ts, nb::handle tokens, const std::string& hash);
// A record read once more: its "access_count" (0 when absent) plus one.
void count_access(nb::handle rec);
// Put a record's text (nested one level) at position `at`, or append it under
// `key` when `at` is npos.
void contexts_put(MemberCache& c, size_t at, const std::string& key, std::string text);

// reports.cpp: shared by the reports and the maintenance operations.
// The agent's file context records, parsed (the agent is created if new).
nb::list contexts_records(Store& s, const std::string& dir);
// The agent's session records; call under the lock.
nb::list sessions_load(Store& s, const std::string& dir);
// The chunks of a record: none when "chunks" is absent or null, else its elements.
std::vector<nb::object> record_chunks(nb::handle rec);

// Registration, one function per file.
void bind_imports(nb::module_& m);       // store.cpp: scarvel, fennock, ContextTreeBuilder, STALE_DAYS_THRESHOLD
void bind_lock_handle(nb::module_& m);   // store.cpp: _StoreLock
void bind_class(nb::module_& m);         // store.cpp: CodingContextStore, through the bind_* of each file below
void bind_store(nb::class_<Store>& cls);
void bind_registry(nb::class_<Store>& cls);
void bind_file_contexts(nb::class_<Store>& cls);
void bind_reports(nb::class_<Store>& cls);
void bind_queries(nb::class_<Store>& cls);
void bind_maintenance(nb::class_<Store>& cls);
void bind_folder_view(nb::class_<Store>& cls);  // folder_view.cpp
void bind_bulk(nb::class_<Store>& cls);
// kept.cpp: publish the kept file-context lists to the retriever.
void bind_kept(nb::module_& m);
// kept.cpp: drop least recently used agents until everything kept for code
// search fits the budget (and the number of agents its cap); entries in use
// stay.  Under the lock.
void trim_kept(Store& s);
// Module-level helpers (the import scanner, for differential tests).
void bind_module_functions(nb::module_& m);

}  // namespace brivane::drosk
