// drosk: the coding context store.
//
// One CodingContextStore per storage root holds:
//   - the root layout, configuration and agent files (store.cpp),
//   - the chunk registry and the global symbol index (registry.cpp),
//   - the agents' file contexts (file_contexts.cpp),
//   - session activity and the token-savings, usage and cache reports (reports.cpp),
//   - symbol references, imports and importers (queries.cpp),
//   - invalidation, stale cleanup and agent administration (maintenance.cpp).
// Further operations of the class live in files of their own and register
// themselves through the bind_* functions declared at the end.
//
// Locking: every read-modify-write of a store file holds `lock` (a recursive
// thread lock plus an advisory lock on "index/.lock", so other instances and
// other processes on the root wait too) from before the read until after the
// durable rewrite.  The lock is never waited for with the GIL held (StoreLock
// releases it).  No other lock is taken while it is held.
//
// Caches (all guarded by `lock`): the registry and an agent's file contexts are
// kept as their serialised members, so a lookup parses one member and a
// rewrite joins the members instead of parsing and re-serialising the whole
// file.  A cache is trusted only while the file on disk is the one it was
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

namespace brivane::drosk {

namespace nb = nanobind;

// ---------------------------------------------------------------- disk.cpp

// Identity of a file as last read or written by this instance.  While the
// stamp is valid it keeps the file open, so its inode cannot be reused by a
// later file and "same inode, size and times" reliably means "same file".
class FileStamp {
public:
    FileStamp() = default;
    ~FileStamp();
    FileStamp(const FileStamp&) = delete;
    FileStamp& operator=(const FileStamp&) = delete;

    void reset();                          // unknown: matches nothing
    void set_missing();                    // the file was absent
    void adopt(int fd, const struct stat& st);
    // True when `path` is still the file (or still absent) this stamp recorded.
    bool matches(const std::string& path) const;
    // Record the file now at `path` (after this instance wrote it).
    void capture(const std::string& path);

private:
    enum class State { Unknown, Missing, Present } state_ = State::Unknown;
    dev_t dev_{};
    ino_t ino_{};
    off_t size_{};
    int64_t mtime_ns_ = 0, ctime_ns_ = 0;
    int fd_ = -1;
};

// Run `f` with the GIL released; exceptions cross back with the GIL held.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    std::exception_ptr ep;
    {
        nb::gil_scoped_release unlocked;
        try {
            return f();
        } catch (...) {
            ep = std::current_exception();
        }
    }
    std::rethrow_exception(ep);
}

// Whole file; nullopt when absent.  With `stamp`, the stamp records the file
// read (or its absence).  Call with the GIL held (it is released for the I/O).
std::optional<std::string> read_file(const std::string& path, FileStamp* stamp = nullptr);
// Durable rewrite (temporary file, sync, rename); `stamp` then records it.
void write_file(const std::string& path, std::string_view data, FileStamp* stamp = nullptr);
bool path_exists(const std::string& path);

// Parse a store file's bytes.  Bytes that are not UTF-8 raise the host's
// UnicodeDecodeError.  Text that is not JSON raises json.JSONDecodeError, or,
// with `tolerant`, gives an empty handle.
nb::object parse_json_bytes(std::string_view bytes, bool tolerant);
// True when the bytes would not load (not UTF-8, or not JSON).
bool json_damaged(std::string_view bytes);
// Before a file is overwritten without being read: when it is not the file
// `stamp` knows, read it and move it aside if it is damaged.
void guard_overwrite(nb::handle module, const std::string& path, const FileStamp& stamp);

// Move a damaged file aside (NAME.corrupt-TIMESTAMP) and log it.
void move_aside(nb::handle module, const std::string& path, const char* why);
void log_warning(nb::handle module, const std::string& msg);

// JSON as the store writes it: ASCII, two-space indent; `default_str` writes
// values JSON has no form for as their str().
std::string dump_indented(nb::handle v, bool default_str);
// Re-indent text dumped at level 0 for a place one level deeper.  Structural
// line breaks are the only line breaks in JSON output, so this is exact.
std::string nest(std::string_view s);
// json.dumps(list, indent=2) from members already nested one level.
std::string join_list(const std::vector<std::string>& items);
std::string join_object(const std::vector<std::string>& members);  // members: "key": value

// ---------------------------------------------------------------- paths

// Host path text <-> bytes for the file system (os.fsencode); nullopt when the
// text cannot name a file (unencodable, or an embedded NUL).
std::optional<std::string> fs_encode(nb::handle str);
nb::str fs_decode(std::string_view bytes);
// os.path.normpath of a str, as UTF-8 (surrogates passed through) and back.
std::string norm_key(nb::handle str);
nb::str key_to_str(std::string_view key);
std::string join_path(const std::string& a, std::string_view b);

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

// A JSON object or list file kept as its serialised members.
struct MemberCache {
    FileStamp stamp;
    bool loaded = false;
    std::vector<std::string> items;     // each nested one level deep
    // Objects: encoded key -> position.  Lists of records: unused.
    std::unordered_map<std::string, size_t> pos;
    // Lists of records: the normalised "file_path" of each record, or nullopt
    // when only the host can tell (not a map, or a path that is not text).
    std::vector<std::optional<std::string>> keys;
    // Objects: where the value starts inside each item.
    std::vector<size_t> value_at;

    void clear() {
        stamp.reset();
        loaded = false;
        items.clear();
        pos.clear();
        keys.clear();
        value_at.clear();
    }
};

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

    // File contexts per agent folder (bounded; see agent_cache()).
    std::unordered_map<std::string, std::unique_ptr<MemberCache>> contexts;

    MemberCache& agent_cache(const std::string& agent_dir);
};

// The C++ store behind a Python instance.
Store& store_of(nb::handle self);

// store.cpp
std::string agent_dir(Store& s, nb::handle agent_id);         // checks agent_id
void ensure_agent(Store& s, const std::string& dir);           // under the lock
std::string data_file(Store& s, const std::string& dir, nb::handle data_type);  // checks data_type
std::string timestamp_now();
std::string new_uuid4();

// registry.cpp: the chunk registry, under the lock (used by bulk.cpp).
std::string encode_key(nb::handle k);                     // json.dumps of a dict key
void add_member(MemberCache& c, std::string key, nb::handle value);
MemberCache& registry_sync(Store& s);                     // re-read when another writer changed it
void registry_write(Store& s);                            // durable rewrite from the members

// registry.cpp: the symbol index, under the lock.
nb::dict index_current(Store& s, nb::handle self);   // `_global_index`, reloaded if another writer changed the file
void index_save(Store& s, nb::handle self);
void index_remove(Store& s, nb::handle self, const std::string& key, bool save);
void index_update(Store& s, nb::handle self, const std::string& key, nb::handle symbols);

// file_contexts.cpp: the agent's file contexts, under the lock.
MemberCache& contexts_sync(Store& s, const std::string& dir);
void contexts_write(Store& s, const std::string& dir, MemberCache& c);
// Serialise a list's elements into `c` (file_contexts keys included).
void contexts_fill(MemberCache& c, nb::handle list);
inline constexpr size_t npos = static_cast<size_t>(-1);
// Position of the first record whose normalised "file_path" is `key`, or npos.
size_t find_first(MemberCache& c, const std::string& key);
// The normalised "file_path" of record i (TypeError for a path that is not text).
std::string record_key(MemberCache& c, size_t i);
nb::object parse_record(const std::string& text);
// obj.get(key, dflt): exact dicts directly, anything else through the host.
nb::object get_or(nb::handle obj, const char* key, nb::handle dflt);

// reports.cpp: shared by the reports and the maintenance operations.
// The agent's file context records, parsed (the agent is created if new).
nb::list contexts_records(Store& s, const std::string& dir);
// The agent's session records; call under the lock.
nb::list sessions_load(Store& s, const std::string& dir);
// The chunks of a record: none when "chunks" is absent or null, else its elements.
std::vector<nb::object> record_chunks(nb::handle rec);

// Registration of the class's methods, one function per file.
void bind_store(nb::class_<Store>& cls);
void bind_registry(nb::class_<Store>& cls);
void bind_file_contexts(nb::class_<Store>& cls);
void bind_reports(nb::class_<Store>& cls);
void bind_queries(nb::class_<Store>& cls);
void bind_maintenance(nb::class_<Store>& cls);
void bind_bulk(nb::class_<Store>& cls);
// Module-level helpers (the import scanner, for differential tests).
void bind_module_functions(nb::module_& m);

}  // namespace brivane::drosk
