// Expressions and definition headers written as the host's ast.unparse
// writes them (see Renderer in metadata.h).  Each rule below is the
// unparser's rule for that node class: its text, where it parenthesises, and
// the precedence it gives each part.
#include "metadata.h"

#include "core/utf8.h"

#include <algorithm>
#include <string_view>

namespace brivane::scarvel {

namespace {

// An owned reference, released at the end of its scope.
struct Ref {
    PyObject* p;
    explicit Ref(PyObject* o) : p(o) {}
    ~Ref() { Py_XDECREF(p); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    explicit operator bool() const { return p != nullptr; }
};

// The text of an exact str, appended as UTF-8 (false for anything else, or a
// str that has no UTF-8 form).
bool append_text(PyObject* s, std::string& out) {
    if (!PyUnicode_CheckExact(s)) return false;
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s, &n);
    if (!u) return false;
    out.append(u, static_cast<size_t>(n));
    return true;
}

bool append_repr(PyObject* v, std::string& out) {
    Ref r(PyObject_Repr(v));
    return r && append_text(r.p, out);
}

// c.encode("unicode_escape"), for a backslash or a character that is not
// printable.
void append_unicode_escape(Py_UCS4 c, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    if (c == '\\') {
        out.append("\\\\");
    } else if (c == '\t') {
        out.append("\\t");
    } else if (c == '\n') {
        out.append("\\n");
    } else if (c == '\r') {
        out.append("\\r");
    } else {
        const int digits = c < 0x100 ? 2 : c < 0x10000 ? 4 : 8;
        out.push_back('\\');
        out.push_back(digits == 2 ? 'x' : digits == 4 ? 'u' : 'U');
        for (int i = digits - 1; i >= 0; --i) out.push_back(hex[(c >> (4 * i)) & 15]);
    }
}

// repr() of an ASCII str, written as the host's str.__repr__ writes it:
// single quotes unless the text holds a single quote and no double quote;
// the quote in use and backslashes escaped, tab, line feed and carriage
// return as \t \n \r, other control characters as \xhh.
void append_ascii_repr(PyObject* s, std::string& out) {
    const auto* p = static_cast<const unsigned char*>(PyUnicode_DATA(s));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    bool squote = false, dquote = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        squote = squote || p[i] == '\'';
        dquote = dquote || p[i] == '"';
    }
    const char quote = squote && !dquote ? '"' : '\'';
    out.push_back(quote);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c == quote) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\\' || c < ' ' || c == 0x7f) {
            append_unicode_escape(c, out);  // the same escapes as repr's
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back(quote);
}

int next_precedence(int p) { return p < kAtom ? p + 1 : kAtom; }

const HostObjects::Operator* find_operator(const std::vector<HostObjects::Operator>& table, PyObject* op) {
    for (const auto& o : table)
        if (Py_TYPE(op) == o.type) return &o;
    return nullptr;
}

}  // namespace

// Gives up cleanly: an ordinary exception raised on the way is dropped (the
// host's rendering of the whole meets it again); anything else propagates.
bool Renderer::done(bool ok) {
    if (!ok && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
    }
    return ok;
}

bool Renderer::expression(PyObject* n, bool splice, long long max_levels, std::string& out) {
    splice_ = splice;
    max_levels_ = max_levels;
    return done(node(n, kTest, 1, out));
}

// A part the renderer does not write, in a place of default precedence.
bool Renderer::host(PyObject* n, std::string& out) {
    Ref r(PyObject_CallOneArg(h_.unparse, n));
    return r && append_text(r.p, out);
}

// The node's attribute `name` rendered at `precedence`.
bool Renderer::field(PyObject* n, PyObject* name, int precedence, long long level, std::string& out) {
    Ref v(PyObject_GetAttr(n, name));
    return v && node(v.p, precedence, level, out);
}

// Elements of a list joined by `sep`, each at the default precedence.
bool Renderer::sequence(PyObject* list, const char* sep, long long level, std::string& out) {
    if (!PyList_CheckExact(list)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        if (i) out.append(sep);
        if (!node(PyList_GET_ITEM(list, i), kTest, level, out)) return false;
    }
    return true;
}

// The unparser's items_view: one element gets a trailing comma.
bool Renderer::items_view(PyObject* list, long long level, std::string& out) {
    if (!PyList_CheckExact(list)) return false;
    if (PyList_GET_SIZE(list) == 1) {
        if (!node(PyList_GET_ITEM(list, 0), kTest, level, out)) return false;
        out.push_back(',');
        return true;
    }
    return sequence(list, ", ", level, out);
}

bool Renderer::constant(PyObject* n, std::string& out) {
    Ref v(PyObject_GetAttr(n, h_.field.value));
    if (!v) return false;
    if (v.p == Py_Ellipsis) {
        out.append("...");
        return true;
    }
    PyObject* vp = v.p;
    bool real = PyFloat_CheckExact(vp) || PyComplex_CheckExact(vp);
    if (!(real || PyUnicode_CheckExact(vp) || PyLong_CheckExact(vp) || PyBool_Check(vp) || vp == Py_None ||
          PyBytes_CheckExact(vp)))
        return false;  // tuples and other values: the host
    Ref kind(PyObject_GetAttr(n, h_.field.kind));
    if (!kind) return false;
    if (kind.p != Py_None) {
        if (!PyUnicode_CheckExact(kind.p)) return false;
        if (PyUnicode_CompareWithASCIIString(kind.p, "u") == 0) out.push_back('u');
    }
    if (PyUnicode_CheckExact(vp) && PyUnicode_IS_ASCII(vp)) {
        append_ascii_repr(vp, out);
        return true;
    }
    size_t at = out.size();
    if (!append_repr(vp, out)) return false;
    // The unparser spells infinities and NaNs of floats and complex numbers
    // its own way: left to it.
    if (real) {
        std::string_view text(out.data() + at, out.size() - at);
        if (text.find("inf") != std::string_view::npos || text.find("nan") != std::string_view::npos) return false;
    }
    return true;
}

// One expression node at `precedence`, `level` deep: the renderer of its form.
bool Renderer::node(PyObject* n, int precedence, long long level, std::string& out) {
    if (level > max_levels_) return false;
    const auto& f = h_.field;
    const auto& ra = h_.rast;
    PyTypeObject* t = Py_TYPE(n);
    const long long below = level + 1;

    if (t == h_.ast.Name) {
        Ref id(PyObject_GetAttr(n, f.id));
        return id && append_text(id.p, out);
    }
    if (t == h_.ast.Constant) return constant(n, out);
    if (t == h_.ast.Attribute) return render_attribute(n, below, out);
    if (t == h_.ast.Call) return render_call(n, below, out);
    if (t == ra.Subscript) return render_subscript(n, below, out);
    if (t == ra.Slice) return render_slice(n, below, out);
    if (t == ra.Tuple) return render_tuple(n, precedence, below, out);
    if (t == ra.List) return render_list(n, below, out);
    if (t == ra.Set) return render_set(n, below, out);
    if (t == ra.Dict) return render_dict(n, below, out);
    if (t == h_.ast.Starred) return render_starred(n, below, out);
    if (t == ra.UnaryOp) return render_unary_op(n, precedence, below, out);
    if (t == ra.BinOp) return render_bin_op(n, precedence, below, out);
    if (t == ra.BoolOp) return render_bool_op(n, precedence, below, out);
    if (t == ra.Compare) return render_compare(n, precedence, below, out);
    if (t == ra.IfExp) return render_if_exp(n, precedence, below, out);
    if (t == ra.GeneratorExp || t == ra.ListComp || t == ra.SetComp) return render_comprehension(n, below, out);
    if (t == ra.DictComp) return render_dict_comp(n, below, out);
    if (t == ra.Lambda) return render_lambda(n, precedence, below, out);
    if (t == ra.NamedExpr) return render_named_expr(n, precedence, below, out);
    if (t == ra.JoinedStr) return joined_str(n, below, out);
    // Any other form: the host's text, where it is the same on its own.
    if (splice_ && precedence == kTest) return host(n, out);
    return false;
}

// value.attr
bool Renderer::render_attribute(PyObject* n, long long below, std::string& out) {
    const auto& f = h_.field;
    Ref value(PyObject_GetAttr(n, f.value));
    if (!value || !node(value.p, kAtom, below, out)) return false;
    // "3 .real": an int literal before the dot is set apart by a space.
    if (PyObject_TypeCheck(value.p, h_.ast.Constant)) {
        Ref v(PyObject_GetAttr(value.p, f.value));
        if (!v) return false;
        if (PyLong_Check(v.p)) out.push_back(' ');
    }
    out.push_back('.');
    Ref a(PyObject_GetAttr(n, f.attr));
    return a && append_text(a.p, out);
}

// func(args, keywords)
bool Renderer::render_call(PyObject* n, long long below, std::string& out) {
    const auto& f = h_.field;
    const auto& ra = h_.rast;
    if (!field(n, f.func, kAtom, below, out)) return false;
    out.push_back('(');
    Ref args(PyObject_GetAttr(n, f.args));
    if (!args || !sequence(args.p, ", ", below, out)) return false;
    Ref kws(PyObject_GetAttr(n, f.keywords));
    if (!kws || !PyList_CheckExact(kws.p)) return false;
    bool comma = PyList_GET_SIZE(args.p) > 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kws.p); ++i) {
        PyObject* kw = PyList_GET_ITEM(kws.p, i);
        if (Py_TYPE(kw) != ra.keyword) return false;
        if (comma) out.append(", ");
        comma = true;
        Ref name(PyObject_GetAttr(kw, f.arg));
        if (!name) return false;
        if (name.p == Py_None) {
            out.append("**");
        } else {
            if (!append_text(name.p, out)) return false;
            out.push_back('=');
        }
        Ref value(PyObject_GetAttr(kw, f.value));
        if (!value || !node(value.p, kTest, below + 1, out)) return false;
    }
    out.push_back(')');
    return true;
}

// value[slice]
bool Renderer::render_subscript(PyObject* n, long long below, std::string& out) {
    const auto& f = h_.field;
    const auto& rf = h_.rfield;
    const auto& ra = h_.rast;
    if (!field(n, f.value, kAtom, below, out)) return false;
    out.push_back('[');
    Ref slice(PyObject_GetAttr(n, rf.slice));
    if (!slice) return false;
    if (PyObject_TypeCheck(slice.p, ra.Tuple)) {
        if (Py_TYPE(slice.p) != ra.Tuple) return false;
        Ref elts(PyObject_GetAttr(slice.p, rf.elts));
        if (!elts || !PyList_CheckExact(elts.p)) return false;
        // A tuple that is not empty is written without parentheses.
        if (PyList_GET_SIZE(elts.p) > 0) {
            if (!items_view(elts.p, below, out)) return false;
        } else if (!node(slice.p, kTest, below, out)) {
            return false;
        }
    } else if (!node(slice.p, kTest, below, out)) {
        return false;
    }
    out.push_back(']');
    return true;
}

// lower:upper:step
bool Renderer::render_slice(PyObject* n, long long below, std::string& out) {
    const auto& rf = h_.rfield;
    Ref lower(PyObject_GetAttr(n, rf.lower));
    if (!lower || (lower.p != Py_None && !node(lower.p, kTest, below, out))) return false;
    out.push_back(':');
    Ref upper(PyObject_GetAttr(n, rf.upper));
    if (!upper || (upper.p != Py_None && !node(upper.p, kTest, below, out))) return false;
    Ref step(PyObject_GetAttr(n, rf.step));
    if (!step) return false;
    if (step.p != Py_None) {
        out.push_back(':');
        if (!node(step.p, kTest, below, out)) return false;
    }
    return true;
}

// a tuple, in parentheses where its place asks for them
bool Renderer::render_tuple(PyObject* n, int precedence, long long below, std::string& out) {
    const auto& rf = h_.rfield;
    Ref elts(PyObject_GetAttr(n, rf.elts));
    if (!elts || !PyList_CheckExact(elts.p)) return false;
    bool parens = PyList_GET_SIZE(elts.p) == 0 || precedence > kTuple;
    if (parens) out.push_back('(');
    if (!items_view(elts.p, below, out)) return false;
    if (parens) out.push_back(')');
    return true;
}

// [elts]
bool Renderer::render_list(PyObject* n, long long below, std::string& out) {
    const auto& rf = h_.rfield;
    Ref elts(PyObject_GetAttr(n, rf.elts));
    out.push_back('[');
    if (!elts || !sequence(elts.p, ", ", below, out)) return false;
    out.push_back(']');
    return true;
}

// {elts}
bool Renderer::render_set(PyObject* n, long long below, std::string& out) {
    const auto& rf = h_.rfield;
    Ref elts(PyObject_GetAttr(n, rf.elts));
    if (!elts || !PyList_CheckExact(elts.p)) return false;
    if (PyList_GET_SIZE(elts.p) == 0) {
        out.append("{*()}");  // `{}` would be a dict
        return true;
    }
    out.push_back('{');
    if (!sequence(elts.p, ", ", below, out)) return false;
    out.push_back('}');
    return true;
}

// {key: value, **mapping}
bool Renderer::render_dict(PyObject* n, long long below, std::string& out) {
    const auto& rf = h_.rfield;
    Ref keys(PyObject_GetAttr(n, rf.keys));
    Ref values(PyObject_GetAttr(n, rf.values));
    if (!keys || !values || !PyList_CheckExact(keys.p) || !PyList_CheckExact(values.p)) return false;
    Py_ssize_t count = std::min(PyList_GET_SIZE(keys.p), PyList_GET_SIZE(values.p));
    out.push_back('{');
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i) out.append(", ");
        PyObject* k = PyList_GET_ITEM(keys.p, i);
        PyObject* v = PyList_GET_ITEM(values.p, i);
        if (k == Py_None) {
            out.append("**");
            if (!node(v, kExpr, below, out)) return false;
        } else {
            if (!node(k, kTest, below, out)) return false;
            out.append(": ");
            if (!node(v, kTest, below, out)) return false;
        }
    }
    out.push_back('}');
    return true;
}

// *value
bool Renderer::render_starred(PyObject* n, long long below, std::string& out) {
    const auto& f = h_.field;
    Ref value(PyObject_GetAttr(n, f.value));
    out.push_back('*');
    return value && node(value.p, kExpr, below, out);
}

// op operand
bool Renderer::render_unary_op(PyObject* n, int precedence, long long below, std::string& out) {
    const auto& rf = h_.rfield;
    Ref op(PyObject_GetAttr(n, rf.op));
    if (!op) return false;
    const HostObjects::Operator* o = find_operator(h_.unary_ops, op.p);
    if (!o) return false;
    bool parens = precedence > o->precedence;
    if (parens) out.push_back('(');
    out.append(o->text);
    if (o->precedence != kFactor) out.push_back(' ');  // "not x", but "-x"
    Ref operand(PyObject_GetAttr(n, rf.operand));
    if (!operand || !node(operand.p, o->precedence, below, out)) return false;
    if (parens) out.push_back(')');
    return true;
}

// left op right
bool Renderer::render_bin_op(PyObject* n, int precedence, long long below, std::string& out) {
    const auto& rf = h_.rfield;
    Ref op(PyObject_GetAttr(n, rf.op));
    if (!op) return false;
    const HostObjects::Operator* o = find_operator(h_.binary_ops, op.p);
    if (!o) return false;
    bool parens = precedence > o->precedence;
    // "**" binds to the right, the others to the left.
    bool right_assoc = o->precedence == kPower;
    int left_p = right_assoc ? next_precedence(o->precedence) : o->precedence;
    int right_p = right_assoc ? o->precedence : next_precedence(o->precedence);
    if (parens) out.push_back('(');
    if (!field(n, rf.left, left_p, below, out)) return false;
    out.push_back(' ');
    out.append(o->text);
    out.push_back(' ');
    if (!field(n, rf.right, right_p, below, out)) return false;
    if (parens) out.push_back(')');
    return true;
}

// a and b or c
bool Renderer::render_bool_op(PyObject* n, int precedence, long long below, std::string& out) {
    const auto& rf = h_.rfield;
    Ref op(PyObject_GetAttr(n, rf.op));
    if (!op) return false;
    const HostObjects::Operator* o = find_operator(h_.bool_ops, op.p);
    Ref values(PyObject_GetAttr(n, rf.values));
    if (!o || !values || !PyList_CheckExact(values.p)) return false;
    bool parens = precedence > o->precedence;
    if (parens) out.push_back('(');
    // Each operand gets a level above the one before it.
    int p = o->precedence;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.p); ++i) {
        if (i) {
            out.push_back(' ');
            out.append(o->text);
            out.push_back(' ');
        }
        p = next_precedence(p);
        if (!node(PyList_GET_ITEM(values.p, i), p, below, out)) return false;
    }
    if (parens) out.push_back(')');
    return true;
}

// left op right op ...
bool Renderer::render_compare(PyObject* n, int precedence, long long below, std::string& out) {
    const auto& rf = h_.rfield;
    Ref left(PyObject_GetAttr(n, rf.left));
    Ref ops(PyObject_GetAttr(n, rf.ops));
    Ref comparators(PyObject_GetAttr(n, rf.comparators));
    if (!left || !ops || !comparators || !PyList_CheckExact(ops.p) || !PyList_CheckExact(comparators.p))
        return false;
    bool parens = precedence > kCmp;
    int inner = next_precedence(kCmp);
    if (parens) out.push_back('(');
    if (!node(left.p, inner, below, out)) return false;
    Py_ssize_t count = std::min(PyList_GET_SIZE(ops.p), PyList_GET_SIZE(comparators.p));
    for (Py_ssize_t i = 0; i < count; ++i) {
        const HostObjects::Operator* o = find_operator(h_.compare_ops, PyList_GET_ITEM(ops.p, i));
        if (!o) return false;
        out.push_back(' ');
        out.append(o->text);
        out.push_back(' ');
        if (!node(PyList_GET_ITEM(comparators.p, i), inner, below, out)) return false;
    }
    if (parens) out.push_back(')');
    return true;
}

// body if test else orelse
bool Renderer::render_if_exp(PyObject* n, int precedence, long long below, std::string& out) {
    const auto& f = h_.field;
    const auto& rf = h_.rfield;
    bool parens = precedence > kTest;
    int inner = next_precedence(kTest);
    if (parens) out.push_back('(');
    if (!field(n, f.body, inner, below, out)) return false;
    out.append(" if ");
    if (!field(n, rf.test, inner, below, out)) return false;
    out.append(" else ");
    if (!field(n, rf.orelse, kTest, below, out)) return false;
    if (parens) out.push_back(')');
    return true;
}

// (elt for ...), [elt for ...], {elt for ...}
bool Renderer::render_comprehension(PyObject* n, long long below, std::string& out) {
    const auto& rf = h_.rfield;
    const auto& ra = h_.rast;
    PyTypeObject* t = Py_TYPE(n);
    out.push_back(t == ra.GeneratorExp ? '(' : t == ra.ListComp ? '[' : '{');
    if (!field(n, rf.elt, kTest, below, out)) return false;
    Ref gens(PyObject_GetAttr(n, rf.generators));
    if (!gens || !comprehensions(gens.p, below, out)) return false;
    out.push_back(t == ra.GeneratorExp ? ')' : t == ra.ListComp ? ']' : '}');
    return true;
}

// {key: value for ...}
bool Renderer::render_dict_comp(PyObject* n, long long below, std::string& out) {
    const auto& f = h_.field;
    const auto& rf = h_.rfield;
    out.push_back('{');
    if (!field(n, rf.key, kTest, below, out)) return false;
    out.append(": ");
    if (!field(n, f.value, kTest, below, out)) return false;
    Ref gens(PyObject_GetAttr(n, rf.generators));
    if (!gens || !comprehensions(gens.p, below, out)) return false;
    out.push_back('}');
    return true;
}

// lambda args: body
bool Renderer::render_lambda(PyObject* n, int precedence, long long below, std::string& out) {
    const auto& f = h_.field;
    bool parens = precedence > kTest;
    if (parens) out.push_back('(');
    out.append("lambda");
    Ref args(PyObject_GetAttr(n, f.args));
    std::string params;
    if (!args || !arguments(args.p, below, params)) return false;
    if (!params.empty()) {
        out.push_back(' ');
        out.append(params);
    }
    out.append(": ");
    if (!field(n, f.body, kTest, below, out)) return false;
    if (parens) out.push_back(')');
    return true;
}

// target := value
bool Renderer::render_named_expr(PyObject* n, int precedence, long long below, std::string& out) {
    const auto& f = h_.field;
    const auto& rf = h_.rfield;
    bool parens = precedence > kNamedExpr;
    if (parens) out.push_back('(');
    if (!field(n, rf.target, kAtom, below, out)) return false;
    out.append(" := ");
    if (!field(n, f.value, kAtom, below, out)) return false;
    if (parens) out.push_back(')');
    return true;
}

// visit_comprehension for each generator: " for " (or " async for ") the
// target as a tuple, " in " the iterable, " if " each condition.
bool Renderer::comprehensions(PyObject* generators, long long level, std::string& out) {
    if (!PyList_CheckExact(generators)) return false;
    const long long below = level + 1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(generators); ++i) {
        PyObject* g = PyList_GET_ITEM(generators, i);
        if (Py_TYPE(g) != h_.rast.comprehension) return false;
        Ref is_async(PyObject_GetAttr(g, h_.rfield.is_async));
        if (!is_async) return false;
        const int async = PyObject_IsTrue(is_async.p);
        if (async < 0) return false;
        out.append(async ? " async for " : " for ");
        Ref target(PyObject_GetAttr(g, h_.rfield.target));
        if (!target || !node(target.p, kTuple, below, out)) return false;
        out.append(" in ");
        Ref iter(PyObject_GetAttr(g, h_.rfield.iter));
        if (!iter || !node(iter.p, kOr, below, out)) return false;
        Ref ifs(PyObject_GetAttr(g, h_.rfield.ifs));
        if (!ifs || !PyList_CheckExact(ifs.p)) return false;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(ifs.p); ++k) {
            out.append(" if ");
            if (!node(PyList_GET_ITEM(ifs.p, k), kOr, below, out)) return false;
        }
    }
    return true;
}

namespace {


// The unparser's quote kinds; a list of them is kept as their indexes, in order.
constexpr std::string_view kQuotes[4] = {"'", "\"", "\"\"\"", "'''"};
struct QuoteList {
    unsigned char kind[4] = {0, 1, 2, 3};
    unsigned n = 4;
    // The kinds for which `keep` holds, in order.
    template <typename Keep>
    QuoteList filtered(Keep keep) const {
        QuoteList r;
        r.n = 0;
        for (unsigned i = 0; i < n; ++i)
            if (keep(kind[i])) r.kind[r.n++] = kind[i];
        return r;
    }
};

}  // namespace

// The text of a str constant inside a format spec (_write_ftstring_inner):
// braces doubled; backslashes, quotes and line feeds escaped.
static bool append_format_spec_text(PyObject* value, std::string& out) {
    if (!PyUnicode_CheckExact(value)) return false;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(value);
    for (Py_ssize_t k = 0; k < len; ++k) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(value, k);
        if (c >= 0xD800 && c <= 0xDFFF) return false;  // no UTF-8 form
        if (c == '{' || c == '}') {
            out.push_back(static_cast<char>(c));
            out.push_back(static_cast<char>(c));
        } else if (c == '\\' || c == '\'' || c == '"') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            core::append_wtf8(out, c);
        }
    }
    return true;
}

// The text of a str constant of an f-string as the unparser writes it
// (_write_ftstring_inner, then _str_literal_helper): braces doubled,
// backslashes and characters that are not printable escaped.
static bool append_ftstring_text(PyObject* value, std::string& out) {
    if (!PyUnicode_CheckExact(value)) return false;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(value);
    for (Py_ssize_t k = 0; k < len; ++k) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(value, k);
        if (c == '{' || c == '}') {
            out.push_back(static_cast<char>(c));
            out.push_back(static_cast<char>(c));
        } else if (c == '\\' || !Py_UNICODE_ISPRINTABLE(c)) {
            append_unicode_escape(c, out);
        } else {
            core::append_wtf8(out, c);
        }
    }
    return true;
}

// A format spec's parts (_write_ftstring_inner with is_format_spec): str
// constants, replacement fields and nested specs.
bool Renderer::format_spec(PyObject* n, long long level, std::string& out) {
    if (level > max_levels_) return false;
    PyTypeObject* t = Py_TYPE(n);
    if (t == h_.ast.Constant) {
        Ref value(PyObject_GetAttr(n, h_.field.value));
        return value && append_format_spec_text(value.p, out);
    }
    if (t == h_.rast.FormattedValue) return replacement_field(n, level, out);
    if (t != h_.rast.JoinedStr) return false;
    Ref values(PyObject_GetAttr(n, h_.rfield.values));
    if (!values || !PyList_CheckExact(values.p)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.p); ++i)
        if (!format_spec(PyList_GET_ITEM(values.p, i), level + 1, out)) return false;
    return true;
}

// One replacement field (_write_interpolation): "{", the expression, the
// conversion, ":" and the format spec, "}".
bool Renderer::replacement_field(PyObject* n, long long level, std::string& out) {
    if (level > max_levels_) return false;
    out.push_back('{');
    Ref value(PyObject_GetAttr(n, h_.field.value));
    std::string expr;
    if (!value || !node(value.p, kOr, level + 1, expr)) return false;
    if (!expr.empty() && expr[0] == '{') out.push_back(' ');  // "{ {" for a set or dict display
    out.append(expr);
    Ref conversion(PyObject_GetAttr(n, h_.rfield.conversion));
    if (!conversion || !PyLong_CheckExact(conversion.p)) return false;
    const long conv = PyLong_AsLong(conversion.p);
    if (conv == -1 && PyErr_Occurred()) return false;
    if (conv != -1) {
        if (conv != 's' && conv != 'r' && conv != 'a') return false;
        out.push_back('!');
        out.push_back(static_cast<char>(conv));
    }
    Ref spec(PyObject_GetAttr(n, h_.rfield.format_spec));
    if (!spec) return false;
    if (spec.p != Py_None) {
        const int truth = PyObject_IsTrue(spec.p);
        if (truth < 0) return false;
        if (truth) {
            out.push_back(':');
            if (!format_spec(spec.p, level + 1, out)) return false;
        }
    }
    out.push_back('}');
    return true;
}

// visit_JoinedStr (_write_ftstring and _ftstring_helper): "f", then the
// parts between the first of the quote kinds left.  Each str part is
// escaped (backslashes and characters that are not printable) and narrows
// the kinds to those it does not hold, those ending in its last character
// moved to the back (that character escaped when every kind does); each
// replacement field narrows them to those it does not hold, where any is
// left (to the triple ones first if it spans lines).  Where no kind serves
// a str part, the host falls back on repr: left to it.  Anything else
// (template strings) is left to the host too.
bool Renderer::joined_str(PyObject* n, long long level, std::string& out) {
    Ref values(PyObject_GetAttr(n, h_.rfield.values));
    if (!values || !PyList_CheckExact(values.p)) return false;
    QuoteList quotes;
    std::string text;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.p); ++i) {
        PyObject* v = PyList_GET_ITEM(values.p, i);
        std::string part;
        if (Py_TYPE(v) == h_.rast.FormattedValue) {
            if (!replacement_field(v, level, part)) return false;
            if (part.find('\n') != std::string::npos) {
                quotes = quotes.filtered([](unsigned q) { return q >= 2; });
                if (quotes.n == 0) return false;
            }
            QuoteList left = quotes.filtered([&](unsigned q) { return part.find(kQuotes[q]) == std::string::npos; });
            if (left.n) quotes = left;
            text.append(part);
            continue;
        }
        if (Py_TYPE(v) != h_.ast.Constant || level > max_levels_) return false;
        Ref value(PyObject_GetAttr(v, h_.field.value));
        if (!value || !append_ftstring_text(value.p, part)) return false;
        QuoteList possible = quotes.filtered([&](unsigned q) { return part.find(kQuotes[q]) == std::string::npos; });
        if (possible.n == 0) return false;  // the host's repr fallback
        if (!part.empty()) {
            const char last = part.back();
            QuoteList first = possible.filtered([&](unsigned q) { return kQuotes[q][0] != last; });
            QuoteList rest = possible.filtered([&](unsigned q) { return kQuotes[q][0] == last; });
            for (unsigned k = 0; k < rest.n; ++k) first.kind[first.n++] = rest.kind[k];
            possible = first;
            if (kQuotes[possible.kind[0]][0] == last) part.insert(part.size() - 1, 1, '\\');
        }
        quotes = possible;
        text.append(part);
    }
    const std::string_view q = kQuotes[quotes.kind[0]];
    out.push_back('f');
    out.append(q);
    out.append(text);
    out.append(q);
    return true;
}

bool Renderer::call_parts(PyObject* call, bool splice, long long max_levels, std::string& target,
                          std::string& passed) {
    splice_ = splice;
    max_levels_ = max_levels;
    auto parts = [&]() -> bool {
        Ref func(PyObject_GetAttr(call, h_.field.func));
        if (!func || !node(func.p, kTest, 1, target)) return false;
        Ref args(PyObject_GetAttr(call, h_.field.args));
        if (!args || !sequence(args.p, ", ", 1, passed)) return false;
        bool comma = PyList_GET_SIZE(args.p) > 0;
        Ref kws(PyObject_GetAttr(call, h_.field.keywords));
        if (!kws || !PyList_CheckExact(kws.p)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kws.p); ++i) {
            PyObject* kw = PyList_GET_ITEM(kws.p, i);
            if (Py_TYPE(kw) != h_.rast.keyword) return false;
            Ref name(PyObject_GetAttr(kw, h_.field.arg));
            if (!name) return false;
            if (name.p == Py_None) continue;  // "**" expansions are left out
            if (comma) passed.append(", ");
            comma = true;
            if (!append_text(name.p, passed)) return false;
            passed.push_back('=');
            Ref value(PyObject_GetAttr(kw, h_.field.value));
            if (!value || !node(value.p, kTest, 1, passed)) return false;
        }
        return true;
    };
    return done(parts());
}

// ---- definition headers

// visit_arg: the name, then ": annotation".
bool Renderer::arg(PyObject* a, long long level, std::string& out) {
    if (Py_TYPE(a) != h_.rast.arg) return false;
    Ref name(PyObject_GetAttr(a, h_.field.arg));
    if (!name || !append_text(name.p, out)) return false;
    Ref ann(PyObject_GetAttr(a, h_.field.annotation));
    if (!ann) return false;
    if (ann.p != Py_None) {
        out.append(": ");
        if (!node(ann.p, kTest, level + 1, out)) return false;
    }
    return true;
}

// visit_arguments: positional parameters with their defaults (the last ones
// have them) and "/" after the positional-only ones; "*args" or a bare "*"
// before keyword-only parameters; "**kwargs".
bool Renderer::arguments(PyObject* args, long long level, std::string& out) {
    if (Py_TYPE(args) != h_.rast.arguments) return false;
    const auto& rf = h_.rfield;
    Ref posonly(PyObject_GetAttr(args, rf.posonlyargs));
    Ref plain(PyObject_GetAttr(args, h_.field.args));
    Ref defaults(PyObject_GetAttr(args, rf.defaults));
    if (!posonly || !plain || !defaults || !PyList_CheckExact(posonly.p) || !PyList_CheckExact(plain.p) ||
        !PyList_CheckExact(defaults.p))
        return false;
    const Py_ssize_t n_posonly = PyList_GET_SIZE(posonly.p), n_all = n_posonly + PyList_GET_SIZE(plain.p);
    const Py_ssize_t n_defaults = PyList_GET_SIZE(defaults.p);
    if (n_defaults > n_all) return false;  // not a tree the parser makes
    const long long below = level + 1;
    bool first = true;
    for (Py_ssize_t i = 0; i < n_all; ++i) {
        if (!first) out.append(", ");
        first = false;
        PyObject* a = i < n_posonly ? PyList_GET_ITEM(posonly.p, i) : PyList_GET_ITEM(plain.p, i - n_posonly);
        if (!arg(a, below, out)) return false;
        Py_ssize_t d = i - (n_all - n_defaults);
        if (d >= 0) {
            PyObject* dv = PyList_GET_ITEM(defaults.p, d);
            if (dv != Py_None) {
                out.push_back('=');
                if (!node(dv, kTest, below, out)) return false;
            }
        }
        if (i + 1 == n_posonly) out.append(", /");
    }
    Ref vararg(PyObject_GetAttr(args, rf.vararg));
    Ref kwonly(PyObject_GetAttr(args, rf.kwonlyargs));
    Ref kw_defaults(PyObject_GetAttr(args, rf.kw_defaults));
    if (!vararg || !kwonly || !kw_defaults || !PyList_CheckExact(kwonly.p) || !PyList_CheckExact(kw_defaults.p))
        return false;
    if (vararg.p != Py_None || PyList_GET_SIZE(kwonly.p) > 0) {
        if (!first) out.append(", ");
        first = false;
        out.push_back('*');
        if (vararg.p != Py_None && !arg(vararg.p, below, out)) return false;
    }
    Py_ssize_t n_kwonly = std::min(PyList_GET_SIZE(kwonly.p), PyList_GET_SIZE(kw_defaults.p));
    for (Py_ssize_t i = 0; i < n_kwonly; ++i) {
        out.append(", ");
        if (!arg(PyList_GET_ITEM(kwonly.p, i), below, out)) return false;
        PyObject* dv = PyList_GET_ITEM(kw_defaults.p, i);
        if (dv != Py_None) {
            out.push_back('=');
            if (!node(dv, kTest, below, out)) return false;
        }
    }
    Ref kwarg(PyObject_GetAttr(args, rf.kwarg));
    if (!kwarg) return false;
    if (kwarg.p != Py_None) {
        if (!first) out.append(", ");
        out.append("**");
        if (!arg(kwarg.p, below, out)) return false;
    }
    return true;
}

// visit_TypeVar, visit_TypeVarTuple, visit_ParamSpec.
bool Renderer::type_param(PyObject* p, long long level, std::string& out) {
    PyTypeObject* t = Py_TYPE(p);
    const auto& ra = h_.rast;
    if (t == ra.TypeVarTuple) out.push_back('*');
    else if (t == ra.ParamSpec) out.append("**");
    else if (t != ra.TypeVar) return false;
    Ref name(PyObject_GetAttr(p, h_.field.name));
    if (!name || !append_text(name.p, out)) return false;
    if (t == ra.TypeVar) {
        Ref bound(PyObject_GetAttr(p, h_.rfield.bound));
        if (!bound) return false;
        if (bound.p != Py_None) {
            out.append(": ");
            if (!node(bound.p, kTest, level + 1, out)) return false;
        }
    }
    Ref dflt(PyObject_GetAttr(p, h_.rfield.default_value));
    if (!dflt) return false;
    if (dflt.p != Py_None) {
        out.append(" = ");
        if (!node(dflt.p, kTest, level + 1, out)) return false;
    }
    return true;
}

bool Renderer::definition_first_line(PyObject* def, bool splice, long long max_levels, std::string& out) {
    splice_ = splice;
    max_levels_ = max_levels;
    const size_t start = out.size();
    auto header = [&]() -> bool {
        PyTypeObject* t = Py_TYPE(def);
        if (t != h_.ast.FunctionDef && t != h_.ast.AsyncFunctionDef) return false;
        // A type comment would follow the colon on the first line.
        Ref comment(PyObject_GetAttr(def, h_.rfield.type_comment));
        if (!comment || comment.p != Py_None) return false;
        // Each decorator on a line of its own, then the definition's line.
        // All of them are written (the first line is cut afterwards) so that
        // a part the host cannot render fails here as it fails there.
        Ref decorators(PyObject_GetAttr(def, h_.rfield.decorator_list));
        if (!decorators || !PyList_CheckExact(decorators.p)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decorators.p); ++i) {
            out.append("@");
            if (!node(PyList_GET_ITEM(decorators.p, i), kTest, 1, out)) return false;
            out.push_back('\n');
        }
        out.append(t == h_.ast.FunctionDef ? "def " : "async def ");
        Ref name(PyObject_GetAttr(def, h_.field.name));
        if (!name || !append_text(name.p, out)) return false;
        Ref params(PyObject_GetAttr(def, h_.rfield.type_params));
        if (!params || !PyList_CheckExact(params.p)) return false;
        if (PyList_GET_SIZE(params.p) > 0) {
            out.push_back('[');
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params.p); ++i) {
                if (i) out.append(", ");
                if (!type_param(PyList_GET_ITEM(params.p, i), 1, out)) return false;
            }
            out.push_back(']');
        }
        out.push_back('(');
        Ref args(PyObject_GetAttr(def, h_.field.args));
        if (!args || !arguments(args.p, 1, out)) return false;
        out.push_back(')');
        Ref returns(PyObject_GetAttr(def, h_.field.returns));
        if (!returns) return false;
        if (returns.p != Py_None) {
            out.append(" -> ");
            if (!node(returns.p, kTest, 1, out)) return false;
        }
        out.push_back(':');
        return true;
    };
    if (!done(header())) return false;
    size_t nl = out.find('\n', start);
    if (nl != std::string::npos) out.resize(nl);
    while (out.size() > start && out.back() == ':') out.pop_back();
    return true;
}

}  // namespace brivane::scarvel
