// The search request: file name and route hints out of the query, the
// default query, the broad-query top-k, and the response map.
#include "quembly.h"

#include <string_view>
#include <unordered_set>

#include "bridge/args.h"
#include "bridge/py.h"

namespace brivane::quembly {

namespace br = brivane::bridge;

namespace {

// The extension is expected with its dot and in lower case, as `search` passes it: "README.MD"
// splits to ".MD", is lowered to ".md" and matches. The empty string is not in the set, so a word
// without an extension does not count as a file name.
bool is_file_extension(std::string_view ext) {
    static const std::unordered_set<std::string_view> exts = {
        ".py",   ".js",   ".ts",   ".jsx",  ".tsx",   ".java", ".go",   ".rs",   ".rb",   ".php",
        ".c",    ".cpp",  ".h",    ".hpp",  ".cs",    ".swift", ".kt",  ".scala", ".vue", ".svelte",
        ".html", ".css",  ".scss", ".json", ".yaml",  ".yml",  ".toml", ".xml",  ".md",   ".txt",
        ".sh",   ".bash", ".sql",  ".r",    ".m",     ".lua",  ".zig"};
    return exts.count(ext) != 0;
}

nb::object search(nb::handle self, nb::handle agent_id, nb::handle query, nb::handle top_k_arg,
                  nb::handle hybrid_alpha, nb::handle file_paths_filter) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(query, "query");
    nb::int_ top_k = br::arg_int_trunc(top_k_arg, "top_k");
    double alpha = br::arg_float(hybrid_alpha, "hybrid_alpha");
    br::arg_opt_list(file_paths_filter, "file_paths_filter");

    // The strip takes these characters off both ends of a word, so "(app.py)," becomes "app.py"
    // and "/api/users/" becomes "api/users". The string is made on the first call and kept for the
    // process.
    static PyObject* punct = PyUnicode_InternFromString("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
    nb::object splitext = nb::module_::import_("os.path").attr("splitext");
    nb::object file_filter = nb::none();
    nb::object cleaned = nb::borrow(query);
    nb::list route_tokens;
    nb::list tokens = nb::borrow<nb::list>(br::owned(PyObject_CallMethod(query.ptr(), "split", nullptr)));
    for (nb::handle tok : tokens) {
        nb::object clean = br::owned(PyObject_CallMethod(tok.ptr(), "strip", "O", punct));
        if (PyUnicode_GET_LENGTH(clean.ptr()) == 0) continue;
        nb::object ext = splitext(clean)[1];
        nb::object ext_low = br::lower(ext);
        // The first file name wins and ends the loop. Route words found before it stay in
        // `route_tokens`; the words after it are not looked at.
        if (is_file_extension(wtf8_of(ext_low))) {
            file_filter = clean;
            // The word goes out as it was typed, punctuation included, so "explain (app.py)" ends
            // up as "explain" after the strip.
            nb::object removed = br::owned(PyObject_CallMethod(query.ptr(), "replace", "Os", tok.ptr(), ""));
            cleaned = br::owned(PyObject_CallMethod(removed.ptr(), "strip", nullptr));
            break;
        }
        int slash = PyUnicode_FindChar(clean.ptr(), '/', 0, PyUnicode_GET_LENGTH(clean.ptr()), 1);
        if (slash == -2) throw nb::python_error();
        // "api/users" has a slash and no extension and is kept as a route hint; "api/v1.2" splits
        // off ".2" and is not.
        if (slash >= 0 && PyUnicode_GET_LENGTH(ext.ptr()) == 0) route_tokens.append(clean);
    }
    // A query that was just a file name is empty by now. The default text holds "overview", a
    // broad signal, so "app.py" with a top_k of 5 searches for 8 chunks.
    if (PyUnicode_GET_LENGTH(cleaned.ptr()) == 0) cleaned = nb::str("summary overview");

    bool broad = false;
    nb::object low = br::lower(cleaned);
    for (nb::handle w : nb::borrow<nb::list>(br::owned(PyObject_CallMethod(low.ptr(), "split", nullptr))))
        if (is_broad_signal(wtf8_of(w))) {
            broad = true;
            break;
        }
    nb::object effective = top_k;
    // A broad query asking for 5, 6 or 7 chunks gets 8; 3 stays 3 and 20 stays 20. The comparisons
    // are on Python ints, so a huge top_k cannot overflow here.
    if (broad && top_k >= nb::int_(5) && !(top_k >= nb::int_(8))) effective = nb::int_(8);

    // Looked up on the Python object, so an override in a subclass is the one that runs.
    nb::object results = self.attr("_hybrid_search_chunks")(
        agent_id, cleaned, effective, nb::float_(alpha), nb::arg("file_filter") = file_filter,
        nb::arg("route_tokens") = route_tokens, nb::arg("is_broad") = nb::bool_(broad),
        nb::arg("file_paths_filter") = file_paths_filter);
    Py_ssize_t count = PyObject_Length(results.ptr());
    if (count < 0) throw nb::python_error();
    nb::dict response;
    response["status"] = "search_results";
    response["query"] = cleaned;
    response["filter"] = file_filter;
    response["results"] = results;
    response["count"] = nb::int_(count);
    return response;
}

}  // namespace

void bind_search(nb::class_<Retriever>& cls) {
    cls.def(
        "search",
        [](nb::pointer_and_handle<Retriever> self, nb::handle agent_id, nb::handle query, nb::handle top_k,
           nb::handle hybrid_alpha, nb::handle file_paths_filter) {
            // The handle is passed on because `search` needs the Python object for its attribute
            // lookup, not the C++ instance.
            return search(self.h, agent_id, query, top_k, hybrid_alpha, file_paths_filter);
        },
        nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none() = 5,
        nb::arg("hybrid_alpha").none() = 0.55, nb::arg("file_paths_filter").none() = nb::none(),
        nb::sig("def search(self, agent_id: str, query: str, top_k: int = 5, hybrid_alpha: float = 0.55, "
                "file_paths_filter: list | None = None) -> dict"),
        "Search the agent's indexed code for the query and return the ranked chunks.");
}

}  // namespace brivane::quembly
