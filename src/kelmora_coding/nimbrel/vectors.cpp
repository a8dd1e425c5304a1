// Operations on an agent's vectors: add, get, delete, clear, statistics, and
// the bulk store of the coding memory builder.
#include "nimbrel.h"

#include "shared/group_commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bridge/args.h"
#include "bridge/errors.h"
#include "core/fileio.h"

namespace brivane::nimbrel {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

// True when the folder holds an entry of that name (a link counts, even one
// whose target is gone: it is what clearing removes).
bool entry_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A new list: what `tolist` gives (which must be a list), or the value's elements.
nb::object to_list(nb::handle vector) {
    PyObject* tolist = nullptr;
    br::check_status(PyObject_GetOptionalAttrString(vector.ptr(), "tolist", &tolist));
    if (tolist) {
        nb::object fn = nb::steal(tolist);
        nb::object r = fn();
        if (!PyList_Check(r.ptr())) {
            std::string msg = "Expected list, got " + br::py_type_name(r);
            throw nb::type_error(msg.c_str());
        }
        // A copy even of a list handed out by the vector (the plain form hands
        // out its own): what the store keeps never changes the caller's vector.
        PyObject* c = PyList_GetSlice(r.ptr(), 0, PyList_GET_SIZE(r.ptr()));
        if (!c) throw nb::python_error();
        return nb::steal(c);
    }
    PyObject* c = PySequence_List(vector.ptr());
    if (!c) throw nb::python_error();
    return nb::steal(c);
}

// A vector that holds no number other than zero (or nothing) counts as
// missing: it is what a failed embedding leaves behind.
bool is_blank(nb::handle v) {
    PyObject* o = v.ptr();
    if (!PyList_Check(o)) return false;
    Py_ssize_t n = PyList_GET_SIZE(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyList_GET_ITEM(o, i);
        if (PyFloat_Check(e)) {
            if (PyFloat_AS_DOUBLE(e) != 0.0) return false;
        } else if (PyLong_Check(e)) {
            int z = PyObject_Not(e);
            if (z < 0) throw nb::python_error();
            if (!z) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Sets members of the agent's map and writes it once; a failed write raises
// its error (the map is left as it was).  Callers on other threads that set
// members of the same agent meanwhile share the rewrite: the change is queued
// before the lock is waited for, and whoever gets the lock first writes every
// queued change, in the order queued, as one change.
void store_sets(Store& s, nb::handle self, Agent& a, const nb::dict& sets) {
    AgentState& st = *a.st;
    PendingSets mine;
    mine.sets = sets;
    shared::Queued<PendingSets> queued(st.waiting, &mine);
    AgentGuard g(a);
    if (!mine.done) {
        g.lock_file();
        bool cached = false;
        nb::dict m = load_for_change(s, self, a, cached);
        // From here on nothing runs host code before the batch is taken.
        shared::commit_queued(
            st.waiting, [](const PendingSets&) { return true; },
            [&](std::vector<PendingSets*>& batch) {
                Change c;
                for (PendingSets* p : batch)
                    if (PyDict_Update(c.sets.ptr(), p->sets.ptr()) < 0) throw nb::python_error();
                return write_change(s, self, a, m, c, nullptr, false);
            },
            [&](PendingSets& p) {
                Change one;
                one.sets = p.sets;
                nb::object err;
                if (!write_change(s, self, a, m, one, &err)) raise(err);
            });
    }
    // Written (or failed, its notice logged) by this caller or with the
    // rewrite of the caller that had the lock.
    shared::rethrow_own(mine);
}

// Removes the listed keys that are present; the number removed, or -1 when
// the write failed (logged; the map is left as it was).
long delete_keys(Store& s, nb::handle self, Agent& a, nb::handle keys) {
    AgentGuard g(a);
    // Without a file nothing needs the file lock unless something is removed,
    // so a delete that removes nothing creates nothing.
    bool locked = entry_exists(a.file);
    if (locked) g.lock_file();
    for (;;) {
        bool cached = false;
        nb::dict m = load_for_change(s, self, a, cached);
        Change c;
        PyObject* list = keys.ptr();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* h = PyList_GET_ITEM(list, i);
            int in = PyDict_Contains(m.ptr(), h);
            if (in < 0) throw nb::python_error();
            if (in && PyDict_SetItem(c.dels.ptr(), h, Py_None) < 0) throw nb::python_error();
        }
        long n = long(nb::len(c.dels));
        if (n == 0) return 0;
        if (!locked) {
            g.lock_file();
            locked = true;
            continue;  // look again under the file lock
        }
        return write_change(s, self, a, m, c, nullptr) ? n : -1;
    }
}

nb::object add_vector(nb::handle self, nb::handle agent_id, nb::handle hash_id, nb::handle text) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(hash_id, "hash_id");
    br::arg_str(text, "text");
    if (by_host(self)) return host::add_vector(s, self, agent_id, hash_id, text);
    Agent a = resolve(s, agent_id);
    nb::object lst = nb::none();
    br::report_ordinary(
        [&] {
            // Embedding runs before any lock of this store is taken.
            nb::object vec = nb::getattr(self, "embedding_client").attr("embed")(text);
            nb::object got = to_list(vec);
            nb::dict sets;
            sets[hash_id] = got;
            store_sets(s, self, a, sets);
            lst = got;
        },
        [&](nb::python_error& e) {
            log_error(s, "[Nimbrel] Failed to add vector for " + br::text_of(hash_id) + ": " + br::error_text(e));
        });
    return lst;
}

void add_vector_raw(nb::handle self, nb::handle agent_id, nb::handle hash_id, nb::handle vector) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(hash_id, "hash_id");
    br::arg_list(vector, "vector");
    if (by_host(self)) return host::add_vector_raw(s, self, agent_id, hash_id, vector);
    Agent a = resolve(s, agent_id);
    nb::dict sets;
    sets[hash_id] = to_list(vector);
    store_sets(s, self, a, sets);
}

// f(hash_id, vector) for each pair of a bulk store, in order, each checked
// first: an exact tuple or list of a str and a vector.
template <class F>
static void each_pair(nb::list list, F&& f) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(list.ptr(), i);
        const bool tuple = PyTuple_CheckExact(pair);
        if (!(tuple || PyList_CheckExact(pair)) || Py_SIZE(pair) != 2) {
            std::string msg = "items must hold (hash_id, vector) pairs, got " + br::py_type_name(pair);
            throw nb::type_error(msg.c_str());
        }
        PyObject* h = tuple ? PyTuple_GET_ITEM(pair, 0) : PyList_GET_ITEM(pair, 0);
        PyObject* v = tuple ? PyTuple_GET_ITEM(pair, 1) : PyList_GET_ITEM(pair, 1);
        br::arg_str(h, "hash_id");
        f(nb::borrow(h), nb::borrow(v));
    }
}

void store_vectors_bulk(nb::handle self, nb::handle agent_id, nb::handle items) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    nb::list list = br::arg_list(items, "items");
    if (by_host(self)) {  // as add_vector_raw for each pair, in order, once every pair is checked
        // Each vector that is not a list made one through `_to_list` while the
        // pairs are checked: a vector that cannot be converted stores nothing.
        std::vector<std::pair<nb::object, nb::object>> pairs;
        each_pair(list, [&](nb::object h, nb::object v) {
            if (!PyList_Check(v.ptr())) v = nb::object(self.attr("_to_list")(v));
            pairs.emplace_back(std::move(h), std::move(v));
        });
        for (const auto& [h, v] : pairs) self.attr("add_vector_raw")(agent_id, h, v);
        return;
    }
    Agent a = resolve(s, agent_id);
    nb::dict sets;
    each_pair(list, [&](nb::object h, nb::object v) { sets[h] = to_list(v); });
    if (nb::len(sets) == 0) return;
    store_sets(s, self, a, sets);
}

nb::object get_vector(nb::handle self, nb::handle agent_id, nb::handle hash_id) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(hash_id, "hash_id");
    if (by_host(self)) {
        nb::object r = host::get_vector(self, agent_id, hash_id);
        return is_blank(r) ? nb::none() : r;
    }
    Agent a = resolve(s, agent_id);
    AgentGuard g(a);
    nb::dict m = load(s, self, a);
    PyObject* v = nullptr;
    br::check_status(PyDict_GetItemRef(m.ptr(), hash_id.ptr(), &v));
    if (!v) return nb::none();
    nb::object r = br::check_return_list(nb::steal(v));
    if (is_blank(r)) return nb::none();
    return r;
}

nb::dict get_vectors_batch(nb::handle self, nb::handle agent_id, nb::handle hash_ids) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    nb::list ids = br::arg_list(hash_ids, "hash_ids");
    if (by_host(self)) {
        nb::dict got = host::get_vectors_batch(self, agent_id, ids);
        nb::dict out;  // an all-zero vector counts as missing here too
        for (auto [h, v] : got)
            if (!is_blank(v)) out[h] = v;
        return out;
    }
    Agent a = resolve(s, agent_id);
    AgentGuard g(a);
    nb::dict m = load(s, self, a);
    nb::dict out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {
        nb::object h = nb::borrow(PyList_GET_ITEM(ids.ptr(), i));
        PyObject* v = nullptr;
        br::check_status(PyDict_GetItemRef(m.ptr(), h.ptr(), &v));
        if (!v) continue;
        nb::object val = nb::steal(v);
        if (is_blank(val)) continue;
        out[h] = val;
    }
    return out;
}

bool delete_vector(nb::handle self, nb::handle agent_id, nb::handle hash_id) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(hash_id, "hash_id");
    if (by_host(self)) {
        nb::list one;
        one.append(hash_id);
        return host::delete_vectors(s, self, agent_id, one) > 0;
    }
    Agent a = resolve(s, agent_id);
    nb::list keys;
    keys.append(hash_id);
    return delete_keys(s, self, a, keys) > 0;
}

long delete_vectors(nb::handle self, nb::handle agent_id, nb::handle hash_ids) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    nb::list ids = br::arg_list(hash_ids, "hash_ids");
    if (by_host(self)) return nb::len(ids) == 0 ? 0 : std::max(0L, host::delete_vectors(s, self, agent_id, ids));
    Agent a = resolve(s, agent_id);
    if (nb::len(ids) == 0) return 0;
    long n = delete_keys(s, self, a, ids);
    return n < 0 ? 0 : n;
}

void clear_vectors(nb::handle self, nb::handle agent_id) {
    Store& s = store_of(self);
    Agent a = resolve(s, agent_id);
    AgentGuard g(a);
    if (entry_exists(a.file)) {
        g.lock_file();
        std::string path = a.file;
        int e = without_gil([&] { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
        if (e != 0 && e != ENOENT) throw core::OsError(e, path, std::strerror(e));
    }
    nb::dict cache = cache_of(self);
    PyObject* old = nullptr;
    br::check_status(PyDict_Pop(cache.ptr(), a.key.ptr(), &old));
    Py_XDECREF(old);
    a.st->stamp.reset();
    a.st->failed.reset();
    a.st->stamped = nb::object();
    a.st->kept.clear();
    a.st->image.reset();
    a.st->proof.reset();
}

nb::dict get_stats(nb::handle self, nb::handle agent_id) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    if (by_host(self)) return host::get_stats(self, agent_id);
    Agent a = resolve(s, agent_id);
    nb::dict m;
    {
        AgentGuard g(a);
        m = load(s, self, a);
    }
    return stats_of(agent_id, m);
}

}  // namespace

void bind_vectors(nb::class_<Store>& cls) {
    cls.def_static("_to_list", &to_list, "vector"_a.none(), nb::sig("def _to_list(vector) -> list"),
                   "The vector as a new list of its numbers.");
    cls.def("add_vector", &add_vector, "agent_id"_a.none(), "hash_id"_a.none(), "text"_a.none(),
            nb::sig("def add_vector(self, agent_id: str, hash_id: str, text: str) -> list | None"),
            "Embed text and store its vector under hash_id; the stored list, or None on failure.");
    cls.def("add_vector_raw", &add_vector_raw, "agent_id"_a.none(), "hash_id"_a.none(), "vector"_a.none(),
            nb::sig("def add_vector_raw(self, agent_id: str, hash_id: str, vector: list) -> None"),
            "Store a copy of vector under hash_id.");
    cls.def("_store_vectors_bulk", &store_vectors_bulk, "agent_id"_a.none(), "items"_a.none(),
            nb::sig("def _store_vectors_bulk(self, agent_id: str, items: list) -> None"),
            "Store many (hash_id, vector) pairs with one write, as add_vector_raw for each in order would.");
    cls.def("get_vector", &get_vector, "agent_id"_a.none(), "hash_id"_a.none(),
            nb::sig("def get_vector(self, agent_id: str, hash_id: str) -> list | None"),
            "The stored vector for hash_id, or None (also for an all-zero vector).");
    cls.def("get_vectors_batch", &get_vectors_batch, "agent_id"_a.none(), "hash_ids"_a.none(),
            nb::sig("def get_vectors_batch(self, agent_id: str, hash_ids: list) -> dict"),
            "The stored vectors of the listed hashes that have one.");
    cls.def("delete_vector", &delete_vector, "agent_id"_a.none(), "hash_id"_a.none(),
            nb::sig("def delete_vector(self, agent_id: str, hash_id: str) -> bool"),
            "Remove the vector for hash_id; whether it was there.");
    cls.def("delete_vectors", &delete_vectors, "agent_id"_a.none(), "hash_ids"_a.none(),
            nb::sig("def delete_vectors(self, agent_id: str, hash_ids: list) -> int"),
            "Remove the vectors of the listed hashes with one write; the number removed.");
    cls.def("clear_vectors", &clear_vectors, "agent_id"_a.none(),
            nb::sig("def clear_vectors(self, agent_id: str) -> None"),
            "Delete the agent's vector file and forget its cached map.");
    cls.def("get_stats", &get_stats, "agent_id"_a.none(),
            nb::sig("def get_stats(self, agent_id: str) -> dict"),
            "Number of vectors and dimension of the first one for the agent.");
}

}  // namespace brivane::nimbrel
