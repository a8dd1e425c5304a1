// MemoryDAG: per-agent memory history over one object store.
//
// Each operation holds the store lock of its own store (the instance lock:
// a recursive thread lock, waited for without the GIL, together with the
// advisory lock file "<root>/.lock"), so a commit reads the agent's head,
// writes its tree and commit and moves the head as one step, across threads
// and processes.
#include "marvish.h"

#include "bridge/args.h"
#include "bridge/call.h"
#include "bridge/classes.h"
#include "bridge/slot.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace brivane::marvish {

namespace br = brivane::bridge;

namespace {

using br::arg_str;

// Globals of the module that first defined the class: the store and record
// classes are looked up there at each use, as the module names them now.
PyObject* g_home = nullptr;

// Needs g_home, which bind_dag sets. Looking names up at each use means a class replaced in the
// module takes effect on the next call.
nb::object module_global(const char* name) { return br::global(nb::handle(g_home), name); }

// Recorded against the class at the end of bind_dag, so that checkout_branch can tell whether
// checkout was replaced.
br::OwnOp& own_checkout() {
    static br::OwnOp op{"checkout"};
    return op;
}

// The reading operations and the checkouts report a missing commit or branch as {"error": text};
// commit and set_named raise instead.
nb::dict error_map(const char* text) {
    nb::dict d;
    br::set_item(d, keys().error, nb::str(text));
    return d;
}

// An integer argument by truncation, clamped to the C range (a limit beyond it
// means "all").
long long limit_arg(nb::handle v, const char* name) {
    // 10**30 becomes LLONG_MAX and -10**30 becomes LLONG_MIN, so a huge limit raises no overflow
    // error.
    nb::int_ i = br::arg_int_trunc(v, name);
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    // -1 is also a valid limit, so it counts as a failure only when an error is set.
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// An exact list comes back as the same object, not a copy, so callers may only read it. Other
// sequences are copied into a new list.
nb::list sequence_list(nb::handle v) {
    if (PyList_CheckExact(v.ptr())) return nb::borrow<nb::list>(v);
    return nb::borrow<nb::list>(br::owned(PySequence_List(v.ptr())));
}

// The store's operations as the history calls them: directly, or through the
// store instance when it (or its class) replaced the operation or one it uses.
struct StoreCalls {
    // Only a reference: a StoreCalls must not outlive its Dag, and here it lives within one
    // operation.
    Dag& d;
    // The object Python sees as `store`, used for replaced operations. The direct path uses
    // d.store, the native object behind it.
    nb::handle so() const { return d.store_obj; }

    // Each agent has its own head: agent "default" reads "refs/agents/default". The inner list
    // names the operations the direct path relies on, so replacing `resolve` alone also sends the
    // call through the instance.
    nb::object agent_head() {
        StoreOps& o = store_ops();
        return bridge::call_own(o.get_agent_head, {&o.resolve}, so(),
                                [&] { return d.store->resolve_ref(concat("refs/agents/", d.agent)); }, d.agent);
    }
    void set_agent_head(nb::handle sha) {
        StoreOps& o = store_ops();
        bridge::call_own(o.set_agent_head, {&o.update}, so(),
                         [&] { d.store->update_ref(concat("refs/agents/", d.agent), sha); }, d.agent, sha);
    }
    // `op` and `kind` must belong together, such as get_commit with Kind::Commit, as one serves
    // the Python path and the other the direct path. Callers treat None as not stored.
    nb::object get(bridge::OwnOp& op, nb::handle sha, Kind kind) {
        return bridge::call_own(op, {&store_ops().read}, so(), [&] { return d.store->get_typed(sha, kind); }, sha);
    }
    // Stores blobs, trees and commits alike and returns the record's name. `op` only decides which
    // Python method may take over.
    nb::object put(bridge::OwnOp& op, nb::handle rec) {
        StoreOps& o = store_ops();
        return bridge::call_own(op, {&o.exists, &o.write}, so(), [&] { return d.store->store_record(rec); }, rec);
    }
    nb::object branch(nb::handle name) {
        StoreOps& o = store_ops();
        return bridge::call_own(o.get_branch, {&o.resolve}, so(),
                                [&] { return d.store->resolve_ref(concat("refs/heads/", name)); }, name);
    }
    // The direct path uses the prefix and the Python path uses `op`, so both must mean the same
    // kind of reference.
    void set_named(bridge::OwnOp& op, const char* prefix, nb::handle name, nb::handle sha) {
        bridge::call_own(op, {&store_ops().update}, so(), [&] { d.store->update_ref(concat(prefix, name), sha); },
                         name, sha);
    }
};

// Bundles the reads that the history operations share. Callers create it after taking the store
// lock and drop it before the lock is released.
struct HistoryView {
    Dag& d;
    StoreCalls calls;
    explicit HistoryView(Dag& dag) : d(dag), calls{dag} {}

    nb::object agent_ref() const { return concat("refs/agents/", d.agent); }
    nb::object head() { return calls.agent_head(); }
    nb::object commit_of(nb::handle sha) { return calls.get(store_ops().get_commit, sha, Kind::Commit); }
    // None passes through: no commit gives no tree, and entries_of turns no tree into an empty
    // list. This lets diff and show chain the calls without checks in between.
    nb::object tree_of(nb::handle commit) {
        return commit.is_none() ? nb::none() : calls.get(store_ops().get_tree, field(commit, keys().tree_sha), Kind::Tree);
    }
    nb::list entries_of(nb::handle tree) {
        return tree.is_none() ? nb::list() : sequence_list(field(tree, keys().entries));
    }
};

// ---------------------------------------------------------------- staging and commits

// The arguments of MemoryDAG.add, in parameter order after the instance.
struct AddArgs {
    // Borrowed handles from the argument array, valid only for the length of the call.
    nb::handle content, memory_type, importance, tags, keywords, persons, metadata;
};

// A non-empty list argument, or a new empty list (None and [] alike).
nb::object list_or_new(nb::handle v, const char* name) {
    // A new list each time, so two memories made without tags do not share one empty list.
    std::optional<nb::list> l = br::arg_opt_list(v, name);
    return (l && nb::len(*l) > 0) ? nb::object(*l) : nb::object(nb::list());
}

// Arguments are checked before the lock is taken. The memory is written to the store at once and
// not at commit; staging only remembers the record for the next tree.
nb::object add(Dag& d, const AddArgs& a) {
    nb::str content = arg_str(a.content, "content");
    nb::object memory_type = arg_str(a.memory_type, "memory_type");
    double importance = PyFloat_AsDouble(a.importance.ptr());
    // -1.0 doubles as the error marker of PyFloat_AsDouble, so the error state decides.
    if (importance == -1.0 && PyErr_Occurred()) throw nb::python_error();
    nb::object tags = list_or_new(a.tags, "tags");
    nb::object keywords = list_or_new(a.keywords, "keywords");
    nb::object persons = list_or_new(a.persons, "persons");
    std::optional<nb::dict> md = br::arg_opt_dict(a.metadata, "metadata");
    nb::object metadata = (md && nb::len(*md) > 0) ? nb::object(*md) : nb::object(nb::dict());

    br::StoreLock::Guard g(d.lock());
    // Passed by position, so this order has to match the fields of MemoryBlob.
    nb::object blob = module_global("MemoryBlob")(content, memory_type, nb::float_(importance), tags, keywords, persons,
                                          metadata);
    nb::object name = StoreCalls{d}.put(store_ops().store_blob, blob);
    // Comes after the write, so a memory that could not be stored is never staged.
    d.index.append(blob);
    return name;
}

nb::dict status(Dag& d) {
    const Keys& k = keys();
    br::StoreLock::Guard g(d.lock());
    HistoryView op(d);
    nb::list memories;
    // A second reference to the same list, not a copy.
    nb::list staged = d.index;
    for (nb::handle blob : staged) {
        nb::dict item;
        // Shortened for display: 8 characters of the name and 50 of the content. The full values
        // stay in the staged record.
        br::set_item(item, k.sha, br::cut(field(blob, k.sha), 8));
        br::set_item(item, k.content, br::cut(field(blob, k.content), 50));
        br::set_item(item, k.type, field(blob, k.memory_type));
        memories.append(item);
    }
    nb::dict out;
    br::set_item(out, k.staged, nb::int_(nb::len(staged)));
    br::set_item(out, k.memories, memories);
    br::set_item(out, k.current_agent, d.agent);
    br::set_item(out, k.head, op.head());
    return out;
}

// Copies the parent's entries, adds the staged ones, then stores the tree and the commit, moves
// the head and clears the staging. An exception before the last step leaves the staged memories in
// place.
nb::object commit(Dag& d, nb::handle message, nb::handle author) {
    const Keys& k = keys();
    br::StoreLock::Guard g(d.lock());
    HistoryView op(d);
    nb::list staged = d.index;
    size_t n = nb::len(staged);
    if (n == 0) throw nb::value_error("Nothing to commit (staging area empty)");
    // Built here only to test the agent id; the head itself is read and moved through op.
    nb::object ref = op.agent_ref();
    // A refused agent id fails before anything is written.
    if (!Store::ref_rel(ref)) {
        PyErr_Format(PyExc_ValueError, "Invalid reference path: %R", ref.ptr());
        throw nb::python_error();
    }

    // An empty head means the agent's first commit: the tree then starts with no entries and the
    // commit has no parent.
    nb::object parent_sha = op.head();
    nb::list entries;
    if (non_empty_str(parent_sha)) {
        // The new tree extends the parent's: a parent that cannot be read would
        // silently drop every earlier memory, so refuse and keep the staging.
        nb::object parent = op.commit_of(parent_sha);
        if (parent.is_none()) {
            PyErr_Format(PyExc_ValueError,
                         "Cannot commit for agent %R: its head %R names no stored commit (staged memories kept)",
                         d.agent.ptr(), parent_sha.ptr());
            throw nb::python_error();
        }
        nb::object parent_tree = op.tree_of(parent);
        if (parent_tree.is_none()) {
            PyErr_Format(PyExc_ValueError,
                         "Cannot commit for agent %R: the tree of its head %R is not stored (staged memories kept)",
                         d.agent.ptr(), parent_sha.ptr());
            throw nb::python_error();
        }
        // Always a copy, unlike entries_of, because staged entries are appended to it and the
        // parent's record must stay as it was stored.
        entries = nb::borrow<nb::list>(br::owned(PySequence_List(field(parent_tree, k.entries).ptr())));
    }

    nb::str nl("\n"), blank(" ");
    nb::object entry_cls = module_global("TreeEntry");
    for (nb::handle blob : staged) {
        nb::object mode = field(blob, k.memory_type);
        nb::object sha = field(blob, k.sha);
        // An episodic memory whose name starts with "3f2a9c0d1e4b" gets the path
        // "episodic/3f2a9c0d1e4b".
        nb::object path = br::owned(PyUnicode_FromFormat("%S/%S", mode.ptr(), br::cut(sha, 12).ptr()));
        // Cut first, then each newline becomes one blank, so the label stays within 30 characters
        // and on one line.
        nb::object name = br::cut(field(blob, k.content), 30).attr("replace")(nl, blank);
        // Entries are added without looking for duplicates, so staging the same memory twice gives
        // two entries in the tree.
        entries.append(entry_cls(mode, sha, path, name));
    }
    size_t total = nb::len(entries);
    nb::object tree = module_global("CognitiveTree")(entries);
    // The tree is stored before the commit and the commit before the head moves, since each needs
    // the name of the one before. Stopping in between leaves the head on the old commit.
    nb::object tree_name = op.calls.put(store_ops().store_tree, tree);

    // A missing or empty author falls back to the agent. is_valid comes first because None arrives
    // here as an empty handle.
    nb::object by = (author.is_valid() && non_empty_str(author)) ? nb::borrow(author) : d.agent;
    nb::list parents;
    if (non_empty_str(parent_sha)) parents.append(parent_sha);
    nb::dict stats;
    // With 5 entries in the parent and 2 staged memories, added is 2 and total is 7.
    br::set_item(stats, k.added, nb::int_(n));
    br::set_item(stats, k.total, nb::int_(total));
    nb::object c = module_global("MemoryCommit")(tree_name, message, by, d.agent, parents, nb::arg("stats") = stats);
    nb::object commit_name = op.calls.put(store_ops().store_commit, c);
    op.calls.set_agent_head(commit_name);
    // A new list rather than clearing the old one, so a caller still holding the earlier index
    // keeps its contents.
    d.index = nb::list();
    return commit_name;
}

// Walks back from the head through first parents, newest commit first.
nb::list log(Dag& d, long long limit) {
    const Keys& k = keys();
    br::StoreLock::Guard g(d.lock());
    HistoryView op(d);
    nb::list out;
    nb::object sha = op.head();
    long long count = 0;
    // Zero and negative limits give an empty list, as the count starts at 0. A limit clamped to
    // LLONG_MAX walks to the first commit.
    while (non_empty_str(sha) && count < limit) {
        nb::object c = op.commit_of(sha);
        // A commit that cannot be found ends the walk quietly; those collected so far are still
        // returned.
        if (c.is_none()) break;
        nb::dict item;
        br::set_item(item, k.sha, sha);
        // Each key serves as attribute name and as dict key, so the output names follow the
        // record's fields.
        for (PyObject* f : {k.message, k.author, k.timestamp, k.stats, k.parents}) br::set_item(item, f, field(c, f));
        out.append(item);
        ++count;
        nb::object parents = field(c, k.parents);
        // Only the first parent is followed; commits made by `commit` have at most one.
        sha = br::truthy(parents) ? nb::object(parents[0]) : nb::object(nb::none());
    }
    return out;
}

nb::dict show(Dag& d, nb::handle sha) {
    const Keys& k = keys();
    br::StoreLock::Guard g(d.lock());
    HistoryView op(d);
    nb::object c = op.commit_of(sha);
    if (c.is_none()) return error_map("Commit not found");
    nb::dict out;
    br::set_item(out, k.sha, sha);
    for (PyObject* f : {k.message, k.author, k.agent_id, k.timestamp, k.parents, k.stats}) br::set_item(out, f, field(c, f));
    nb::list entries;
    // When the tree is not stored the entries are empty, but its name is still reported below.
    for (nb::handle e : op.entries_of(op.tree_of(c))) entries.append(record_to_dict(e));
    nb::dict tree;
    br::set_item(tree, k.sha, field(c, k.tree_sha));
    br::set_item(tree, k.entries, entries);
    br::set_item(out, k.tree, tree);
    return out;
}

// ---------------------------------------------------------------- reading the history

nb::dict diff(Dag& d, nb::handle sha_a, nb::handle sha_b) {
    // Compares the two sides by memory name alone, so the same memory under another path or label
    // does not count as a change.
    const Keys& k = keys();
    br::StoreLock::Guard g(d.lock());
    HistoryView op(d);
    // An empty name stands for an empty side, so comparing "" with a commit lists all its memories
    // as added. A name without a stored commit ends up as an empty list too.
    auto side = [&](nb::handle name) -> nb::list {
        if (PyUnicode_GET_LENGTH(name.ptr()) == 0) return nb::list();
        return op.entries_of(op.tree_of(op.commit_of(name)));
    };
    // Blob names of each side, once each, in tree order.
    auto names = [&](nb::list entries, nb::object& set) {
        // Fills `set` for quick lookup and returns the order separately: names x, y, x give the
        // list x, y and count as 2.
        nb::list order;
        set = br::owned(PySet_New(nullptr));
        for (nb::handle e : entries) {
            nb::object sha = field(e, k.sha);
            int has = PySet_Contains(set.ptr(), sha.ptr());
            if (has < 0) throw nb::python_error();
            if (has) continue;
            br::check_status(PySet_Add(set.ptr(), sha.ptr()));
            order.append(sha);
        }
        return order;
    };
    // Both sets must be filled before `only` runs, as each side is checked against the other's
    // set.
    nb::object set_a, set_b;
    nb::list a = names(side(sha_a), set_a);
    nb::list b = names(side(sha_b), set_b);
    auto only = [](nb::list from, nb::handle other) {
        nb::list r;
        for (nb::handle x : from) {
            int has = PySet_Contains(other.ptr(), x.ptr());
            if (has < 0) throw nb::python_error();
            if (!has) r.append(x);
        }
        return r;
    };
    // With a = x, y and b = y, z this gives added z and removed x, each in the order of its own
    // tree.
    nb::list added = only(b, set_a), removed = only(a, set_b);
    auto items = [&](nb::list which) {
        nb::list r;
        for (nb::handle name : which) {
            nb::object blob = StoreCalls{d}.get(store_ops().get_blob, name, Kind::Blob);
            // A memory whose record is not stored is left out of the item lists, while the summary
            // counts names and still includes it.
            if (blob.is_none()) continue;
            nb::dict item;
            br::set_item(item, k.sha, name);
            br::set_item(item, k.content, field(blob, k.content));
            br::set_item(item, k.type, field(blob, k.memory_type));
            br::set_item(item, k.importance, field(blob, k.importance));
            r.append(item);
        }
        return r;
    };
    nb::dict summary;
    br::set_item(summary, k.added, nb::int_(nb::len(added)));
    br::set_item(summary, k.removed, nb::int_(nb::len(removed)));
    br::set_item(summary, k.total_a, nb::int_(nb::len(a)));
    br::set_item(summary, k.total_b, nb::int_(nb::len(b)));
    nb::dict out;
    br::set_item(out, k.from, sha_a);
    br::set_item(out, k.to, sha_b);
    br::set_item(out, k.summary, summary);
    br::set_item(out, k.added, items(added));
    br::set_item(out, k.removed, items(removed));
    return out;
}

// Moves the head and reports what is there. Staged memories are not touched, so they go on top of
// the checked-out commit at the next commit.
nb::dict checkout(Dag& d, nb::handle sha) {
    const Keys& k = keys();
    br::StoreLock::Guard g(d.lock());
    HistoryView op(d);
    nb::object c = op.commit_of(sha);
    // Tested before the head moves, so an unknown name leaves the agent where it was.
    if (c.is_none()) return error_map("Commit not found");
    op.calls.set_agent_head(sha);
    nb::object tree = op.tree_of(c);
    // A tree that is not stored counts as 0 entries; the checkout itself still holds.
    size_t n = tree.is_none() ? 0 : nb::len(field(tree, k.entries));
    nb::dict out;
    br::set_item(out, k.checked_out, sha);
    br::set_item(out, k.message, field(c, k.message));
    br::set_item(out, k.entries, nb::int_(n));
    br::set_item(out, k.timestamp, field(c, k.timestamp));
    return out;
}

nb::object checkout_branch(nb::handle self, Dag& d, nb::handle name) {
    // Held across the lookup and the move, so the branch can't change in between. checkout takes
    // the same lock again, which works only because it is recursive.
    br::StoreLock::Guard g(d.lock());
    nb::object target = StoreCalls{d}.branch(name);
    if (!non_empty_str(target)) {
        nb::dict out;
        br::set_item(out, keys().error, br::owned(PyUnicode_FromFormat("Branch '%U' not found", name.ptr())));
        return out;
    }
    // Goes through the instance when checkout was replaced, so a subclass's checkout also covers
    // branches.
    return br::call_own(own_checkout(), self, [&] { return checkout(d, target); }, target);
}

// Shared by branch and tag. Returns the commit name that the new reference points to.
nb::object set_named(Dag& d, const char* prefix, nb::handle name, nb::handle sha, const char* none_msg) {
    br::StoreLock::Guard g(d.lock());
    HistoryView op(d);
    // No name given means the agent's head, read under the same lock that covers the write.
    nb::object target = sha.is_valid() && !sha.is_none() ? nb::borrow(sha) : op.head();
    // Reached with an agent that has no commits yet, and also with an empty string given as the
    // name.
    if (!non_empty_str(target)) throw nb::value_error(none_msg);
    // Any prefix other than "refs/heads/" is handled as a tag, so a third kind of reference would
    // need its own case here.
    bool heads = std::string_view(prefix) == "refs/heads/";
    op.calls.set_named(heads ? store_ops().set_branch : store_ops().create_tag, prefix, name, target);
    return target;
}

nb::dict export_state(Dag& d, nb::handle sha_arg) {
    const Keys& k = keys();
    br::StoreLock::Guard g(d.lock());
    HistoryView op(d);
    nb::object sha = sha_arg.is_valid() && !sha_arg.is_none() ? nb::borrow(sha_arg) : op.head();
    if (!non_empty_str(sha)) return error_map("No commits yet");
    nb::object c = op.commit_of(sha);
    if (c.is_none()) return error_map("Commit not found");
    nb::object tree = op.tree_of(c);
    if (tree.is_none()) return error_map("Tree not found");
    nb::list memories;
    // Keeps tree order. Memories whose record is not stored are skipped, and memory_count below
    // counts only those exported.
    for (nb::handle e : op.entries_of(tree)) {
        nb::object bsha = field(e, k.sha);
        nb::object blob = op.calls.get(store_ops().get_blob, bsha, Kind::Blob);
        if (blob.is_none()) continue;
        nb::dict m;
        br::set_item(m, k.sha, bsha);
        // The path comes from the tree entry, the other details from the memory record, which has
        // no place in a tree.
        br::set_item(m, k.path, field(e, k.path));
        br::set_item(m, k.type, field(blob, k.memory_type));
        for (PyObject* f : {k.content, k.importance, k.tags, k.keywords, k.persons, k.created_at})
            br::set_item(m, f, field(blob, f));
        memories.append(m);
    }
    nb::dict out;
    br::set_item(out, k.commit, sha);
    br::set_item(out, k.message, field(c, k.message));
    br::set_item(out, k.timestamp, field(c, k.timestamp));
    br::set_item(out, k.agent, field(c, k.agent_id));
    br::set_item(out, k.memory_count, nb::int_(nb::len(memories)));
    br::set_item(out, k.memories, memories);
    return out;
}

// Looks only at the tree of the agent's current head; staged memories are not searched. Every
// missing step on the way gives an empty list, not an error.
nb::list search(Dag& d, nb::handle query, nb::handle memory_type, long long limit) {
    const Keys& k = keys();
    br::StoreLock::Guard g(d.lock());
    HistoryView op(d);
    nb::list out;
    nb::object head = op.head();
    if (!non_empty_str(head)) return out;
    nb::object c = op.commit_of(head);
    if (c.is_none()) return out;
    nb::object tree = op.tree_of(c);
    if (tree.is_none()) return out;
    nb::object q = br::lower(query);
    // None arrives as an empty handle and, like an empty string, turns the filter off.
    bool filter = memory_type.is_valid() && non_empty_str(memory_type);
    struct Hit {
        double score;
        nb::object item;
    };
    std::vector<Hit> hits;
    for (nb::handle e : op.entries_of(tree)) {
        if (filter) {
            // Compared on the tree entry, whose mode is the memory type set at commit, so entries
            // of other types are skipped without loading their record.
            int ne = PyObject_RichCompareBool(field(e, k.mode).ptr(), memory_type.ptr(), Py_NE);
            if (ne < 0) throw nb::python_error();
            if (ne) continue;
        }
        nb::object bsha = field(e, k.sha);
        nb::object blob = op.calls.get(store_ops().get_blob, bsha, Kind::Blob);
        if (blob.is_none()) continue;
        nb::object content = field(blob, k.content);
        nb::object text = br::lower(content);
        // A plain substring test on lower-case text: "tea" also matches "Team".
        int found = PySequence_Contains(text.ptr(), q.ptr());
        if (found < 0) throw nb::python_error();
        if (!found) continue;
        Py_ssize_t n = PyObject_Length(text.ptr());
        if (n < 0) throw nb::python_error();
        if (n == 0) continue;  // empty content and empty query: no score to give
        long long occurrences = nb::cast<long long>(text.attr("count")(q));
        // Matches per character, so short texts rank higher: "tea and tea" has 2 matches in 11
        // characters, about 0.18, while "tea" alone scores 0.33. An empty query matches every
        // non-empty text; "abc" counts 4 and scores 1.33.
        double score = static_cast<double>(occurrences) / static_cast<double>(n);
        nb::dict item;
        br::set_item(item, k.sha, bsha);
        br::set_item(item, k.content, content);
        br::set_item(item, k.type, field(blob, k.memory_type));
        for (PyObject* f : {k.importance, k.tags, k.keywords}) br::set_item(item, f, field(blob, f));
        br::set_item(item, k.score, nb::float_(score));
        hits.push_back({score, std::move(item)});
    }
    // Stable, so equal scores stay in tree order and repeated searches give the same sequence.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) { return x.score > y.score; });
    long long total = static_cast<long long>(hits.size());
    // A negative limit works like a Python slice end: with 5 hits, -2 keeps the first 3 and -9 is
    // raised to -5, which keeps none.
    long long keep = limit >= 0 ? std::min(limit, total) : std::max(0LL, total + std::max(limit, -total));
    for (long long i = 0; i < keep; ++i) out.append(hits[static_cast<size_t>(i)].item);
    return out;
}

Dag& dag_of(nb::handle self) { return nb::cast<Dag&>(self); }

// list_branches / list_tags of the history: the store's own listing.
nb::object list_named(Dag& d, br::OwnOp& list, const char* prefix, std::string Store::*dir, br::OwnOp& get) {
    // `dir` selects the Store member for branches or tags and must fit `prefix`, `list` and `get`;
    // the two callers pass matching sets.
    br::StoreLock::Guard g(d.lock());
    return br::call_own(list, d.store_obj, [&] { return d.store->list_refs(d.store_obj, prefix, d.store->*dir, get); });
}

// A str argument or None, as an empty handle for None.
nb::handle opt_str_or_empty(nb::handle v, const char* name, std::optional<nb::str>& keep) {
    // The returned handle points into `keep`, so the caller's variable has to live as long as the
    // handle is used.
    keep = br::arg_opt_str(v, name);
    return keep ? nb::handle(*keep) : nb::handle();
}

void bind_dag_methods(nb::handle cls) {
    using br::def_method;
    // Switching does not clear the staging: memories staged before the switch are committed for
    // whichever agent is set at commit time.
    def_method(cls, {"set_agent -> None", "Make `agent_id` the agent whose history the next operations use.", {"agent_id: str"},
                     [](const nb::handle* a) {
                         Dag& d = dag_of(a[0]);
                         nb::str id = arg_str(a[1], "agent_id");
                         Store::check_agent_id(id, "agent_id");  // refused where it enters, not at commit
                         // Taken so that the agent can't change halfway through a commit or
                         // another operation on another thread.
                         br::StoreLock::Guard g(d.lock());
                         d.agent = id;
                         return nb::none();
                     }});
    def_method(cls, {"add -> str", "Stage a new memory and return its blob name.",
                     {"content: str", {"memory_type: str", "episodic"}, {"importance: float", 0.5},
                      {"tags: list | None", nb::none()}, {"keywords: list | None", nb::none()},
                      {"persons: list | None", nb::none()}, {"metadata: dict | None", nb::none()}},
                     [](const nb::handle* a) {
                         // a[0] is the instance, so the parameters start at a[1], in the order of
                         // the AddArgs fields.
                         return add(dag_of(a[0]), AddArgs{a[1], a[2], a[3], a[4], a[5], a[6], a[7]});
                     }});
    def_method(cls, {"status -> dict", "The staged memories and the agent's current commit.", {},
                     [](const nb::handle* a) -> nb::object { return status(dag_of(a[0])); }});
    // Only the staging is emptied. Memories already written by add stay in the store, and the head
    // does not move.
    def_method(cls, {"reset -> None", "Drop the staged memories.", {}, [](const nb::handle* a) {
                         Dag& d = dag_of(a[0]);
                         br::StoreLock::Guard g(d.lock());
                         d.index = nb::list();
                         return nb::none();
                     }});
    def_method(cls, {"commit -> str | None", "Commit the staged memories for the agent; the new commit's name, or None.",
                     {"message: str", {"author: str | None", nb::none()}}, [](const nb::handle* a) {
                         Dag& d = dag_of(a[0]);
                         nb::str message = arg_str(a[1], "message");
                         std::optional<nb::str> author;
                         return commit(d, message, opt_str_or_empty(a[2], "author", author));
                     }});
    def_method(cls, {"log -> list[dict]", "The agent's commits, newest first, at most `limit` of them.", {{"limit: int", 10}},
                     [](const nb::handle* a) -> nb::object { return log(dag_of(a[0]), limit_arg(a[1], "limit")); }});
    def_method(cls, {"show -> dict", "A commit with its memories.", {"sha: str"},
                     [](const nb::handle* a) -> nb::object { return show(dag_of(a[0]), arg_str(a[1], "sha")); }});
    def_method(cls, {"diff -> dict", "The memories added and removed between two commits.", {"sha_a: str", "sha_b: str"},
                     [](const nb::handle* a) -> nb::object {
                         // Held in a variable of its own because C++ does not fix the order of
                         // argument evaluation; this way sha_a is checked before sha_b.
                         nb::str sha_a = arg_str(a[1], "sha_a");
                         return diff(dag_of(a[0]), sha_a, arg_str(a[2], "sha_b"));
                     }});
    def_method(cls, {"checkout -> dict", "Move the agent's head to a commit.", {"sha: str"},
                     [](const nb::handle* a) -> nb::object { return checkout(dag_of(a[0]), arg_str(a[1], "sha")); }});
    def_method(cls, {"branch -> str", "Create a branch at a commit (the agent's head by default).",
                     {"name: str", {"from_sha: str | None", nb::none()}}, [](const nb::handle* a) {
                         nb::str name = arg_str(a[1], "name");
                         std::optional<nb::str> from;
                         return set_named(dag_of(a[0]), "refs/heads/", name, opt_str_or_empty(a[2], "from_sha", from),
                                          "No commit to branch from");
                     }});
    def_method(cls, {"checkout_branch -> dict", "Move the agent's head to a branch's commit.", {"name: str"},
                     [](const nb::handle* a) -> nb::object {
                         return checkout_branch(a[0], dag_of(a[0]), arg_str(a[1], "name"));
                     }});
    def_method(cls, {"list_branches -> dict[str, str]", "Branch names and their commits.", {}, [](const nb::handle* a) -> nb::object {
                         return list_named(dag_of(a[0]), store_ops().list_branches, "refs/heads/", &Store::heads,
                                           store_ops().get_branch);
                     }});
    def_method(cls, {"tag -> str", "Tag a commit (the agent's head by default).",
                     {"name: str", {"sha: str | None", nb::none()}, {"message: str | None", nb::none()}}, [](const nb::handle* a) {
                         nb::str name = arg_str(a[1], "name");
                         std::optional<nb::str> sha;
                         nb::handle target = opt_str_or_empty(a[2], "sha", sha);
                         br::arg_opt_str(a[3], "message");  // tags carry no message
                         return set_named(dag_of(a[0]), "refs/tags/", name, target, "No commit to tag");
                     }});
    def_method(cls, {"list_tags -> dict[str, str]", "Tag names and their commits.", {}, [](const nb::handle* a) -> nb::object {
                         return list_named(dag_of(a[0]), store_ops().list_tags, "refs/tags/", &Store::tags,
                                           store_ops().get_tag);
                     }});
    def_method(cls, {"export_state -> dict", "The memories of a commit (the agent's head by default) as maps.",
                     {{"sha: str | None", nb::none()}}, [](const nb::handle* a) -> nb::object {
                         std::optional<nb::str> sha;
                         return export_state(dag_of(a[0]), opt_str_or_empty(a[1], "sha", sha));
                     }});
    def_method(cls, {"search -> list[dict]", "Memories of the agent's head matching a query, best first.",
                     {"query: str", {"memory_type: str | None", nb::none()}, {"limit: int", 10}}, [](const nb::handle* a) -> nb::object {
                         // The checks run in parameter order, and the optional keeps the type text
                         // alive while `mt` refers to it.
                         nb::str query = arg_str(a[1], "query");
                         std::optional<nb::str> memory_type;
                         nb::handle mt = opt_str_or_empty(a[2], "memory_type", memory_type);
                         return search(dag_of(a[0]), query, mt, limit_arg(a[3], "limit"));
                     }});
}

}  // namespace

// ---------------------------------------------------------------- class

Dag::Dag(nb::object made_store) {
    // A new history starts with nothing staged and the agent "default".
    set_store(made_store);
    index = nb::list();
    agent = nb::str("default");
}

// A Store becomes the native object and the visible one; any other value replaces only the visible
// object, and `store` and `home` stay with the previous Store.
void Dag::set_store(nb::handle v) {
    if (nb::isinstance<Store>(v)) {
        // An instance made without running __init__ has no constructed Store to point to.
        if (!nb::inst_ready(v)) throw nb::type_error("store: the Marvish given is not initialised");
        // Never in the middle of an operation of the history.
        br::StoreLock::Guard g(lock());
        // `home` owns a reference to the Python object that holds the Store, which keeps the raw
        // pointer on the next line valid.
        home = nb::borrow(v);
        store = nb::inst_ptr<Store>(v);
    }
    // Reached only after the checks above, so a refused value leaves the history unchanged.
    store_obj = nb::borrow(v);
}

void bind_dag(nb::module_& m) {
    br::define_class<Dag>(m, "MemoryDAG", "Per-agent memory history over one object store.", [](auto& c) {
        c.def("__init__", [](Dag* self, nb::args a, nb::kwargs k) {
            nb::handle v[2];
            br::parse_call("__init__", {"self", "root_path"}, 1, 1, a, k, v);
            // An empty slot means the argument was not given. The default text has to match the
            // one in the signature below.
            nb::object root = v[1].is_valid() ? nb::object(arg_str(v[1], "root_path")) : nb::object(nb::str("./.kelmora"));
            // The store class as the module names it now.
            new (self) Dag(module_global("Marvish")(root));
        });
        br::set_constructor_signature(c, {{"root_path: str", "./.kelmora"}});
        c.def_prop_rw(
            "store", [](Dag& d) { return d.store_obj; }, [](Dag& d, nb::handle v) { d.set_store(v); },
            nb::arg("value").none());
        // The getter hands out the live list, so appending to it from Python stages a record
        // directly. The setter requires a list.
        c.def_prop_rw(
            "index", [](Dag& d) { return d.index; },
            [](Dag& d, nb::handle v) {
                nb::list l = br::arg_list(v, "index");
                br::StoreLock::Guard g(d.lock());  // never in the middle of an operation
                d.index = l;
            });
        // Assignment makes the same check, under the argument's own name, as set_agent, so neither
        // way stores an agent id that the check refuses.
        c.def_prop_rw(
            "_current_agent", [](Dag& d) { return d.agent; },
            [](Dag& d, nb::handle v) {
                nb::str id = arg_str(v, "_current_agent");
                Store::check_agent_id(id, "_current_agent");
                br::StoreLock::Guard g(d.lock());
                d.agent = id;
            });
        c.def_prop_ro("current_agent", [](Dag& d) { return d.agent; });
        // The state tuple is store, index, agent. Restoring runs the constructor with the store
        // first, then overwrites the empty staging and the default agent; the positions in both
        // functions must agree.
        br::def_plain_state(
            c, [](Dag& d) { return nb::make_tuple(d.store_obj, d.index, d.agent); },
            [](Dag* p, const nb::tuple& f) {
                new (p) Dag(f[0]);
                p->index = br::arg_list(f[1], "index");
                p->agent = arg_str(f[2], "_current_agent");
            });
        bind_dag_methods(c);
    }, br::gc_slots<Dag>([](Dag& d, auto&& each) {
        // The history list is the caller's to replace (a cycle through it);
        // the object store, which `store` points into, is kept.
        each(d.index);
        // Reported as well because it can be any Python object, including one that refers back to
        // this history.
        each(d.store_obj);
    }));
    // Only the first load sets this, so later loads of the module keep looking up classes in the
    // first one's globals.
    if (!g_home) {
        g_home = PyModule_GetDict(m.ptr());
        // PyModule_GetDict returns a borrowed reference, so without this the dict could go away
        // with its module.
        Py_INCREF(g_home);  // kept for the life of the process, like the class itself
    }
    // Has to follow define_class, as the lookup needs the registered type.
    own_checkout().record(nb::type<Dag>());
}

}  // namespace brivane::marvish
