// ContextTreeBuilder: the code flow skeleton of one file's chunk maps.
#include "fennock.h"

#include "bridge/errors.h"

#include "bridge/args.h"
#include "bridge/classes.h"
#include "bridge/py.h"
#include "bridge/text.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace brivane::fennock {


namespace {

// chunk.get(key, default)
nb::object lookup(nb::handle chunk, nb::handle key, nb::handle dflt) {
    // PyDict_GetItemRef returns 1 with a new reference, 0 when the key is absent and -1 on error,
    // so a found value is taken over without another increment. A dict subclass or other mapping
    // answers through its own `get`, which may run Python code.
    if (PyDict_CheckExact(chunk.ptr())) {
        PyObject* out = nullptr;
        int r = PyDict_GetItemRef(chunk.ptr(), key.ptr(), &out);
        if (r < 0) throw nb::python_error();
        return r ? nb::steal(out) : nb::borrow(dflt);
    }
    return chunk.attr("get")(key, dflt);
}

// Text after the last slash or backslash; without one, what follows a drive
// name ("C:"), else the whole path.
nb::str last_component(const nb::str& path) {
    PyObject* p = path.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    int kind = PyUnicode_KIND(p);
    const void* data = PyUnicode_DATA(p);
    // The scan runs from the end: "src/a.py" gives "a.py", and a path that ends in a slash gives
    // an empty string.
    for (Py_ssize_t i = n; i-- > 0;) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '/' || c == '\\') return nb::borrow<nb::str>(br::owned(PyUnicode_Substring(p, i + 1, n)));
    }
    if (n >= 2 && PyUnicode_READ(kind, data, 1) == ':') return nb::borrow<nb::str>(br::owned(PyUnicode_Substring(p, 2, n)));
    return path;
}

// An instance of a subclass does not count as native, so its attributes are reached by name and
// overrides take effect. An instance whose fields were not constructed yet fails inst_ready and
// must not be read through inst_ptr.
bool native_node(nb::handle node) { return Py_TYPE(node.ptr()) == flow_node_type && nb::inst_ready(node); }

nb::object node_id(nb::handle node) {
    return native_node(node) ? nb::inst_ptr<FlowNode>(node)->id : nb::object(node.attr("id"));
}

// A flow node, made by the module's `FlowNode` as the module names it now,
// whose id is not yet a key of the builder's node map.
nb::object unique_node(ContextTreeBuilder& self, nb::handle type, nb::handle content, nb::handle line) {
    nb::object node;
    // The direct build is a shortcut that holds only while the module's name still refers to the
    // registered class. A replacement is called like any Python callable and may return an object
    // of another type, which is why the id below is read and set in two ways.
    if (global_is("FlowNode", nb::handle((PyObject*)flow_node_type)))
        node = make_flow_node(type, content, line, nb::none());
    else
        node = module_global("FlowNode")(type, content, line);
    // An id has 32 random bits, so two nodes can draw the same one. The id is redrawn until
    // node_map lacks it; uniqueness is judged against that map alone.
    for (;;) {
        nb::object id = node_id(node);
        int r = PySequence_Contains(self.node_map.ptr(), id.ptr());
        if (r < 0) throw nb::python_error();
        if (!r) return node;
        if (native_node(node)) nb::inst_ptr<FlowNode>(node)->id = new_node_id();
        else nb::setattr(node, "id", new_node_id());
    }
}

void enter(ContextTreeBuilder& self, nb::handle node) {
    nb::object id = node_id(node);
    // node_map is a writable attribute and may hold any mapping, so the generic item call is used
    // instead of the dict one.
    br::check_status(PyObject_SetItem(self.node_map.ptr(), id.ptr(), node.ptr()));
}

void add_child(nb::handle parent, nb::handle child) {
    if (native_node(parent) && own_add_child().reached_by(parent))
        flow_add_child(*nb::inst_ptr<FlowNode>(parent), child);
    else
        parent.attr(own_add_child().name())(child);
}

void insert_symbol(ContextTreeBuilder& self, nb::handle key, nb::handle id) {
    // The local reference keeps the index alive should code run by the insertion replace the
    // builder's `bst`. bst_insert does the work of `insert` and `_insert_recursive` in one go, so
    // the shortcut needs both to be the class's own; otherwise the call goes by name and a
    // replaced step gets its turn.
    nb::object bst = self.bst;
    if (is_bst_index(bst) && nb::inst_ready(bst) && own_insert().reached_by(bst) &&
        own_insert_recursive().reached_by(bst))
        bst_insert(*nb::inst_ptr<BSTIndex>(bst), key, id);
    else
        bst.attr("insert")(key, id);
}

// Builds a tree one level deep: the chunk nodes, in list order, and the end node are direct
// children of the start node. Nothing here clears `bst` or `node_map`, so a second build on the
// same builder adds to the symbols and nodes of the first.
nb::dict build_steps(ContextTreeBuilder& self, const nb::list& chunks, const nb::str& file_path) {
    nb::object self_h = nb::find(self);
    const nb::str k_content("content"), k_summary("summary"), k_start("start_line"), k_end("end_line"),
        k_keywords("keywords"), k_name("name"), empty("");
    const nb::int_ zero(0), one(1);

    nb::str start_text = nb::borrow<nb::str>(br::concat("File: ", last_component(file_path)));
    nb::object start = unique_node(self, nb::str("start"), start_text, one);
    enter(self, start);
    const nb::str processing("processing");

    // The size is read again on each pass and the chunk is held by its own reference, because the
    // calls in the body can run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chunks.ptr()); ++i) {
        nb::object chunk = nb::borrow(PyList_GET_ITEM(chunks.ptr(), i));
        nb::object content = lookup(chunk, k_content, empty);
        nb::object summary = lookup(chunk, k_summary, empty);
        // A non-empty summary is shown whole; only the content that stands in for a missing or
        // empty one is cut, at 500 characters.
        nb::object display = summary;
        if (!br::truthy(summary))
            display = br::call_own(own_truncate(), self_h, [&] { return truncate_content(content, nb::int_(500)); },
                                   content);
        nb::object line = lookup(chunk, k_start, zero);
        nb::object node = unique_node(self, processing, display, line);
        enter(self, node);
        add_child(start, node);
        // The id is read after add_child, so the symbols are stored under the id the node has by
        // then.
        nb::object id = node_id(node);

        nb::object keywords = lookup(chunk, k_keywords, nb::list());
        // The keywords may be any iterable. They go in before the name, which sets the shape of
        // the symbol tree, as it depends on insertion order.
        nb::object it = br::owned(PyObject_GetIter(keywords.ptr()));
        while (PyObject* kw = PyIter_Next(it.ptr())) insert_symbol(self, nb::steal(kw), id);
        // PyIter_Next returns null both at the end and on an error, so only the pending error
        // tells the two apart.
        if (PyErr_Occurred()) throw nb::python_error();

        nb::object name = lookup(chunk, k_name, nb::none());
        if (br::truthy(name)) insert_symbol(self, name, id);
    }

    Py_ssize_t n = PyList_GET_SIZE(chunks.ptr());
    // The end node takes the last chunk's end line, 0 when that chunk has none, and 1 when there
    // are no chunks.
    nb::object end_line = n > 0 ? lookup(nb::borrow(PyList_GET_ITEM(chunks.ptr(), n - 1)), k_end, zero) : nb::object(one);
    nb::object end = unique_node(self, nb::str("end"), nb::str("End of File"), end_line);
    add_child(start, end);

    nb::dict result;
    result["tree"] = native_node(start) ? br::call_own(own_flow_to_dict(), start, [&] { return flow_to_dict(start); })
                                        : nb::object(start.attr("to_dict")());
    // The index is fetched again here, since code run during the loop may have replaced it.
    nb::object bst = self.bst;
    if (is_bst_index(bst) && nb::inst_ready(bst) && own_to_dict().reached_by(bst))
        result["index"] = bst_to_dict(*nb::inst_ptr<BSTIndex>(bst));
    else
        result["index"] = bst.attr("to_dict")();
    return result;
}

// The answer keeps the "tree" and "index" keys, set to None, so that a caller can read them
// without a KeyError.
nb::dict failure(nb::object message) {
    nb::dict d;
    d["error"] = message;
    d["tree"] = nb::none();
    d["index"] = nb::none();
    return d;
}

nb::object message_of(nb::handle exc) {
    PyObject* s = PyObject_Str(exc.ptr());
    if (!s) {
        // str() of an exception can itself raise. That second error is cleared, or it would stay
        // pending while a normal result is returned.
        PyErr_Clear();
        return nb::str("");
    }
    return nb::steal(s);
}

}  // namespace

nb::dict builder_build(ContextTreeBuilder& self, nb::handle chunks, nb::handle file_path) {
    // Both arguments are converted before the guarded part, so a wrong argument type is raised to
    // the caller and does not become an "error" answer. Nodes and symbols added before a later
    // failure stay in the builder.
    nb::list list = br::arg_list(chunks, "chunks");
    nb::str path = br::arg_str(file_path, "file_path");
    nb::dict result;
    // Any ordinary error, a C++ one as the table of bridge/errors.h makes it,
    // is the answer's "error".
    br::report_ordinary([&] { result = build_steps(self, list, path); },
                            [&](nb::python_error& e) { result = failure(message_of(e.value())); });
    return result;
}

nb::str truncate_content(nb::handle content, nb::handle max_length) {
    nb::str text = br::arg_str(content, "content");
    nb::int_ ml = br::arg_int_trunc(max_length, "max_length");
    Py_ssize_t limit = PyNumber_AsSsize_t(ml.ptr(), nullptr);  // clamps huge values
    // -1 is also a valid limit, so only a pending error marks a failed conversion.
    if (limit == -1 && PyErr_Occurred()) throw nb::python_error();

    PyObject* p = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    // Empty text returns before the limit is looked at, so it never gains the dots, not even with
    // a negative limit.
    if (n == 0) return nb::str("");
    int kind = PyUnicode_KIND(p);
    const void* data = PyUnicode_DATA(p);
    auto at = [&](Py_ssize_t i) -> char32_t { return (char32_t)PyUnicode_READ(kind, data, i); };
    // The line boundaries of str.splitlines (bridge is_linebreak), inline for the scan.
    auto breaks = [](char32_t c) {
        // The subtraction is unsigned, so one comparison tests both ends of a range: 0x09 - 0x0A
        // wraps to a huge value and fails. The single `|` avoids branches, which the block scan
        // relies on.
        return (c - 0x0Au <= 3u) | (c - 0x1Cu <= 2u) | (c == 0x85u) | (c - 0x2028u <= 1u);
    };
    auto spaces = [](char32_t c) {
        if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
        return br::is_space(c);
    };
    auto scan = [&](auto* chars, Py_ssize_t from) {
        // Blocks of 32 without an early exit let the compiler vectorise the test.
        while (from + 32 <= n) {
            // A hit only ends the block loop, with `from` still at the block's start. The single
            // steps below then find the exact position, and also cover a tail shorter than 32.
            bool any = false;
            for (int k = 0; k < 32; ++k) any |= breaks((char32_t)chars[from + k]);
            if (any) break;
            from += 32;
        }
        while (from < n && !breaks((char32_t)chars[from])) ++from;
        return from;
    };
    auto line_end = [&](Py_ssize_t from) {
        // The storage width is chosen once per scan, so the inner loops read plain arrays.
        switch (kind) {
            case PyUnicode_1BYTE_KIND: return scan((const Py_UCS1*)data, from);
            case PyUnicode_2BYTE_KIND: return scan((const Py_UCS2*)data, from);
            default: return scan((const Py_UCS4*)data, from);
        }
    };
    struct Piece {
        Py_ssize_t b, e;  // [b, e) of the text; b < 0 stands for one blank
    };
    auto strip = [&](Py_ssize_t b, Py_ssize_t e) {
        while (b < e && spaces(at(b))) ++b;
        while (e > b && spaces(at(e - 1))) --e;
        return Piece{b, e};
    };
    // The first `len` characters of the pieces joined (only that much is copied).
    auto join = [&](std::initializer_list<Piece> pieces, Py_ssize_t len) {
        nb::str out("");
        for (const Piece& pc : pieces) {
            if (len <= 0) break;
            Py_ssize_t take = pc.b < 0 ? 1 : std::min(len, pc.e - pc.b);
            nb::object part = pc.b < 0 ? nb::object(nb::str(" "))
                                       : br::owned(PyUnicode_Substring(p, pc.b, pc.b + take));
            out = nb::borrow<nb::str>(br::concat(out, part));
            len -= take;
        }
        return out;
    };
    // Length kept by text[:limit] for a text of `len` characters.
    auto head_len = [&](Py_ssize_t len) {
        // With limit 5, a length of 3 keeps 3. With limit -2, a length of 10 keeps 8; with limit
        // -20 it keeps 0.
        return limit >= 0 ? std::min(limit, len) : std::max<Py_ssize_t>(0, len + limit);
    };

    Py_ssize_t e1 = line_end(0);
    Piece first = strip(0, e1);
    // s2 is the start of the second line. "\r\n" counts as one break: in "a\r\nb" e1 is 1 and s2
    // is 3.
    Py_ssize_t s2 = e1 < n ? e1 + ((at(e1) == U'\r' && e1 + 1 < n && at(e1 + 1) == U'\n') ? 2 : 1) : n;
    if (s2 >= n) return join({first}, head_len(first.e - first.b));  // one line: cut, nothing appended

    Py_ssize_t e2 = line_end(s2);
    bool quotes = false;
    // The second line is used only when it holds three double quotes in a row, as the opening of a
    // docstring does.
    for (Py_ssize_t i = s2; i + 2 < e2 && !quotes; ++i)
        quotes = at(i) == U'"' && at(i + 1) == U'"' && at(i + 2) == U'"';
    Piece second = quotes ? strip(s2, e2) : Piece{0, 0};
    // A first line of 8 characters and a docstring line of 10 give 8 + 1 + 10 = 19. Without quotes
    // the total is the first line's length alone, so join stops before the blank and the empty
    // second piece.
    Py_ssize_t total = (first.e - first.b) + (quotes ? 1 + (second.e - second.b) : 0);
    auto pieces = {first, Piece{-1, -1}, second};
    // The dots come on top of the limit: a limit of 500 can give 503 characters. A negative limit
    // lands here for any total and cuts from the end.
    if (total > limit) {
        nb::str cut = join(pieces, head_len(total));
        return nb::borrow<nb::str>(br::concat(cut, "..."));
    }
    return join(pieces, total);
}

// ---------------------------------------------------------------- class

namespace {

// Lists the references the cyclic collector has to see; a new object field of the struct belongs
// here too.
auto builder_fields = [](ContextTreeBuilder& b, auto&& each) { each(b.bst);
    each(b.node_map); };

}  // namespace

bridge::OwnOp& own_truncate() {
    static bridge::OwnOp op{"_truncate_content"};
    return op;
}

void bind_builder(nb::module_& m) {
    br::define_class<ContextTreeBuilder>(
        m, "ContextTreeBuilder", "Builds a Code Flow Tree and BST Index from pre-chunked data.", [](auto& cls) {
            cls.def("__init__",
                    [](ContextTreeBuilder* self) {
                        // The index class as the module names it now.
                        nb::object bst = module_global("BSTIndex")();
                        // The instance is constructed only after the index exists, so a failing
                        // index constructor leaves no half-built builder.
                        new (self) ContextTreeBuilder{std::move(bst), nb::dict()};
                    },
                    nb::sig("def __init__(self) -> None"))
                .def_rw("bst", &ContextTreeBuilder::bst, any_value())
                .def_rw("node_map", &ContextTreeBuilder::node_map, any_value())
                .def(
                    "build",
                    [](ContextTreeBuilder& self, nb::handle chunks, nb::handle file_path) {
                        return builder_build(self, chunks, file_path);
                    },
                    nb::arg("chunks").none(), nb::arg("file_path").none() = "",
                    nb::sig("def build(self, chunks: list[dict], file_path: str = '') -> dict"),
                    "Build the Code Flow structure and Index from chunks.\nReturns a dict with 'tree' and 'index'.")
                .def(
                    "_truncate_content",
                    [](ContextTreeBuilder&, nb::handle content, nb::handle max_length) {
                        return truncate_content(content, max_length);
                    },
                    nb::arg("content").none(), nb::arg("max_length").none() = 500,
                    nb::sig("def _truncate_content(self, content: str, max_length: int = 500) -> str"),
                    "Keep content concise but informative.");
            // The tuple's order must match the order in which the restoring function fills the
            // struct's fields.
            br::def_plain_state(
                cls, [](ContextTreeBuilder& b) { return nb::make_tuple(b.bst, b.node_map); },
                [](ContextTreeBuilder* p, const nb::tuple& f) { new (p) ContextTreeBuilder{f[0], f[1]}; });
        },
        br::gc_slots<ContextTreeBuilder>(builder_fields));
    own_truncate().record(nb::type<ContextTreeBuilder>());
}

}  // namespace brivane::fennock
