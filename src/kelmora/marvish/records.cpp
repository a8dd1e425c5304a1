// Records of the memory history: ObjectType, MemoryBlob, TreeEntry,
// CognitiveTree, MemoryCommit.  The classes are host dataclasses; their
// dictionary forms, content hashes and from_dict factories are written here.
#include "marvish.h"

#include "bridge/names.h"

#include "bridge/args.h"
#include "bridge/json.h"
#include "bridge/pyfmt.h"
#include "bridge/call.h"
#include "bridge/records.h"
#include "core/sha256.h"

#include <vector>

namespace brivane::marvish {

using namespace nb::literals;
namespace br = brivane::bridge;

namespace {

// Null until ensure_record_types() has built all the classes. record_types() and ops_of()
// dereference it without a test, so they may run only after that call; own_to_dict() tests it
// first and so can be called at any time.
RecordTypes* g_types = nullptr;  // process-wide, never freed (see marvish.h)

// Each record class's own `to_dict` and `sha`: the C++ forms stand for them
// while nothing replaced them (bridge/own.h).
struct RecordOps {
    br::OwnOp to_dict{"to_dict"}, sha{"sha"};
};
// The address of each set also serves as a tag for the kind of record: record_to_dict() and
// own_stored_record() compare the pointer that ops_of() returned instead of testing the class
// again. In g_entry_ops only `to_dict` is ever recorded, because a TreeEntry's `sha` is a plain
// field and not a computed hash.
RecordOps g_blob_ops, g_entry_ops, g_tree_ops, g_commit_ops;

// The ops of the record class `rec` is an instance of (or of a subclass of), or null.
RecordOps* ops_of(nb::handle rec) {
    const RecordTypes& t = *g_types;
    PyObject* o = rec.ptr();
    PyTypeObject* tp = Py_TYPE(o);
    auto is = [&](const nb::object& cls) {
        PyTypeObject* c = reinterpret_cast<PyTypeObject*>(cls.ptr());
        // The pointer comparison settles the common case of an exact instance; the subtype walk is
        // needed only for subclasses and for objects of other classes.
        return tp == c || PyType_IsSubtype(tp, c);
    };
    if (is(t.blob)) return &g_blob_ops;
    if (is(t.entry)) return &g_entry_ops;
    if (is(t.tree)) return &g_tree_ops;
    if (is(t.commit)) return &g_commit_ops;
    return nullptr;
}

// The record's `to_dict` is its class's own (none replaced it).
bool own_to_dict(nb::handle rec, RecordOps*& ops) {
    // `ops` is also filled in when the function returns false because `to_dict` was replaced, so
    // callers may act on it only after a true result.
    ops = g_types ? ops_of(rec) : nullptr;
    return ops && ops->to_dict.reached_by(rec);
}

nb::handle type_of(PyTypeObject* t) { return nb::handle(reinterpret_cast<PyObject*>(t)); }

void set_attr_of(nb::dict& d, PyObject* key, nb::handle obj, PyObject* attr) {
    br::set_item(d, key, field(obj, attr));
}

// The map made here is the text that gets hashed, so adding, dropping or renaming a key changes
// the `sha` of every blob. `created_at` is part of it: two blobs with equal content but different
// creation times have different hashes.
nb::dict blob_to_dict(nb::handle self) {
    const Keys& k = keys();
    nb::dict d;
    br::set_item(d, k.type, k.blob_s);
    for (PyObject* f : {k.content, k.memory_type, k.importance, k.tags, k.keywords, k.persons, k.metadata,
                        k.created_at})
        set_attr_of(d, f, self, f);
    return d;
}

// There is no "type" key, unlike in the other three forms. The keys are exactly the constructor's
// field names, which lets tree_from_dict() pass such a map straight back as keyword arguments.
nb::dict entry_to_dict(nb::handle self) {
    const Keys& k = keys();
    nb::dict d;
    for (PyObject* f : {k.mode, k.sha, k.path, k.name}) set_attr_of(d, f, self, f);
    return d;
}

// Entries are written in iteration order, and canonical_json() sorts only map keys, so the same
// entries in another order give the tree another hash.
nb::dict tree_to_dict(nb::handle self) {
    const Keys& k = keys();
    PyTypeObject* entry_t = reinterpret_cast<PyTypeObject*>(record_types().entry.ptr());
    nb::object entries = field(self, k.entries);
    nb::list out;
    PyObject* it = PyObject_GetIter(entries.ptr());
    if (!it) throw nb::python_error();
    nb::object iter = nb::steal(it);
    while (PyObject* e = PyIter_Next(it)) {
        nb::object item = nb::steal(e);
        // The C++ form is used only for a TreeEntry whose `to_dict` is still the class's own. An
        // entry of another class, or one with a replaced `to_dict`, is asked for its map through
        // the method call below.
        if ((Py_TYPE(e) == entry_t || PyType_IsSubtype(Py_TYPE(e), entry_t)) && g_entry_ops.to_dict.reached_by(item))
            out.append(entry_to_dict(item));
        else
            out.append(item.attr("to_dict")());
    }
    // PyIter_Next returns null both at the end and on an error. Without this test a failing
    // iterator would yield a shortened tree, and a hash for it, instead of an exception.
    if (PyErr_Occurred()) throw nb::python_error();
    nb::dict d;
    br::set_item(d, k.type, k.tree_s);
    br::set_item(d, k.entries, out);
    return d;
}

nb::dict commit_to_dict(nb::handle self) {
    const Keys& k = keys();
    nb::dict d;
    br::set_item(d, k.type, k.commit_s);
    // The one field whose key differs from its attribute: `tree_sha` is written under "tree", and
    // commit_from_dict() maps it back.
    set_attr_of(d, k.tree, self, k.tree_sha);
    for (PyObject* f : {k.parents, k.author, k.agent_id, k.message, k.timestamp, k.stats}) set_attr_of(d, f, self, f);
    return d;
}

// data[key], or the host's KeyError carrying the key.
nb::object required(nb::handle data, PyObject* key) {
    PyObject* v = nullptr;
    // Returns 1 with a new reference, 0 when the key is absent and -1 on an error. The new
    // reference is why the value is stolen below and not borrowed.
    int r = PyDict_GetItemRef(data.ptr(), key, &v);
    if (r < 0) throw nb::python_error();
    if (r == 0) {
        PyErr_SetObject(PyExc_KeyError, key);
        throw nb::python_error();
    }
    return nb::steal(v);
}

// The default is made only when the key is absent. A key that is present with the value None
// yields None, not the default.
template <class F>
nb::object optional(nb::handle data, PyObject* key, F&& make_default) {
    PyObject* v = nullptr;
    int r = PyDict_GetItemRef(data.ptr(), key, &v);
    if (r < 0) throw nb::python_error();
    if (r == 0) return make_default();
    return nb::steal(v);
}

// Passed as default makers, so each rebuilt record gets a list or map of its own and a later
// append to one record can't show up in another.
nb::object new_list() { return nb::list(); }
nb::object new_dict() { return nb::dict(); }

}  // namespace

const Keys& keys() { return br::names<Keys>(); }

RecordTypes& record_types() { return *g_types; }

nb::object record_to_dict(nb::handle rec) {
    RecordOps* ops = nullptr;
    if (own_to_dict(rec, ops)) {
        if (ops == &g_blob_ops) return blob_to_dict(rec);
        if (ops == &g_commit_ops) return commit_to_dict(rec);
        if (ops == &g_tree_ops) return tree_to_dict(rec);
        // own_to_dict() returned true, so `ops` is one of the four sets, and with the other three
        // ruled out this is an entry.
        return entry_to_dict(rec);
    }
    return rec.attr("to_dict")();
}

bool own_stored_record(nb::handle rec) {
    RecordOps* ops = nullptr;
    return own_to_dict(rec, ops) && ops != &g_entry_ops && ops->sha.reached_by(rec);
}

std::string canonical_json(nb::handle obj) { return br::json_dumps(obj, br::dump_sorted()); }

std::string record_sha(nb::handle rec) {
    // Goes through record_to_dict(), so a subclass that replaces `to_dict` is hashed by its own
    // map.
    std::string text = canonical_json(record_to_dict(rec));
    // The limit is 262,144 bytes. A shorter text is hashed with the interpreter lock held, since
    // giving it up and taking it back has a cost of its own; from that size on, other threads may
    // run during the hashing.
    if (text.size() < (size_t(1) << 18)) return core::sha256_hex(text);
    // Allowed only because `text` is a C++ string by now: no host object may be touched until this
    // guard is destroyed on return.
    nb::gil_scoped_release unlocked;
    return core::sha256_hex(text);
}

// Only "content" must be present; a map lacking it raises KeyError. For example, {"content": "hi"}
// gives memory_type "episodic", importance 0.5, empty lists and metadata, and a fresh
// `created_at`. As that time is hashed, rebuilding such a map twice can give two different hashes.
// The "type" key is not looked at.
nb::object blob_from_dict(nb::handle cls, nb::handle data) {
    const Keys& k = keys();
    nb::dict kw;
    br::set_item(kw, k.content, required(data, k.content));
    br::set_item(kw, k.memory_type, optional(data, k.memory_type, [] { return nb::object(str_of("episodic")); }));
    br::set_item(kw, k.importance, optional(data, k.importance, [] { return nb::object(nb::float_(0.5)); }));
    for (PyObject* f : {k.tags, k.keywords, k.persons}) br::set_item(kw, f, optional(data, f, new_list));
    br::set_item(kw, k.metadata, optional(data, k.metadata, new_dict));
    br::set_item(kw, k.created_at, optional(data, k.created_at, [] { return nb::object(br::now_text()); }));
    return br::call_kw(cls, kw);
}

nb::object tree_from_dict(nb::handle cls, nb::handle data) {
    const Keys& k = keys();
    // Entries are made as plain TreeEntry objects even when `cls` is a subclass of the tree class.
    nb::handle entry_cls = record_types().entry;
    nb::object entries = optional(data, k.entries, new_list);
    nb::list out;
    PyObject* it = PyObject_GetIter(entries.ptr());
    if (!it) throw nb::python_error();
    nb::object iter = nb::steal(it);
    nb::tuple no_args;
    while (PyObject* e = PyIter_Next(it)) {
        nb::object item = nb::steal(e);
        if (item.is_none()) throw nb::type_error("argument after ** must be a mapping, not NoneType");
        nb::object kwargs;
        // PyObject_Call needs a real dict for its keywords, so an exact dict is passed as it is
        // and any other mapping is first copied with dict().
        if (PyDict_CheckExact(e)) {
            kwargs = item;
        } else {
            kwargs = br::owned(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), e));
        }
        out.append(br::owned(PyObject_Call(entry_cls.ptr(), no_args.ptr(), kwargs.ptr())));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    nb::dict kw;
    br::set_item(kw, k.entries, out);
    return br::call_kw(cls, kw);
}

nb::object commit_from_dict(nb::handle cls, nb::handle data) {
    const Keys& k = keys();
    nb::dict kw;
    br::set_item(kw, k.tree_sha, required(data, k.tree));
    br::set_item(kw, k.message, required(data, k.message));
    // The class declares no default for these two fields, so "system" is supplied here; it applies
    // to rebuilt commits only, not to direct construction.
    for (PyObject* f : {k.author, k.agent_id})
        br::set_item(kw, f, optional(data, f, [] { return nb::object(str_of("system")); }));
    br::set_item(kw, k.parents, optional(data, k.parents, new_list));
    br::set_item(kw, k.timestamp, optional(data, k.timestamp, [] { return nb::object(br::now_text()); }));
    br::set_item(kw, k.stats, optional(data, k.stats, new_dict));
    return br::call_kw(cls, kw);
}

RecordTypes& ensure_record_types(nb::handle module_name) {
    if (g_types) return *g_types;

    PyObject* str_t = type_of(&PyUnicode_Type).ptr();
    PyObject* float_t = type_of(&PyFloat_Type).ptr();
    PyObject* list_t = type_of(&PyList_Type).ptr();
    PyObject* dict_t = type_of(&PyDict_Type).ptr();
    // This value and `half` are handed on below as raw pointers, so these locals must stay alive
    // until the classes are made.
    nb::str episodic = str_of("episodic");
    nb::float_ half(0.5);
    nb::object now = nb::cpp_function([] { return br::now_text(); }, nb::name("_now"));
    // The getter keeps no cached value: each read builds the map and hashes it again, so changing
    // a field of a record changes its `sha`. The one property object is shared by the blob, tree
    // and commit classes.
    nb::object sha_prop =
        br::as_property(nb::cpp_function([](nb::handle self) { return str_of(record_sha(self)); }, nb::name("sha")));
    auto to_dict = [module_name](nb::dict (*fn)(nb::handle)) {
        return br::make_method(module_name, {"to_dict -> dict", "The record as a map.", {},
                                                 [fn](const nb::handle* a) -> nb::object { return fn(a[0]); }});
    };
    auto from_dict = [module_name](nb::object (*fn)(nb::handle, nb::handle)) {
        return br::make_classmethod(module_name, {"from_dict", "A record rebuilt from its map.", {"data: dict"},
                                                      [fn](const nb::handle* a) -> nb::object {
                                                          nb::dict data = br::arg_dict(a[1], "data");
                                                          // a[0] is the class the method was called on, so
                                                          // calling it on a subclass constructs that subclass.
                                                          return fn(a[0], data);
                                                      }});
    };

    auto* t = new RecordTypes;
    t->object_type =
        br::make_str_enum("ObjectType", {{"BLOB", "blob"}, {"TREE", "tree"}, {"COMMIT", "commit"}}, module_name);
    t->object_type.attr("__doc__") = "Kinds of stored objects.";

    {
        nb::dict ns;
        ns["to_dict"] = to_dict(blob_to_dict);
        ns["sha"] = sha_prop;
        ns["from_dict"] = from_dict(blob_from_dict);
        // In each row the third item is a ready default value and the fourth a callable that makes
        // one. Lists, maps and the time use the callable, so that instances don't share a mutable
        // default or a fixed time.
        t->blob = br::make_record_class(
            "MemoryBlob",
            {{"content", str_t},
             {"memory_type", str_t, episodic.ptr()},
             {"importance", float_t, half.ptr()},
             {"tags", list_t, nullptr, list_t},
             {"keywords", list_t, nullptr, list_t},
             {"persons", list_t, nullptr, list_t},
             {"metadata", dict_t, nullptr, dict_t},
             {"created_at", str_t, nullptr, now.ptr()}},
            ns, module_name);
    }
    {
        nb::dict ns;
        ns["to_dict"] = to_dict(entry_to_dict);
        t->entry = br::make_record_class("TreeEntry",
                                             {{"mode", str_t},
                                              {"sha", str_t},
                                              {"path", str_t},
                                              {"name", str_t}},
                                             ns, module_name);
    }
    {
        nb::dict ns;
        ns["to_dict"] = to_dict(tree_to_dict);
        ns["sha"] = sha_prop;
        ns["from_dict"] = from_dict(tree_from_dict);
        ns["add_entry"] = br::make_method(module_name, {"add_entry -> None", "Append an entry.", {"entry: TreeEntry"},
                                                            [](const nb::handle* a) -> nb::object {
            nb::object entries = field(a[0], keys().entries);
            // Only an exact list is appended to directly. A list subclass or another container
            // goes through its own `append`, which it may have overridden.
            if (PyList_CheckExact(entries.ptr())) {
                br::check_status(PyList_Append(entries.ptr(), a[1].ptr()));
            } else {
                entries.attr("append")(a[1]);
            }
            return nb::none();
        }});
        ns["get_entry"] = br::make_method(module_name, {"get_entry -> TreeEntry | None", "The first entry at `path`, or None.", {"path: str"},
                                                            [](const nb::handle* a) -> nb::object {
            nb::str path = br::arg_str(a[1], "path");
            nb::object entries = field(a[0], keys().entries);
            PyObject* it = PyObject_GetIter(entries.ptr());
            if (!it) throw nb::python_error();
            nb::object iter = nb::steal(it);
            while (PyObject* e = PyIter_Next(it)) {
                nb::object entry = nb::steal(e);
                nb::object p = field(entry, keys().path);
                // Gives -1 when the comparison itself raises, so the result must be tested for
                // that before it is used as true or false. With duplicate paths the earliest entry
                // is returned.
                int eq = PyObject_RichCompareBool(p.ptr(), path.ptr(), Py_EQ);
                if (eq < 0) throw nb::python_error();
                if (eq) return entry;
            }
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::none();
        }});
        t->tree = br::make_record_class("CognitiveTree", {{"entries", list_t, nullptr, list_t}},
                                            ns, module_name);
    }
    {
        nb::dict ns;
        ns["to_dict"] = to_dict(commit_to_dict);
        ns["sha"] = sha_prop;
        ns["from_dict"] = from_dict(commit_from_dict);
        t->commit = br::make_record_class("MemoryCommit",
                                              {{"tree_sha", str_t},
                                               {"message", str_t},
                                               {"author", str_t},
                                               {"agent_id", str_t},
                                               {"parents", list_t, nullptr, list_t},
                                               {"timestamp", str_t, nullptr, now.ptr()},
                                               {"stats", dict_t, nullptr, dict_t}},
                                              ns, module_name);
    }
    // Published only once all the classes exist: if building one of them throws, the pointer stays
    // null and the next call starts afresh instead of finding a half-filled set.
    g_types = t;
    for (auto [ops, cls] : {std::pair{&g_blob_ops, &t->blob}, {&g_entry_ops, &t->entry}, {&g_tree_ops, &t->tree},
                            {&g_commit_ops, &t->commit}}) {
        // Recording has to follow the creation of the classes, since it takes the finished class;
        // own_to_dict() and own_stored_record() later compare a record against what was noted
        // here.
        ops->to_dict.record(*cls);
        if (ops != &g_entry_ops) ops->sha.record(*cls);
    }
    return *t;
}

void bind_records(nb::module_& m) {
    // The module's name matters only on the first load; a later load gets the existing classes and
    // just binds them under its own attributes.
    RecordTypes& t = ensure_record_types(m.attr("__name__"));
    m.attr("ObjectType") = t.object_type;
    m.attr("MemoryBlob") = t.blob;
    m.attr("TreeEntry") = t.entry;
    m.attr("CognitiveTree") = t.tree;
    m.attr("MemoryCommit") = t.commit;
}

}  // namespace brivane::marvish
