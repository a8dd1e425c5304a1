// The vector operations when `_load_vectors`, `_save_vectors` or `_to_list`
// was replaced (on the instance, the class or in a subclass; bridge/own.h):
// each operation makes the calls it describes through the instance, in its
// order, and works on the map the load hands out.  Otherwise the operations of
// vectors.cpp run directly on the kept files.
#include "nimbrel.h"

#include "bridge/args.h"
#include "bridge/errors.h"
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

nb::object add_vector(Store& s, nb::handle self, nb::handle agent_id, nb::handle hash_id, nb::handle text) {
    nb::object lst = nb::none();
    br::report_ordinary(
        [&] {
            nb::object got = list_of(self, nb::getattr(self, "embedding_client").attr("embed")(text));
            nb::object m = load_of(self, agent_id);
            m[hash_id] = got;
            save_of(self, agent_id, m);
            lst = got;
        },
        [&](nb::python_error& e) {
            log_error(s, "[Nimbrel] Failed to add vector for " + br::text_of(hash_id) + ": " + br::error_text(e));
        });
    return lst;
}

void add_vector_raw(nb::handle self, nb::handle agent_id, nb::handle hash_id, nb::handle vector) {
    nb::object got = list_of(self, vector);
    nb::object m = load_of(self, agent_id);
    m[hash_id] = got;
    save_of(self, agent_id, m);
}

nb::object get_vector(nb::handle self, nb::handle agent_id, nb::handle hash_id) {
    nb::object m = load_of(self, agent_id);
    if (!has(m, hash_id)) return nb::none();
    return br::check_return_list(m[hash_id]);
}

nb::dict get_vectors_batch(nb::handle self, nb::handle agent_id, nb::handle hash_ids) {
    nb::object m = load_of(self, agent_id);
    nb::dict out;
    for (nb::handle h : hash_ids)
        if (has(m, h)) out[h] = m[h];
    return out;
}

long delete_vectors(nb::handle self, nb::handle agent_id, nb::handle hash_ids) {
    nb::object m = load_of(self, agent_id);
    long n = 0;
    for (nb::handle h : hash_ids)
        if (has(m, h)) {
            br::check_status(PyObject_DelItem(m.ptr(), h.ptr()));
            ++n;
        }
    if (n > 0) save_of(self, agent_id, m);
    return n;
}

nb::dict get_stats(nb::handle self, nb::handle agent_id) { return stats_of(agent_id, load_of(self, agent_id)); }

}  // namespace host

}  // namespace brivane::nimbrel
