// yarbow: the memory vector store.
//
// One LocalYarbow per storage root keeps one JSON vector file per agent,
// ROOT/agents/SAFE_ID/vectors.json (a map from memory-entry id to a list of
// numbers, one line as json.dumps writes it), and searches lists of memory
// entries semantically, by keywords and by a hybrid of both:
//   - store.cpp:   the class: construction, attributes, paths and the vector
//                  operations (add, batch add, get, delete, stats, clear);
//   - cache.cpp:   per-agent native state: the cached rows with their
//                  contiguous copy of the vectors, file loads (stamped),
//                  durable saves from a snapshot, notices;
//   - search.cpp:  semantic and hybrid search;
//   - keyword.cpp: keyword search and the stop words;
//   - shared.cpp:  the process-wide store (get_yarbow / reset_yarbow).
//
// Python-visible state lives in the instance dict, set by the constructor in
// this order: `root_path` (pathlib.Path), `auto_embed`, `_lock`
// (threading.RLock), `_vector_cache` (dict: safe agent id -> that agent's
// dict of entry id -> vector object) and `embedding_client`.  They are read
// back from the instance at each use, so a caller may replace them.
//
// Native state per agent (Agent, keyed by the safe id) mirrors the cached
// dict: the rows in map order, each with its vector object, a native copy of
// its numbers in the agent's arena (float32 for array vectors, double for
// plain ones) and its JSON text once written.  The mirror is trusted only
// while `_vector_cache[safe]` is the very dict it was made with and holds as
// many entries; otherwise it is rebuilt from whatever the cache holds.  The
// store never changes a cached dict in place: every save installs a new one.
//
// Locks, outermost first:
//   1. the agent's StoreLock: a recursive thread lock plus an advisory file
//      lock on "SAFE_ID/.vectors.lock" in the agent's folder, held across each
//      load-change-save (add, batch add, delete, save, clear), so other
//      threads, instances and processes wait; reads never take it (reads
//      create nothing).  add_vector queues its vector before it waits, and
//      the caller that gets the lock saves every queued add at once (each
//      returns once the save holding its vector is durable);
//   2. `_lock` (host RLock), held around the rewrite of the file and the
//      installation of the new cached map.
// The embedding client is called before any of them is taken (its own lock
// stays innermost; get_stats takes it alone).  The agent table and every
// Agent are touched only with the GIL held; the GIL is released for file I/O
// and for the scan, which works on its own copy of row pointers while the
// arena that holds them is kept alive by a shared pointer (arenas only grow:
// rows are never rewritten in place).
//
// Another process may rewrite an agent's file.  Under the agent lock a change
// first compares the file with the one the cache came from (FileStamp); when
// it differs the file is loaded again, so no update is lost.  Reads make the
// same check (one stat of the path; a stamp holds no descriptor), so the next
// read after another instance's or process's write sees its vectors.  A file
// deleted from outside drops the cache (the next read answers as a fresh
// instance); a file that fails to load keeps the cache and the stamp of what
// failed, so the next change of the file is read.
#pragma once

#include <nanobind/nanobind.h>

#include "shared/agent_paths.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/lock.h"
#include "bridge/py.h"
#include "shared/group_commit.h"
#include "shared/held_items.h"
#include "shared/kept_text.h"
#include "shared/store_files.h"

namespace brivane::yarbow {

namespace nb = nanobind;

// ---------------------------------------------------------------- file identity

// Identity of an agent's file as this instance last read or wrote it
// (shared/store_files.h).
using shared::FileStamp;

// ---------------------------------------------------------------- rows

// Storage for the native copies of an agent's vectors.  Bytes below `used`
// are never written again, so a scan may read them without the GIL while
// new rows are appended above.
struct Arena {
    explicit Arena(size_t cap_bytes);
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    unsigned char* data = nullptr;
    size_t cap = 0;
    size_t used = 0;
};

enum class Kind : uint8_t {
    F32,   // a float32 array: numbers kept as float32
    F64,   // a plain vector of floats: numbers kept as double
    Host,  // anything else (integers, other objects): only the host computes with it
};

struct Row {
    nb::object id;    // the map key
    nb::object vec;   // the cached vector object
    Kind kind = Kind::Host;
    bool zero = false;     // every number is 0 (counts as missing)
    bool special = false;  // native score not to be trusted: always scored by the client
    uint32_t len = 0;
    std::shared_ptr<Arena> arena;  // F32 / F64: where the numbers are
    size_t off = 0;                // byte offset in the arena
    double norm = 0.0;             // native L2 norm (double)
    std::string key_json;          // the key as the file writes it
    // The numbers as the file writes them from `vec` (its _to_list): the
    // text read from the file when proven to be that, else made at the first
    // save that needs them; kept with the row.
    shared::Piece value_json;
    // A row of a load: its value's text in the bytes read (`read.owner`),
    // member `read_at` of `proof` (made on the pool's workers while the load
    // builds the rows), taken as value_json by the first save once proven.
    shared::Piece read;
    std::shared_ptr<shared::TextProof> proof;
    size_t read_at = 0;
    // Where the numbers came from, to tell whether the vector object (handed
    // out by get_vector, so changed in place by some callers) still holds
    // them: `buffer` for an array (searches read its live buffer), else the
    // plain vector's `data` list with its items as copied (held).
    bool buffer = false;
    nb::object data;
    std::shared_ptr<const shared::HeldItems> items;
    // An array of the array package read in place (array_live): the element
    // type object its numbers were copied under.
    nb::object array_descr;
    // The value as given to _save_vectors or as read from the file by the
    // change that loaded it: written as it is by that change's save (then
    // dropped).  Later saves write `vec`'s numbers.
    nb::object src;

    const float* f32() const { return reinterpret_cast<const float*>(arena->data + off); }
    const double* f64() const { return reinterpret_cast<const double*>(arena->data + off); }
};
using RowPtr = std::shared_ptr<Row>;

// What a search needs of a row, kept side by side for all rows of a state.
struct RowInfo {
    const void* data = nullptr;  // F32 / F64 numbers
    uint32_t len = 0;
    Kind kind = Kind::Host;
    bool zero = false, special = false;
    double norm = 0.0;
    PyObject* id = nullptr;     // the row's key (held by the row)
    PyObject* vec = nullptr;    // the row's vector object (held by the row)
    PyObject* descr = nullptr;  // the row's array_descr (held by the row), or null
};
inline RowInfo info_of(const Row& r) {
    RowInfo k;
    k.id = r.id.ptr();
    k.vec = r.vec.ptr();
    k.descr = r.array_descr.ptr();
    k.kind = r.kind;
    k.len = r.len;
    k.zero = r.zero;
    k.special = r.special;
    k.norm = r.norm;
    if (r.kind == Kind::F32) k.data = r.f32();
    else if (r.kind == Kind::F64) k.data = r.f64();
    return k;
}

// The rows' ids when all are exact str: an open-addressing table from the
// id's text to its row, built once per installed state, so a search looks up
// a caller's fresh id objects without hashing them the host's way or touching
// the map.
struct IdTable {
    struct Key {
        size_t off;       // in `text`
        Py_ssize_t len;   // code points
        int kind;         // bytes per code point
    };
    std::string text;  // every id's code units, one after the other
    // A slot holds the text of a short id itself, so that most lookups
    // touch one place only.
    static constexpr uint16_t kLong = 0xFFFF;
    // Aligned to its size: a slot lies within one cache line.
    struct alignas(32) Slot {
        uint64_t hash;   // 0: empty
        uint32_t row;
        uint16_t bytes;  // the id's code units' size when held here, else kLong
        uint8_t kind;    // bytes per code point
        uint8_t unused;
        char text[16];
    };
    static_assert(sizeof(Slot) == 32);
    std::vector<Slot> slots;
    std::vector<Key> keys;          // per row
    uint64_t mask = 0;
    bool usable = false;            // false: some id is not an exact str

    static uint64_t hash_of(const void* data, Py_ssize_t len, int kind);
    static uint64_t hash_str(PyObject* s) {
        return hash_of(PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s), int(PyUnicode_KIND(s)));
    }
    void build(const std::vector<RowPtr>& rows);
    // `prev` (made for rows[0, from)) with rows[from, end) added; false (and
    // nothing changed) when the table would be too full or some id is not
    // an exact str.
    bool extend(const IdTable& prev, const std::vector<RowPtr>& rows, size_t from);
    void add(size_t row, PyObject* s);
    // The row of an exact str whose hash_str is `h`, or -1.
    long find(PyObject* s, uint64_t h) const;
    // Whether `row` (< keys.size()) is the row of the exact str `s`: read
    // from the keys in row order, without the slots, for a caller whose
    // entries come in the rows' order.
    bool holds(size_t row, PyObject* s) const {
        const Key& k = keys[row];
        // Equal str objects have the same kind, length and code units.
        return k.len == PyUnicode_GET_LENGTH(s) && k.kind == int(PyUnicode_KIND(s)) &&
               std::memcmp(text.data() + k.off, PyUnicode_DATA(s), size_t(k.len) * size_t(k.kind)) == 0;
    }
    // Brings the first slot for `h`, the key entry of the row it holds or
    // that key's text towards the cache.
    void prefetch(uint64_t h) const { __builtin_prefetch(&slots[h & mask]); }
    void prefetch_entry(uint64_t h) const {
        const Slot& sl = slots[h & mask];
        if (sl.hash && sl.bytes == kLong) __builtin_prefetch(&keys[sl.row]);
    }
    void prefetch_key(uint64_t h) const {
        const Slot& sl = slots[h & mask];
        if (sl.hash && sl.bytes == kLong) __builtin_prefetch(text.data() + keys[sl.row].off);
    }
};

// The cached state of one agent, as installed in `_vector_cache`.
struct Cached {
    nb::object map;             // the dict in _vector_cache[safe]
    // When `map` was last found to hold the very keys and vector objects of
    // `rows` (GIL held).
    bridge::DictStamp map_seen;
    std::vector<RowPtr> rows;   // in map order
    std::vector<RowInfo> info;  // per row
    IdTable ids;
    nb::object index;           // dict: entry id -> position in rows
    FileStamp stamp;            // the file this state was read from or written to
    FileStamp failed;           // the file a later load failed on (while `stamp` is unknown)
};

// Shared: a reader keeps the state it found alive while another thread
// installs a new one.
using CachedPtr = std::shared_ptr<Cached>;

// One add_vector waiting for the agent's lock (group commit): whichever
// caller gets the lock writes every waiting add with one save.
struct PendingAdd : shared::Pending {
    nb::object id, vec;
    bool ok = false;    // saved (a failed save wrote its own notice; `err`: the add failed before)
};

struct Agent {
    std::vector<PendingAdd*> waiting;  // GIL-guarded
    nb::object safe;              // the safe id (str), key of _vector_cache
    std::string dir, file, lock_path;  // file-system paths (bytes)
    bridge::StoreLock lock;       // thread lock + advisory lock on lock_path
    CachedPtr cache;  // null while uncached
    std::shared_ptr<Arena> arena;   // where new rows go
    uint64_t gen = 0;               // bumped at every installation of a cache
    std::set<uint64_t> warned;      // vector lengths already warned about
};

struct Yarbow {
    Yarbow() = default;
    Yarbow(const Yarbow&) = delete;
    Yarbow& operator=(const Yarbow&) = delete;
    std::unordered_map<std::string, std::unique_ptr<Agent>> agents;  // by safe id (UTF-8)
};

// ---------------------------------------------------------------- cache.cpp

Yarbow& store_of(nb::handle self);
// The yarbow module that defined the class (create_vector, get_embedding_client).
nb::object module_global(const char* name);
void set_module(nb::handle m);
// The embedding module's classes and create_vector, kept at load.
void set_embedding(nb::handle emb);
nb::handle python_vector_type();
nb::handle client_type();
nb::handle embedding_create_vector();
// True when the vector functions of the module are the embedding module's own
// and the client's cosine_similarity is its client class's own (bridge/own.h).
bool native_client(nb::handle client);

// Attributes read from the instance at each use.
nb::object attr(nb::handle self, const char* name);

// The agent for `agent_id` (exact str, not empty), its paths made from the
// current root.  Touches no file.
Agent& agent_for(nb::handle self, nb::handle agent_id);
// The cached state when `_vector_cache` holds the agent (mirror rebuilt when
// needed), else null.  No file is read.
CachedPtr cached(nb::handle self, Agent& a);
// cached(), or null when the file is no longer the one the state was read
// from or written to, or the one a later load failed on (another instance or
// process rewrote or deleted it): one stat of the path.  A state of unknown
// origin (a map put into the cache by a caller) is served as it is.
CachedPtr cached_current(nb::handle self, Agent& a);
// cached_current(), else a load from the file (which caches it).  `parsed`, when given,
// receives the file's map as read (cold load) or stays empty.  Null when the
// agent has no file (a cache entry whose file was deleted is dropped) or no
// readable one and nothing cached (a failed load writes its notice and sets
// `failed`, when given); a cached state whose file no longer loads is served
// until the file changes again.
// `keep_src`: the rows of a load keep the values as read (Row::src), for the
// save of the change that loads them.
CachedPtr ensure_loaded(nb::handle self, Agent& a, nb::object* parsed = nullptr, bool* failed = nullptr,
                        bool keep_src = false);

// Under the agent's lock: the state matching the file now on disk (loaded
// again when another writer changed it).  `damaged` is set when the file
// exists but does not load: the next save moves it aside first.  `quiet`
// leaves out the load notice (the caller already reported this load).
// Rows it loads keep their values as read (Row::src).
CachedPtr sync_locked(nb::handle self, Agent& a, bool& damaged, bool quiet = false);

// A new row for `vec` (a vector object), its native copy appended to the
// agent's arena.  `id` is the key.
RowPtr make_row(Agent& a, nb::handle id, nb::handle vec);
// The cached rows with their id-to-row table, copied for a change (empty when
// uncached); `put` sets a row in place of the one with its id, or at the end.
struct RowsEdit {
    std::vector<RowPtr> rows;
    nb::dict at;
    explicit RowsEdit(const CachedPtr& c);
    void put(nb::handle id, RowPtr row);
};
// The numbers of a float32 / float64 array or of a plain vector of floats, as
// doubles; false for any other vector.
bool vector_numbers(nb::handle vec, std::vector<double>& out, bool& f32);
// The vector object create_vector makes of `list`.
nb::object create_vector(nb::handle list);
// _to_list: a new list of the vector's numbers.
nb::object to_list(nb::handle vector);

// Writes the rows as the agent's file and installs them as its cache (a new
// dict); call under the agent's lock with the agent's folder made.  A row
// holding `src` is written as that value, any other as its vector's numbers
// (kept text).  The file is written with writev from the rows' kept texts.
// When the rows begin with the current state's keys in place (an add or a
// replacement), the new state extends that state's index, row info and id
// table instead of making them again.
// False after a reported failure ("[Yarbow] Failed to save vectors: ..."),
// when neither the file nor the cache changed.
bool commit(nb::handle self, Agent& a, std::vector<RowPtr> rows, bool move_aside_first, bool report = true);
// Drops the values as read that the current state's rows keep (Row::src):
// only the change that loaded them writes them.
void drop_sources(Agent& a);
// True when the bytes load as a vector file (an object of lists of numbers).
bool loads_as_vectors(const std::string& bytes);
// Drops the agent's cache entry and native state.
void uncache(nb::handle self, Agent& a);

// "[Yarbow] " + text, one line on sys.stderr.
void notice(nb::handle text);
void notice(const std::string& text);
// notice(prefix + str(e)) for a host error.  The operations that turn every
// failure of a step into a notice (even a KeyboardInterrupt from the client)
// run that step through bridge::report_any with this as its report.
void notice_failure(const char* prefix, const nb::python_error& e);

// Memory entries: obj.get(key, dflt) (exact dicts directly, any other object
// through its own get); the entry's text
// ("lossless_restatement" when it tests true, else "content", else "").
nb::object get_or(nb::handle obj, const char* key, nb::handle dflt);
nb::object entry_text(nb::handle entry);
// A new dict holding the entry's top level, with `key` set to `value`
// (replaced in its place, or appended).
nb::object hit_of(nb::handle entry, const char* key, nb::handle value);
// Python slicing of a ranked list of n items by [:top_k].
size_t slice_end(nb::handle top_k, size_t n);

using bridge::without_gil;

// ---------------------------------------------------------------- searches

// keyword.cpp: keyword_search on checked arguments.
nb::list keyword_hits(nb::handle query, nb::handle memories, nb::handle top_k);

// cache.cpp: where an array row's numbers are now, read from the array's own
// header (no buffer export), or null when the array no longer has the
// element type, length and layout they were copied with (then ask for its
// buffer).
const void* array_live(const RowInfo& r);
// Brings the array header of the row (`header`) or the array's shape
// (`shape`, once its header is in the cache) towards the cache.
void prefetch_array(const RowInfo& r, bool shape);
// cache.cpp: the zero / special flags and norm of numbers whose sum of
// squares (in doubles) is `ss` (as make_row sets them).  `f64` numbers whose
// sum is 0 are looked at one by one (a square may underflow).
void classify(RowInfo& k, double ss);

// ---------------------------------------------------------------- registration

void bind_store(nb::module_& m);    // store.cpp: the class and its vector operations
void bind_search(nb::class_<Yarbow>& cls);   // search.cpp: semantic and hybrid search
// Records the class's own operations that searches decide on (after the class is defined).
void record_search_ops(nb::handle cls);
// replaced.cpp: the operations through the instance's `_load_vectors`,
// `_save_vectors` and `_to_list` when one of them was replaced (by_host).
// `_get_agent_path` and `_get_vectors_path` as the class defines them (replaced.cpp).
shared::AgentPathOps& agent_path_ops();
void record_replaceable(nb::handle cls);
bool by_host(nb::handle self);
// Creates the agent's folder (and its parents) when missing (store.cpp).
void make_agent_dir(Agent& a);
namespace host {
nb::object add_vector(nb::handle self, nb::handle agent_id, nb::handle entry_id, nb::handle text);
nb::object add_vectors_batch(nb::handle self, nb::handle agent_id, nb::handle entries);
nb::object get_vector(nb::handle self, nb::handle agent_id, nb::handle entry_id);
nb::object delete_vector(nb::handle self, nb::handle agent_id, nb::handle entry_id);
size_t count(nb::handle self, nb::handle agent_id);  // the number of entries of the loaded map
}  // namespace host
void bind_keyword(nb::class_<Yarbow>& cls);  // keyword.cpp: keyword search
nb::object stopwords();                      // keyword.cpp: the STOPWORDS frozenset
void bind_shared(nb::module_& m);   // shared.cpp: get_yarbow / reset_yarbow

}  // namespace brivane::yarbow
