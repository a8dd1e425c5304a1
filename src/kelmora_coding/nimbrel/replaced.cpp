// The vector operations when `_load_vectors`, `_save_vectors` or `_to_list`
// was replaced (on the instance, the class or in a subclass; bridge/own.h):
// each operation makes the calls it describes through the instance, in its
// order, and works on the map the load hands out.  Otherwise the operations of
// vectors.cpp run directly on the kept files.
#include "nimbrel.h"

#include "bridge/args.h"
#include "bridge/errors.h"
#include "bridge/text.h"
#include "shared/store_files.h"
#include "shared/vector_ops.h"

namespace brivane::nimbrel {

namespace br = brivane::bridge;

namespace {

shared::VectorOps k_ops;

nb::object load_of(nb::handle self, nb::handle agent_id) { return k_ops.load_of(self, agent_id); }
void save_of(nb::handle self, nb::handle agent_id, nb::handle m) { k_ops.save_of(self, agent_id, m); }
nb::object list_of(nb::handle self, nb::handle v) { return br::check_return_list(k_ops.list_of(self, v)); }
bool has(nb::handle m, nb::handle key) { return shared::map_has(m, key); }

}  // namespace

void record_replaceable(nb::handle cls) {
    k_ops.record(cls);
    agent_path_ops().record(cls);
}

bool by_host(nb::handle self) { return k_ops.by_host(self); }

// The statistics answer of a loaded map: its size and the length of its
// first vector (0 when empty).
nb::dict stats_of(nb::handle agent_id, nb::handle m) {
    Py_ssize_t count = PyObject_Size(m.ptr());
    if (count < 0) throw nb::python_error();
    Py_ssize_t dim = 0;
    if (count > 0) {
        nb::object it = br::owned(PyObject_GetIter(m.ptr()));
        PyObject* k = PyIter_Next(it.ptr());
        if (!k) throw nb::python_error();
        nb::object first = m[nb::steal(k)];
        dim = PyObject_Size(first.ptr());
        if (dim < 0) throw nb::python_error();
    }
    nb::dict out;
    out["agent_id"] = agent_id;
    out["vector_count"] = nb::int_(count);
    out["dimension"] = nb::int_(dim);
    return out;
}

namespace host {

namespace {

// A change made through the instance holds the agent's thread lock and file
// lock from its load to the end of its save, as the direct path does, so no
// change made meanwhile by another thread, instance or process is lost, nor
// overwrites this one.  Both are re-entrant: the replaced load and save may
// call the store's own ones.
struct Locked {
    Agent a;
    AgentGuard g;
    Locked(Store& s, nb::handle agent_id) : a(resolve(s, agent_id)), g(a) {}
};

// What a loaded map held before a change, put back when the change's save
// failed (a map handed out is left as it was, as by the direct path).
class Undo {
public:
    explicit Undo(nb::handle m) : m_(m) {
        if (PyDict_Check(m.ptr())) before_ = br::owned(PyDict_Copy(m.ptr()));
    }
    // After the save: true when the store's own save failed (logged there),
    // the map then undone.
    bool failed(const shared::SaveWatch& w) {
        if (!w.failed()) return false;
        if (before_.is_valid()) {
            PyDict_Clear(m_.ptr());
            br::check_status(PyDict_Update(m_.ptr(), before_.ptr()));
        }
        return true;
    }

private:
    nb::handle m_;
    nb::object before_;
};

void set_and_save(nb::handle self, Locked& l, nb::handle agent_id, nb::handle hash_id, nb::handle list) {
    l.g.lock_file();
    nb::object m = load_of(self, agent_id);
    Undo undo(m);
    shared::SaveWatch w;
    m[hash_id] = list;
    save_of(self, agent_id, m);
    if (undo.failed(w)) raise(nb::borrow(w.error()));  // as the direct path reports it
}


}  // namespace

nb::object add_vector(Store& s, nb::handle self, nb::handle agent_id, nb::handle hash_id, nb::handle text) {
    br::safe_id(agent_id, "agent_id");  // refused before anything is embedded
    nb::object lst = nb::none();
    br::report_ordinary(
        [&] {
            nb::object got = list_of(self, nb::getattr(self, "embedding_client").attr("embed")(text));
            Locked l(s, agent_id);
            set_and_save(self, l, agent_id, hash_id, got);
            lst = got;
        },
        [&](nb::python_error& e) {
            log_error(s, "[Nimbrel] Failed to add vector for " + br::text_of(hash_id) + ": " + br::error_text(e));
        });
    return lst;
}

void add_vector_raw(Store& s, nb::handle self, nb::handle agent_id, nb::handle hash_id, nb::handle vector) {
    br::safe_id(agent_id, "agent_id");
    nb::object got = list_of(self, vector);
    Locked l(s, agent_id);
    set_and_save(self, l, agent_id, hash_id, got);
}

nb::object get_vector(nb::handle self, nb::handle agent_id, nb::handle hash_id) {
    br::safe_id(agent_id, "agent_id");
    nb::object m = load_of(self, agent_id);
    if (!has(m, hash_id)) return nb::none();
    return br::check_return_list(m[hash_id]);
}

nb::dict get_vectors_batch(nb::handle self, nb::handle agent_id, nb::handle hash_ids) {
    br::safe_id(agent_id, "agent_id");
    nb::object m = load_of(self, agent_id);
    nb::dict out;
    for (nb::handle h : hash_ids)
        if (has(m, h)) out[h] = m[h];
    return out;
}

long delete_vectors(Store& s, nb::handle self, nb::handle agent_id, nb::handle hash_ids) {
    br::safe_id(agent_id, "agent_id");
    Locked l(s, agent_id);
    // Without a file nothing needs the file lock unless something
    // is removed, so a delete that removes nothing creates nothing.
    bool locked = shared::path_exists(l.a.file);
    if (locked) l.g.lock_file();
    nb::object m;
    nb::dict present;
    for (;;) {
        m = load_of(self, agent_id);
        // Every key looked up before any is removed: a key that cannot be
        // looked up changes nothing.
        present.clear();
        for (nb::handle h : hash_ids)
            if (has(m, h)) present[h] = nb::none();
        if (nb::len(present) == 0) return 0;
        if (locked) break;
        l.g.lock_file();
        locked = true;  // look again under the file lock
    }
    Undo undo(m);
    shared::SaveWatch w;
    Py_ssize_t pos = 0;
    PyObject *h, *unused;
    while (PyDict_Next(present.ptr(), &pos, &h, &unused)) br::check_status(PyObject_DelItem(m.ptr(), h));
    save_of(self, agent_id, m);
    return undo.failed(w) ? -1 : long(nb::len(present));
}

nb::dict get_stats(nb::handle self, nb::handle agent_id) {
    br::safe_id(agent_id, "agent_id");
    return stats_of(agent_id, load_of(self, agent_id));
}

}  // namespace host

}  // namespace brivane::nimbrel
