// fennock: the code flow tree of one source file and its symbol search tree.
//
// Files:
//   module.cpp   the module definition: calls the bind_* functions
//   tree.cpp     FlowNode, BSTNode and BSTIndex, their operations and classes (bind_tree)
//   builder.cpp  ContextTreeBuilder: the code flow skeleton of one file's chunks (bind_builder)
//   paths.cpp    nested index lookup, path retrieval, language detection (bind_paths)
//
// State: the classes are registered once per process (a second load of the
// module re-exports them); their type objects are kept in flow_node_type,
// bst_node_type and bst_index_type.  The only other state is the symbol-tree
// change counter behind tree_changed(), guarded by the GIL.  Locks: none;
// every operation runs with the GIL held.
//
// The node types keep their fields as Python objects: the tree hands out its
// own lists (a node's "scope", a symbol's id list) and callers may replace any
// field, as with a plain Python class.  Every walk over caller-shaped data is
// iterative; a cycle raises the host's RecursionError.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/own.h"

#include "bridge/py.h"

#include <cstdint>
#include <map>
#include <utility>

namespace brivane::fennock {

namespace nb = nanobind;
namespace br = brivane::bridge;

struct FlowNode {
    nb::object id, type, content, line_number, children, parent_id, scope_variables;
    ~FlowNode();
};

struct BSTNode {
    nb::object key, value, left, right;
    ~BSTNode();
};

// Orders exact str objects by code point (PyUnicode_Compare).
struct StrLess {
    bool operator()(PyObject* a, PyObject* b) const noexcept { return PyUnicode_Compare(a, b) < 0; }
};

struct BSTIndex {
    nb::object root;
    // Every node that insert placed, by key.  Lets insert find its slot and
    // search its node in O(log n) while keeping the exact shape of the plain
    // unbalanced descent (a new key hangs under its in-order neighbour).
    // Trusted only while no node of any tree was changed from outside since
    // it was built (see tree_changed()); after that the plain descent is used.
    std::map<PyObject*, BSTNode*, StrLess> by_key;
    uint64_t epoch = 0;
    bool fast = true;
};

struct ContextTreeBuilder {
    nb::object bst, node_map;
};

// Registered type objects (set once at module init).
extern PyTypeObject* flow_node_type;
extern PyTypeObject* bst_node_type;
extern PyTypeObject* bst_index_type;

inline bool is_flow_node(nb::handle h) { return Py_TYPE(h.ptr()) == flow_node_type; }
inline bool is_bst_node(nb::handle h) { return Py_TYPE(h.ptr()) == bst_node_type; }
inline bool is_bst_index(nb::handle h) { return Py_TYPE(h.ptr()) == bst_index_type; }

// Fields take any value, None included, as attributes of a plain class do.
inline auto any_value() { return nb::for_setter(nb::arg("value").none()); }

// Any change to a symbol tree made other than by BSTIndex.insert.
void tree_changed();

[[noreturn]] void raise_recursion(const char* where);

// Cycle check for a walk that visits one node per step (Brent's method,
// constant memory): meeting a node again means the walk would never end.
// Steps through objects that are not our own node types run the caller's
// code, so their number is bounded by the host's recursion limit.
struct CycleGuard {
    const char* where;
    nb::object mark{};
    size_t power = 1, steps = 0, foreign = 0;
    void step(nb::handle cur, bool native) {
        if (mark.is_valid() && cur.ptr() == mark.ptr()) raise_recursion(where);
        if (!native && ++foreign > (size_t)Py_GetRecursionLimit()) raise_recursion(where);
        if (++steps == power) {
            mark = nb::borrow(cur);
            power *= 2;
            steps = 0;
        }
    }
};

// FlowNode
nb::str new_node_id();
FlowNode flow_node_fields(nb::handle node_type, nb::handle content, nb::handle line_number,
                          nb::handle scope_variables);
nb::object make_flow_node(nb::handle node_type, nb::handle content, nb::handle line_number,
                          nb::handle scope_variables);
void flow_add_child(FlowNode& self, nb::handle child);
nb::dict flow_to_dict(nb::handle self);

// BSTNode / BSTIndex
BSTNode bst_node_fields(nb::handle key, nb::handle value);
void bst_insert(BSTIndex& self, nb::handle key, nb::handle node_id);
// The operations a builder and an index reach through the instance
// (bridge/own.h): BSTIndex.insert, _insert_recursive, to_dict and
// ContextTreeBuilder._truncate_content.
bridge::OwnOp& own_insert();
bridge::OwnOp& own_insert_recursive();
bridge::OwnOp& own_to_dict();
bridge::OwnOp& own_truncate();
// FlowNode.to_dict and add_child, BSTIndex._search_recursive and _flatten.
bridge::OwnOp& own_flow_to_dict();
bridge::OwnOp& own_add_child();
bridge::OwnOp& own_search_recursive();
bridge::OwnOp& own_flatten();
// A name of the module as it is now (the module that first defined the
// classes): its classes and functions are looked up at each use.
nb::object module_global(const char* name);
// True when the module's NAME is still the object `own`.
bool global_is(const char* name, nb::handle own);
void bst_insert_below(nb::handle node, nb::handle key, nb::handle node_id);
nb::object bst_search(BSTIndex& self, nb::handle key);
nb::object bst_search_from(nb::handle node, nb::handle key);
nb::dict bst_to_dict(BSTIndex& self);
void bst_flatten(nb::handle node, nb::handle flat_index);

// ContextTreeBuilder
nb::dict builder_build(ContextTreeBuilder& self, nb::handle chunks, nb::handle file_path);
nb::str truncate_content(nb::handle content, nb::handle max_length);

// Nested index and path functions
nb::object search_bst_dict(nb::handle node, nb::handle key);
nb::object find_path_to_node(nb::handle current_node, nb::handle target_id, nb::handle current_path);
nb::list retrieve_path(nb::handle tree_data, nb::handle index_data, nb::handle query);
nb::str detect_language(nb::handle file_path);

// The module's classes and functions, by area.
void bind_tree(nb::module_& m);
void bind_builder(nb::module_& m);
void bind_paths(nb::module_& m);

}  // namespace brivane::fennock
