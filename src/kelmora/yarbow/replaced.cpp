// The vector operations when `_load_vectors`, `_save_vectors` or `_to_list`
// was replaced (on the instance, the class or in a subclass; bridge/own.h):
// each operation makes the calls it describes through the instance, in its
// order, on the map the load hands out.  Otherwise store.cpp's operations run
// directly on the cached rows and the file.
#include "yarbow.h"

#include "shared/vector_ops.h"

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

nb::object add_vector(nb::handle self, nb::handle agent_id, nb::handle entry_id, nb::handle text) {
    nb::object out = nb::none();
    br::report_any(
        [&] {
            nb::object list = list_of(self, embed_of(self, text));
            nb::object m = load_of(self, agent_id);
            m[entry_id] = list;
            save_of(self, agent_id, m);
            out = list;
        },
        [](nb::python_error& e) { notice_failure("Failed to add vector: ", e); });
    return out;
}

nb::object add_vectors_batch(nb::handle self, nb::handle agent_id, nb::handle entries) {
    if (PyList_GET_SIZE(entries.ptr()) == 0) return nb::int_(0);
    nb::object m = load_of(self, agent_id);
    size_t added = 0;
    for (nb::handle entry : nb::list(entries)) {
        nb::object id = get_or(entry, "id", nb::none());
        if (!br::truthy(id) || has(m, id)) continue;
        nb::object text = entry_text(entry);
        if (!br::truthy(text)) continue;
        br::report_any(
            [&] {
                m[id] = list_of(self, embed_of(self, text));
                ++added;
            },
            [&](nb::python_error& e) {
                notice(br::concat(br::concat(br::concat("Failed to embed ", br::text_form(id)), ": "),
                                  nb::str(e.value())));
            });
    }
    if (added == 0) return nb::int_(0);
    save_of(self, agent_id, m);
    notice(br::concat(br::concat(br::concat("Added ", br::text_form(nb::int_(added))), " vectors for "), agent_id));
    return nb::int_(added);
}

nb::object get_vector(nb::handle self, nb::handle agent_id, nb::handle entry_id) {
    nb::object m = load_of(self, agent_id);
    return has(m, entry_id) ? create_vector(m[entry_id]) : nb::none();
}

nb::object delete_vector(nb::handle self, nb::handle agent_id, nb::handle entry_id) {
    nb::object m = load_of(self, agent_id);
    if (!has(m, entry_id)) return nb::bool_(false);
    br::check_status(PyObject_DelItem(m.ptr(), entry_id.ptr()));
    save_of(self, agent_id, m);
    return nb::bool_(true);
}

size_t count(nb::handle self, nb::handle agent_id) {
    nb::object m = load_of(self, agent_id);
    Py_ssize_t n = PyObject_Size(m.ptr());
    if (n < 0) throw nb::python_error();
    return size_t(n);
}

}  // namespace host

}  // namespace brivane::yarbow
