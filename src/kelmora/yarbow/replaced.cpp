// The vector operations when `_load_vectors`, `_save_vectors` or `_to_list`
// was replaced (on the instance, the class or in a subclass; bridge/own.h):
// each operation makes the calls it describes through the instance, in its
// order, on the map the load hands out.  Otherwise store.cpp's operations run
// directly on the cached rows and the file.
#include "yarbow.h"

#include "bridge/own.h"

namespace brivane::yarbow {

namespace br = brivane::bridge;

namespace {

br::OwnOp k_load{"_load_vectors"}, k_save{"_save_vectors"}, k_to_list{"_to_list"};

nb::object load_of(nb::handle self, nb::handle agent_id) { return self.attr(k_load.name())(agent_id); }
void save_of(nb::handle self, nb::handle agent_id, nb::handle m) { self.attr(k_save.name())(agent_id, m); }
nb::object list_of(nb::handle self, nb::handle v) { return self.attr(k_to_list.name())(v); }
nb::object embed_of(nb::handle self, nb::handle text) { return attr(self, "embedding_client").attr("embed")(text); }

bool has(nb::handle m, nb::handle key) {
    int in = PySequence_Contains(m.ptr(), key.ptr());
    if (in < 0) throw nb::python_error();
    return in != 0;
}

}  // namespace

void record_replaceable(nb::handle cls) {
    for (br::OwnOp* op : {&k_load, &k_save, &k_to_list}) op->record(cls);
}

bool by_host(nb::handle self) {
    return !(k_load.reached_by(self) && k_save.reached_by(self) && k_to_list.reached_by(self));
}

namespace host {

nb::object add_vector(nb::handle self, nb::handle agent_id, nb::handle entry_id, nb::handle text) {
    try {
        nb::object list = list_of(self, embed_of(self, text));
        nb::object m = load_of(self, agent_id);
        m[entry_id] = list;
        save_of(self, agent_id, m);
        return list;
    } catch (...) {
        notice_error("Failed to add vector: ");
        return nb::none();
    }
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
        try {
            m[id] = list_of(self, embed_of(self, text));
            ++added;
        } catch (...) {
            nb::object t = error_text();
            notice(br::concat(br::concat(br::concat("Failed to embed ", br::text_form(id)), ": "), t));
        }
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
