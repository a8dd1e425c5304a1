// The load-time content of the module: the folder and access-level
// enumerations, the permission record and table, and the node record.
#include "lomber.h"

#include "bridge/py.h"
#include "bridge/pyfmt.h"
#include "bridge/records.h"

namespace brivane::lomber {

namespace br = brivane::bridge;

namespace {

Records* g_records = nullptr;  // process-wide, never freed: later loads re-export it

nb::object field(nb::handle obj, const char* name) { return nb::getattr(obj, name); }

// FileNode.to_dict: every field unchanged, in field order, except "path",
// which loses its leading and trailing "/".
nb::object node_to_dict(nb::handle self) {
    // Read through Python attribute access, so a value assigned to the instance after construction
    // is the one exported.
    nb::object path = field(self, "path");
    nb::dict out;
    out["name"] = field(self, "name");
    // An exact str takes the direct strip; a str subclass or another type goes through its own
    // strip method instead. Either way "/context/episodic/" becomes "context/episodic".
    out["path"] = PyUnicode_CheckExact(path.ptr()) ? nb::object(br::strip_char(path, '/')) : path.attr("strip")("/");
    for (const char* f : {"type", "size", "last_modified", "content_type", "id"}) out[f] = field(self, f);
    return out;
}

// Uses Python's own `|` on the type object, so the annotation is the same union that `str | None`
// gives in source.
nb::object optional_of(PyTypeObject* t) {  // t | None
    return br::owned(PyNumber_Or(reinterpret_cast<PyObject*>(t), Py_None));
}

// Builds the enums and record classes first and the permission table last, because each table row
// calls FolderPermissions and looks up a FolderType member.
Records* make_records(nb::handle module_name) {
    auto* r = new Records;
    // Each value is "category/folder", the same two-part path that list_dir understands, so a
    // member's value can be listed directly.
    r->folder_type = br::make_enum("FolderType",
                                   {{"EPISODIC", "context/episodic"},
                                    {"SEMANTIC", "context/semantic"},
                                    {"PROCEDURAL", "context/procedural"},
                                    {"WORKING", "context/working"},
                                    {"KNOWLEDGE", "documents/knowledge"},
                                    {"REFERENCES", "documents/references"},
                                    {"SNAPSHOTS", "checkpoints/snapshots"},
                                    {"SESSIONS", "checkpoints/sessions"},
                                    {"ACTIVITY", "logs/activity"},
                                    {"ERRORS", "logs/errors"}},
                                   module_name, "The leaf folders of the memory folder view.");
    r->access_level = br::make_enum("AccessLevel",
                                    {{"READ", "read"},
                                     {"WRITE", "write"},
                                     {"APPEND", "append"},
                                     {"DELETE", "delete"},
                                     {"FULL", "full"},
                                     {"NONE", "none"}},
                                    module_name, "Access words offered to callers.");

    PyObject* bool_t = reinterpret_cast<PyObject*>(&PyBool_Type);
    PyObject* str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    PyObject* int_t = reinterpret_cast<PyObject*>(&PyLong_Type);
    {
        nb::dict ns;
        ns["__doc__"] = nb::str("Who may read, write and delete in one folder.");
        // The third item of each field is its default: a record made without arguments lets the
        // user read, and lets the agent read and write but not delete.
        r->folder_permissions = br::make_record_class("FolderPermissions",
                                                      {{"user_read", bool_t, Py_True},
                                                       {"user_write", bool_t, Py_False},
                                                       {"user_delete", bool_t, Py_False},
                                                       {"agent_read", bool_t, Py_True},
                                                       {"agent_write", bool_t, Py_True},
                                                       {"agent_delete", bool_t, Py_False}},
                                                      ns, module_name);
    }
    {
        // The field list below holds bare pointers to these objects, so they have to stay alive
        // until make_record_class returns.
        nb::object opt_str = optional_of(&PyUnicode_Type);
        nb::int_ zero(0);
        nb::str file("file");
        // A callable rather than a text, since a text made here would freeze the time at module
        // load. The field passes it after a null plain default.
        nb::object now = nb::cpp_function([] { return br::now_text(); }, nb::name("_now"));
        nb::dict ns;
        ns["__doc__"] = nb::str("One entry (file or folder) of the memory folder view.");
        // Put into the namespace before the class is made, so to_dict is part of the class body
        // and not patched on afterwards.
        ns["to_dict"] = br::as_method(nb::cpp_function(&node_to_dict, nb::name("to_dict"), nb::arg("self"),
                                                       nb::sig("def to_dict(self) -> dict"),
                                                       "The node map; the path without leading or trailing '/'."));
        // The three fields without a default come first, as positional arguments with defaults may
        // not be followed by ones without.
        r->file_node = br::make_record_class("FileNode",
                                             {{"name", str_t},
                                              {"path", str_t},
                                              {"type", str_t},
                                              {"size", int_t, zero.ptr()},
                                              {"last_modified", str_t, nullptr, now.ptr()},
                                              {"content_type", str_t, file.ptr()},
                                              {"id", opt_str.ptr(), Py_None}},
                                             ns, module_name);
    }

    // user_read, user_write, user_delete, agent_read, agent_write, agent_delete
    static const struct {
        const char* member;
        // Flags in the order of the FolderPermissions fields. They are passed by position, so
        // reordering the fields without reordering the rows would silently change who may do what.
        bool p[6];
    } table[] = {
        {"EPISODIC", {true, false, false, true, true, false}},
        {"SEMANTIC", {true, true, false, true, true, false}},
        {"PROCEDURAL", {true, true, false, true, true, false}},
        {"WORKING", {true, false, false, true, true, false}},
        {"KNOWLEDGE", {true, true, true, true, false, false}},
        {"REFERENCES", {true, true, true, true, false, false}},
        {"SNAPSHOTS", {true, false, false, true, true, false}},
        {"SESSIONS", {true, false, false, true, true, false}},
        {"ACTIVITY", {true, false, false, true, true, false}},
        {"ERRORS", {true, false, false, true, true, false}},
    };
    for (const auto& row : table) {
        // KNOWLEDGE, for example, becomes user read, write and delete plus agent read: the agent
        // can't write there, while in SEMANTIC both sides can write.
        nb::object perms = r->folder_permissions(nb::bool_(row.p[0]), nb::bool_(row.p[1]), nb::bool_(row.p[2]),
                                                 nb::bool_(row.p[3]), nb::bool_(row.p[4]), nb::bool_(row.p[5]));
        // The key is the enum member itself, not its name. A row whose name is not in FolderType
        // raises here, at load.
        r->folder_permissions_table[r->folder_type.attr(row.member)] = perms;
    }
    return r;
}

}  // namespace

// Dereferences without a check, so bind_records must have run before anything calls this,
// check_permission included.
const Records& records() { return *g_records; }

void bind_records(nb::module_& m) {
    // Only the first load builds the objects. Later loads export the same ones, so enum members
    // and table keys from an earlier import still match.
    if (!g_records) g_records = make_records(m.attr("__name__"));
    const Records& r = *g_records;
    m.attr("FolderType") = r.folder_type;
    m.attr("AccessLevel") = r.access_level;
    m.attr("FolderPermissions") = r.folder_permissions;
    m.attr("FileNode") = r.file_node;
    // This is the live dict that check_permission reads, not a copy: a change made to it from
    // Python changes later answers.
    m.attr("FOLDER_PERMISSIONS") = r.folder_permissions_table;
}

}  // namespace brivane::lomber
