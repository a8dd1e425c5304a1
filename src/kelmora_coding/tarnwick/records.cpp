// The node record `CodingFileNode` and the constant `LANGUAGE_EXTENSIONS`.
#include "tarnwick.h"

#include "bridge/call.h"
#include "bridge/pyfmt.h"
#include "bridge/records.h"

#include <utility>
#include <vector>

namespace brivane::tarnwick {

namespace br = brivane::bridge;

namespace {

// CodingFileNode.to_dict: exactly "name", "path" (without leading and
// trailing "/") and "type"; the other fields are never emitted.
nb::object node_to_dict(nb::args a, nb::kwargs k) {
    // The one slot receives self. The fields are then read as ordinary attributes, so a value
    // changed on the node after construction is what the map shows.
    nb::handle v[1];
    br::parse_call("to_dict", {"self"}, 1, 0, a, k, v);
    nb::object path = nb::getattr(v[0], "path");
    nb::dict out;
    out["name"] = nb::getattr(v[0], "name");
    // An exact str is stripped natively; another type, such as a str subclass, goes through its
    // own strip method, so an override there is kept. A path of "/files/python/" comes out as
    // "files/python", and inner slashes stay.
    out["path"] = PyUnicode_CheckExact(path.ptr()) ? nb::object(strip_char(path, '/')) : path.attr("strip")("/");
    out["type"] = nb::getattr(v[0], "type");
    return out;
}

nb::object optional_of(PyTypeObject* t) {  // t | None
    // PyNumber_Or is the C form of the expression `t | None`, so the field types below are real
    // union objects rather than strings.
    return br::owned(PyNumber_Or(reinterpret_cast<PyObject*>(t), Py_None));
}

}  // namespace

void bind_records(nb::module_& m) {
    m.doc() = "Folder view of an agent's coding cache: files by language, sessions, snapshots and statistics.";
    PyObject* str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    PyObject* int_t = reinterpret_cast<PyObject*>(&PyLong_Type);
    // The field table below takes raw pointers from opt_str, zero, file and now, so these objects
    // have to stay alive until make_record_class returns.
    nb::object opt_str = optional_of(&PyUnicode_Type);
    nb::int_ zero(0);
    nb::str file("file");
    nb::object now = nb::cpp_function([] { return br::now_text(); }, nb::name("_now"));

    nb::dict ns;
    ns["to_dict"] = br::as_method(nb::cpp_function(&node_to_dict, nb::name("to_dict"),
                                                   nb::sig("def to_dict(self) -> dict"),
                                                   "The node map: name, path (no leading or trailing '/') and type."));
    ns["__doc__"] = nb::str("One node (file or folder) of the coding folder view.");
    m.attr("CodingFileNode") = br::make_record_class(
        "CodingFileNode",
        {{"name", str_t},
         {"path", str_t},
         {"type", str_t},
         {"size", int_t, zero.ptr()},
         {"last_modified", str_t, nullptr, now.ptr()},
         {"content_type", str_t, file.ptr()},
         {"id", opt_str.ptr(), Py_None},
         {"language", opt_str.ptr(), Py_None},
         {"line_count", int_t, zero.ptr()},
         {"token_estimate", int_t, zero.ptr()}},
        ns, m.attr("__name__"));

    // The order of the rows becomes the order of the Python dict. The extension ".h" stands under
    // both "cpp" and "c", so turning the table round into extension to language does not give a
    // unique answer.
    static const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
        {"python", {".py", ".pyw", ".pyi"}},
        {"javascript", {".js", ".jsx", ".mjs", ".cjs"}},
        {"typescript", {".ts", ".tsx"}},
        {"java", {".java"}},
        {"cpp", {".cpp", ".cc", ".cxx", ".hpp", ".h"}},
        {"c", {".c", ".h"}},
        {"csharp", {".cs"}},
        {"go", {".go"}},
        {"rust", {".rs"}},
        {"ruby", {".rb"}},
        {"php", {".php"}},
        {"swift", {".swift"}},
        {"kotlin", {".kt", ".kts"}},
        {"html", {".html", ".htm"}},
        {"css", {".css", ".less", ".scss", ".sass"}},
        {"sql", {".sql"}},
        {"shell", {".sh", ".bash", ".zsh", ".ps1", ".bat", ".cmd"}},
        {"yaml", {".yml", ".yaml"}},
        {"json", {".json", ".jsonc"}},
        {"toml", {".toml"}},
        {"markdown", {".md", ".mdx"}},
        {"xml", {".xml", ".xsd", ".xsl"}},
    };
    // The static table is copied into new Python lists, so a caller that changes
    // LANGUAGE_EXTENSIONS changes the module's dict and not the C++ rows.
    nb::dict langs;
    for (const auto& [lang, exts] : table) {
        nb::list l;
        for (const char* e : exts) l.append(nb::str(e));
        langs[lang] = l;
    }
    m.attr("LANGUAGE_EXTENSIONS") = langs;
}

}  // namespace brivane::tarnwick
