// FlowNode, BSTNode and BSTIndex.
#include "fennock.h"

#include "bridge/args.h"
#include "bridge/classes.h"
#include "bridge/py.h"
#include "bridge/slot.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <iterator>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

namespace brivane::fennock {


// These stay null until bind_tree has registered the classes. ready_as and the is_* tests compare
// an object's exact type with them, so a subclass instance does not match.
PyTypeObject* flow_node_type = nullptr;
PyTypeObject* bst_node_type = nullptr;
PyTypeObject* bst_index_type = nullptr;

// Bumped by every change to a symbol tree that does not come from
// BSTIndex.insert (field setters, _insert_recursive, GC clearing).  Guarded
// by the GIL.
static uint64_t g_tree_epoch = 1;

// One counter serves the trees of all indexes. A change in one tree therefore also ends the fast
// path of unrelated indexes, which costs speed but not correctness.
void tree_changed() { ++g_tree_epoch; }

void raise_recursion(const char* where) {
    std::string msg = "maximum recursion depth exceeded while ";
    // The host's own wording comes first, so a cycle found by an iterative walk reads like a real
    // recursion overflow.
    msg += where;
    PyErr_SetString(PyExc_RecursionError, msg.c_str());
    throw nb::python_error();
}

namespace {

bool ready_as(nb::handle h, PyTypeObject* tp) {
    return Py_TYPE(h.ptr()) == tp && nb::inst_ready(h);
}

template <class T>
nb::object alloc_inst(PyTypeObject* tp, T&& value) {
    // inst_alloc returns raw storage. The value must be constructed before the instance is marked
    // ready, as ready_as takes the mark as leave to read the fields.
    nb::object o = nb::inst_alloc(nb::handle((PyObject*)tp));
    new (nb::inst_ptr<T>(o)) T(std::move(value));
    nb::inst_mark_ready(o);
    return o;
}

// Releases chains of nodes one level at a time, so that freeing a tree of any
// depth never nests deallocations.  Only objects we hold the last reference
// to are opened up.
void drain(std::vector<nb::object>& pending) {
    while (!pending.empty()) {
        nb::object o = std::move(pending.back());
        pending.pop_back();
        // With another holder the object survives our release, so its links must stay as they are.
        // Skipping it merely drops our reference.
        if (!o.is_valid() || Py_REFCNT(o.ptr()) != 1) continue;
        if (ready_as(o, bst_node_type)) {
            BSTNode* n = nb::inst_ptr<BSTNode>(o);
            // The children are moved to the work list and None is left behind, so when `o` is
            // released its own destructor finds nothing to descend into.
            pending.push_back(std::exchange(n->left, nb::none()));
            pending.push_back(std::exchange(n->right, nb::none()));
        } else if (ready_as(o, flow_node_type)) {
            FlowNode* n = nb::inst_ptr<FlowNode>(o);
            pending.push_back(std::exchange(n->children, nb::none()));
        } else if (PyList_CheckExact(o.ptr())) {
            Py_ssize_t n = PyList_GET_SIZE(o.ptr());
            // Each item gets a second reference here, and emptying the list drops the first. An
            // item that nobody else holds is then back at a count of one and can be opened in its
            // turn.
            for (Py_ssize_t i = 0; i < n; ++i) pending.push_back(nb::borrow(PyList_GET_ITEM(o.ptr(), i)));
            if (PyList_SetSlice(o.ptr(), 0, n, nullptr) < 0) PyErr_Clear();
        }
    }
}

}  // namespace

// The struct declares a destructor, so it has no implicit move constructor and alloc_inst really
// copies it. The temporary dies while the new instance shares its children list; the reference
// count test in drain is what keeps that list from being emptied.
FlowNode::~FlowNode() {
    std::vector<nb::object> pending;
    pending.push_back(std::move(children));
    drain(pending);
}

BSTNode::~BSTNode() {
    // Only the two links are drained, since they form the long chains. The key and value are
    // released by the members' own destructors.
    std::vector<nb::object> pending;
    pending.push_back(std::move(left));
    pending.push_back(std::move(right));
    drain(pending);
}

// ---------------------------------------------------------------- FlowNode

static size_t id_pool_used = SIZE_MAX;  // bytes of the id pool handed out (all, at first)

nb::str new_node_id() {
    // The first 8 hex digits of a version-4 UUID are 32 random bits.
    // Drawn from a pool refilled from the system's CSPRNG (one draw per node is
    // costly); a forked child refills rather than repeating its parent's ids.
    // Guarded by the GIL.
    static unsigned char pool[4096];
    // The third handler runs in the child after a fork and marks the pool as used up. The
    // initialiser of a static runs once, so the handler is registered a single time.
    static bool hooked = (pthread_atfork(nullptr, nullptr, [] { id_pool_used = sizeof pool; }), true);
    (void)hooked;
    // Each id takes 4 bytes, so one fill of 4096 serves 1024 ids. At 4092 the last four bytes are
    // still handed out; at 4096 the pool is refilled.
    if (id_pool_used > sizeof pool - 4) {
        // On failure the position is left unchanged, so the next call tries to refill again and
        // does not hand out bytes from a bad draw.
        if (RAND_bytes(pool, sizeof pool) != 1) throw std::runtime_error("random source failed");
        id_pool_used = 0;
    }
    const unsigned char* b = pool + id_pool_used;
    id_pool_used += 4;
    static const char hex[] = "0123456789abcdef";
    char s[8];
    for (int i = 0; i < 4; ++i) {
        // The high half of the byte comes first: 0xAF is written as "af".
        s[2 * i] = hex[b[i] >> 4];
        s[2 * i + 1] = hex[b[i] & 15];
    }
    return nb::str(s, 8);
}

FlowNode flow_node_fields(nb::handle node_type, nb::handle content, nb::handle line_number,
                          nb::handle scope_variables) {
    FlowNode n;
    // The arguments are checked in the order of the signature, so the first wrong one is reported,
    // and before an id is drawn from the pool.
    n.type = br::arg_str(node_type, "node_type");
    n.content = br::arg_str(content, "content");
    n.line_number = br::arg_int_trunc(line_number, "line_number");
    std::optional<nb::list> scope = br::arg_opt_list(scope_variables, "scope_variables");
    n.id = new_node_id();
    n.children = nb::list();
    n.parent_id = nb::none();
    // None and an empty list both give the node a fresh list, so later appends to the caller's
    // empty list do not show up in the node.
    n.scope_variables = (scope && PyList_GET_SIZE(scope->ptr()) > 0) ? nb::object(*scope) : nb::object(nb::list());
    return n;
}

nb::object make_flow_node(nb::handle node_type, nb::handle content, nb::handle line_number,
                          nb::handle scope_variables) {
    return alloc_inst(flow_node_type, flow_node_fields(node_type, content, line_number, scope_variables));
}

void flow_add_child(FlowNode& self, nb::handle child) {
    // A native child has its field written directly; any other object must accept a `parent_id`
    // attribute. The child gets the parent's id and not a reference to it, so this link adds no
    // cycle.
    if (ready_as(child, flow_node_type))
        nb::inst_ptr<FlowNode>(child)->parent_id = self.id;
    else
        nb::setattr(child, "parent_id", self.id);
    // `children` can be replaced from Python, so anything but an exact list is extended through
    // its own `append`.
    if (PyList_CheckExact(self.children.ptr())) {
        br::check_status(PyList_Append(self.children.ptr(), child.ptr()));
    } else {
        self.children.attr("append")(child);
    }
}

namespace {

// One open node of the conversion. `keep` owns the node for as long as its bare address is in the
// on_path set, so the address cannot be taken by another object; `iter` walks its children and
// `out` collects their dicts.
struct FlowFrame {
    PyObject* node;
    nb::object keep;
    nb::list out;
    nb::object iter;
};

}  // namespace

nb::dict flow_to_dict(nb::handle self) {
    std::vector<FlowFrame> stack;
    std::unordered_set<PyObject*> on_path;

    // The children list is put into the dict while still empty and is filled as the frame
    // advances. A finished dict can thus be linked to its parent at once, and no second pass is
    // needed.
    auto open = [&](nb::handle h) -> nb::dict {
        FlowNode& n = *nb::inst_ptr<FlowNode>(h);
        nb::dict d;
        d["id"] = n.id;
        d["type"] = n.type;
        d["content"] = n.content;
        d["line"] = n.line_number;
        // The node's own list is stored, so a change made through the dict reaches the node.
        d["scope"] = n.scope_variables;
        nb::list out;
        nb::object it = br::owned(PyObject_GetIter(n.children.ptr()));
        d["children"] = out;
        on_path.insert(h.ptr());
        stack.push_back(FlowFrame{h.ptr(), nb::borrow(h), out, it});
        return d;
    };

    nb::dict result = open(self);
    while (!stack.empty()) {
        PyObject* item = PyIter_Next(stack.back().iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw nb::python_error();
            on_path.erase(stack.back().node);
            stack.pop_back();
            continue;
        }
        nb::object child = nb::steal(item);
        // This reference is taken before open(), which pushes a frame and may move the stack's
        // storage.
        nb::list out = stack.back().out;
        if (ready_as(child, flow_node_type) && own_flow_to_dict().reached_by(child)) {
            // Only ancestors are in the set, so a node that appears under two parents is written
            // out twice and is no error.
            if (on_path.count(child.ptr())) raise_recursion("converting a cyclic flow tree to a dict");
            out.append(open(child));
        } else {
            // Any other child object converts itself.
            if (Py_EnterRecursiveCall(" while converting a flow tree to a dict")) throw nb::python_error();
            // A foreign `to_dict` may come back into this function and nest on the C stack. The
            // enter and leave calls count that nesting against the host's limit, and leaving must
            // come before the error check so that the count stays balanced.
            PyObject* r = PyObject_CallMethod(child.ptr(), "to_dict", nullptr);
            Py_LeaveRecursiveCall();
            if (!r) throw nb::python_error();
            out.append(nb::steal(r));
        }
    }
    return result;
}

// ---------------------------------------------------------------- BST

namespace {

enum class F { key, value, left, right };

const char* field_name(F f) {
    switch (f) {
        case F::key: return "key";
        case F::value: return "value";
        case F::left: return "left";
        default: return "right";
    }
}

nb::object& member(BSTNode& n, F f) {
    switch (f) {
        case F::key: return n.key;
        case F::value: return n.value;
        case F::left: return n.left;
        default: return n.right;
    }
}

// Returns an owned reference, so the walk keeps its object even when Python code run by a
// comparison unlinks it from the tree.
nb::object get(nb::handle node, F f) {
    if (ready_as(node, bst_node_type)) return member(*nb::inst_ptr<BSTNode>(node), f);
    return nb::getattr(node, field_name(f));
}

// A native node is written past the Python setters, so tree_changed() is not called here. The
// caller has to report the change where that matters.
void set(nb::handle node, F f, nb::handle v) {
    if (ready_as(node, bst_node_type))
        member(*nb::inst_ptr<BSTNode>(node), f) = nb::borrow(v);
    else
        nb::setattr(node, field_name(f), v);
}

bool both_str(nb::handle a, nb::handle b) {
    return PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr());
}

nb::object new_node(nb::handle key, nb::handle node_id) {
    // A node starts with a one-element list of its own. The key reference stored here also keeps
    // alive the string whose bare pointer by_key uses.
    nb::list ids;
    ids.append(node_id);
    BSTNode n;
    n.key = nb::borrow(key);
    n.value = std::move(ids);
    n.left = nb::none();
    n.right = nb::none();
    return alloc_inst(bst_node_type, std::move(n));
}

// `node_id not in value` -> append.
void add_id(nb::handle value, nb::handle node_id) {
    // An id already present is not added again, so a symbol seen twice in one chunk lists its node
    // once. The search is linear in the number of ids stored under the symbol.
    int c = PySequence_Contains(value.ptr(), node_id.ptr());
    if (c < 0) throw nb::python_error();
    if (c) return;
    if (PyList_CheckExact(value.ptr())) {
        br::check_status(PyList_Append(value.ptr(), node_id.ptr()));
    } else {
        value.attr("append")(node_id);
    }
}

// The plain descent of insert from `start`; true when a node was attached.
bool plain_insert(nb::handle start, nb::handle key, nb::handle node_id) {
    CycleGuard guard{"inserting into a cyclic symbol tree"};
    nb::object node = nb::borrow(start);
    for (;;) {
        bool native = ready_as(node, bst_node_type);
        // Both parts of the guard are needed: the mark catches a loop through the same objects,
        // while the foreign count stops a chain whose attributes create a new object at each step.
        guard.step(node, native);
        nb::object nk = get(node, F::key);
        int c;
        if (both_str(key, nk)) {
            c = PyUnicode_Compare(key.ptr(), nk.ptr());
        } else {
            // Two questions settle the side: less goes left, greater goes right, and neither
            // counts as equal. Python code may run in both.
            c = br::compare(key, nk, Py_LT) ? -1 : br::compare(key, nk, Py_GT) ? 1 : 0;
        }
        if (c == 0) {
            // An equal key extends the existing node and leaves the shape alone, hence the false
            // return.
            add_id(get(node, F::value), node_id);
            return false;
        }
        F side = c < 0 ? F::left : F::right;
        nb::object next = get(node, side);
        if (next.is_none()) {
            set(node, side, new_node(key, node_id));
            return true;
        }
        node = std::move(next);
    }
}

nb::object plain_search(nb::handle start, nb::handle key) {
    CycleGuard guard{"searching a cyclic symbol tree"};
    nb::object node = nb::borrow(start);
    for (;;) {
        // A None start or an absent child ends the search with a new empty list. A hit, by
        // contrast, returns the node's own value object, so changes to it reach the tree.
        if (node.is_none()) return nb::list();
        bool native = ready_as(node, bst_node_type);
        guard.step(node, native);
        nb::object nk = get(node, F::key);
        bool left;
        if (both_str(key, nk)) {
            int c = PyUnicode_Compare(key.ptr(), nk.ptr());
            if (c == 0) return get(node, F::value);
            left = c < 0;
        } else {
            if (br::compare(key, nk, Py_EQ)) return get(node, F::value);
            left = br::compare(key, nk, Py_LT);
        }
        node = get(node, left ? F::left : F::right);
    }
}

// A new index has epoch 0 while the counter starts at 1, so it is not fast until its first insert
// copies the current count. One later change from outside makes the two differ for good.
bool index_fast(const BSTIndex& self) { return self.fast && self.epoch == g_tree_epoch; }

// The map holds bare pointers to nodes that an outside change may have freed. Clearing does not
// compare keys, so no stale pointer is followed.
void drop_fast(BSTIndex& self) {
    self.fast = false;
    self.by_key.clear();
}

}  // namespace

BSTNode bst_node_fields(nb::handle key, nb::handle value) {
    BSTNode n;
    // A node made from Python needs a string key, while its value may be anything, not just a list
    // of ids.
    n.key = br::arg_str(key, "key");
    n.value = nb::borrow(value);
    n.left = nb::none();
    n.right = nb::none();
    return n;
}

// The object is created on first use and shared by every caller: bind_tree records the class's own
// method in it, and callers ask it whether an instance still reaches that method.
bridge::OwnOp& own_insert() {
    static bridge::OwnOp op{"insert"};
    return op;
}
bridge::OwnOp& own_insert_recursive() {
    static bridge::OwnOp op{"_insert_recursive"};
    return op;
}
bridge::OwnOp& own_to_dict() {
    static bridge::OwnOp op{"to_dict"};
    return op;
}
// Same method name as own_to_dict, but a separate object, because this one is recorded for
// FlowNode and the other for BSTIndex.
bridge::OwnOp& own_flow_to_dict() {
    static bridge::OwnOp op{"to_dict"};
    return op;
}
bridge::OwnOp& own_add_child() {
    static bridge::OwnOp op{"add_child"};
    return op;
}
bridge::OwnOp& own_search_recursive() {
    static bridge::OwnOp op{"_search_recursive"};
    return op;
}
bridge::OwnOp& own_flatten() {
    static bridge::OwnOp op{"_flatten"};
    return op;
}

namespace {
PyObject* g_home = nullptr;  // the globals of the module that defined the classes
}  // namespace

nb::object module_global(const char* name) { return br::global(nb::handle(g_home), name); }

bool global_is(const char* name, nb::handle own) {
    PyObject* v = nullptr;
    // The result is -1 on error and leaves `v` null for an absent name, which then compares
    // unequal to a real object.
    if (PyDict_GetItemStringRef(g_home, name, &v) < 0) throw nb::python_error();
    Py_XDECREF(v);
    // Only the address is compared, so having given up the reference first does no harm.
    return v == own.ptr();
}

void bst_insert(BSTIndex& self, nb::handle key, nb::handle node_id) {
    nb::str k = br::arg_str(key, "key");
    nb::str id = br::arg_str(node_id, "node_id");
    // An empty root is the one state in which the index can vouch for the whole tree again. This
    // branch alone sets `fast` and copies the epoch, so setting the root to None from Python
    // brings the map back at the next insert.
    if (self.root.is_none()) {
        nb::object n = new_node(k, id);
        self.root = n;
        self.by_key.clear();
        self.by_key.emplace(k.ptr(), nb::inst_ptr<BSTNode>(n));
        self.epoch = g_tree_epoch;
        self.fast = true;
        return;
    }
    if (index_fast(self)) {
        // lower_bound gives the first key not less than the new one. That is the equal key if it
        // exists, else the in-order successor, with the predecessor one step before it.
        auto it = self.by_key.lower_bound(k.ptr());
        if (it != self.by_key.end() && PyUnicode_Compare(k.ptr(), it->first) == 0) {
            add_id(it->second->value, id);
            return;
        }
        // In a binary search tree a new key hangs under its in-order
        // predecessor when that has no right child, else under its successor.
        BSTNode* pred = it != self.by_key.begin() ? std::prev(it)->second : nullptr;
        BSTNode* succ = it != self.by_key.end() ? it->second : nullptr;
        // Keys inserted as "c", "m" put "m" on the right of "c". For "d" the predecessor "c"
        // already has a right child, so "d" goes to the left of its successor "m", just where the
        // plain descent would end.
        nb::object* slot = nullptr;
        if (pred && pred->right.is_none())
            slot = &pred->right;
        else if (succ && succ->left.is_none())
            slot = &succ->left;
        if (slot) {
            nb::object n = new_node(k, id);
            *slot = n;
            // The iterator is the position right after the new key, so the map needs no second
            // search. The map key is the same string object that the node holds in its `key`
            // field.
            self.by_key.emplace_hint(it, k.ptr(), nb::inst_ptr<BSTNode>(n));
            return;
        }
    }
    // Not (or no longer) a tree this index built alone: the plain descent.
    drop_fast(self);
    // The plain descent costs one step per level, and the tree is not balanced: keys inserted in
    // sorted order form a chain as long as their number.
    plain_insert(self.root, k, id);
}

void bst_insert_below(nb::handle node, nb::handle key, nb::handle node_id) {
    nb::str k = br::arg_str(key, "key");
    nb::str id = br::arg_str(node_id, "node_id");
    // A node attached this way is in no index's map, so the fast paths have to end. An id added to
    // an existing node changes no shape and needs no report.
    if (plain_insert(node, k, id)) tree_changed();
}

nb::object bst_search(BSTIndex& self, nb::handle key) {
    nb::str k = br::arg_str(key, "key");
    if (self.root.is_none()) return nb::list();
    if (index_fast(self)) {
        auto it = self.by_key.find(k.ptr());
        if (it == self.by_key.end()) return nb::list();
        // The value is read from the node at each lookup, so a value replaced from Python is seen
        // without leaving the fast path.
        return br::check_return_list(it->second->value);
    }
    // Once the counts differ they cannot meet again, so the map is freed at the first search that
    // notices.
    drop_fast(self);
    return br::check_return_list(plain_search(self.root, k));
}

nb::object bst_search_from(nb::handle node, nb::handle key) {
    nb::str k = br::arg_str(key, "key");
    return br::check_return_list(plain_search(node, k));
}

void bst_flatten(nb::handle start, nb::handle flat_index) {
    nb::dict flat = br::arg_dict(flat_index, "flat_index");
    struct Frame {
        nb::object node;
        // 0 means the left child is next, 1 the right child, and 2 that both are done and the
        // frame can be closed.
        int phase;
        bool native;
    };
    std::vector<Frame> stack;
    std::unordered_set<PyObject*> on_path;
    size_t foreign = 0;
    auto enter = [&](nb::object n) {
        if (n.is_none()) return;
        bool native = ready_as(n, bst_node_type);
        // The set holds the nodes on the open path, so a subtree linked in two places is walked
        // twice, while a node below itself raises.
        if (!on_path.insert(n.ptr()).second) raise_recursion("flattening a cyclic symbol tree");
        // Counts the foreign nodes now open, as the count drops again when a frame closes. It
        // limits their depth and not their total number.
        if (!native && ++foreign > (size_t)Py_GetRecursionLimit())
            raise_recursion("flattening the symbol tree");
        nb::object value = get(n, F::value);
        nb::object key = get(n, F::key);
        // The entry is written before the children are visited, so the dict's order is node, left,
        // right. Should a key occur twice in a changed tree, the value met later wins. The value
        // object itself is stored, not a copy.
        br::check_status(PyDict_SetItem(flat.ptr(), key.ptr(), value.ptr()));
        stack.push_back(Frame{std::move(n), 0, native});
    };
    enter(nb::borrow(start));
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.phase < 2) {
            F side = f.phase == 0 ? F::left : F::right;
            ++f.phase;
            nb::object next = get(f.node, side);
            enter(std::move(next));  // may reallocate the stack: f is not used after
        } else {
            if (!f.native) --foreign;
            on_path.erase(f.node.ptr());
            stack.pop_back();
        }
    }
}

nb::dict bst_to_dict(BSTIndex& self) {
    nb::dict flat;
    bst_flatten(self.root, flat);
    return flat;
}

// ---------------------------------------------------------------- classes

namespace {

// The nodes' fields, for the cyclic collector: callers link nodes into cycles
// (add_child, a node's own value list, ...).
auto flow_fields = [](FlowNode& n, auto&& each) {
    for (nb::object* o : {&n.id, &n.type, &n.content, &n.line_number, &n.children, &n.parent_id, &n.scope_variables})
        each(*o);
};
auto bst_node_fields_of = [](BSTNode& n, auto&& each) {
    for (nb::object* o : {&n.key, &n.value, &n.left, &n.right}) each(*o);
};
// The collector is about to cut the node's links, after which no index may follow its map to it.
auto bst_node_before_clear = [](BSTNode&) { tree_changed(); };
auto bst_index_fields = [](BSTIndex& n, auto&& each) { each(n.root); };
auto bst_index_before_clear = [](BSTIndex& n) {
    // The map goes first, since its bare pointers are valid only while the root still holds the
    // nodes.
    n.by_key.clear();
    tree_changed();
};

// A field setter of BSTNode; a change of the tree's shape is reported.
auto bst_setter(nb::object BSTNode::* field, bool shape) {
    return [field, shape](BSTNode& n, nb::object v) {
        n.*field = std::move(v);
        // A new key counts as a change of shape, because the map is ordered by keys. A new value
        // does not, because lookups read it from the node itself.
        if (shape) tree_changed();
    };
}

}  // namespace

void bind_tree(nb::module_& m) {
    br::define_class<FlowNode>(m, "FlowNode", "Represents a node in the Code Flow Tree.", [](auto& cls) {
        cls.def(
               "__init__",
               [](FlowNode* self, nb::handle node_type, nb::handle content, nb::handle line_number,
                  nb::handle scope_variables) {
                   new (self) FlowNode(flow_node_fields(node_type, content, line_number, scope_variables));
               },
               nb::arg("node_type").none(), nb::arg("content").none(), nb::arg("line_number").none(),
               nb::arg("scope_variables").none() = nb::none(),
               nb::sig("def __init__(self, node_type: str, content: str, line_number: int, "
                       "scope_variables: list | None = None) -> None"))
            .def_rw("id", &FlowNode::id, any_value())
            .def_rw("type", &FlowNode::type, any_value())
            .def_rw("content", &FlowNode::content, any_value())
            .def_rw("line_number", &FlowNode::line_number, any_value())
            .def_rw("children", &FlowNode::children, any_value())
            .def_rw("parent_id", &FlowNode::parent_id, any_value())
            .def_rw("scope_variables", &FlowNode::scope_variables, any_value())
            .def("add_child", [](FlowNode& self, nb::handle child) { flow_add_child(self, child); },
                 nb::arg("child").none(), nb::sig("def add_child(self, child: FlowNode) -> None"))
            .def("to_dict", [](nb::pointer_and_handle<FlowNode> self) { return flow_to_dict(self.h); },
                 nb::sig("def to_dict(self) -> dict"));
        // The seven values are saved and restored in the struct's field order, the id included, so
        // a restored node has the same id as its source.
        br::def_plain_state(
            cls,
            [](FlowNode& n) {
                return nb::make_tuple(n.id, n.type, n.content, n.line_number, n.children, n.parent_id,
                                      n.scope_variables);
            },
            [](FlowNode* p, const nb::tuple& f) { new (p) FlowNode{f[0], f[1], f[2], f[3], f[4], f[5], f[6]}; });
    }, br::gc_slots<FlowNode>(flow_fields));
    // Needed before the first make_flow_node, which allocates an instance of this type.
    flow_node_type = (PyTypeObject*)nb::type<FlowNode>().ptr();

    br::define_class<BSTNode>(m, "BSTNode", "Node for the Binary Search Tree Index.", [](auto& cls) {
        cls.def(
               "__init__",
               [](BSTNode* self, nb::handle key, nb::handle value) { new (self) BSTNode(bst_node_fields(key, value)); },
               nb::arg("key").none(), nb::arg("value").none(),
               nb::sig("def __init__(self, key: str, value: object) -> None"))
            .def_prop_rw("key", [](BSTNode& n) { return n.key; }, bst_setter(&BSTNode::key, true), any_value())
            .def_prop_rw("value", [](BSTNode& n) { return n.value; }, bst_setter(&BSTNode::value, false), any_value())
            .def_prop_rw("left", [](BSTNode& n) { return n.left; }, bst_setter(&BSTNode::left, true), any_value())
            .def_prop_rw("right", [](BSTNode& n) { return n.right; }, bst_setter(&BSTNode::right, true), any_value());
        br::def_plain_state(
            cls, [](BSTNode& n) { return nb::make_tuple(n.key, n.value, n.left, n.right); },
            [](BSTNode* p, const nb::tuple& f) {
                new (p) BSTNode{f[0], f[1], f[2], f[3]};
                tree_changed();  // a node no index placed
            });
    }, br::gc_slots<BSTNode>(bst_node_fields_of, bst_node_before_clear));
    bst_node_type = (PyTypeObject*)nb::type<BSTNode>().ptr();

    br::define_class<BSTIndex>(m, "BSTIndex", "Binary Search Tree for O(log n) symbol lookup.", [](auto& cls) {
        // The root must be a real None: an empty tree is recognised by is_none(), which a null
        // object would not pass.
        cls.def("__init__", [](BSTIndex* self) { new (self) BSTIndex(); self->root = nb::none(); },
                nb::sig("def __init__(self) -> None"))
            .def_prop_rw(
                "root", [](BSTIndex& s) { return s.root; },
                [](BSTIndex& s, nb::object v) {
                    s.root = std::move(v);
                    tree_changed();
                },
                any_value())
            .def("insert",
                 [](nb::handle self, nb::handle key, nb::handle node_id) {
                     BSTIndex& s = nb::cast<BSTIndex&>(self);
                     // The descent starts through the instance when its step was replaced.
                     if (!s.root.is_none() && !own_insert_recursive().reached_by(self)) {
                         // The replaced step may accept anything, so both arguments are checked
                         // here to give the same type errors as the direct path.
                         br::arg_str(key, "key");
                         br::arg_str(node_id, "node_id");
                         self.attr(own_insert_recursive().name())(s.root, key, node_id);
                         return;
                     }
                     bst_insert(s, key, node_id);
                 },
                 nb::arg("key").none(), nb::arg("node_id").none(),
                 nb::sig("def insert(self, key: str, node_id: str) -> None"))
            .def(
                "_insert_recursive",
                [](BSTIndex&, nb::handle node, nb::handle key, nb::handle node_id) {
                    bst_insert_below(node, key, node_id);
                },
                nb::arg("node").none(), nb::arg("key").none(), nb::arg("node_id").none(),
                nb::sig("def _insert_recursive(self, node: BSTNode, key: str, node_id: str) -> None"))
            .def("search",
                 [](nb::pointer_and_handle<BSTIndex> self, nb::handle key) -> nb::object {
                     // The descent starts through the instance when its step was replaced.
                     if (own_search_recursive().reached_by(self.h)) return bst_search(*self.p, key);
                     nb::str k = br::arg_str(key, "key");
                     return self.h.attr(own_search_recursive().name())(self.p->root, k);
                 },
                 nb::arg("key").none(),
                 nb::sig("def search(self, key: str) -> list[str]"),
                 "Return list of FlowNode IDs for the given symbol.")
            .def(
                "_search_recursive",
                [](BSTIndex&, nb::handle node, nb::handle key) { return bst_search_from(node, key); },
                nb::arg("node").none(), nb::arg("key").none(),
                nb::sig("def _search_recursive(self, node: BSTNode | None, key: str) -> list[str]"))
            .def("to_dict",
                 [](nb::pointer_and_handle<BSTIndex> self) -> nb::dict {
                     if (own_flatten().reached_by(self.h)) return bst_to_dict(*self.p);
                     nb::dict flat;
                     // A replaced `_flatten` is expected to fill the dict it is given; its return
                     // value is ignored.
                     self.h.attr(own_flatten().name())(self.p->root, flat);
                     return flat;
                 },
                 nb::sig("def to_dict(self) -> dict[str, list[str]]"),
                 "Serialize BST to flat dictionary (Symbol -> NodeIDs).")
            .def(
                "_flatten", [](BSTIndex&, nb::handle node, nb::handle flat_index) { bst_flatten(node, flat_index); },
                nb::arg("node").none(), nb::arg("flat_index").none(),
                nb::sig("def _flatten(self, node: BSTNode | None, flat_index: dict) -> None"));
        br::def_plain_state(
            cls, [](BSTIndex& s) { return nb::make_tuple(s.root); },
            [](BSTIndex* p, const nb::tuple& f) {
                new (p) BSTIndex();
                p->root = f[0];
                p->fast = false;  // nodes it did not place: the plain descent
            });
    }, br::gc_slots<BSTIndex>(bst_index_fields, bst_index_before_clear));
    bst_index_type = (PyTypeObject*)nb::type<BSTIndex>().ptr();
    // Recording comes after the class exists and before any builder or index can ask, since
    // reached_by compares against what was recorded.
    for (bridge::OwnOp* op : {&own_insert(), &own_insert_recursive(), &own_to_dict(), &own_search_recursive(),
                              &own_flatten()})
        op->record(nb::type<BSTIndex>());
    for (bridge::OwnOp* op : {&own_flow_to_dict(), &own_add_child()}) op->record(nb::type<FlowNode>());
    if (!g_home) {
        // PyModule_GetDict returns a borrowed reference, hence the increment below. A later load
        // of the module finds g_home set, and names are still looked up in the first module.
        g_home = PyModule_GetDict(m.ptr());
        Py_INCREF(g_home);  // kept for the life of the process, like the classes
    }
}

}  // namespace brivane::fennock
