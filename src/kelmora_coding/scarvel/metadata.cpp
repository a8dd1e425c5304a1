// The extractors of chunk metadata over the host's syntax tree.
//
// Everything over the tree is iterative: the walk behind the calls list is a
// breadth-first queue and the import search an explicit stack, so no input
// can make this code recurse natively.
#include "metadata.h"

#include "bridge/internals.h"
#include "bridge/text.h"

#include <algorithm>
#include <array>
#include <set>

namespace brivane::scarvel {


namespace {

// level of the tree, so a deep tree fails with RecursionError, and so does
// an int literal whose decimal form is longer than the int/str digit limit.
// The shortcuts below (names and dotted names written directly, a header
// rendered without its body) are taken only where the unparser provably
// succeeds: the tree is at most `fast_levels_` deep and, for a whole
// definition, the source holds no word long enough to be such a literal.
// Anywhere else the unparser itself decides.
constexpr long long kUnparseFramesPerLevel = 10;
constexpr long long kUnparseMargin = 50;
// An int below 2**2000 has at most 603 digits, under the smallest digit
// limit the host accepts (640); a literal at or above it spells more than
// 500 letters, digits or underscores in a row.
constexpr size_t kLongWord = 500;
// The most levels the renderer recurses (its stack use stays small).
constexpr long long kNativeLevels = 200;

nb::object utf8_str(const std::string& s) {
    return br::owned(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

long long python_depth() {
    long long depth = 0;
    PyFrameObject* f = PyThreadState_GetFrame(PyThreadState_Get());
    while (f) {
        ++depth;
        PyFrameObject* back = PyFrame_GetBack(f);
        Py_DECREF(f);
        f = back;
    }
    return depth;
}

bool has_long_word(std::u32string_view s) {
    static const auto word = [] {
        std::array<bool, 128> t{};
        for (int c = 0; c < 128; ++c)
            t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        return t;
    }();
    // Without a branch per character: words end every few characters.
    size_t run = 0, longest = 0;
    for (char32_t c : s) {
        const size_t in_word = static_cast<size_t>(word[c & 127]) & static_cast<size_t>(c < 128);
        run = (run + 1) & (0 - in_word);
        longest = run > longest ? run : longest;
    }
    return longest > kLongWord;
}


}  // namespace

MetadataExtractor::MetadataExtractor(std::u32string_view source) : h_(host()), renderer_(h_) {
    long long budget = static_cast<long long>(Py_GetRecursionLimit()) - python_depth();
    fast_levels_ = (budget - kUnparseMargin) / kUnparseFramesPerLevel - 2;
    long_literal_ = has_long_word(source);
}

const MetadataExtractor::NodeClass& MetadataExtractor::node_class(PyTypeObject* t) {
    auto& slot = recent_classes_[(reinterpret_cast<uintptr_t>(t) >> 4) % recent_classes_.size()];
    if (slot.first == t) return *slot.second;
    auto it = node_classes_.find(t);
    if (it != node_classes_.end()) {
        slot = {t, &it->second};
        return it->second;
    }
    NodeClass ti;
    PyObject* f = PyObject_GetAttr(reinterpret_cast<PyObject*>(t), h_.field.fields);
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        ti.fields_tuple = nb::tuple();
    } else {
        ti.fields_tuple = nb::steal(f);
    }
    PyObject* seq = PySequence_Fast(ti.fields_tuple.ptr(), "_fields must be a sequence");
    if (!seq) throw nb::python_error();
    ti.fields_tuple = nb::steal(seq);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i)
        ti.fields.push_back(PySequence_Fast_GET_ITEM(seq, i));
    ti.fields_in_dict = PyType_HasFeature(t, Py_TPFLAGS_HAVE_GC) && t->tp_getattro == PyObject_GenericGetAttr &&
                        br::internals::dict_in_object(t);
    // A field name that the class or a base defines as a data descriptor
    // would win over the instance dict (the lookup getattr makes).
    PyObject* mro = t->tp_mro;
    if (!mro || !PyTuple_Check(mro)) ti.fields_in_dict = false;
    for (Py_ssize_t b = 0; ti.fields_in_dict && b < PyTuple_GET_SIZE(mro); ++b) {
        nb::object d = nb::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, b))));
        if (!d.is_valid() || !PyDict_Check(d.ptr())) {
            PyErr_Clear();
            ti.fields_in_dict = false;
            break;
        }
        for (PyObject* f : ti.fields) {
            PyObject* v = PyDict_GetItemWithError(d.ptr(), f);
            if (!v && PyErr_Occurred()) throw nb::python_error();
            if (v && Py_TYPE(v)->tp_descr_set) ti.fields_in_dict = false;
        }
    }
    for (PyTypeObject* lt : h_.callless_types) ti.callless = ti.callless || t == lt;
    for (PyTypeObject* lb : h_.callless_bases) ti.callless = ti.callless || PyType_IsSubtype(t, lb);
    ti.stmt_like = PyType_IsSubtype(t, h_.ast.stmt) || PyType_IsSubtype(t, h_.ast.excepthandler) ||
                   PyType_IsSubtype(t, h_.ast.match_case);
    const NodeClass& made = node_classes_.emplace(t, std::move(ti)).first->second;
    slot = {t, &made};
    return made;
}

// The node rendered by ast.unparse; an invalid object when it cannot be
// rendered (an ordinary exception, which is dropped).  The renderer writes
// what it can: with `surely` (the host is known to have room for the whole
// tree under the node) it hands the forms it does not write to the host piece
// by piece; otherwise it writes only trees within the host's known room and
// gives up on any other form.  The host renders what it gives up on.
nb::object MetadataExtractor::render(PyObject* node, bool surely) {
    const long long levels = surely ? kNativeLevels : std::min(kNativeLevels, fast_levels_ - 2);
    if (levels >= 1) {
        text_.clear();
        if (renderer_.expression(node, surely, levels, text_)) return utf8_str(text_);
    }
    PyObject* r = PyObject_CallOneArg(h_.unparse, node);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(r);
}

// ---- extractors

// First line of the rendered definition, ":" stripped from its end; the
// name when the definition cannot be rendered.  Where the whole definition
// surely renders (`depth` levels deep, see fast_levels_), only the header
// is rendered: by the renderer, or by the host with the body swapped for
// `pass` meanwhile.  The first line is the same and the cost per definition
// small.
nb::object MetadataExtractor::signature(PyObject* def, long long depth) {
    PyObject* r = nullptr;
    if (!long_literal_ && surely_renders(depth)) {
        text_.clear();
        if (renderer_.definition_first_line(def, true, std::min(kNativeLevels, fast_levels_ - 2), text_))
            return utf8_str(text_);

        nb::object body = br::attr(nb::handle(def), h_.field.body);
        br::check_status(PyObject_SetAttr(def, h_.field.body, h_.pass_body));
        r = PyObject_CallOneArg(h_.unparse, def);
        PyObject* exc = PyErr_GetRaisedException();
        int restored = PyObject_SetAttr(def, h_.field.body, body.ptr());
        if (restored < 0) {
            Py_XDECREF(exc);
            Py_XDECREF(r);
            throw nb::python_error();
        }
        PyErr_SetRaisedException(exc);
    } else {
        r = PyObject_CallOneArg(h_.unparse, def);
    }
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return br::attr(nb::handle(def), h_.field.name);
    }
    nb::object text = nb::steal(r);
    Py_ssize_t n = PyUnicode_GET_LENGTH(r);
    Py_ssize_t nl = PyUnicode_FindChar(r, '\n', 0, n, 1);
    if (nl == -2) throw nb::python_error();
    Py_ssize_t end = nl < 0 ? n : nl;
    while (end > 0 && PyUnicode_READ_CHAR(r, end - 1) == ':') --end;
    return br::owned(PyUnicode_Substring(r, 0, end));
}

nb::list call_maps(const std::vector<CallEntry>& calls) {
    const HostObjects& h = host();
    nb::list out = nb::steal<nb::list>(br::owned(PyList_New(static_cast<Py_ssize_t>(calls.size()))).release());
    for (size_t i = 0; i < calls.size(); ++i) {
        nb::dict entry;
        br::set_item(entry, h.key.target, calls[i].target);
        br::set_item(entry, h.key.line, calls[i].line);
        br::set_item(entry, h.key.parameters_passed, calls[i].passed);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), entry.release().ptr());
    }
    return out;
}

nb::list parameter_maps(const std::vector<Parameter>& params) {
    const HostObjects& h = host();
    nb::list out = nb::steal<nb::list>(br::owned(PyList_New(static_cast<Py_ssize_t>(params.size()))).release());
    for (size_t i = 0; i < params.size(); ++i) {
        nb::dict p;
        br::set_item(p, h.key.name, params[i].name);
        if (params[i].type.is_valid()) br::set_item(p, h.key.type, params[i].type);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), p.release().ptr());
    }
    return out;
}

std::vector<Parameter> MetadataExtractor::parameters(PyObject* def, long long depth) {
    const bool surely = surely_renders(depth);
    std::vector<Parameter> out;
    nb::object args = br::attr(nb::handle(def), h_.field.args);
    nb::object plain = br::attr(args, h_.field.args);
    nb::object seq = br::owned(PySequence_Fast(plain.ptr(), "parameters must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        PyObject* a = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        Parameter p;
        p.name = br::attr(nb::handle(a), h_.field.arg);
        nb::object ann = br::attr(nb::handle(a), h_.field.annotation);
        if (!ann.is_none()) p.type = render(ann.ptr(), surely);
        out.push_back(std::move(p));
    }
    return out;
}

nb::object MetadataExtractor::return_type(PyObject* def, long long depth) {
    nb::object ret = br::attr(nb::handle(def), h_.field.returns);
    if (ret.is_none()) return nb::borrow(h_.text.empty);
    nb::object r = render(ret.ptr(), surely_renders(depth));
    return r.is_valid() ? r : nb::borrow(h_.text.empty);
}
// The rendered parts of a call; `surely` as for render().
// The parts of a call rendered as the walk meets it, while its nodes are
// still in the cache, where the renderer writes the whole call without the
// host's help within the levels that are surely there.  The text is then the
// same whatever the walk later learns of the depth; anything else is left
// to parts_of after the walk.
void MetadataExtractor::render_early(PyObject* call) {
    if (!call_parts_.count(call)) native_parts(call, false);
}

// The parts of a call as the renderer alone writes them (`surely` as for
// render()), kept; null when it gives up.
const MetadataExtractor::CallParts* MetadataExtractor::native_parts(PyObject* call, bool surely) {
    const long long levels = surely ? kNativeLevels : std::min(kNativeLevels, fast_levels_ - 2);
    text_.clear();
    passed_.clear();
    if (levels < 1 || !renderer_.call_parts(call, surely, levels, text_, passed_)) return nullptr;
    CallParts cp;
    cp.line = br::attr_or_none(call, h_.field.lineno);
    cp.target = utf8_str(text_);
    cp.passed = utf8_str(passed_);
    return &call_parts_.emplace(call, std::move(cp)).first->second;
}

const MetadataExtractor::CallParts& MetadataExtractor::parts_of(PyObject* call, bool surely) {
    auto it = call_parts_.find(call);
    if (it != call_parts_.end()) return it->second;
    if (const CallParts* native = native_parts(call, surely)) return *native;
    CallParts cp;
    cp.line = br::attr_or_none(call, h_.field.lineno);
    nb::object target = render(br::attr(nb::handle(call), h_.field.func).ptr(), surely);
    nb::list parts;
    bool ok = target.is_valid();
    if (ok) {
        nb::object args = br::owned(PySequence_Fast(br::attr(nb::handle(call), h_.field.args).ptr(), "args must be a sequence"));
        for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(args.ptr()); ++i) {
            nb::object r = render(PySequence_Fast_GET_ITEM(args.ptr(), i), surely);
            ok = r.is_valid();
            if (ok) br::list_append(parts, r);
        }
    }
    if (ok) {
        nb::object kws = br::owned(PySequence_Fast(br::attr(nb::handle(call), h_.field.keywords).ptr(), "keywords must be a sequence"));
        for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(kws.ptr()); ++i) {
            PyObject* kw = PySequence_Fast_GET_ITEM(kws.ptr(), i);
            nb::object name = br::attr(nb::handle(kw), h_.field.arg);
            if (name.is_none()) continue;  // "**" expansions are left out
            nb::object r = render(br::attr(nb::handle(kw), h_.field.value).ptr(), surely);
            ok = r.is_valid();
            if (ok) br::list_append(parts, br::concat(br::concat(name, nb::handle(h_.text.equals)), r));
        }
    }
    if (ok) {
        cp.target = std::move(target);
        cp.passed = br::join(h_.text.comma, parts);
    }
    return call_parts_.emplace(call, std::move(cp)).first->second;
}

// The parts of one ChunkCall map; false when a part of the call cannot be
// rendered.
bool MetadataExtractor::call_entry(PyObject* call, nb::handle owner, bool surely, CallEntry& out,
                                   bool& line_of_owner) {
    const CallParts& cp = parts_of(call, surely);
    if (!cp.target.is_valid()) return false;
    out.target = cp.target;
    line_of_owner = cp.line.is_none();
    out.line = line_of_owner ? br::attr(owner, h_.field.lineno) : cp.line;
    out.passed = cp.passed;
    return true;
}

// The values of the node's fields in _fields order, a missing field left
// out (as getattr's AttributeError), each passed to `visit` as a borrowed
// reference.  The parser sets a node's fields in _fields order, so its
// instance dict holds them first, in that order: they are read from there
// while its keys are the field names themselves, in a class where getattr
// finds the instance's values (no data descriptor for a field).  Fields past
// the first mismatch are read by getattr.
template <typename Visit>
void MetadataExtractor::for_each_field(PyObject* n, const NodeClass& ti, Visit&& visit) {
    size_t done = 0;
    if (ti.fields_in_dict) {
        PyObject* d = PyObject_GenericGetDict(n, nullptr);
        if (!d) throw nb::python_error();
        nb::object dict = nb::steal(d);
        if (PyDict_CheckExact(d)) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (done < ti.fields.size() && PyDict_Next(d, &pos, &k, &v) && k == ti.fields[done]) {
                visit(v);
                ++done;
            }
        }
    }
    for (size_t fi = done; fi < ti.fields.size(); ++fi) {
        PyObject* v = PyObject_GetAttr(n, ti.fields[fi]);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        nb::object value = nb::steal(v);
        visit(v);
    }
}

// Calls under `node` (itself included) in ast.walk order: breadth-first,
// children in _fields order.  Subtrees that cannot hold a call (names,
// constants, contexts, operators, imports, ...) are not queued; leaving
// them out does not change the order of the others.  The calls are rendered
// after the walk, in its order.  `depth`, when given, receives a bound on
// the depth of the tree under `node` (the levels queued, plus two for the
// subtrees left out).
//
// The walk also gives what a walk from each statement of a definition body
// below `node` would give (the bodies of definitions among those statements
// included): breadth-first order restricted to a subtree is that subtree's
// own breadth-first order, its depth is measured alike, and the rendered
// parts of a call are kept per call.  So each statement the chunker later
// walks on its own is answered from `walked_`.
void MetadataExtractor::append_calls(PyObject* node, std::vector<CallEntry>& out, long long* depth) {
    if (auto it = walked_.find(node); it != walked_.end()) {
        out.insert(out.end(), it->second.calls.begin(), it->second.calls.end());
        if (depth) *depth = it->second.depth;
        walked_.erase(it);
        return;
    }
    // The walk's root and the body statements below it, each with the one
    // whose body holds it.
    struct Owner {
        PyObject* node;
        size_t parent;
        long long level, deepest;
        std::vector<size_t> found;  // indexes into `found` below
    };
    std::vector<Owner> owners;
    owners.push_back({node, 0, 0, 0, {}});
    struct Queued {
        nb::object node;
        long long level;
        size_t owner;
    };
    std::vector<Queued> queue;
    struct Found {
        nb::object call;
        long long level;
    };
    std::vector<Found> found;  // the calls, in walk order
    queue.push_back({nb::borrow(node), 0, 0});
    for (size_t head = 0; head < queue.size(); ++head) {
        nb::object n = std::move(queue[head].node);
        const long long level = queue[head].level;
        const size_t owner = queue[head].owner;
        for (size_t k = owner;; k = owners[k].parent) {
            owners[k].deepest = std::max(owners[k].deepest, level);
            if (k == 0) break;
        }
        PyTypeObject* t = Py_TYPE(n.ptr());
        // A definition that begins its own owner: its body's statements are owners too.
        PyObject* body = nullptr;
        nb::object body_ref;
        if (owners[owner].node == n.ptr() &&
            (t == h_.ast.FunctionDef || t == h_.ast.AsyncFunctionDef || t == h_.ast.ClassDef)) {
            body_ref = br::attr_or_none(n.ptr(), h_.field.body);
            if (PyList_Check(body_ref.ptr())) body = body_ref.ptr();
        }
        if (t == h_.ast.Import || t == h_.ast.ImportFrom) note_import(n.ptr());  // only ever the root
        const NodeClass& ti = node_class(t);
        for_each_field(n.ptr(), ti, [&](PyObject* v) {
            if (PyObject_TypeCheck(v, h_.ast.AST)) {
                if (!node_class(Py_TYPE(v)).callless) queue.push_back({nb::borrow(v), level + 1, owner});
            } else if (PyList_Check(v)) {
                const bool owns = v == body;
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
                    PyObject* item = PyList_GET_ITEM(v, i);
                    if (!PyObject_TypeCheck(item, h_.ast.AST)) continue;
                    if (node_class(Py_TYPE(item)).callless) {
                        note_import(item);
                    } else {
                        size_t item_owner = owner;
                        if (owns) {
                            item_owner = owners.size();
                            owners.push_back({item, owner, level + 1, level + 1, {}});
                        }
                        queue.push_back({nb::borrow(item), level + 1, item_owner});
                    }
                }
            }
        });
        if (t == h_.ast.Call) {
            render_early(n.ptr());
            for (size_t k = owner;; k = owners[k].parent) {
                owners[k].found.push_back(found.size());
                if (k == 0) break;
            }
            found.push_back({n, level});
        }
        if (queue.size() > 4096 && head * 2 > queue.size()) {  // keep the queue small
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head + 1));
            head = static_cast<size_t>(-1);
        }
    }
    // Rendered once the walk has measured the tree: the depth under a call
    // is at most the depth under `node` less the call's level.
    const long long deepest = owners[0].deepest;
    std::vector<CallEntry> entries(found.size());
    std::vector<char> listed(found.size()), line_of_owner(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        bool own_line = false;
        listed[i] = call_entry(found[i].call.ptr(), nb::handle(node), surely_renders(deepest - found[i].level + 2),
                               entries[i], own_line);
        line_of_owner[i] = own_line;
        if (listed[i]) out.push_back(entries[i]);
    }
    if (depth) *depth = deepest + 2;
    for (size_t k = 1; k < owners.size(); ++k) {
        Walked w;
        bool whole = true;  // no entry takes its line from the walk's root
        for (size_t i : owners[k].found) {
            if (!listed[i]) continue;
            whole = whole && !line_of_owner[i];
            w.calls.push_back(entries[i]);
        }
        if (!whole) continue;
        w.depth = owners[k].deepest - owners[k].level + 2;
        walked_.emplace(owners[k].node, std::move(w));
    }
}

// Records the top-level name of an absolute import.  Imports are
// statements with no call below them: every walk meets them as the children
// it does not queue (or as its root), and every statement of the file is
// walked (the chunker walks each top-level statement, and a definition's
// walk covers its body), so the walks find every import of the file.
void MetadataExtractor::note_import(PyObject* n) {
    PyTypeObject* t = Py_TYPE(n);
    auto add_top = [&](nb::handle dotted) {
        std::u32string s = br::to_u32(dotted);
        imports_.insert(s.substr(0, s.find(U'.')));
    };
    if (t == h_.ast.Import) {
        nb::object names = br::owned(PySequence_Fast(br::attr(nb::handle(n), h_.field.names).ptr(), "names must be a sequence"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names.ptr()); ++i)
            add_top(br::attr(nb::handle(PySequence_Fast_GET_ITEM(names.ptr(), i)), h_.field.name));
    } else if (t == h_.ast.ImportFrom) {
        nb::object level = br::attr(nb::handle(n), h_.field.level);
        nb::object mod = br::attr(nb::handle(n), h_.field.module);
        int zero = PyLong_Check(level.ptr()) ? PyObject_Not(level.ptr()) : 0;
        if (zero < 0) throw nb::python_error();
        if (zero && PyUnicode_Check(mod.ptr()) && PyUnicode_GET_LENGTH(mod.ptr()) > 0) add_top(mod);
    }
}

nb::object MetadataExtractor::external_imports() const {
    nb::list out;
    for (const auto& s : imports_) br::list_append(out, br::from_u32(s));
    return out;
}

}  // namespace brivane::scarvel
