// Where a symbol occurs in a flow tree: nested index lookup and tree search.
#include "fennock.h"

#include "bridge/args.h"
#include "bridge/py.h"
#include "shared/lang.h"

#include <unordered_set>
#include <vector>

namespace brivane::fennock {


namespace {

// The generic item call raises for a missing key, where the dict lookup would only report absence,
// and it honours a dict subclass that defines its own item access.
nb::object item(const nb::dict& d, const char* key) {
    nb::str k(key);
    PyObject* v = PyObject_GetItem(d.ptr(), k.ptr());  // KeyError naming the key
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

}  // namespace

nb::object search_bst_dict(nb::handle node, nb::handle key) {
    // The node is checked before the key, so when both have a wrong type the error names the node.
    br::arg_opt_dict(node, "node");
    nb::str k = br::arg_str(key, "key");
    CycleGuard guard{"searching a cyclic symbol index"};
    nb::object cur = nb::borrow(node);
    for (;;) {
        std::optional<nb::dict> d = br::arg_opt_dict(cur, "node");
        // None and an empty dict both count as an absent subtree: the search has run off the tree
        // and answers with a new empty list.
        if (!d || PyDict_GET_SIZE(d->ptr()) == 0) return nb::list();
        // Each step is a dict, so it is passed as native and the foreign-step limit does not
        // apply. Only meeting the same dict again raises, and a deep but finite index is searched
        // to its end.
        guard.step(*d, true);
        nb::object nk = item(*d, "key");
        bool left;
        if (PyUnicode_CheckExact(nk.ptr())) {
            int c = PyUnicode_Compare(k.ptr(), nk.ptr());
            if (c == 0) return br::check_return_list(item(*d, "value"));
            left = c < 0;
        } else {
            // Keys that are not exact strings are compared by Python's rules: equality first, then
            // less-than, and whatever is not less goes right.
            if (br::compare(k, nk, Py_EQ)) return br::check_return_list(item(*d, "value"));
            left = br::compare(k, nk, Py_LT);
        }
        cur = item(*d, left ? "left" : "right");
    }
}

nb::object find_path_to_node(nb::handle current_node, nb::handle target_id, nb::handle current_path) {
    nb::dict root = br::arg_dict(current_node, "current_node");
    nb::str target = br::arg_str(target_id, "target_id");
    std::optional<nb::list> prefix = br::arg_opt_list(current_path, "current_path");

    // Depth-first, children in list order; the chain of the node being
    // visited is the prefix followed by the steps of the open frames.
    struct Frame {
        nb::dict node;
        nb::dict step;
        nb::object children;  // iterator, or invalid for a leaf
    };
    std::vector<Frame> stack;
    // Holds the addresses of the dicts on the open path only. The frames own those dicts, so an
    // address cannot be reused while it is in the set.
    std::unordered_set<PyObject*> on_path;
    const nb::str k_children("children");

    // Copies the prefix into a new list, so the caller's list is not changed. With prefix [a] and
    // open frames for b and c the result is [a, b, c].
    auto chain = [&]() {
        nb::list out;
        if (prefix) {
            PyObject* p = prefix->ptr();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) out.append(nb::borrow(PyList_GET_ITEM(p, i)));
        }
        for (const Frame& f : stack) out.append(f.step);
        return out;
    };
    // Visits `node`; true when it is the target (its frame is then on top).
    auto visit = [&](const nb::dict& node) {
        nb::dict step;
        // A visited node must have these three keys and "id"; a missing one raises KeyError even
        // when the node is not the target.
        step["type"] = item(node, "type");
        step["content"] = item(node, "content");
        step["line"] = item(node, "line");
        nb::object id = item(node, "id");
        bool found = br::compare(id, target, Py_EQ);
        nb::object iter;
        if (!found) {
            // "children" may be absent, None or empty, and each of these makes a leaf. An absent
            // key leaves `ch` null, which becomes an invalid object.
            PyObject* ch = nullptr;
            br::check_status(PyDict_GetItemRef(node.ptr(), k_children.ptr(), &ch));
            nb::object children = nb::steal(ch);
            if (children.is_valid() && br::truthy(children)) {
                iter = br::owned(PyObject_GetIter(children.ptr()));
            }
        }
        on_path.insert(node.ptr());
        stack.push_back(Frame{node, step, iter});
        return found;
    };

    if (visit(root)) return chain();
    while (!stack.empty()) {
        // `top` must not be used after visit(), which pushes a frame and may reallocate the stack.
        Frame& top = stack.back();
        PyObject* next = top.children.is_valid() ? PyIter_Next(top.children.ptr()) : nullptr;
        if (!next) {
            if (PyErr_Occurred()) throw nb::python_error();
            on_path.erase(top.node.ptr());
            stack.pop_back();
            continue;
        }
        nb::object child = nb::steal(next);
        nb::dict d = br::arg_dict(child, "current_node");
        // Only an ancestor counts as a cycle. A dict that hangs under two parents is legal and is
        // searched once for each.
        if (on_path.count(d.ptr())) raise_recursion("searching a cyclic flow tree");
        if (visit(d)) return chain();
    }
    return nb::none();
}

namespace {
// Compared by address with what the module's names hold now, to see whether the built-in steps may
// be called directly.
PyObject* g_own_search = nullptr;  // the module's own two steps, kept for the process
PyObject* g_own_find = nullptr;
}  // namespace

nb::list retrieve_path(nb::handle tree_data, nb::handle index_data, nb::handle query) {
    nb::dict tree = br::arg_dict(tree_data, "tree_data");
    nb::dict index = br::arg_dict(index_data, "index_data");
    nb::str q = br::arg_str(query, "query");
    // The two steps as the module names them now.
    nb::object search = module_global("_search_bst_dict"), find = module_global("_find_path_to_node");
    const bool own_search = search.ptr() == g_own_search, own_find = find.ptr() == g_own_find;
    // A replaced search may return any iterable of ids, so the result is walked through the
    // iterator protocol.
    nb::object ids = own_search ? search_bst_dict(index, q) : search(index, q);
    nb::list out;
    nb::object it = br::owned(PyObject_GetIter(ids.ptr()));
    while (PyObject* id = PyIter_Next(it.ptr())) {
        nb::object path = own_find ? find_path_to_node(tree, nb::steal(id), nb::none()) : find(tree, nb::steal(id));
        // An id that the tree does not contain is skipped, so the answer can be shorter than the
        // id list; its order follows that list.
        if (!path.is_none()) out.append(path);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

nb::str detect_language(nb::handle file_path) {
    return shared::detect_language_py(file_path, shared::flow_languages(), "file_path");
}

void bind_paths(nb::module_& m) {
    m.def("retrieve_path", &retrieve_path, nb::arg("tree_data").none(), nb::arg("index_data").none(),
          nb::arg("query").none(),
          nb::sig("def retrieve_path(tree_data: dict, index_data: dict, query: str) -> list[list[dict]]"),
          "Node chains from the tree's root to every node stored under `query` in the index.");
    m.def("_search_bst_dict", &search_bst_dict, nb::arg("node").none(), nb::arg("key").none(),
          nb::sig("def _search_bst_dict(node: dict | None, key: str) -> list[str] | None"),
          "Node ids stored under `key` in a nested symbol index.");
    m.def("_find_path_to_node", &find_path_to_node, nb::arg("current_node").none(), nb::arg("target_id").none(),
          nb::arg("current_path").none() = nb::none(),
          nb::sig("def _find_path_to_node(current_node: dict, target_id: str, current_path: list | None = None) "
                  "-> list[dict] | None"),
          "Node chain from `current_node` to the first node whose id is `target_id`.");
    // Only the first load stores these, in step with module_global, which looks names up in the
    // first module. The released references keep both functions alive, so their addresses stay
    // unique.
    if (!g_own_search) {
        g_own_search = nb::object(m.attr("_search_bst_dict")).release().ptr();
        g_own_find = nb::object(m.attr("_find_path_to_node")).release().ptr();
    }
    m.def("detect_language", &detect_language, nb::arg("file_path").none(),
          nb::sig("def detect_language(file_path: str) -> str"),
          "Flow-tree language name of a file path, from its extension.");
}

}  // namespace brivane::fennock
