// The memory object store: records (blobs, trees, commits) and their content
// hashes, the object store `Marvish` and the per-agent history `MemoryDAG`.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/own.h"

#include <optional>
#include <string>
#include <string_view>

#include "bridge/lock.h"
#include "bridge/names.h"
#include "bridge/py.h"

namespace brivane::marvish {

namespace nb = nanobind;
namespace br = brivane::bridge;

// ---------------------------------------------------------------- records

// The record classes and the enumeration.  They are made once per process by
// the first load of the module and shared by every later load, so a store
// built through either module name hands out records of the same classes.
struct RecordTypes {
    nb::object object_type, blob, entry, tree, commit;
};
RecordTypes& record_types();
// Creates the classes on the first call (named into `module_name`); later calls return them.
RecordTypes& ensure_record_types(nb::handle module_name);

enum class Kind { Blob, Tree, Commit };
// The record of that kind made from an object's map (None for another kind,
// an empty map or anything that is not a map).
nb::object typed_from(nb::handle obj_data, Kind kind);

// Interned key texts used by the dictionary forms and the result maps.
#define MARVISH_KEYS(X) \
    X(type, "type") X(content, "content") X(memory_type, "memory_type") X(importance, "importance") \
    X(tags, "tags") X(keywords, "keywords") X(persons, "persons") X(metadata, "metadata") \
    X(created_at, "created_at") X(mode, "mode") X(sha, "sha") X(path, "path") X(name, "name") \
    X(entries, "entries") X(tree, "tree") X(tree_sha, "tree_sha") X(parents, "parents") X(author, "author") \
    X(agent_id, "agent_id") X(message, "message") X(timestamp, "timestamp") X(stats, "stats") X(blob_s, "blob") \
    X(tree_s, "tree") X(commit_s, "commit") X(error, "error") X(added, "added") X(removed, "removed") \
    X(total, "total") X(total_a, "total_a") X(total_b, "total_b") X(from, "from") X(to, "to") \
    X(summary, "summary") X(staged, "staged") X(memories, "memories") X(current_agent, "current_agent") \
    X(head, "head") X(checked_out, "checked_out") X(commit, "commit") X(agent, "agent") \
    X(memory_count, "memory_count") X(score, "score")
BRIVANE_NAME_TABLE(Keys, MARVISH_KEYS);
const Keys& keys();

// Attribute of a record (any object: records are plain host objects).
inline nb::object field(nb::handle obj, PyObject* name) { return br::attr(obj, name); }

// Dictionary form of a record: the C++ form for the module's own classes, the
// object's own to_dict() otherwise.
nb::object record_to_dict(nb::handle rec);
// Canonical text of a map: sorted keys, default separators, ASCII only.
std::string canonical_json(nb::handle obj);
// True when `rec` is a blob, tree or commit (or of a subclass) whose
// `to_dict` and `sha` are its class's own: its name is the hash of the C++ form.
bool own_stored_record(nb::handle rec);
// Content hash of a record.
std::string record_sha(nb::handle rec);

// Rebuild a record from its dictionary form (the from_dict operations).
nb::object blob_from_dict(nb::handle cls, nb::handle data);
nb::object tree_from_dict(nb::handle cls, nb::handle data);
nb::object commit_from_dict(nb::handle cls, nb::handle data);

using br::str_of;
// prefix + name, as the host adds them.
using br::concat;
// A str holding at least one character.
bool non_empty_str(nb::handle v);

// ---------------------------------------------------------------- store

class Store {
public:
    explicit Store(nb::handle root_path);

    // Paths as bytes in the file-system encoding, and as the host sees them.
    std::string root, objects, refs, heads, tags, agents;
    nb::object root_s, objects_s, refs_s, heads_s, tags_s, agents_s;
    // Held across reference reads and writes, and by MemoryDAG across each of
    // its operations: a recursive thread lock plus a lock file "<root>/.lock".
    br::StoreLock lock;

    void ensure_dirs();
    // Removes the temporary files of interrupted writes whose writer process is gone.
    void remove_stale_temps();
    nb::object object_path(nb::handle sha);

    nb::object write_object(nb::handle obj_data, nb::handle sha);
    nb::object read_object(nb::handle sha);  // map or None
    bool object_exists(nb::handle sha);
    // The object's file holds the object of that name, whole (read and hashed).
    bool object_intact(const std::string& name);
    nb::object store_record(nb::handle rec);
    // Typed read; a name that is not text reads as absent.
    nb::object get_typed(nb::handle sha, Kind kind);

    // HEAD's commit; a symbolic HEAD is resolved by `self`'s `_resolve_ref`.
    nb::object get_head(nb::handle self);
    void set_head(nb::handle ref_or_sha, bool symbolic);
    nb::object resolve_ref(nb::handle ref_path);  // str or None
    void update_ref(nb::handle ref_path, nb::handle sha);
    // The references of one folder, each read by `self`'s `get` operation
    // (get_branch, get_tag or get_agent_head).
    nb::dict list_refs(nb::handle self, const char* prefix, const std::string& dir, br::OwnOp& get);
    // A path attribute set by a caller: the text and the host's value.
    static void set_path(std::string& bytes, nb::object& text, nb::handle value, const char* name);

    // Raises ValueError when `ref_path` is refused; returns its file path.
    std::string checked_ref_file(nb::handle ref_path);
    // Raises ValueError naming `arg` unless `agent_id` names one reference
    // file "refs/agents/<agent_id>": not empty, no ".." component, no control
    // character, and not ending in "/", "/." or "/.." (which name a folder).
    static void check_agent_id(nb::handle agent_id, const char* arg);
    // The reference path, checked (relative, below "refs", no ".."): nullopt when refused.
    static std::optional<std::string> ref_rel(nb::handle ref_path);

private:
    std::optional<std::string> ref_file(nb::handle ref_path);  // nullopt: refused
    std::optional<std::string> load_object(const std::string& name);  // inflated text; nullopt: absent
    void write_bytes(const std::string& name, std::string_view text);
};

// Object name check: ASCII letters and digits, at least three of them.
bool valid_object_name(nb::handle sha, std::string& out);

// ---------------------------------------------------------------- history

class Dag {
public:
    // `store_obj`: what the module's `Marvish` made of root_path.
    explicit Dag(nb::object made_store);
    // Sets the `store` attribute: any object; a Marvish (or a subclass's
    // instance) also becomes the store whose lock the history holds.
    void set_store(nb::handle v);
    nb::object store_obj;  // the `store` attribute
    nb::object home;       // the last Marvish `store` held (its lock serves the history)
    Store* store = nullptr;  // home's C++ side; null when no Marvish was ever held
    br::StoreLock own_lock;  // the history's lock while it never held a Marvish
    nb::list index;
    nb::object agent;  // str
    br::StoreLock& lock() { return store ? store->lock : own_lock; }
};

// The store's operations that its other operations and the history call
// through the instance when replaced (bridge/own.h); recorded with the class.
struct StoreOps {
    bridge::OwnOp exists{"object_exists"}, write{"write_object"}, read{"read_object"};
    bridge::OwnOp resolve{"_resolve_ref"}, update{"update_ref"};
    bridge::OwnOp store_blob{"store_blob"}, store_tree{"store_tree"}, store_commit{"store_commit"};
    bridge::OwnOp get_blob{"get_blob"}, get_tree{"get_tree"}, get_commit{"get_commit"};
    bridge::OwnOp get_agent_head{"get_agent_head"}, set_agent_head{"set_agent_head"};
    bridge::OwnOp get_branch{"get_branch"}, set_branch{"set_branch"}, create_tag{"create_tag"};
    bridge::OwnOp get_tag{"get_tag"}, list_branches{"list_branches"}, list_tags{"list_tags"};
    bridge::OwnOp ensure_dirs{"_ensure_dirs"};
};
StoreOps& store_ops();

// Registration, one function per file.
void bind_records(nb::module_& m);  // records.cpp: ObjectType, MemoryBlob, TreeEntry, CognitiveTree, MemoryCommit
void bind_store(nb::module_& m);    // store.cpp: Marvish
void bind_dag(nb::module_& m);      // dag.cpp: MemoryDAG

}  // namespace brivane::marvish
