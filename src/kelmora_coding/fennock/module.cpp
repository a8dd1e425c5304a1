// brivane_mcp.kelmora_coding.fennock: code flow tree and symbol index.
#include "fennock.h"

#include "bridge/errors.h"

#include <array>
#include <utility>

namespace nb = nanobind;
using namespace brivane::fennock;

namespace {

const char* const kModuleDoc =
    "Kelmora Coding - Code Flow Logic & Indexing\n"
    "\n"
    "Generates a structured Code Flow Tree (Start, Input, Processing, Decision, Iteration, Output, End)\n"
    "and a BST-based Symbol Index for efficient O(log n) retrieval.";

// Garbage-collector support: nodes hold Python objects and callers can link
// them into cycles (add_child, a node's own value list, ...).
template <class T, class Visit>
int traverse_with(PyObject* self, visitproc visit, void* arg, Visit&& fields) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    T* p = nb::inst_ptr<T>(self);
    for (nb::object* o : fields(*p)) Py_VISIT(o->ptr());
    return 0;
}

template <class T, class Fields>
void clear_with(PyObject* self, Fields&& fields) {
    if (!nb::inst_ready(self)) return;
    T* p = nb::inst_ptr<T>(self);
    for (nb::object* o : fields(*p)) {
        nb::object old = std::exchange(*o, nb::none());
        (void)old;
    }
}

auto gc_flow = [](FlowNode& n) {
    return std::array<nb::object*, 7>{&n.id, &n.type, &n.content, &n.line_number, &n.children, &n.parent_id,
                                      &n.scope_variables};
};
auto gc_bst_node = [](BSTNode& n) { return std::array<nb::object*, 4>{&n.key, &n.value, &n.left, &n.right}; };
auto gc_bst_index = [](BSTIndex& n) { return std::array<nb::object*, 1>{&n.root}; };
auto gc_builder = [](ContextTreeBuilder& b) { return std::array<nb::object*, 2>{&b.bst, &b.node_map}; };

int flow_traverse(PyObject* s, visitproc v, void* a) { return traverse_with<FlowNode>(s, v, a, gc_flow); }
int flow_clear(PyObject* s) {
    clear_with<FlowNode>(s, gc_flow);
    return 0;
}
int bst_node_traverse(PyObject* s, visitproc v, void* a) { return traverse_with<BSTNode>(s, v, a, gc_bst_node); }
int bst_node_clear(PyObject* s) {
    clear_with<BSTNode>(s, gc_bst_node);
    tree_changed();
    return 0;
}
int bst_index_traverse(PyObject* s, visitproc v, void* a) {
    return traverse_with<BSTIndex>(s, v, a, gc_bst_index);
}
int bst_index_clear(PyObject* s) {
    if (nb::inst_ready(s)) nb::inst_ptr<BSTIndex>(s)->by_key.clear();
    clear_with<BSTIndex>(s, gc_bst_index);
    tree_changed();
    return 0;
}
int builder_traverse(PyObject* s, visitproc v, void* a) {
    return traverse_with<ContextTreeBuilder>(s, v, a, gc_builder);
}
int builder_clear(PyObject* s) {
    clear_with<ContextTreeBuilder>(s, gc_builder);
    return 0;
}

PyType_Slot flow_slots[] = {{Py_tp_traverse, (void*)flow_traverse}, {Py_tp_clear, (void*)flow_clear}, {0, nullptr}};
PyType_Slot bst_node_slots[] = {
    {Py_tp_traverse, (void*)bst_node_traverse}, {Py_tp_clear, (void*)bst_node_clear}, {0, nullptr}};
PyType_Slot bst_index_slots[] = {
    {Py_tp_traverse, (void*)bst_index_traverse}, {Py_tp_clear, (void*)bst_index_clear}, {0, nullptr}};
PyType_Slot builder_slots[] = {
    {Py_tp_traverse, (void*)builder_traverse}, {Py_tp_clear, (void*)builder_clear}, {0, nullptr}};

// Fields take any value, None included, as attributes of a plain class do.
const auto any_value = nb::for_setter(nb::arg("value").none());

// nanobind registers a C++ type once per process; a second load of this
// module (under another package name) re-exports the registered class.
template <class T>
bool reexport(nb::module_& m, const char* name) {
    nb::handle t = nb::type<T>();
    if (!t.is_valid()) return false;
    m.attr(name) = t;
    return true;
}

void def_flow_node(nb::module_& m) {
    if (!reexport<FlowNode>(m, "FlowNode")) {
        nb::class_<FlowNode>(m, "FlowNode", "Represents a node in the Code Flow Tree.", nb::type_slots(flow_slots))
            .def(
                "__init__",
                [](FlowNode* self, nb::handle node_type, nb::handle content, nb::handle line_number,
                   nb::handle scope_variables) {
                    new (self) FlowNode(flow_node_fields(node_type, content, line_number, scope_variables));
                },
                nb::arg("node_type").none(), nb::arg("content").none(), nb::arg("line_number").none(),
                nb::arg("scope_variables").none() = nb::none())
            .def_rw("id", &FlowNode::id, any_value)
            .def_rw("type", &FlowNode::type, any_value)
            .def_rw("content", &FlowNode::content, any_value)
            .def_rw("line_number", &FlowNode::line_number, any_value)
            .def_rw("children", &FlowNode::children, any_value)
            .def_rw("parent_id", &FlowNode::parent_id, any_value)
            .def_rw("scope_variables", &FlowNode::scope_variables, any_value)
            .def("add_child", [](FlowNode& self, nb::handle child) { flow_add_child(self, child); }, nb::arg("child").none())
            .def("to_dict", [](nb::pointer_and_handle<FlowNode> self) { return flow_to_dict(self.h); });
    }
    flow_node_type = (PyTypeObject*)nb::type<FlowNode>().ptr();
}

void def_bst(nb::module_& m) {
    if (!reexport<BSTNode>(m, "BSTNode")) {
        auto setter = [](nb::object BSTNode::* field, bool shape) {
            return [field, shape](BSTNode& n, nb::object v) {
                n.*field = std::move(v);
                if (shape) tree_changed();
            };
        };
        nb::class_<BSTNode>(m, "BSTNode", "Node for the Binary Search Tree Index.", nb::type_slots(bst_node_slots))
            .def(
                "__init__",
                [](BSTNode* self, nb::handle key, nb::handle value) {
                    new (self) BSTNode(bst_node_fields(key, value));
                },
                nb::arg("key").none(), nb::arg("value").none())
            .def_prop_rw("key", [](BSTNode& n) { return n.key; }, setter(&BSTNode::key, true), any_value)
            .def_prop_rw("value", [](BSTNode& n) { return n.value; }, setter(&BSTNode::value, false), any_value)
            .def_prop_rw("left", [](BSTNode& n) { return n.left; }, setter(&BSTNode::left, true), any_value)
            .def_prop_rw("right", [](BSTNode& n) { return n.right; }, setter(&BSTNode::right, true), any_value);
    }
    bst_node_type = (PyTypeObject*)nb::type<BSTNode>().ptr();

    if (!reexport<BSTIndex>(m, "BSTIndex")) {
        nb::class_<BSTIndex>(m, "BSTIndex", "Binary Search Tree for O(log n) symbol lookup.",
                             nb::type_slots(bst_index_slots))
            .def("__init__", [](BSTIndex* self) { new (self) BSTIndex(); self->root = nb::none(); })
            .def_prop_rw(
                "root", [](BSTIndex& s) { return s.root; },
                [](BSTIndex& s, nb::object v) {
                    s.root = std::move(v);
                    tree_changed();
                },
                any_value)
            .def("insert", [](BSTIndex& s, nb::handle key, nb::handle node_id) { bst_insert(s, key, node_id); },
                 nb::arg("key").none(), nb::arg("node_id").none())
            .def(
                "_insert_recursive",
                [](BSTIndex&, nb::handle node, nb::handle key, nb::handle node_id) {
                    bst_insert_below(node, key, node_id);
                },
                nb::arg("node").none(), nb::arg("key").none(), nb::arg("node_id").none())
            .def("search", [](BSTIndex& s, nb::handle key) { return bst_search(s, key); }, nb::arg("key").none(),
                 "Return list of FlowNode IDs for the given symbol.")
            .def(
                "_search_recursive", [](BSTIndex&, nb::handle node, nb::handle key) { return bst_search_from(node, key); },
                nb::arg("node").none(), nb::arg("key").none())
            .def("to_dict", [](BSTIndex& s) { return bst_to_dict(s); },
                 "Serialize BST to flat dictionary (Symbol -> NodeIDs).")
            .def(
                "_flatten", [](BSTIndex&, nb::handle node, nb::handle flat_index) { bst_flatten(node, flat_index); },
                nb::arg("node").none(), nb::arg("flat_index").none());
    }
    bst_index_type = (PyTypeObject*)nb::type<BSTIndex>().ptr();
}

void def_builder(nb::module_& m) {
    if (reexport<ContextTreeBuilder>(m, "ContextTreeBuilder")) return;
    nb::class_<ContextTreeBuilder>(m, "ContextTreeBuilder",
                                   "Builds a Code Flow Tree and BST Index from pre-chunked data.",
                                   nb::type_slots(builder_slots))
        .def("__init__",
             [](ContextTreeBuilder* self) {
                 nb::object bst = nb::handle((PyObject*)bst_index_type)();
                 new (self) ContextTreeBuilder{std::move(bst), nb::dict()};
             })
        .def_rw("bst", &ContextTreeBuilder::bst, any_value)
        .def_rw("node_map", &ContextTreeBuilder::node_map, any_value)
        .def(
            "build",
            [](ContextTreeBuilder& self, nb::handle chunks, nb::handle file_path) {
                return builder_build(self, chunks, file_path);
            },
            nb::arg("chunks").none(), nb::arg("file_path").none() = "",
            "Build the Code Flow structure and Index from chunks.\nReturns a dict with 'tree' and 'index'.")
        .def(
            "_truncate_content",
            [](ContextTreeBuilder&, nb::handle content, nb::handle max_length) {
                return truncate_content(content, max_length);
            },
            nb::arg("content").none(), nb::arg("max_length").none() = 500, "Keep content concise but informative.");
}

}  // namespace

NB_MODULE(fennock, m) {
    brivane::bridge::install_exception_translators();
    m.doc() = kModuleDoc;
    def_flow_node(m);
    def_bst(m);
    def_builder(m);

    m.def("retrieve_path", &retrieve_path, nb::arg("tree_data").none(), nb::arg("index_data").none(), nb::arg("query").none());
    m.def("_search_bst_dict", &search_bst_dict, nb::arg("node").none(), nb::arg("key").none());
    m.def("_find_path_to_node", &find_path_to_node, nb::arg("current_node").none(), nb::arg("target_id").none(),
          nb::arg("current_path").none() = nb::none());
    m.def("detect_language", &detect_language, nb::arg("file_path").none());
}
