// Syntax-tree chunking: which statements of a Python file make which chunk.
//
// The syntax tree is the host's own (builtins.compile with PyCF_ONLY_AST, as
// ast.parse does it).  The statement nesting runs on an explicit stack of
// frames, so no input can make this code recurse natively.  Line numbering,
// hashing and token counts are plain C++ on code points (records.cpp).
#include "metadata.h"
#include "scarvel.h"

#include "bridge/args.h"
#include "bridge/text.h"

#include <limits>
#include <utility>
#include <string>
#include <vector>

namespace brivane::scarvel {


namespace {

class PythonChunkLayout {
public:
    PythonChunkLayout(const Load& load, nb::handle chunker, nb::str content)
        : h_(host()), maker_(load, chunker), source_(br::to_u32(content)), extractor_(source_) {
        lines_ = br::split_source_lines(source_);
        // Lines holding a break of the str.splitlines rule other than the
        // ones that end source lines (rare: form feeds, separators, ...).
        odd_before_.reserve(lines_.size() + 1);
        odd_before_.push_back(0);
        for (std::u32string_view line : lines_) {
            unsigned odd = 0;  // bitwise, without a branch per character
            for (char32_t c : line)
                odd |= static_cast<unsigned>(c - 0x0B < 2) | static_cast<unsigned>(c - 0x1C < 3) |
                       static_cast<unsigned>(c == 0x85) | static_cast<unsigned>(c - 0x2028 < 2);
            odd_before_.push_back(odd_before_.back() + odd);
        }
    }

    // Everything the chunks of the file need from its syntax tree, kept
    // here; afterwards this holds no reference into the tree.
    void collect(nb::handle tree) {
        nb::object body = br::attr(tree, h_.field.body);
        process(body);
        external_imports_ = extractor_.external_imports();
    }

    // The chunks of the file (possibly none), in order.  Made once the
    // caller has let the tree go: the records and their lists and maps are
    // the call's lasting allocations, and each collection they set off is
    // far cheaper without a whole file's tree alive.
    nb::list build() {
        for (const Pending& c : pending_) {
            nb::object calls = call_maps(c.calls);
            if (!c.definition) {
                ExtraField extras[] = {{h_.key.calls, calls.ptr()}, {h_.key.external_imports, external_imports_.ptr()}};
                add_chunk(c, extras, 2);
                continue;
            }
            nb::object params = parameter_maps(c.params);
            ExtraField extras[] = {{h_.key.signature, c.signature.ptr()},
                                   {h_.key.parameters, params.ptr()},
                                   {h_.key.return_type, c.return_type.ptr()},
                                   {h_.key.calls, calls.ptr()},
                                   {h_.key.external_imports, external_imports_.ptr()}};
            add_chunk(c, extras, 5);
        }
        return chunks_;
    }

private:
    // A statement waiting to be grouped with its neighbours.
    struct Buffered {
        nb::object node;
        nb::object lineno, end_lineno;
        long long first, last;
    };
    // A chunk to be made: its lines, record fields and metadata.
    struct Pending {
        long long first, last;
        nb::object lineno, end_lineno, name;
        PyObject* type;          // a chunk kind of the host objects
        bool definition;         // signature, parameters and return type follow
        nb::object signature, return_type;
        std::vector<Parameter> params;
        std::vector<CallEntry> calls;
    };
    // One statement list being walked.
    struct Frame {
        nb::object nodes;
        Py_ssize_t next = 0;
        nb::object prefix;  // "" for the module
        std::vector<Buffered> buffer;
    };

    const HostObjects& h_;
    ChunkMaker maker_;
    std::u32string source_;
    MetadataExtractor extractor_;
    std::vector<std::u32string_view> lines_;
    std::vector<size_t> odd_before_;  // odd lines (see the constructor) before each line
    nb::list chunks_;
    nb::object external_imports_;
    std::vector<Pending> pending_;

    // The lines start..end (1-based, inclusive) of the source, as the index
    // range [lo, hi) of lines_: Python slice rules for lines[start-1:end].
    std::pair<size_t, size_t> line_range(long long start, long long end) const {
        long long n = static_cast<long long>(lines_.size());
        auto clamp = [n](long long i) {
            if (i < 0) i += n;
            if (i < 0) i = 0;
            if (i > n) i = n;
            return i;
        };
        long long lo = clamp(start - 1), hi = clamp(end);
        if (hi < lo) hi = lo;
        return {static_cast<size_t>(lo), static_cast<size_t>(hi)};
    }

    // The chunk's content is its lines joined with "\n": given as the lines
    // themselves where none holds another line break, else joined.
    void add_chunk(const Pending& c, const ExtraField* extras, size_t n_extras) {
        const auto [lo, hi] = line_range(c.first, c.last);
        nb::object chunk;
        if (odd_before_[hi] == odd_before_[lo]) {
            chunk = maker_.make_lines(lines_.data() + lo, hi - lo, nb::handle(c.type), c.name, c.lineno, c.end_lineno,
                                      nb::handle(h_.text.python), extras, n_extras);
        } else {
            chunk = maker_.make(br::join_lines(lines_.data() + lo, hi - lo), nb::handle(), nb::handle(c.type), c.name,
                                c.lineno, c.end_lineno, nb::handle(h_.text.python), extras, n_extras);
        }
        br::list_append(chunks_, chunk);
    }

    nb::object child_name(nb::handle prefix, nb::handle name) {
        if (PyUnicode_GET_LENGTH(prefix.ptr()) == 0) return nb::borrow(name);
        return br::concat(br::concat(prefix, nb::handle(h_.text.dot)), name);
    }

    void flush(Frame& f) {
        if (f.buffer.empty()) return;
        const Buffered* last = &f.buffer.front();
        bool has_import = false, has_assign = false;
        std::vector<CallEntry> all_calls;
        for (const auto& b : f.buffer) {
            if (b.last > last->last) last = &b;
            PyTypeObject* t = Py_TYPE(b.node.ptr());
            has_import = has_import || t == h_.ast.Import || t == h_.ast.ImportFrom;
            has_assign = has_assign || t == h_.ast.Assign;
            extractor_.append_calls(b.node.ptr(), all_calls);
        }
        PyObject* type = has_import ? (has_assign ? h_.kind.mixed : h_.kind.import) : (has_assign ? h_.kind.assignment : h_.kind.block);
        nb::object name = PyUnicode_GET_LENGTH(f.prefix.ptr()) == 0 ? nb::borrow(h_.kind.block)
                                                                       : br::concat(f.prefix, nb::handle(h_.text.dot_block));
        const Buffered& first = f.buffer.front();
        pending_.push_back(Pending{first.first, last->last, first.lineno, last->end_lineno, std::move(name), type,
                                   false, {}, {}, {}, std::move(all_calls)});
        f.buffer.clear();
    }

    static bool line_of(nb::handle v, long long& out) {
        if (v.is_none()) return false;
        int overflow = 0;
        out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (out == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) out = overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
        return true;
    }

    // Statement lists, one frame each, nested as the definitions nest.
    void process(nb::handle module_body) {
        std::vector<Frame> stack;
        stack.push_back(Frame{nb::borrow(module_body), 0, nb::borrow(h_.text.empty), {}});
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (!PyList_Check(f.nodes.ptr())) throw nb::type_error("statement list expected");
            if (f.next >= PyList_GET_SIZE(f.nodes.ptr())) {
                flush(f);
                stack.pop_back();
                continue;
            }
            nb::object st = nb::borrow(PyList_GET_ITEM(f.nodes.ptr(), f.next++));
            nb::object lineno = br::attr_or_none(st.ptr(), h_.field.lineno);
            nb::object end_lineno = br::attr_or_none(st.ptr(), h_.field.end_lineno);
            long long first = 0, last = 0;
            if (!line_of(lineno, first) || !line_of(end_lineno, last)) continue;

            PyTypeObject* t = Py_TYPE(st.ptr());
            bool is_func = t == h_.ast.FunctionDef || t == h_.ast.AsyncFunctionDef;
            if (is_func || t == h_.ast.ClassDef) {
                flush(f);
                bool nested = PyUnicode_GET_LENGTH(f.prefix.ptr()) != 0;
                PyObject* type = is_func ? (nested ? h_.kind.method : h_.kind.function) : h_.kind.class_;
                nb::object name = child_name(f.prefix, br::attr(st, h_.field.name));
                // The calls come first here only because their walk also
                // measures the depth that the other three need.
                long long depth = 0;
                Pending c{first, last, lineno, end_lineno, name, type, true, {}, {}, {}, {}};
                extractor_.append_calls(st.ptr(), c.calls, &depth);
                c.signature = is_func ? extractor_.signature(st.ptr(), depth) : nb::borrow(h_.text.empty);
                if (is_func) c.params = extractor_.parameters(st.ptr(), depth);
                c.return_type = is_func ? extractor_.return_type(st.ptr(), depth) : nb::borrow(h_.text.empty);
                pending_.push_back(std::move(c));

                nb::object body = br::attr(st, h_.field.body);
                bool descend = false;
                if (PyList_Check(body.ptr())) {
                    Py_ssize_t n = PyList_GET_SIZE(body.ptr());
                    if (n > 1) {
                        descend = true;
                    } else if (n == 1) {
                        PyTypeObject* bt = Py_TYPE(PyList_GET_ITEM(body.ptr(), 0));
                        descend = bt != h_.ast.Pass && bt != h_.ast.Expr;
                    }
                }
                if (descend) stack.push_back(Frame{body, 0, name, {}});  // `f` is not used after this
                continue;
            }

            f.buffer.push_back(Buffered{st, lineno, end_lineno, first, last});
            const Buffered& head = f.buffer.front();
            if (last - head.first + 1 >= 100) flush(f);
        }
    }
};

}  // namespace

nb::list python_chunk_file(nb::handle self, nb::handle content, nb::handle file_path) {
    nb::str content_checked = br::arg_str(content, "content");
    nb::str path_checked = br::arg_str(file_path, "file_path");
    const HostObjects& h = host();
    Load load = load_of(self);
    try {
        // ast.parse(content): compile(content, "<unknown>", "exec", PyCF_ONLY_AST)
        PyObject* argv[] = {content_checked.ptr(), h.text.parse_filename, h.text.parse_mode, h.only_ast_flag, Py_True};
        nb::object tree_obj = br::owned(PyObject_Vectorcall(h.compile, argv, 5, nullptr));
        PythonChunkLayout layout(load, self, content_checked);
        layout.collect(tree_obj);
        tree_obj.reset();
        nb::list chunks = layout.build();
        if (PyList_GET_SIZE(chunks.ptr()) > 0) return chunks;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
    }
    // Source that does not parse, or that yields no chunk: a new TextChunker's
    // chunk (the class the module names now, its chunk_file as it is now).
    nb::object text_chunker = module_class(load, "TextChunker")();
    if (!own_text_chunk_file().reached_by(text_chunker))
        return nb::borrow<nb::list>(text_chunker.attr("chunk_file")(content_checked, path_checked));
    return text_chunks(load, text_chunker, content_checked, path_checked);
}

}  // namespace brivane::scarvel
