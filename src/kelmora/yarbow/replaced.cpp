// The vector operations when `_load_vectors`, `_save_vectors` or `_to_list`
// was replaced (on the instance, the class or in a subclass; bridge/own.h):
// each operation makes the calls it describes through the instance, in its
// order, on the map the load hands out.  Otherwise store.cpp's operations run
// directly on the cached rows and the file.
#include "yarbow.h"

#include "shared/store_files.h"
#include "shared/vector_ops.h"

#include <optional>

namespace brivane::yarbow {

namespace br = brivane::bridge;

namespace {

shared::VectorOps k_ops;

nb::object load_of(nb::handle self, nb::handle agent_id) { return k_ops.load_of(self, agent_id); }
void save_of(nb::handle self, nb::handle agent_id, nb::handle m) { k_ops.save_of(self, agent_id, m); }
nb::object list_of(nb::handle self, nb::handle v) { return k_ops.list_of(self, v); }
nb::object embed_of(nb::handle self, nb::handle text) { return attr(self, "embedding_client").attr("embed")(text); }
bool has(nb::handle m, nb::handle key) { return shared::map_has(m, key); }

}  // namespace

void record_replaceable(nb::handle cls) {
    k_ops.record(cls);
    agent_path_ops().record(cls);
}

shared::AgentPathOps& agent_path_ops() {
    static shared::AgentPathOps ops;
    return ops;
}

bool by_host(nb::handle self) { return k_ops.by_host(self); }

namespace host {

// A change made through the instance holds the agent's lock (its thread part
// and its file lock; re-entrant, so the replaced load and save may call the
// store's own ones) from its load to the end of its save, as the direct path
// does: no change made meanwhile by another thread, instance or process is
// lost, nor overwrites this one.  A failed own save reached through the
// instance (reported there) fails the operation as on the direct path.

nb::object add_vector(nb::handle self, nb::handle agent_id, nb::handle entry_id, nb::handle text) {
    Agent& a = agent_for(self, agent_id);  // an id that names no folder is refused first
    nb::object out = nb::none();
    br::report_any(
        [&] {
            nb::object list = list_of(self, embed_of(self, text));
            make_agent_dir(a);
            br::StoreLock::Guard g(a.lock);
            shared::SaveWatch w;
            nb::object m = load_of(self, agent_id);
            m[entry_id] = list;
            save_of(self, agent_id, m);
            if (!w.failed()) out = list;
        },
        [](nb::python_error& e) { notice_failure("Failed to add vector: ", e); });
    return out;
}

nb::object add_vectors_batch(nb::handle self, nb::handle agent_id, nb::handle entries) {
    Agent& a = agent_for(self, agent_id);
    if (PyList_GET_SIZE(entries.ptr()) == 0) return nb::int_(0);
    // Every entry is embedded with no lock held, as on the direct path; the
    // lock is taken once there is something to save, so a batch that fails or
    // adds nothing creates nothing.
    bool had_file = shared::path_exists(a.file);
    nb::object m = load_of(self, agent_id);
    nb::dict fresh;  // entry id -> list, in the order embedded
    for (nb::handle entry : nb::list(entries)) {
        nb::object id = get_or(entry, "id", nb::none());
        if (!br::truthy(id) || has(m, id)) continue;
        nb::object text = entry_text(entry);
        if (!br::truthy(text)) continue;
        br::report_any(
            [&] {
                nb::object list = list_of(self, embed_of(self, text));
                m[id] = list;
                fresh[id] = list;
            },
            [&](nb::python_error& e) {
                notice(br::concat(br::concat(br::concat("Failed to embed ", br::text_form(id)), ": "),
                                  nb::str(e.value())));
            });
    }
    size_t added = nb::len(fresh);
    if (added == 0) return nb::int_(0);
    make_agent_dir(a);
    br::StoreLock::Guard g(a.lock);
    if (had_file || shared::path_exists(a.file)) {
        // What other writers saved meanwhile stays; this batch's vectors are
        // added to it.
        m = load_of(self, agent_id);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(fresh.ptr(), &pos, &k, &v))
            if (!has(m, k)) m[nb::handle(k)] = nb::handle(v);
    }
    shared::SaveWatch w;
    save_of(self, agent_id, m);
    if (w.failed()) return nb::int_(0);
    notice(br::concat(br::concat(br::concat("Added ", br::text_form(nb::int_(added))), " vectors for "), agent_id));
    return nb::int_(added);
}

nb::object get_vector(nb::handle self, nb::handle agent_id, nb::handle entry_id) {
    nb::object m = load_of(self, agent_id);
    return has(m, entry_id) ? create_vector(m[entry_id]) : nb::none();
}

nb::object delete_vector(nb::handle self, nb::handle agent_id, nb::handle entry_id) {
    Agent& a = agent_for(self, agent_id);
    // Without a file the lock is taken only when there is something to
    // remove, so a delete that removes nothing creates nothing.
    std::optional<br::StoreLock::Guard> g;
    if (shared::path_exists(a.file)) g.emplace(a.lock);
    nb::object m = load_of(self, agent_id);
    if (!has(m, entry_id)) return nb::bool_(false);
    if (!g) {
        make_agent_dir(a);
        g.emplace(a.lock);
        // Another writer may have saved meanwhile: look again under the lock.
        m = load_of(self, agent_id);
        if (!has(m, entry_id)) return nb::bool_(false);
    }
    br::check_status(PyObject_DelItem(m.ptr(), entry_id.ptr()));
    shared::SaveWatch w;
    save_of(self, agent_id, m);
    return nb::bool_(!w.failed());
}

size_t count(nb::handle self, nb::handle agent_id) {
    nb::object m = load_of(self, agent_id);
    Py_ssize_t n = PyObject_Size(m.ptr());
    if (n < 0) throw nb::python_error();
    return size_t(n);
}

}  // namespace host

}  // namespace brivane::yarbow
