// LocalYarbow: construction, attributes, paths and the vector operations.
#include "yarbow.h"

#include "shared/vector_ops.h"

#include "bridge/args.h"
#include "bridge/classes.h"
#include "bridge/text.h"
#include "core/fileio.h"
#include "shared/group_commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brivane::yarbow {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

// Goes through os.fspath and os.fsencode, so the bytes follow Python's own file system encoding.
// The result is a copy with an explicit length, which stays usable after the Python objects are
// gone and while the GIL is released.
std::string fs_bytes(nb::handle path) {
    nb::object os = nb::module_::import_("os");
    nb::object b = os.attr("fsencode")(os.attr("fspath")(path));
    return std::string(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
}

void init(nb::pointer_and_handle<Yarbow> ph, nb::handle root_path, nb::handle embedding_client,
          nb::handle auto_embed) {
    br::arg_str(root_path, "root_path");
    new (ph.p) Yarbow();
    nb::handle self = ph.h;
    // The path is made absolute once, at construction, so a later change of the working directory
    // does not move the store.
    nb::object root = nb::module_::import_("pathlib").attr("Path")(root_path).attr("absolute")();
    nb::setattr(self, "root_path", root);
    nb::setattr(self, "auto_embed", auto_embed);
    nb::setattr(self, "_lock", nb::module_::import_("threading").attr("RLock")());
    nb::setattr(self, "_vector_cache", nb::dict());
    nb::object client = nb::borrow(embedding_client);
    // Only None leads to the shared client; any other object is kept as given. With a root of
    // /data the cache path passed on is the string "/data/.embedding_cache".
    if (client.is_none()) {
        nb::object cache_path = nb::str(root.attr("__truediv__")(".embedding_cache"));
        client = module_global("get_embedding_client")("cache_path"_a = cache_path);
    }
    nb::setattr(self, "embedding_client", client);
    // The client first, then the root folder.
    std::string rb = fs_bytes(root);
    // The lambda touches only rb, a plain byte string made beforehand, because no Python object
    // may be used while the GIL is released.
    without_gil([&] {
        core::make_dirs(rb);
        // Temporary files of rewrites cut short whose writer process is gone.
        core::remove_stale_temp_files(rb + "/agents", 1, {"vectors.json"});
    });
}

// Row number of an id, negative when no map is loaded or the id is absent. Callers use the number
// directly as an offset into rows, so the index and the row order of a cached map must agree.
Py_ssize_t position(const CachedPtr& c, nb::handle id) {
    return c ? br::position_in(c->index, id) : -1;
}

}  // namespace

void make_agent_dir(Agent& a) {
    // Copied while the GIL is still held, so the lambda reads a local string and not the shared
    // agent state.
    std::string dir = a.dir;
    without_gil([&] { core::make_dirs(dir); });
}

namespace {

// Ends a change: the values its load kept as read (for its own save) go.
struct SourcesDropped {
    Agent& a;
    // Runs on every way out of the scope, early returns and exceptions included, so no change has
    // to drop the sources by hand.
    ~SourcesDropped() { drop_sources(a); }
};

nb::object embed(nb::handle self, nb::handle text) { return attr(self, "embedding_client").attr("embed")(text); }

// ---------------------------------------------------------------- operations

nb::object agent_path(nb::handle self, nb::handle agent_id) {
    // The id is checked and passed through safe_id before it becomes a folder name. For a root of
    // /data and an id that safe_id returns as "a1", the result is /data/agents/a1.
    nb::str safe = br::safe_id(br::arg_str(agent_id, "agent_id"), "agent_id");
    return attr(self, "root_path").attr("joinpath")("agents", safe);
}

nb::object load_vectors(nb::handle self, nb::handle agent_id) {
    Agent& a = agent_for(self, agent_id);
    // A current cache answers without loading. The lists are built anew from the rows, so the
    // caller may alter them without touching the cached vectors.
    if (CachedPtr c = cached_current(self, a)) {
        nb::dict out;
        for (const RowPtr& r : c->rows) out[r->id] = to_list(r->vec);
        return out;
    }
    nb::object parsed;
    CachedPtr c = ensure_loaded(self, a, &parsed);
    // When the load hands back the map it parsed, that map is the answer and the rows need no
    // second conversion. Otherwise the result is rebuilt from the rows, and stays empty when there
    // is no map.
    if (parsed.is_valid()) return parsed;
    nb::dict out;
    if (c)
        for (const RowPtr& r : c->rows) out[r->id] = to_list(r->vec);
    return out;
}

// True when the file at the agent's path is not the one the cache knows and
// does not load: it is moved aside before it is overwritten.
bool unknown_file_damaged(Agent& a) {
    // A matching stamp means the file is the one behind the cache, so it need not be read again.
    if (a.cache && a.cache->stamp.matches(a.file)) return false;
    std::optional<std::string> bytes;
    std::string path = a.file;
    if (!br::report_any([&] { bytes = without_gil([&] { return core::read_file(path); }); },
                        [](nb::python_error&) {}))
        return true;  // unreadable: moved aside too
    // No bytes means there is nothing to move aside, so the answer is false; bytes that do not
    // load give true.
    return bytes && !loads_as_vectors(*bytes);
}

void save_vectors(nb::handle self, nb::handle agent_id, nb::handle vectors) {
    br::arg_str(agent_id, "agent_id");
    nb::dict map = br::arg_dict(vectors, "vectors");
    Agent& a = agent_for(self, agent_id);
    make_agent_dir(a);
    std::vector<RowPtr> rows;
    // Conversion is all or nothing. If one value fails, a notice is written, the commit is
    // skipped, and the file and the cache keep what they had.
    bool made = br::report_any(
        [&] {
            // A snapshot of the caller's map, converted before anything is written.
            nb::object items = br::owned(PyDict_Items(map.ptr()));
            rows.reserve(size_t(PyList_GET_SIZE(items.ptr())));
            for (nb::handle item : items) {
                nb::object value = item[1];
                rows.push_back(make_row(a, item[0], create_vector(value)));
                rows.back()->src = value;  // written as given
            }
        },
        [](nb::python_error& e) { notice_failure("Failed to save vectors: ", e); });
    bool ok = made;
    if (made) {
        // Taken only after the conversion, so the caller's values are not converted under the
        // lock. The damage check runs inside it because it compares the cache with the file that
        // the commit is about to replace.
        br::StoreLock::Guard g(a.lock);
        ok = commit(self, a, std::move(rows), unknown_file_damaged(a));
    }
    // Reached after a failed conversion as well as after a commit, so the watching operation
    // learns of either failure.
    shared::SaveWatch::record(ok);  // for an operation that saves through the instance
}

// Under the agent's lock: saves every add waiting for it, in the order
// queued, with one save.  When that save fails, each add is saved on its own
// (so one add's failure is no other's), as the adds one after another would.
void save_waiting(nb::handle self, Agent& a) {
    SourcesDropped drop{a};
    bool damaged = false;
    CachedPtr c = sync_locked(self, a, damaged);
    // From here on no host code runs before the batch is taken.
    shared::commit_queued(
        a.waiting, [](const PendingAdd&) { return true; },
        [&](std::vector<PendingAdd*>& batch) {
            RowsEdit edit(c);
            for (PendingAdd* p : batch) edit.put(p->id, make_row(a, p->id, p->vec));
            // Returning false leaves every add of the batch with ok unset and leads to the
            // one-by-one saves below. Only a commit that went through marks the adds as stored.
            if (!commit(self, a, std::move(edit.rows), damaged, false)) return false;
            for (PendingAdd* p : batch) p->ok = true;
            return true;
        },
        [&](PendingAdd& p) {
            // Starts from the agent's present cache, not from c, because an earlier add of this
            // fallback may already have been saved. Building on c would write a map without that
            // add.
            RowsEdit edit(a.cache);
            edit.put(p.id, make_row(a, p.id, p.vec));
            p.ok = commit(self, a, std::move(edit.rows), damaged);  // a failure writes its notice
            // After one good save the damaged file has been dealt with, so the next add must not
            // move the new file aside. After a failed save the flag stays set for the next one.
            if (p.ok) damaged = false;
        });
}

nb::object add_vector(nb::handle self, nb::handle agent_id, nb::handle entry_id, nb::handle text) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(entry_id, "entry_id");
    br::arg_str(text, "text");
    if (by_host(self)) return host::add_vector(self, agent_id, entry_id, text);
    Agent& a = agent_for(self, agent_id);
    nb::object out = nb::none();
    // A failure inside, from embedding to saving, becomes a notice and the method returns None.
    // The argument checks above stand outside, so their errors reach the caller.
    br::report_any([&] {
        // Embedded before any lock is taken.
        nb::object list = to_list(embed(self, text));
        nb::object vec = create_vector(list);
        make_agent_dir(a);
        // The queue points at this object on the stack. It is declared before queued and the
        // guard, so on the way out the lock is released first, then the queue entry ends, and only
        // then does the object go.
        PendingAdd mine;
        mine.id = nb::borrow(entry_id);
        mine.vec = vec;
        shared::Queued<PendingAdd> queued(a.waiting, &mine);
        br::StoreLock::Guard g(a.lock);
        // Whoever held the lock before may have saved this add too. If A, B and C are queued and A
        // gets the lock first, A saves all three, and B and C find done set and save nothing.
        if (!mine.done) save_waiting(self, a);
        shared::rethrow_own(mine);  // noticed below, as a failure of this add
        // The caller gets the list made from the embedding, and only when the add was stored.
        if (mine.ok) out = list;
    }, [](nb::python_error& e) { notice_failure("Failed to add vector: ", e); });
    return out;
}

nb::object add_vectors_batch(nb::handle self, nb::handle agent_id, nb::handle entries) {
    br::arg_str(agent_id, "agent_id");
    nb::list list = br::arg_list(entries, "entries");
    if (by_host(self)) return host::add_vectors_batch(self, agent_id, list);
    Agent& a = agent_for(self, agent_id);
    if (PyList_GET_SIZE(list.ptr()) == 0) return nb::int_(0);
    // A private copy of the list, since the embedding calls in the loop run Python code that could
    // change the caller's list.
    nb::object items = nb::steal(PyList_GetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr())));
    SourcesDropped drop{a};
    bool load_failed = false;
    CachedPtr c = ensure_loaded(self, a, nullptr, &load_failed, true);
    // Without a loaded map an empty dict stands in, so every usable entry counts as new.
    nb::object have = c ? c->index : nb::object(nb::dict());
    nb::dict fresh;  // entry id -> list, in the order embedded
    for (nb::handle entry : items) {
        nb::object id = get_or(entry, "id", nb::none());
        // Entries with a missing or falsy id, such as None or an empty string, are skipped without
        // a notice.
        if (!br::truthy(id)) continue;
        int in = PyDict_Contains(have.ptr(), id.ptr());
        if (in < 0) throw nb::python_error();
        // An id repeated in the batch is embedded once: for a, b, a the second a is skipped. If
        // embedding the first a failed, it is not in fresh, and the second a is tried.
        if (!in) in = PyDict_Contains(fresh.ptr(), id.ptr());
        if (in < 0) throw nb::python_error();
        if (in) continue;
        nb::object text = entry_text(entry);
        if (!br::truthy(text)) continue;
        // One entry's failure is noticed and the loop goes on, so the other entries are still
        // stored.
        br::report_any([&] { fresh[id] = to_list(embed(self, text)); },
                       [&](nb::python_error& e) {
                           nb::object line = br::concat("Failed to embed ", br::text_form(id));
                           line = br::owned(PyUnicode_Concat(line.ptr(), nb::str(": ").ptr()));
                           line = br::owned(PyUnicode_Concat(line.ptr(), nb::str(e.value()).ptr()));
                           notice(line);
                       });
    }
    // With nothing embedded, no folder is made and no lock is taken.
    if (PyDict_Size(fresh.ptr()) == 0) return nb::int_(0);

    make_agent_dir(a);
    // The lock is taken only after all embedding is done, so slow client calls do not hold up
    // other writers. The price is that the map may have changed since the first load, so it is
    // synced again below.
    br::StoreLock::Guard g(a.lock);
    bool damaged = false;
    // The batch loads the agent's map once: a load failure reported above is
    // not reported again.
    c = sync_locked(self, a, damaged, load_failed);
    // A copy of the row pointers. The new rows go into the copy, so the map behind c stays as it
    // was if the commit fails.
    std::vector<RowPtr> rows = c ? c->rows : std::vector<RowPtr>{};
    size_t added = 0;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(fresh.ptr(), &pos, &k, &v)) {
        // Stored meanwhile by another writer: that vector stays.
        if (position(c, k) >= 0) continue;
        rows.push_back(make_row(a, k, create_vector(v)));
        ++added;
    }
    // Counts what this call adds, not what it embedded. With three fresh vectors, one of which was
    // stored meanwhile by another writer, added is 2; if all three were, nothing is written.
    if (added == 0) return nb::int_(0);
    // A failed save returns 0 even though vectors were embedded, because none of them was stored.
    if (!commit(self, a, std::move(rows), damaged)) return nb::int_(0);
    nb::object line = br::concat("Added ", br::text_form(nb::int_(added)));
    line = nb::steal(PyUnicode_Concat(line.ptr(), nb::str(" vectors for ").ptr()));
    line = br::owned(PyUnicode_Concat(line.ptr(), agent_id.ptr()));
    notice(line);
    return nb::int_(added);
}

nb::object get_vector(nb::handle self, nb::handle agent_id, nb::handle entry_id) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(entry_id, "entry_id");
    Agent& a = agent_for(self, agent_id);
    if (CachedPtr c = cached_current(self, a)) {
        PyObject* v = PyDict_GetItemWithError(c->map.ptr(), entry_id.ptr());
        // The lookup gives a borrowed reference, so a new one is taken for the caller. This is the
        // object held in the cached map itself, not a copy.
        if (v) return nb::borrow(v);
        // A null result means either a missing key or a failed lookup; only the pending Python
        // error tells them apart.
        if (PyErr_Occurred()) throw nb::python_error();
        // A miss in a current cache is final for a plain store. When by_host holds, the search
        // goes on to the host path below.
        if (!by_host(self)) return nb::none();
    }
    if (by_host(self)) return host::get_vector(self, agent_id, entry_id);
    nb::object parsed;
    CachedPtr c = ensure_loaded(self, a, &parsed);
    if (parsed.is_valid()) {
        PyObject* l = PyDict_GetItemWithError(parsed.ptr(), entry_id.ptr());
        if (!l && PyErr_Occurred()) throw nb::python_error();
        return l ? create_vector(l) : nb::none();
    }
    Py_ssize_t at = position(c, entry_id);
    if (at < 0) return nb::none();
    // Built from a new list, so this result shares no storage with the cached row.
    return create_vector(to_list(c->rows[size_t(at)]->vec));
}

nb::object delete_vector(nb::handle self, nb::handle agent_id, nb::handle entry_id) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(entry_id, "entry_id");
    if (by_host(self)) return host::delete_vector(self, agent_id, entry_id);
    Agent& a = agent_for(self, agent_id);
    SourcesDropped drop{a};
    // A first look without the lock: an absent id returns false before a folder is made or a file
    // written.
    if (position(ensure_loaded(self, a, nullptr, nullptr, true), entry_id) < 0) return nb::bool_(false);
    make_agent_dir(a);
    br::StoreLock::Guard g(a.lock);
    bool damaged = false;
    CachedPtr c = sync_locked(self, a, damaged);
    // Looked up again under the lock, because another writer may have removed the entry or shifted
    // its row since the first look.
    Py_ssize_t at = position(c, entry_id);
    if (at < 0) return nb::bool_(false);
    std::vector<RowPtr> rows = c->rows;
    // Erases from the copy only. With rows a, b, c and at equal to 1, the copy becomes a, c, while
    // c->rows still holds all three.
    rows.erase(rows.begin() + at);
    // False therefore means either that there was nothing to delete or that the save failed.
    return nb::bool_(commit(self, a, std::move(rows), damaged));
}

nb::object get_stats(nb::handle self, nb::handle agent_id) {
    br::arg_str(agent_id, "agent_id");
    Agent& a = agent_for(self, agent_id);
    size_t count;
    if (by_host(self)) {
        count = host::count(self, agent_id);
    } else {
        CachedPtr c = ensure_loaded(self, a);
        count = c ? c->rows.size() : 0;
    }
    nb::object client = attr(self, "embedding_client");
    nb::object dimension = client.attr("dimension");
    nb::object lock = client.attr("lock");
    Py_ssize_t cache_size;
    // The client's lock is a Python object, so it is acquired and released by hand. The catch
    // block releases it when reading the length fails, since otherwise the client would stay
    // locked.
    lock.attr("acquire")();
    try {
        cache_size = PyObject_Length(nb::object(client.attr("_cache")).ptr());
        // PyObject_Length returns -1 with a Python error set, which must be raised and not
        // reported as a size.
        if (cache_size < 0) throw nb::python_error();
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    nb::dict out;
    out["agent_id"] = agent_id;
    out["vector_count"] = nb::int_(count);
    out["dimension"] = dimension;
    out["cache_size"] = nb::int_(cache_size);
    return out;
}

void clear_vectors(nb::handle self, nb::handle agent_id) {
    br::arg_str(agent_id, "agent_id");
    Agent& a = agent_for(self, agent_id);
    struct stat st;
    // Without a folder there is no file to remove, and the lock is left alone. The other users of
    // this lock in the file call make_agent_dir before taking it.
    if (::stat(a.dir.c_str(), &st) == 0) {
        br::StoreLock::Guard g(a.lock);
        std::string path = a.file;
        without_gil([&] {
            // A file that is already gone counts as cleared. Any other error is thrown, and then
            // neither the stamp nor the cache is changed.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw core::OsError(errno, path, "unlink");
        });
        // Set while the lock is still held, so the stamp records the file's absence before another
        // holder of the lock can write a new one.
        if (a.cache) a.cache->stamp.set_missing();
    }
    // Also runs when the folder does not exist, so a cached map cannot outlive it.
    uncache(self, a);
    notice(br::concat("Cleared vectors for ", agent_id));
}

}  // namespace

void bind_store(nb::module_& m) {
    br::define_class<Yarbow>(
        m, "LocalYarbow", "Local vector store for memory entries: per-agent vector files with semantic, keyword and hybrid search.",
        [](nb::class_<Yarbow>& cls) {
            cls.def("__init__", &init, "root_path"_a.none() = "./.kelmora_data", "embedding_client"_a.none() = nb::none(),
                    "auto_embed"_a.none() = true,
                    nb::sig("def __init__(self, root_path: str = './.kelmora_data', embedding_client=None, "
                            "auto_embed: bool = True) -> None"),
                    "Create the store on a storage root, taking the shared embedding client when none is given.");
            // A copy keeps its own agent states (locks, mirrors of the cached
            // maps); the attributes, the cache among them, are the original's.
            br::def_plain_state(
                cls, [](Yarbow&) { return nb::tuple(); }, [](Yarbow* p, const nb::tuple&) { new (p) Yarbow(); });
            cls.def("_get_agent_path", &agent_path, "agent_id"_a.none(),
                    nb::sig("def _get_agent_path(self, agent_id: str) -> pathlib.Path"), "Folder of an agent's vectors.");
            cls.def(
                "_get_vectors_path",
                [](nb::handle self, nb::handle agent_id) {
                    // The built-in path function is called directly when it is what self resolves
                    // to. Otherwise the method is called by name, so an override of
                    // _get_agent_path also decides where the vector file lies.
                    nb::object dir = agent_path_ops().agent_path.reached_by(self)
                                         ? agent_path(self, agent_id)
                                         : nb::object(self.attr(agent_path_ops().agent_path.name())(agent_id));
                    return dir.attr("joinpath")("vectors.json");
                },
                "agent_id"_a.none(), nb::sig("def _get_vectors_path(self, agent_id: str) -> pathlib.Path"),
                "Path of an agent's vector file.");
            cls.def_static("_to_list", [](nb::handle vector) { return to_list(vector); }, "vector"_a.none(),
                           nb::sig("def _to_list(vector) -> list"), "A new list of a vector's numbers.");
            cls.def("_load_vectors", &load_vectors, "agent_id"_a.none(),
                    nb::sig("def _load_vectors(self, agent_id: str) -> dict"),
                    "A new map from entry id to list of numbers for an agent (empty when it has no readable file).");
            cls.def("_save_vectors", &save_vectors, "agent_id"_a.none(), "vectors"_a.none(),
                    nb::sig("def _save_vectors(self, agent_id: str, vectors: dict) -> None"),
                    "Rewrite an agent's vector file and cache with the given map.");
            cls.def("add_vector", &add_vector, "agent_id"_a.none(), "entry_id"_a.none(), "text"_a.none(),
                    nb::sig("def add_vector(self, agent_id: str, entry_id: str, text: str) -> list | None"),
                    "Embed a text and store its vector under the entry id.");
            cls.def("add_vectors_batch", &add_vectors_batch, "agent_id"_a.none(), "entries"_a.none(),
                    nb::sig("def add_vectors_batch(self, agent_id: str, entries: list) -> int"),
                    "Embed and store the vectors of memory entries that have none yet; returns how many were added.");
            cls.def("get_vector", &get_vector, "agent_id"_a.none(), "entry_id"_a.none(),
                    nb::sig("def get_vector(self, agent_id: str, entry_id: str)"),
                    "The stored vector of an entry, or None.");
            cls.def("delete_vector", &delete_vector, "agent_id"_a.none(), "entry_id"_a.none(),
                    nb::sig("def delete_vector(self, agent_id: str, entry_id: str) -> bool"),
                    "Delete the stored vector of an entry; returns whether one was deleted.");
            cls.def("get_stats", &get_stats, "agent_id"_a.none(),
                    nb::sig("def get_stats(self, agent_id: str) -> dict"),
                    "Vector count of an agent with the client's dimension and cache size.");
            cls.def("clear_vectors", &clear_vectors, "agent_id"_a.none(),
                    nb::sig("def clear_vectors(self, agent_id: str) -> None"), "Delete all vectors of an agent.");
            bind_keyword(cls);
            bind_search(cls);
        },
        nb::dynamic_attr(),
        br::gc_slots<Yarbow>(
            [](Yarbow& y, auto&& each) {
                // Python's cycle collector cannot see references held in C++ containers. Each one
                // has to be reported here, or a cycle running through a cached vector would never
                // be freed; a new Python member of a row or cached map needs a line here too.
                for (auto& [key, a] : y.agents) {
                    if (!a->cache) continue;
                    each(a->cache->map);
                    each(a->cache->index);
                    for (const RowPtr& r : a->cache->rows) {
                        each(r->id);
                        each(r->vec);
                        // A plain vector's list and its items as copied, and a value as read.
                        each(r->data);
                        each(r->src);
                        if (r->items) each(*r->items);
                    }
                }
            },
            // The caches are dropped whole (the next use reads the files again).
            [](Yarbow& y) {
                // Only the cache of each agent is dropped. The agent entries stay in the map, and
                // their locks and paths with them.
                for (auto& [key, a] : y.agents) a->cache.reset();
            }));
    // Both calls need the finished type: nb::type finds it only once the class is registered, and
    // the methods have to be in place by then.
    record_search_ops(nb::type<Yarbow>());
    record_replaceable(nb::type<Yarbow>());
}

}  // namespace brivane::yarbow
