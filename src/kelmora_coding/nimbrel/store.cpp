// Construction, paths, locks and the agent's vector file.
#include "nimbrel.h"

#include "shared/vector_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <algorithm>
#include <limits>
#include <thread>
#include <new>
#include <stdexcept>

#include "bridge/args.h"
#include "bridge/classes.h"
#include "bridge/errors.h"
#include "bridge/fast_path.h"
#include "bridge/internals.h"
#include "bridge/json.h"
#include "bridge/log.h"
#include "bridge/pyfmt.h"
#include "bridge/text.h"
#include "core/fileio.h"
#include "shared/number_map.h"
#include "shared/store_files.h"
#include "shared/tasks.h"
#include "shared/vector_read_ahead.h"

namespace brivane::nimbrel {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {
// The fast paths of the vector file (bridge/fast_path.h).
br::FastPath k_number_map{"nimbrel.number_map"};
br::FastPath k_kept_text{"nimbrel.kept_text"};
br::FastPath k_read_ahead{"nimbrel.read_ahead"};
}  // namespace

// ---------------------------------------------------------------- errors and logging

void raise(nb::object exc) {
    PyErr_SetRaisedException(exc.release().ptr());
    throw nb::python_error();
}

void log_error(Store& s, const std::string& msg) {
    br::log_with(nb::getattr(s.module, "logger"), br::LogLevel::error, msg);
}
void log_warning(Store& s, const std::string& msg) {
    br::log_with(nb::getattr(s.module, "logger"), br::LogLevel::warning, msg);
}

// ---------------------------------------------------------------- agents and locks

Store& store_of(nb::handle self) { return nb::cast<Store&>(self); }

shared::AgentPathOps& agent_path_ops() {
    static shared::AgentPathOps ops;
    return ops;
}

Agent resolve(Store& s, nb::handle agent_id) {
    br::arg_str(agent_id, "agent_id");
    Agent a;
    a.key = br::safe_id(agent_id, "agent_id");  // ValueError for ""
    // A safe id holds letters, digits, "-" and "_" only: always one plain name.
    std::string name = br::fs_encode_path(a.key);
    a.dir = s.agents + "/" + name;
    a.file = a.dir + "/vectors.json";
    // A subclass (or a replacement) may lay the agent's files out elsewhere.
    nb::object self = nb::find(s);
    if (self.is_valid()) shared::routed_agent_paths(agent_path_ops(), self, agent_id, a.dir, a.file);
    a.lock_file = a.dir + "/.vectors.lock";
    auto& slot = s.states[name];
    if (!slot) slot = std::make_unique<AgentState>();
    a.st = slot.get();
    return a;
}

AgentGuard::AgentGuard(Agent& a) : a_(a) { a_.st->lock.acquire(); }

AgentGuard::~AgentGuard() {
    AgentState& st = *a_.st;
    if (file_ && --st.flock_depth == 0) {
        core::release_lock_file(st.flock_fd);
        st.flock_fd = -1;
    }
    st.lock.release();
}

void AgentGuard::lock_file() {
    if (file_) return;
    AgentState& st = *a_.st;
    if (st.flock_depth == 0) {
        // Creates the agent's folder (and "agents") when missing.
        std::string path = a_.lock_file;
        st.flock_fd = without_gil([&] { return core::acquire_lock_file(path); });
    }
    ++st.flock_depth;
    file_ = true;
}

nb::dict cache_of(nb::handle self) {
    nb::object c = nb::getattr(self, "_vector_cache");
    if (!PyDict_Check(c.ptr())) {
        std::string msg = "Expected dict, got " + br::py_type_name(c);
        throw nb::type_error(msg.c_str());
    }
    return nb::borrow<nb::dict>(c);
}

// ---------------------------------------------------------------- reading

namespace {

// What reading an agent's file gave.
struct ReadResult {
    enum Kind { Missing, Map, Failed } kind = Missing;
    nb::dict map;           // Map: the parsed dict (a new one for null)
    bool damaged = false;   // Failed: the content (not the reading) failed
    std::string error;      // Failed: the error's text
    // Map: the texts of its members as read (empty when not all are known).
    std::unordered_map<PyObject*, KeptText> kept;
    // Map: the file's image, when it was read whole and every member is kept.
    std::shared_ptr<FileImage> image;
    // Map: the proof of its texts under way, when one was started.
    std::shared_ptr<TextProof> proof;
};

// The parsed content: a dict, or a new dict for null; a TypeError otherwise.
nb::dict as_map(nb::object v) {
    if (v.is_none()) return nb::dict();
    if (!PyDict_Check(v.ptr())) {
        std::string msg = "Expected dict, got " + br::py_type_name(v);
        throw nb::type_error(msg.c_str());
    }
    return nb::borrow<nb::dict>(v);
}

// Key texts of the kept members, for a re-read to find them by.
using KeptByText = std::unordered_map<std::string_view, const KeptText*>;

// Builds the map of a scanned vector file with the GIL held: str keys, lists
// of floats, the members' texts as pieces of the file's bytes (held by
// `owner`; copies of them when it is null).  Members the
// scan did not parse (unchanged since `old`) keep their list when the map
// `m` still holds it as kept; any member whose exact items only the host's
// reader can tell is read by it.  False when something is not the plain form
// after all (the caller then reads the whole file with the general reader).
bool build_map(std::string_view bytes, std::shared_ptr<const void> owner, const shared::NumberMap& scan,
               const KeptByText* old, nb::handle m, nb::dict& out, std::unordered_map<PyObject*, KeptText>& kept,
               const std::shared_ptr<TextProof>& proof = nullptr) {
    const char* base = bytes.data();
    const size_t whole = bytes.size();
    auto text = [&](size_t at, size_t n) { return std::string_view(base + at, n); };
    // A piece of the bytes, or a copy when they are not kept.
    auto piece = [&](std::string_view t) { return owner ? Piece{owner, t, whole} : own_piece(std::string(t)); };
    struct Made {
        nb::object key, list;
        std::shared_ptr<const shared::HeldItems> items;
        Piece key_json, value_json;
        bool keep = false, as_read = true;
        std::shared_ptr<TextProof> proof;
        size_t index = 0;
    };
    std::vector<Made> made;
    made.reserve(scan.size());
    const int gc_was_on = PyGC_Disable();
    struct GcBack {
        int on;
        ~GcBack() {
            if (on) PyGC_Enable();
        }
    } gc_back{gc_was_on};
    try {
        for (const shared::NumberMap::Part& part : scan.parts) {
            for (const shared::NumberMap::Member& mem : part.members) {
                Made x;
                std::string_view ktext = text(mem.key_at, mem.key_len);
                const KeptText* was = nullptr;
                if (mem.same) {
                    was = old->at(ktext);
                    PyObject* cur = m.is_valid() ? PyDict_GetItemWithError(m.ptr(), was->key.ptr()) : nullptr;
                    if (!cur && PyErr_Occurred()) throw nb::python_error();
                    if (cur == was->list.ptr() && was->items->same(cur)) {
                        x.key = was->key;
                        x.list = was->list;
                        x.items = was->items;
                        x.key_json = was->key_json;
                        x.value_json = was->value_json;
                        x.as_read = was->as_read;
                        x.proof = was->proof;
                        x.index = was->index;
                        x.keep = true;
                        made.push_back(std::move(x));
                        continue;
                    }
                }
                if (was) {
                    x.key = was->key;
                } else if (mem.plain_key) {
                    PyObject* k = PyUnicode_New(Py_ssize_t(mem.key_len - 2), 127);
                    if (!k) throw nb::python_error();
                    std::memcpy(PyUnicode_1BYTE_DATA(k), base + mem.key_at + 1, mem.key_len - 2);
                    x.key = nb::steal(k);
                } else {
                    x.key = br::json_loads(ktext);
                }
                std::string_view vtext = text(mem.value_at, mem.value_len);
                if (!mem.floats) {
                    x.list = br::json_loads(vtext);  // integers, numbers out of range, or a changed kept list
                    made.push_back(std::move(x));
                    continue;
                }
                const Py_ssize_t n = Py_ssize_t(mem.count);
                PyObject* list = PyList_New(n);
                if (!list) throw nb::python_error();
                x.list = nb::steal(list);
                const double* d = part.nums.data() + mem.first;
                for (Py_ssize_t i = 0; i < n; ++i) {
                    PyObject* f = PyFloat_FromDouble(d[i]);
                    if (!f) {
                        for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(PyList_GET_ITEM(list, j));
                        throw nb::python_error();
                    }
                    PyList_SET_ITEM(list, i, f);
                    Py_INCREF(f);  // the held items' reference, taken while the float is at hand
                }
                x.items = std::make_shared<const shared::HeldItems>(shared::HeldItems::given(list));
                x.key_json = mem.plain_key ? piece(ktext) : own_piece(br::json_dumps(x.key));
                x.value_json = piece(vtext);
                x.keep = true;
                x.proof = proof;
                x.index = made.size();
                made.push_back(std::move(x));
            }
        }
    } catch (nb::python_error&) {
        return false;  // the general reader raises the host's own error for the whole file
    }
    PyObject* d = br::internals::dict_presized(Py_ssize_t(made.size()));
    if (!d) throw nb::python_error();
    out = nb::steal<nb::dict>(d);
    for (Made& x : made)
        if (PyDict_SetItem(d, x.key.ptr(), x.list.ptr()) < 0) throw nb::python_error();
    kept.clear();
    // A key given twice keeps its first key object with the last value: no texts kept then.
    if (size_t(PyDict_GET_SIZE(d)) != made.size()) return true;
    kept.reserve(made.size());
    for (Made& x : made)
        if (x.keep)
            kept.emplace(x.key.ptr(), KeptText{.key = x.key,
                                               .list = x.list,
                                               .items = x.items,
                                               .key_json = std::move(x.key_json),
                                               .value_json = std::move(x.value_json),
                                               .as_read = x.as_read,
                                               .proof = std::move(x.proof),
                                               .index = x.index});
    return true;
}

// A read started ahead by the process this one was forked from: its task
// never ends here and its lock may be held, so it is left as it is (never
// waited for, never freed).
void left_by_parent(std::shared_ptr<ReadAhead>& r) {
    if (r && r->pid != ::getpid()) {
        new std::shared_ptr<ReadAhead>(std::move(r));  // deliberately kept
        r.reset();
    }
}

// Reads the agent's file.  A vector map is scanned on native threads and
// built in one pass; with `m` and `old` (a re-read), members whose text is
// the kept one are not parsed and keep their lists.  Anything else is read by
// the general reader.
ReadResult read_map(Agent& a, FileStamp& stamp, nb::handle m = nb::handle(), const KeptByText* old = nullptr) {
    ReadResult r;
    // A first read keeps the bytes read (the members' texts are pieces of
    // them).  A re-read reads into the thread's read block and copies out
    // the texts of the members that changed, or all the bytes when most did.
    std::shared_ptr<shared::FileBlock> block;
    std::optional<shared::FileBytes> again;
    std::string_view bytes;
    auto scan_held = std::make_shared<shared::NumberMap>();  // a proof of the texts may read it after this returns
    shared::NumberMap& scan = *scan_held;
    bool found = false, plain = false;
    auto failed = [&](bool damaged) {
        return [&r, &stamp, &a, damaged](nb::python_error& e) {
            // The stamp records the file that failed (what the read met, or
            // whatever is at the path now), so its next change is seen.
            if (!stamp.known()) stamp.note(a.file);
            r.kind = ReadResult::Failed;
            r.damaged = damaged;
            r.error = br::error_text(e);
        };
    };
    shared::SameValue same = [old](std::string_view key, std::string_view rest) -> size_t {
        auto it = old->find(key);
        if (it == old->end()) return 0;
        std::string_view kept = it->second->value_json.text;
        return rest.size() >= kept.size() && std::memcmp(rest.data(), kept.data(), kept.size()) == 0 ? kept.size()
                                                                                                  : 0;
    };
    std::string path = a.file;
    const bool reread = old && !old->empty();
    // A first read made ahead serves while the file keeps the stamp it was
    // read with (anything else is read again here).
    std::shared_ptr<ReadAhead> ahead = std::move(a.st->ahead);
    left_by_parent(ahead);
    if (reread) ahead.reset();
    if (!br::report_ordinary(
            [&] {
                without_gil([&] {
                    if (ahead) {
                        std::unique_lock<std::mutex> lk(ahead->mu);
                        ahead->orphaned = false;  // taken: its task keeps what it reads
                        ahead->done_cv.wait(lk, [&] { return ahead->done; });
                        if (ahead->failed || !ahead->found || !ahead->stamp.matches(path)) ahead.reset();
                    }
                    if (ahead) {
                        block = std::move(ahead->block);
                        bytes = block->view();
                        stamp.swap(ahead->stamp);
                        scan = std::move(ahead->scan);
                        found = true;
                        plain = ahead->plain;
                    } else if (reread) {
                        again.emplace();
                        found = shared::read_file_nogil(path, *again, &stamp);
                        if (found) bytes = again->view();
                    } else {
                        block = std::make_shared<shared::FileBlock>();
                        found = shared::read_file_block_nogil(path, *block, &stamp);
                        if (found) bytes = block->view();
                    }
                    if (found && !ahead)
                        plain = k_number_map.open() && shared::scan_number_map(bytes, scan, reread ? &same : nullptr);
                    if (plain && reread) {
                        size_t changed = 0;
                        for (const auto& part : scan.parts)
                            for (const auto& mem : part.members)
                                if (!mem.same) changed += mem.value_len;
                        if (2 * changed > bytes.size()) {
                            block = std::make_shared<shared::FileBlock>();
                            block->assign(bytes);
                            bytes = block->view();
                        }
                    }
                });
            },
            failed(false)) ||
        !found)
        return r;
    br::report_ordinary(
        [&] {
            std::shared_ptr<TextProof> proof;
            if (plain && block && !reread) r.proof = proof = shared::start_text_proof(block, bytes, scan_held);
            if (!plain || !build_map(bytes, block, scan, old, m, r.map, r.kept, proof)) {
                r.kept.clear();
                r.map = as_map(br::json_loads_text_file(bytes));
            } else if (block && !reread && r.kept.size() == scan.size()) {
                r.image = image_of_read(block, bytes, scan, r.map);
            }
            r.kind = ReadResult::Map;
        },
        failed(true));
    return r;
}

// Texts kept in file blocks mostly no longer used (of which only a few
// members are still kept) move to texts of their own, so a block is not held
// for a few of its members.
void compact_kept(AgentState& st) {
    std::vector<Piece*> pieces;
    pieces.reserve(2 * st.kept.size());
    for (auto& [k, kt] : st.kept) {
        pieces.push_back(&kt.key_json);
        pieces.push_back(&kt.value_json);
    }
    shared::compact_pieces(pieces);
}

// True when `m` and `n` hold the very same keys and lists, in the same order.
bool same_members(PyObject* m, PyObject* n) {
    if (PyDict_GET_SIZE(m) != PyDict_GET_SIZE(n)) return false;
    Py_ssize_t i = 0, j = 0;
    PyObject *k1, *v1, *k2, *v2;
    while (PyDict_Next(m, &i, &k1, &v1)) {
        if (!PyDict_Next(n, &j, &k2, &v2) || k1 != k2 || v1 != v2) return false;
    }
    return true;
}

// Reads the agent's file again after another writer changed it and answers
// the map the cache now holds.  A map handed out is never changed by a read:
// a file with other members gives a new map (members whose text did not
// change keep their lists and kept texts) that becomes the cache entry; a
// file with the same members (a same-bytes rewrite) keeps `m`.  A missing
// file drops the cache entry and answers a null handle (a fresh instance
// caches nothing either).  A file that fails to load is logged and leaves
// `m` cached; the stamp of what failed is kept, so the file is read again
// once it changes (a damaged file is moved aside before the next write).
nb::object refresh(Store& s, nb::handle self, Agent& a, nb::dict m) {
    AgentState& st = *a.st;
    FileStamp probe;
    KeptByText old;
    old.reserve(st.kept.size());
    for (auto& [k, kt] : st.kept) old.emplace(kt.key_json.text, &kt);
    ReadResult r = read_map(a, probe, m, &old);
    st.image.reset();
    if (r.kind == ReadResult::Failed) {
        log_error(s, "[Nimbrel] Failed to load vectors: " + r.error);
        st.stamp.reset();
        st.failed.swap(probe);
        st.stamped = m;
        return m;
    }
    st.failed.reset();
    nb::dict cache = cache_of(self);
    if (r.kind == ReadResult::Missing) {
        PyObject* was = nullptr;
        br::check_status(PyDict_Pop(cache.ptr(), a.key.ptr(), &was));
        Py_XDECREF(was);
        st.stamp.reset();
        st.stamped = nb::object();
        st.kept.clear();
        return nb::object();
    }
    // The kept texts now describe the lists just read (or none were kept).
    st.kept.swap(r.kept);
    r.kept.clear();
    compact_kept(st);
    nb::dict now = same_members(m.ptr(), r.map.ptr()) ? m : r.map;
    cache[a.key] = now;
    st.stamp.swap(probe);
    st.stamped = now;
    return now;
}

// True when the file is no longer the one the cached map was read from or
// written to, or the one a failed read met (its writer has finished since).
bool file_moved_on(const AgentState& st, const std::string& path) {
    if (st.stamp.known()) return !st.stamp.matches(path);
    return st.failed.known() && !st.failed.matches(path);
}

}  // namespace

nb::dict load(Store& s, nb::handle self, Agent& a) {
    nb::dict cache = cache_of(self);
    PyObject* hit = nullptr;
    br::check_status(PyDict_GetItemRef(cache.ptr(), a.key.ptr(), &hit));
    AgentState& st = *a.st;
    if (hit) {
        nb::object v = nb::steal(hit);
        if (!PyDict_Check(hit)) {
            std::string msg = "Expected dict, got " + br::py_type_name(v);
            throw nb::type_error(msg.c_str());
        }
        nb::dict m = nb::borrow<nb::dict>(v);
        // The map read or written last: another instance or process may have
        // rewritten the file since (one stat tells).
        if (st.stamped.is(m) && file_moved_on(st, a.file)) {
            nb::object now = reread_in_place(self, a, m);
            if (!now.is_valid()) now = refresh(s, self, a, m);
            return now.is_valid() ? nb::borrow<nb::dict>(now) : nb::dict();
        }
        return m;
    }
    FileStamp probe;
    ReadResult r = read_map(a, probe);
    if (r.kind == ReadResult::Missing) return nb::dict();
    if (r.kind == ReadResult::Failed) {
        log_error(s, "[Nimbrel] Failed to load vectors: " + r.error);
        return nb::dict();
    }
    cache[a.key] = r.map;
    // Hand the stamp over: it now describes the cached map.
    st.stamp.swap(probe);
    st.failed.reset();
    st.stamped = r.map;
    st.kept.swap(r.kept);
    st.image = std::move(r.image);
    st.proof = std::move(r.proof);
    return r.map;
}

nb::dict load_for_change(Store& s, nb::handle self, Agent& a, bool& cached) {
    nb::dict cache = cache_of(self);
    AgentState& st = *a.st;
    nb::dict m = load(s, self, a);  // the cache entry (TypeError when not a map)
    PyObject* entry = PyDict_GetItemWithError(cache.ptr(), a.key.ptr());
    if (!entry && PyErr_Occurred()) throw nb::python_error();
    cached = entry == m.ptr();
    // The file the map came from, or the damaged one a read met and logged
    // (the write moves it aside).
    if (!cached || (st.stamped.is(m) && (st.stamp.known() ? st.stamp.matches(a.file) : st.failed.matches(a.file))))
        return m;
    // Another writer changed the file since this map was read or written (or
    // this map was put into the cache by a caller): take the file's content.
    nb::object now = reread_in_place(self, a, m);
    if (!now.is_valid()) now = refresh(s, self, a, m);
    if (now.is_valid()) return nb::borrow<nb::dict>(now);
    cached = false;  // the file is gone: the change starts from nothing
    return nb::dict();
}

// ---------------------------------------------------------------- reading ahead

namespace {

// A read started ahead, as its starter holds it.
struct AheadToken {
    nb::object owner;  // the store instance: keeps its agent states
    AgentState* st;
    std::shared_ptr<ReadAhead> read;
};

void* start_read_ahead(PyObject* vectors, PyObject* agent_id) {
    if (!k_read_ahead.open()) return nullptr;
    try {
        nb::handle self(vectors);
        if (!nb::isinstance<Store>(self) || by_host(self)) return nullptr;
        if (!PyUnicode_CheckExact(agent_id) || PyUnicode_GET_LENGTH(agent_id) == 0) return nullptr;
        Store& s = store_of(self);
        // The instance's own cache dict, looked up without host code.
        nb::object cache_obj = br::instance_attr(self, "_vector_cache");
        PyObject* cache = cache_obj.ptr();
        if (!cache || !PyDict_CheckExact(cache)) return nullptr;
        Agent a = resolve(s, agent_id);
        PyObject* hit = PyDict_GetItemWithError(cache, a.key.ptr());
        if (hit || PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
        std::shared_ptr<ReadAhead>& cur = a.st->ahead;
        left_by_parent(cur);
        if (cur) {
            // One read at a time: a read under way (or done, for a search
            // still under way) serves this search too.
            bool usable;
            {
                std::lock_guard<std::mutex> g(cur->mu);
                usable = !(cur->done && cur->failed);
                if (usable) cur->orphaned = false;
            }
            if (usable) {
                ++cur->holders;
                return new AheadToken{nb::borrow(self), a.st, cur};
            }
            cur.reset();  // failed or dropped: start again
        }
        auto r = std::make_shared<ReadAhead>();
        std::string path = a.file;
        const bool started = shared::run_detached([r, path] {
            try {
                r->block = std::make_shared<shared::FileBlock>();
                r->found = shared::read_file_block_nogil(path, *r->block, &r->stamp);
                if (r->found)
                    r->plain = k_number_map.open() && shared::scan_number_map(r->block->view(), r->scan, nullptr);
            } catch (...) {
                r->failed = true;
            }
            // What nobody will take is freed here, outside the lock.
            std::shared_ptr<shared::FileBlock> unused;
            shared::NumberMap unused_scan;
            {
                std::lock_guard<std::mutex> g(r->mu);
                r->done = true;
                if (r->orphaned) {
                    unused = std::move(r->block);
                    unused_scan = std::move(r->scan);
                    r->failed = true;
                }
                r->done_cv.notify_all();
            }
        });
        if (!started) return nullptr;
        r->holders = 1;
        cur = r;
        return new AheadToken{nb::borrow(self), a.st, std::move(r)};
    } catch (nb::python_error&) {
        return nullptr;  // an id the load itself will refuse
    } catch (std::exception&) {
        return nullptr;
    }
}

// A search ends.  When no load took its read and no other search may take
// it, the read's result is dropped now, or by its task once it is done (no
// second read of the file starts while it is under way).
void end_read_ahead(void* token) {
    auto* t = static_cast<AheadToken*>(token);
    std::shared_ptr<ReadAhead>& cur = t->st->ahead;
    if (t->read->pid != ::getpid()) {
        // Started by the process this one was forked from: its lock is never touched.
        if (cur == t->read) left_by_parent(cur);
        left_by_parent(t->read);
    } else if (cur == t->read && --cur->holders == 0) {
        bool done;
        {
            std::lock_guard<std::mutex> g(cur->mu);
            done = cur->done;
            if (!done) cur->orphaned = true;
        }
        if (done) cur.reset();
    }
    delete t;
}

const shared::VectorReadAheadApi g_read_ahead{shared::kVectorReadAheadVersion, &start_read_ahead, &end_read_ahead};

}  // namespace

void publish_read_ahead() { shared::publish_module_api(shared::kVectorReadAheadKey, &g_read_ahead); }

// ---------------------------------------------------------------- writing

namespace {

// The map as it will be written, taken with the GIL held.  A member whose
// list is the one last written with the same items reuses its kept text;
// other vectors of exact floats are kept as numbers and formatted later
// without the GIL; any other value (and every new key) is serialised by the
// JSON writer right away.
struct Snapshot {
    struct Member {
        nb::object key, list;  // list and items: a list of exact floats (kept after the write)
        std::shared_ptr<const shared::HeldItems> items;
        Piece key_json, value_json;   // value_json empty: formatted from nums[begin, end)
        size_t begin = 0, end = 0;
        bool reused = false;          // its kept text (still in AgentState::kept) is reused
        // value_json is the text read for this list: used once proven to be
        // what the writer makes of its items (prove_as_read), else formatted.
        bool as_read = false;
    };
    std::vector<Member> members;
    std::vector<double> nums;
    std::optional<std::string> whole;  // the whole text, for maps with keys that are not str
};

void add_member(Snapshot& snap, const AgentState& st, nb::handle k, nb::handle v, bool keep) {
    Snapshot::Member mem;
    mem.key = nb::borrow(k);
    PyObject* o = v.ptr();
    auto it = keep ? st.kept.find(k.ptr()) : st.kept.end();
    if (it != st.kept.end()) {
        mem.key_json = it->second.key_json;
        if (it->second.list.ptr() == o && it->second.items->same(o)) {
            const KeptText& kt = it->second;
            mem.list = kt.list;
            mem.items = kt.items;
            mem.value_json = kt.value_json;
            // A text read and proven is kept anew as the writer's own.
            mem.as_read = kt.as_read && !(kt.proof && kt.proof->proven(kt.index));
            mem.reused = !kt.as_read;
            snap.members.push_back(std::move(mem));
            return;
        }
    } else {
        mem.key_json = own_piece(br::json_dumps(k));
    }
    bool fast = keep && PyList_CheckExact(o);
    if (fast) {
        Py_ssize_t n = PyList_GET_SIZE(o);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!PyFloat_CheckExact(PyList_GET_ITEM(o, i))) {
                fast = false;
                break;
            }
        if (fast) {
            mem.list = nb::borrow(v);
            mem.items = std::make_shared<const shared::HeldItems>(o);
            mem.begin = snap.nums.size();
            for (Py_ssize_t i = 0; i < n; ++i) snap.nums.push_back(PyFloat_AS_DOUBLE(PyList_GET_ITEM(o, i)));
            mem.end = snap.nums.size();
        }
    }
    if (!fast) mem.value_json = own_piece(br::json_dumps(v));
    snap.members.push_back(std::move(mem));
}

// The texts read of the snapshot's lists (kept while the lists hold the items
// read from them) are used as they are when they are what the writer makes
// of those items; any other is dropped and its numbers are taken for
// formatting.  The texts are compared number by number on native threads,
// with no text made, while the calling thread holds the GIL (so no host
// thread changes the lists meanwhile).
void prove_as_read(Snapshot& snap) {
    std::vector<size_t> todo;
    for (size_t i = 0; i < snap.members.size(); ++i)
        if (snap.members[i].as_read) todo.push_back(i);
    if (todo.empty()) return;
    std::vector<char> good(todo.size());
    constexpr size_t per_task = 64;
    shared::run_blocks(todo.size(), per_task, shared::core_helpers(), [&](size_t begin, size_t e) {
        for (size_t j = begin; j < e; ++j) {
            PyObject* list = snap.members[todo[j]].list.ptr();
            good[j] = shared::is_json_float_list(snap.members[todo[j]].value_json.text, &PyList_GET_ITEM(list, 0),
                                                 size_t(PyList_GET_SIZE(list)));
        }
    });
    for (size_t j = 0; j < todo.size(); ++j) {
        auto& mem = snap.members[todo[j]];
        if (good[j]) continue;
        mem.as_read = false;
        mem.value_json = Piece();
        PyObject* o = mem.list.ptr();
        mem.begin = snap.nums.size();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) snap.nums.push_back(PyFloat_AS_DOUBLE(PyList_GET_ITEM(o, i)));
        mem.end = snap.nums.size();
    }
}

Snapshot take_snapshot(nb::dict m, const Change& c, const AgentState& st) {
    // Hold the members first: serialising may run host code that changes `m`.
    std::vector<std::pair<nb::object, nb::object>> items;
    items.reserve(size_t(nb::len(m)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool str_keys = true;
    while (PyDict_Next(m.ptr(), &pos, &k, &v)) {
        items.emplace_back(nb::borrow(k), nb::borrow(v));
        if (!PyUnicode_CheckExact(k)) str_keys = false;
    }
    std::vector<std::pair<nb::object, nb::object>> out;
    out.reserve(items.size() + size_t(nb::len(c.sets)));
    for (auto& [key, val] : items) {
        if (nb::len(c.dels) && PyDict_Contains(c.dels.ptr(), key.ptr()) == 1) continue;
        PyObject* nv = nullptr;
        if (nb::len(c.sets) && PyDict_GetItemRef(c.sets.ptr(), key.ptr(), &nv) < 0) throw nb::python_error();
        out.emplace_back(key, nv ? nb::steal(nv) : val);
    }
    pos = 0;
    while (PyDict_Next(c.sets.ptr(), &pos, &k, &v)) {
        int in = PyDict_Contains(m.ptr(), k);
        if (in < 0) throw nb::python_error();
        if (!in) out.emplace_back(nb::borrow(k), nb::borrow(v));
    }
    Snapshot snap;
    if (!str_keys) {
        // json.dumps turns such keys into text; let the writer do it whole.
        nb::dict tmp;
        for (auto& [key, val] : out) tmp[key] = val;
        snap.whole = br::json_dumps(tmp);
        return snap;
    }
    snap.members.reserve(out.size());
    const bool keep = k_kept_text.open();
    for (auto& [key, val] : out) add_member(snap, st, key, val, keep);
    prove_as_read(snap);
    return snap;
}

// The value texts still missing, formatted on a few native threads.  Needs no GIL.
void format_missing(Snapshot& snap) {
    std::vector<size_t> todo;
    for (size_t i = 0; i < snap.members.size(); ++i)
        if (!snap.members[i].value_json) todo.push_back(i);
    std::vector<std::string> made(todo.size());
    constexpr size_t per_task = 32;
    shared::run_blocks(todo.size(), per_task, shared::core_helpers(), [&](size_t begin, size_t e) {
        for (size_t j = begin; j < e; ++j) {
            auto& mem = snap.members[todo[j]];
            made[j] = shared::json_float_list(snap.nums.data() + mem.begin, mem.end - mem.begin);
        }
    });
    for (size_t j = 0; j < todo.size(); ++j) snap.members[todo[j]].value_json = own_piece(std::move(made[j]));
}

// The kept text of a member as written: the writer's own.
KeptText written_text(const Snapshot::Member& mem) {
    return KeptText{.key = mem.key,
                    .list = mem.list,
                    .items = mem.items,
                    .key_json = mem.key_json,
                    .value_json = mem.value_json,
                    .as_read = false,
                    .proof = nullptr,
                    .index = 0};
}

// The kept texts after a write: those of this snapshot's lists of floats.
// Members whose kept text was reused keep their entry; the others are set or
// dropped in place, and only when entries of members no longer written are
// left over (keys removed or replaced by equal keys) is the table made anew.
void keep_texts(AgentState& st, Snapshot& snap) {
    size_t lists = 0;
    for (auto& mem : snap.members) {
        if (!mem.list.is_valid()) {
            st.kept.erase(mem.key.ptr());
            continue;
        }
        ++lists;
        if (!mem.reused) st.kept.insert_or_assign(mem.key.ptr(), written_text(mem));
    }
    if (st.kept.size() == lists) {
        compact_kept(st);
        return;
    }
    std::unordered_map<PyObject*, KeptText> kept;
    kept.reserve(snap.members.size());
    for (auto& mem : snap.members)
        if (mem.list.is_valid()) kept[mem.key.ptr()] = written_text(mem);
    st.kept.swap(kept);
    compact_kept(st);
}

// The image of the file just written from `snap`, its texts as kept.
void keep_image(AgentState& st, const Snapshot& snap) {
    st.image.reset();
    if (snap.whole) return;
    std::vector<FileImage::Member> members;
    std::vector<std::pair<Piece, Piece>> texts;
    members.reserve(snap.members.size());
    texts.reserve(snap.members.size());
    for (const auto& mem : snap.members) {
        members.push_back({mem.key, 0, 0});
        auto it = st.kept.find(mem.key.ptr());
        if (it != st.kept.end())
            texts.emplace_back(it->second.key_json, it->second.value_json);
        else
            texts.emplace_back(mem.key_json, mem.value_json);
    }
    st.image = image_of_write(std::move(members), texts);
}

// How many of the snapshot's first members are written as the first members
// of the file `img` was read from (the file `stamp` describes), and how many
// of its last members as the file's last ones: each its key's and value's
// texts as read, in their places, in a file of the writer's own layout
// (`proof`, made from the same read).  The two never share a member.
shared::SameMembers same_members(const TextProof& proof, const FileImage* img, const Snapshot& snap,
                                 const FileStamp& stamp) {
    shared::SameMembers same{&stamp};
    if (!proof.compact || !img || img->pieces.size() != 1) return same;
    const Piece& whole = img->pieces[0];
    const char* base = whole.text.data();
    // Where a member's key and value texts lie in the file, when they are pieces of it.
    auto place = [&](const Snapshot::Member& mem, size_t& key, size_t& value) {
        if (mem.key_json.owner != whole.owner || mem.value_json.owner != whole.owner) return false;
        key = size_t(mem.key_json.text.data() - base);
        value = size_t(mem.value_json.text.data() - base);
        return key < whole.text.size() && value < whole.text.size() && value == key + mem.key_json.text.size() + 2;
    };
    const size_t n = snap.members.size();
    size_t at = 1, key = 0, value = 0;  // just past the '{'
    while (same.first < n && place(snap.members[same.first], key, value) && key == at) {
        at = value + snap.members[same.first].value_json.text.size() + 2;
        ++same.first;
    }
    size_t end = whole.text.size() - 1;  // the '}'
    while (same.first + same.last < n) {
        const auto& mem = snap.members[n - 1 - same.last];
        if (!place(mem, key, value) || value + mem.value_json.text.size() != end || key < at) break;
        end = key - 2;
        ++same.last;
    }
    return same;
}

// Before the file is replaced without having been read: a file that would not
// load (not UTF-8, not JSON, not a map) is moved aside, never overwritten.
void guard_damaged(Store& s, Agent& a) {
    if (a.st->stamp.matches(a.file)) return;
    FileStamp probe;
    ReadResult r = read_map(a, probe);
    if (r.kind != ReadResult::Failed || !r.damaged) return;
    std::string path = a.file;
    std::string moved = without_gil([&] { return core::move_aside_corrupt(path); });
    if (!moved.empty())
        log_warning(s, "[Nimbrel] Damaged vectors file " + a.file + " moved aside to " + moved);
}

// Holds the instance's `_lock` (a host RLock: waiting releases the GIL).
class InstanceLock {
public:
    explicit InstanceLock(nb::handle self) : lock_(nb::getattr(self, "_lock")) { lock_.attr("acquire")(); }
    ~InstanceLock() {
        try {
            lock_.attr("release")();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("Nimbrel._lock");
        }
    }

private:
    nb::object lock_;
};

}  // namespace

bool write_change(Store& s, nb::handle self, Agent& a, nb::dict m, const Change& c, nb::object* err, bool log) {
    bool written = br::report_ordinary([&] {
        AgentState& st = *a.st;
        // The proof of the texts read, when one is under way, before anything is looked at.
        std::shared_ptr<TextProof> proof = std::move(st.proof);
        if (proof) proof->wait();
        Snapshot snap = take_snapshot(m, c, st);
        guard_damaged(s, a);
        std::string path = a.file;
        std::vector<std::string_view> kv;
        without_gil([&] {
            if (snap.whole) {
                core::write_file_durable(path, *snap.whole);
                return;
            }
            format_missing(snap);
            kv.reserve(2 * snap.members.size());
            for (const auto& mem : snap.members) {
                kv.emplace_back(mem.key_json.text);
                kv.emplace_back(mem.value_json.text);
            }
        });
        // A failed write leaves the stamp alone: when the old file is still
        // there it still matches; when the rename took place it no longer
        // does, and the next change reads the file again.
        if (!snap.whole) {
            const shared::SameMembers same =
                proof ? same_members(*proof, st.image.get(), snap, st.stamp) : shared::SameMembers{};
            shared::write_compact_object(path, kv, nullptr, &same);
        }
        without_gil([&] { st.stamp.capture(path); });
        st.failed.reset();
        keep_texts(st, snap);
        keep_image(st, snap);
    }, [&](nb::python_error& e) {
        if (log) log_error(s, "[Nimbrel] Failed to save vectors: " + br::error_text(e));
        if (err) *err = nb::borrow(e.value());
    });
    if (!written) return false;
    InstanceLock guard(self);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(c.sets.ptr(), &pos, &k, &v))
        br::check_status(PyDict_SetItem(m.ptr(), k, v));
    pos = 0;
    while (PyDict_Next(c.dels.ptr(), &pos, &k, &v)) {
        if (PyDict_DelItem(m.ptr(), k) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();  // removed meanwhile by the caller
        }
    }
    cache_of(self)[a.key] = m;
    a.st->stamped = m;
    return true;
}

// ---------------------------------------------------------------- construction and paths

static void init_store(nb::pointer_and_handle<Store> ph, nb::handle root_path, nb::handle embedding_client) {
    br::arg_str(root_path, "root_path");
    nb::object root = nb::module_::import_("pathlib").attr("Path")(root_path).attr("absolute")();
    std::string root_fs = br::fs_encode_path(root);
    if (root_fs.find('\0') != std::string::npos) throw nb::value_error("embedded null byte");

    Store* s = new (ph.p) Store();
    try {
        s->root = root_fs;
        s->agents = br::join_path(root_fs, "agents");
        s->root_path = root;
        // Temporary files of writes cut short whose writer process is gone.
        std::string agents_dir = s->agents;
        without_gil([&] { return core::remove_stale_temp_files(agents_dir, 1); });
        // This module (the one that defined the class), whatever module a
        // subclass of it comes from: `logger`, `get_embedding_client`.
        nb::object name = nb::type<Store>().attr("__module__");
        s->module = nb::module_::import_("sys").attr("modules")[name];

        nb::handle self = ph.h;
        nb::setattr(self, "root_path", root);
        nb::setattr(self, "_lock", nb::module_::import_("threading").attr("RLock")());
        nb::setattr(self, "_vector_cache", nb::dict());
        nb::object client;
        if (br::arg_truth(embedding_client)) {
            client = nb::borrow(embedding_client);
        } else {
            nb::object cache_path = nb::str(root.attr("__truediv__")(".embedding_cache"));
            client = nb::getattr(s->module, "get_embedding_client")("cache_path"_a = cache_path);
        }
        nb::setattr(self, "embedding_client", client);
    } catch (...) {
        s->~Store();
        throw;
    }
}

// The store's own layout, never routed through the instance: a replacement
// that calls this one (super()._get_agent_path) must not be called back.
static nb::object agent_path(nb::handle self, nb::handle agent_id) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    nb::object key = br::safe_id(agent_id, "agent_id");  // ValueError for ""
    return s.root_path.attr("__truediv__")("agents").attr("__truediv__")(key);
}

static void save_vectors(nb::handle self, nb::handle agent_id, nb::handle vectors) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    nb::dict m = br::arg_dict(vectors, "vectors");
    Agent a = resolve(s, agent_id);
    AgentGuard g(a);
    g.lock_file();  // folder errors reach the caller
    nb::object err;
    bool ok = write_change(s, self, a, m, Change{}, &err);
    shared::SaveWatch::record(ok, err);  // for an operation that saves through the instance
}

void bind_store(nb::class_<Store>& cls) {
    cls.def("__init__", &init_store, "root_path"_a.none() = "./.kelmora_coding",
            "embedding_client"_a.none() = nb::none(),
            nb::sig("def __init__(self, root_path: str = './.kelmora_coding', embedding_client=None) -> None"),
            "Open the coding vector store at root_path (nothing is created until a vector is written).");
    // A copy keeps its own agent states (locks, stamps, kept texts); the
    // attributes (the cache and its lock among them) are the original's.
    br::def_plain_state(
        cls, [](Store& s) { return nb::make_tuple(s.root_path, s.module); },
        [](Store* p, const nb::tuple& f) {
            std::string root_fs = br::fs_encode_path(f[0]);
            Store* s = new (p) Store();
            s->root = root_fs;
            s->agents = br::join_path(root_fs, "agents");
            s->root_path = f[0];
            s->module = f[1];
        });
    cls.def("_get_agent_path", &agent_path, "agent_id"_a.none(),
            nb::sig("def _get_agent_path(self, agent_id: str) -> pathlib.Path"),
            "Folder of the agent's vector file.");
    cls.def(
        "_get_vectors_path",
        [](nb::handle self, nb::handle agent_id) {
            nb::object dir = agent_path_ops().agent_path.reached_by(self)
                                 ? agent_path(self, agent_id)
                                 : nb::object(self.attr(agent_path_ops().agent_path.name())(agent_id));
            return dir.attr("__truediv__")("vectors.json");
        },
        "agent_id"_a.none(), nb::sig("def _get_vectors_path(self, agent_id: str) -> pathlib.Path"),
        "Path of the agent's vectors.json.");
    cls.def(
        "_load_vectors",
        [](nb::handle self, nb::handle agent_id) {
            Store& s = store_of(self);
            Agent a = resolve(s, agent_id);
            AgentGuard g(a);
            return load(s, self, a);
        },
        "agent_id"_a.none(), nb::sig("def _load_vectors(self, agent_id: str) -> dict"),
        "The agent's vector map: the cached map itself once read.");
    cls.def("_save_vectors", &save_vectors, "agent_id"_a.none(), "vectors"_a.none(),
            nb::sig("def _save_vectors(self, agent_id: str, vectors: dict) -> None"),
            "Write the agent's vector map to its file and cache it.");
}

}  // namespace brivane::nimbrel
