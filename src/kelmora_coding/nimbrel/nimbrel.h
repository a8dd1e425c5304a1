// nimbrel: the coding vector store.
//
// One Nimbrel per storage root keeps one JSON vector file per agent,
// ROOT/agents/SAFE_ID/vectors.json, a map from chunk hash to a list of
// numbers, and hands out each agent's map as a live Python dict:
//   - store.cpp:   construction, paths, the file (stamped reads through
//                  shared/store_files.h, parsed on native threads by
//                  shared/number_map.h; durable writes from a snapshot,
//                  move-aside), locks and logging; each member's text as
//                  read or written is kept beside its list (AgentState::kept)
//                  and the file is written with writev from those pieces;
//   - vectors.cpp: the operations on vectors (add, get, delete, clear, stats,
//                  and the private bulk store of the coding memory builder).
//
// Python-visible state lives in the instance dict, set at construction in this
// order: `root_path` (pathlib.Path), `_lock` (threading.RLock), `_vector_cache`
// (dict: safe agent id -> the agent's dict of hash -> list) and
// `embedding_client`.  The cached dicts and their lists are handed out by
// identity; a caller's change reaches the file at the agent's next write.
//
// Locks, outermost first:
//   1. the agent's thread lock (AgentState::lock, recursive, waited for with
//      the GIL released), held by every load, change and save of the agent;
//      callers that set members queue their change before they wait, and the
//      thread that gets the lock writes every queued change with one rewrite
//      (each caller returns once the rewrite holding its change is durable);
//   2. the agent's advisory file lock, "SAFE_ID/.vectors.lock" beside the
//      agent's file (never in "agents" itself), taken by every change and save
//      so another instance or process on the root waits; reads never take it,
//      so reads create nothing;
//   3. `_lock` (host RLock), held only while the instance's cache is updated
//      after a successful write.
// The embedding client is called before any of them is taken (its own lock
// stays innermost).  The table of agent states is touched only with the GIL
// held, which is what serialises access to it.
//
// Another process may rewrite an agent's file.  Under the file lock a change
// first compares the file with the one the cached map came from (FileStamp);
// when it differs the file is read again, so no update is lost.  Reads make
// the same check (one stat of the path, no descriptor held), so the next read
// after another instance's or process's write sees its vectors.  A read
// never changes a map it handed out: a file with other members gives a new
// cached map, in which the members whose text did not change keep their list
// objects (only the others are parsed); a same-bytes rewrite keeps the map.
// A deleted file drops the cache entry; a file that fails to load keeps the
// map and the stamp of what failed, so the next change of the file is read.
#pragma once

#include <nanobind/nanobind.h>

#include "shared/agent_paths.h"
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/lock.h"
#include "bridge/py.h"
#include "shared/group_commit.h"
#include "shared/held_items.h"
#include "shared/kept_text.h"
#include "shared/number_map.h"
#include "shared/store_files.h"

namespace brivane::nimbrel {

namespace nb = nanobind;

// Identity of an agent's file as this instance last read or wrote it.
using shared::FileStamp;
using bridge::without_gil;

// Kept texts (pieces of the file's bytes as read, or texts of their own)
// and the proof of the texts of a first read (shared/kept_text.h).
using shared::Piece;
using shared::TextProof;
using shared::own_piece;

// The serialised text of one member as last read or written, kept beside the
// list it was made from: still that member's text while the map holds the
// same list object with the same items (the kept tuple holds them, so an item
// replaced and freed can never be mistaken for the one written).  A re-read
// after another writer's change compares the new file's members with these
// texts and keeps the lists of those that did not change.
struct KeptText {
    nb::object key;    // the key object (the table is keyed by its address)
    nb::object list;   // the list read or written
    std::shared_ptr<const shared::HeldItems> items;  // its items then
    Piece key_json, value_json;
    // value_json is the member's text in the file as read: another writer may
    // have written its numbers otherwise than json.dumps does, so the next
    // write checks it against the writer's own text before using it (or
    // takes the proof made when it was read: `proof`, member `index`).
    bool as_read = false;
    std::shared_ptr<TextProof> proof;
    size_t index = 0;
};

// The agent's file as last read or written, when it is known: its bytes as
// pieces in order, and where each member's text (from its key to the end of
// its value) lies in them.
struct FileImage {
    struct Member {
        nb::object key;  // the key object of the cached map
        size_t at = 0, end = 0;
    };
    std::vector<Piece> pieces;
    std::vector<Member> members;  // in the file's order
    size_t open_end = 0, close_at = 0;  // just past the opening '{'; at the closing '}'
    size_t size = 0;
};

// A first read of an agent's file made ahead on a native thread
// (shared/vector_read_ahead.h): the bytes, their stamp and their scan.  One
// read of an agent's file is under way at a time: a search that starts while
// one is under way takes part in it, and when the last search that could
// use it ends without a load having taken it, what it read is dropped (at
// once, or by its task when it finishes).
struct ReadAhead {
    pid_t pid = ::getpid();  // the process whose pool reads it (a forked child never sees it end)
    int holders = 0;         // searches that may still take it (GIL-guarded)
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    bool orphaned = false;  // nobody will take it: its task drops what it read (guarded by mu)
    bool failed = false;  // an error while reading (or dropped): the load reads again and meets it itself
    bool found = false, plain = false;
    std::shared_ptr<shared::FileBlock> block;
    FileStamp stamp;
    shared::NumberMap scan;
};

// Per agent (by safe id): its locks and what the cached map was read from.
struct AgentState {
    bridge::StoreLock lock;  // thread part only (no path)
    int flock_fd = -1;       // held file lock; guarded by `lock`
    int flock_depth = 0;
    FileStamp stamp;         // valid for `stamped` only
    FileStamp failed;        // the file a re-read failed on (while `stamp` is unknown)
    nb::object stamped;      // the cached dict the stamp describes
    // Texts of the members last read or written, by key object; guarded by `lock`.
    std::unordered_map<PyObject*, KeptText> kept;
    // Changes waiting for `lock` (GIL-guarded): whichever thread gets the
    // lock next writes all of them with one rewrite (group commit).
    std::vector<struct PendingSets*> waiting;
    // A first read started ahead for the next load (GIL-guarded).
    std::shared_ptr<ReadAhead> ahead;
    // The file `stamp` describes, when known (guarded by `lock`).
    std::shared_ptr<const FileImage> image;
    // The proof of the texts of the last first read (guarded by `lock`).
    std::shared_ptr<TextProof> proof;
};

// One caller's members to set, waiting to be written (group commit).
struct PendingSets : shared::Pending {
    nb::dict sets;
};

struct Store {
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::string root;    // file-system bytes of root_path
    std::string agents;  // ROOT/agents
    nb::object root_path;  // pathlib.Path
    nb::object module;     // this module: `logger`, `get_embedding_client`
    std::unordered_map<std::string, std::unique_ptr<AgentState>> states;  // GIL-guarded
};

// One agent id, resolved.
struct Agent {
    nb::str key;            // the safe id: the cache key
    std::string dir, file, lock_file;
    AgentState* st = nullptr;
};

Store& store_of(nb::handle self);
// Checks agent_id (exact str, not empty) and resolves it.
Agent resolve(Store& s, nb::handle agent_id);

// Holds an agent's thread lock; lock_file() adds the advisory file lock.
class AgentGuard {
public:
    explicit AgentGuard(Agent& a);
    ~AgentGuard();
    AgentGuard(const AgentGuard&) = delete;
    AgentGuard& operator=(const AgentGuard&) = delete;
    void lock_file();  // creates the agent's folder when missing; errors raise

private:
    Agent& a_;
    bool file_ = false;
};

// The instance's cache dict (`_vector_cache`).
nb::dict cache_of(nb::handle self);

// `_load_vectors`: the cached map, or the file read (cached when it holds a map
// or null), or a new empty map.  Call with the agent's thread lock held.
nb::dict load(Store& s, nb::handle self, Agent& a);
// Under the file lock: the map a change starts from, refreshed in place when
// another writer changed the file since it was cached.  `cached` tells whether
// it is the cache entry.
nb::dict load_for_change(Store& s, nb::handle self, Agent& a, bool& cached);

// A change to apply to a map: members to set (insertion order = first
// appearance, value = last given) and keys to remove.
struct Change {
    nb::dict sets;
    nb::dict dels;  // key -> None
    bool empty() const { return nb::len(sets) == 0 && nb::len(dels) == 0; }
};

// Writes `m` with `c` applied to the agent's file (durably, from a snapshot
// taken with the GIL held and written with it released), moving a damaged
// file aside first.  On success applies `c` to `m` in place and makes `m` the
// cache entry; returns true.  On failure logs "[Nimbrel] Failed to save
// vectors: E", leaves `m` and the cache unchanged, stores the error in `*err`
// and returns false (`log` false: nothing logged).  Call under the agent's
// file lock.
bool write_change(Store& s, nb::handle self, Agent& a, nb::dict m, const Change& c, nb::object* err,
                  bool log = true);

// rewritten.cpp: the image of a file read whole (`owner` holds `bytes`; the
// map read from it, whose members are the scan's in order), or null when it
// is not an object; the image of the file written from `texts` (each
// member's key and value text, in order) for `members` (their keys).
std::shared_ptr<FileImage> image_of_read(std::shared_ptr<const void> owner, std::string_view bytes,
                                         const shared::NumberMap& scan, nb::handle map);
std::shared_ptr<FileImage> image_of_write(std::vector<FileImage::Member> members,
                                          const std::vector<std::pair<Piece, Piece>>& texts);
// After another writer replaced the agent's file: when `m` (the stamped map)
// still holds what the image says and the new file differs from the image
// in a few members changed in place or added at its end, or not at all,
// answers the map the cache now holds (`m` for the same bytes, else a new
// map with the unchanged members' lists and the changed members) and takes
// the new stamp.  A null handle: nothing changed, the caller reads the whole file.
nb::object reread_in_place(nb::handle self, Agent& a, nb::dict m);

// Publishes the table of shared/vector_read_ahead.h (store.cpp).
void publish_read_ahead();

// Logging through the module's `logger` (bridge/log.h) at error / warning level.
void log_error(Store& s, const std::string& msg);

// replaced.cpp: the operations through the instance's `_load_vectors`,
// `_save_vectors` and `_to_list` when one of them was replaced (by_host).
void record_replaceable(nb::handle cls);
// `_get_agent_path` and `_get_vectors_path` as the class defines them (store.cpp).
shared::AgentPathOps& agent_path_ops();
bool by_host(nb::handle self);
// {"agent_id", "vector_count", "dimension"} of a loaded map (replaced.cpp).
nb::dict stats_of(nb::handle agent_id, nb::handle m);
namespace host {
nb::object add_vector(Store& s, nb::handle self, nb::handle agent_id, nb::handle hash_id, nb::handle text);
void add_vector_raw(Store& s, nb::handle self, nb::handle agent_id, nb::handle hash_id, nb::handle vector);
nb::object get_vector(nb::handle self, nb::handle agent_id, nb::handle hash_id);
nb::dict get_vectors_batch(nb::handle self, nb::handle agent_id, nb::handle hash_ids);
// The number removed, or -1 when the save failed (the map left as it was).
long delete_vectors(Store& s, nb::handle self, nb::handle agent_id, nb::handle hash_ids);
nb::dict get_stats(nb::handle self, nb::handle agent_id);
}  // namespace host
void log_warning(Store& s, const std::string& msg);
// Raise a host exception object.
[[noreturn]] void raise(nb::object exc);

// Registration of the class's operations.
void bind_store(nb::class_<Store>& cls);
void bind_vectors(nb::class_<Store>& cls);

}  // namespace brivane::nimbrel
