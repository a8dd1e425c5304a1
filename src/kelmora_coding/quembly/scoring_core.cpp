// Hybrid chunk scoring: `_hybrid_search_chunks` and `_get_chunk_text_bag`.
//
// A search runs in named steps over one state:
//   analyse_query    with the GIL: the query's words, intent, embedding and
//                    expansion (host calls, once per search);
//   candidates       the file contexts and the vector map from the two stores,
//                    then the candidates and their texts, lower-cased, in an arena:
//                    - kept_candidates: when the store is the coding store itself,
//                      its kept list (shared/kept_contexts.h) and, hung on it, what
//                      scoring derives from each chunk alone (Prepared: texts, name
//                      and keyword parts, distinct words, vector rows checked
//                      against the vector store's list by identity); nothing is
//                      re-read or re-derived until the file's stamp changes;
//                    - host_candidates: otherwise, each chunk read in the order the
//                      host would read it, so a bad chunk fails with the host's
//                      error at the same point;
//   keyword_side     without the GIL: every candidate's words matched against the
//                    query's terms (bit masks), document frequencies and boosts;
//   vector side and fuse: cosines, keyword score, mix and rounding without the
//                    GIL (the host path copies its vectors block by block first);
//   make_hits        with the GIL: the hits that pass, stably sorted, cut to
//                    top_k; kept chunks are handed out as fresh copies.
#include "quembly.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <unordered_map>

#include "bridge/args.h"
#include "bridge/log.h"
#include "bridge/names.h"
#include "bridge/py.h"
#include "bridge/pyfmt.h"
#include "bridge/text.h"
#include "shared/kept_contexts.h"
#include "shared/store_files.h"
#include "shared/tasks.h"

namespace brivane::quembly {

namespace br = brivane::bridge;

namespace {

// Run `f` with the GIL released; exceptions cross back with the GIL held.
template <class F>
void without_gil(F&& f) {
    std::exception_ptr ep;
    {
        nb::gil_scoped_release unlocked;
        try {
            f();
        } catch (...) {
            ep = std::current_exception();
        }
    }
    if (ep) std::rethrow_exception(ep);
}

// The key texts, interned once for the process (bridge/names.h).
#define QUEMBLY_KEYS(X)                                                                                   \
    X(keywords, "keywords") X(summary, "summary") X(content, "content") X(name, "name") X(type, "type") \
    X(hash_id, "hash_id") X(embedding_id, "embedding_id") X(start_line, "start_line")                   \
    X(end_line, "end_line") X(file_path, "file_path") X(chunks, "chunks") X(empty, "") X(chunk, "chunk") \
    X(score, "score") X(file_contexts, "file_contexts")
BRIVANE_NAME_TABLE(Keys, QUEMBLY_KEYS);
const Keys& keys() { return br::names<Keys>(); }

// The chunk keys a result leaves out, as a tuple (kept for the process).
PyObject* dropped_keys() {
    static PyObject* t = Py_BuildValue("(sssss)", "hash_id", "embedding_id", "vector", "token_count", "language");
    return t;
}

// The default of a missing list: iterated only, so the (immortal) empty tuple
// does, without allocating for every chunk.
nb::handle empty_sequence() {
    static PyObject* t = PyTuple_New(0);
    return nb::handle(t);
}

using br::get_or;

// `for x in v`: each element, with the host's iteration (a list is read by
// index, as the host does, so a change during the loop cannot break it).
template <class F>
void for_each_item(nb::handle v, F&& f) {
    if (PyList_CheckExact(v.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(v.ptr(), i));
            f(item);
        }
        return;
    }
    nb::object it = br::owned(PyObject_GetIter(v.ptr()));
    while (true) {
        PyObject* x = PyIter_Next(it.ptr());
        if (!x) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        f(nb::steal(x));
    }
}


PyObject* findall_fn() {
    static PyObject* findall = [] {
        nb::object re = nb::module_::import_("re");
        return nb::object(re.attr("findall")).release().ptr();
    }();
    return findall;
}

nb::object re_findall(nb::handle text) {
    return br::owned(PyObject_CallFunction(findall_fn(), "sO", "[a-z0-9_]+", text.ptr()));
}

// Each run of [a-z0-9_]+ in generalised UTF-8 (bytes of other code points never belong to a run).
template <class F>
void word_runs(std::string_view s, F&& f) {
    static const auto table = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 256; ++c) t[c] = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        return t;
    }();
    const char* p = s.data();
    const size_t n = s.size();
    size_t i = 0;
    auto in_run = [&](char c) { return table[static_cast<unsigned char>(c)]; };
    while (i < n) {
        while (i < n && !in_run(p[i])) ++i;
        size_t j = i;
        while (j < n && in_run(p[j])) ++j;
        if (j > i) f(std::string_view(p + i, j - i));
        i = j;
    }
}

bool is_ascii_str(nb::handle s) { return PyUnicode_IS_ASCII(s.ptr()); }

// ------------------------------------------------------------ the query's terms

struct Terms {
    // Term i: its text (generalised UTF-8; unused when it is no str), whether it is
    // a str, its length in code points, and whether it is in query_keywords.
    // The texts of original_query_keywords come first: [0, n_orig).
    std::vector<std::string> text;
    std::vector<uint8_t> is_str, in_qk;
    std::vector<size_t> cps;
    size_t n_orig = 0;
    size_t words = 1;  // mask words per set
    std::unordered_map<std::string_view, uint32_t> index;
    // Terms that a word run can equal (made of [a-z0-9_] only).
    std::unordered_map<std::string_view, uint32_t> word_index;
    // first_len[b] has bit L set when some word term starts with byte b and has
    // L bytes (L < 64); longer word terms are looked up whatever their start.
    uint64_t first_len[256] = {};
    bool long_words = false;

    static constexpr uint32_t none = 0xFFFFFFFFu;
    uint32_t find(std::string_view s) const {
        auto it = index.find(s);
        return it == index.end() ? none : it->second;
    }
    uint32_t find_word(std::string_view s) const {
        if (s.size() < 64 ? !(first_len[static_cast<unsigned char>(s[0])] >> s.size() & 1) : !long_words)
            return none;
        auto it = word_index.find(s);
        return it == word_index.end() ? none : it->second;
    }
    void add(nb::handle v, bool qk) {
        text.emplace_back();
        bool s = PyUnicode_Check(v.ptr());
        if (s) wtf8_append_of(text.back(), v);
        is_str.push_back(s);
        in_qk.push_back(qk);
        cps.push_back(s ? static_cast<size_t>(PyUnicode_GET_LENGTH(v.ptr())) : 0);
    }
    void finish() {
        words = std::max<size_t>(1, (text.size() + 63) / 64);
        for (uint32_t i = 0; i < text.size(); ++i) {
            if (!is_str[i]) continue;
            index.emplace(text[i], i);
            const std::string& t = text[i];
            bool w = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
            });
            if (w) {
                word_index.emplace(t, i);
                if (t.size() < 64) first_len[static_cast<unsigned char>(t[0])] |= uint64_t(1) << t.size();
                else long_words = true;
            }
        }
    }
};

inline void set_bit(uint64_t* m, uint32_t i) {
    if (i != Terms::none) m[i >> 6] |= uint64_t(1) << (i & 63);
}
inline bool get_bit(const uint64_t* m, size_t i) { return (m[i >> 6] >> (i & 63)) & 1; }

// ------------------------------------------------------------ candidates

struct Span {
    size_t off = 0, len = 0;
};

struct Tok {
    Span low;                 // lower-cased
    Span orig;                // a keyword as stored (ASCII), decomposed without the GIL
    uint32_t parts_at = 0, nparts = 0;
    bool parts_given = false; // parts made with the GIL (non-ASCII text, or a replaced decomposition)
};

struct Cand {
    PyObject* chunk = nullptr;  // borrowed: the contexts list keeps it alive
    uint32_t file = 0;
    uint32_t kw_at = 0, nkw = 0;
    Tok name;
    Span summary, content, type;
    bool type_str = true;
    bool bag_given = false;
    uint32_t bag_at = 0, nbag = 0;
    bool kw_bad = false, name_bad = false;  // a decomposition the host would refuse
    int64_t start = 0, end = 0;
    bool line_given = false;
    double line_boost = 0.0;
    uint8_t vec_mode = 0;  // 0: no vector score, 1: vector to copy, 2: score given
    double vec_score = 0.0;
    double boosts[7] = {0, 0, 0, 0, 0, 0, 0};
    uint32_t summary_hits = 0, content_hits = 0;
    bool has_content = false;
    double rounded = 0.0;
    bool hit = false;
};

struct Search {
    std::string arena;
    std::vector<Cand> cands;
    std::vector<Tok> kws;
    std::vector<Span> parts;
    std::vector<uint32_t> bag_terms;
    std::vector<nb::object> vec_refs;  // per candidate while its vector waits to be copied

    Span put_lower(nb::handle s) {
        Span sp{arena.size(), 0};
        append_lower_of(arena, s);
        sp.len = arena.size() - sp.off;
        return sp;
    }
    Span put_wtf8(std::string_view s) {
        Span sp{arena.size(), s.size()};
        arena.append(s);
        return sp;
    }
    std::string_view view(Span s) const { return std::string_view(arena).substr(s.off, s.len); }
    void give_parts(Tok& t, const std::vector<std::string>& ps) {
        t.parts_given = true;
        t.parts_at = static_cast<uint32_t>(parts.size());
        t.nparts = static_cast<uint32_t>(ps.size());
        for (const auto& p : ps) parts.push_back(put_wtf8(p));
    }
    // Parts from a replaced decomposition: the str elements of whatever it returns.
    void give_parts_of(Tok& t, nb::handle result) {
        std::vector<std::string> ps;
        for_each_item(result, [&](nb::handle x) {
            if (PyUnicode_Check(x.ptr())) ps.push_back(wtf8_of(x));
        });
        give_parts(t, ps);
    }
};

// x.lower() as a text of the arena; `is_str` false when the host's lower()
// gave something that is not a str.
Span lower_any(Search& S, nb::handle v, bool& is_str, nb::object* lowered = nullptr) {
    is_str = true;
    if (PyUnicode_CheckExact(v.ptr())) {
        if (lowered) *lowered = nb::borrow(v);
        return S.put_lower(v);
    }
    nb::object low = br::lower(v);
    if (lowered) *lowered = low;
    if (!PyUnicode_Check(low.ptr())) {
        is_str = false;
        return Span{};
    }
    return S.put_wtf8(wtf8_of(low));
}

// summary / content: lower() then the word pattern; what is no str fails as the host's findall does.
Span lower_text(Search& S, nb::handle v) {
    bool is_str;
    nb::object low;
    Span sp = lower_any(S, v, is_str, &low);
    if (!is_str) re_findall(low);
    return sp;
}

// What _get_chunk_text_bag reads, in its order: keywords, summary, content, name.
// `native_parts`: the class's own decomposition applies (non-ASCII keywords and
// names are decomposed here, with the host's lower-casing); `bag_pass`: called
// where the host builds the bag, which decomposes only a non-empty name.
void extract_texts(Search& S, Cand& c, nb::handle chunk, bool native_parts, bool bag_pass) {
    const Keys& K = keys();
    nb::handle empty_list = empty_sequence();
    c.kw_at = static_cast<uint32_t>(S.kws.size());
    for_each_item(get_or(chunk, K.keywords, empty_list), [&](nb::handle kw) {
        Tok t;
        bool is_str;
        t.low = lower_any(S, kw, is_str);
        if (!native_parts) {
        } else if (!PyUnicode_CheckExact(kw.ptr())) {
            c.kw_bad = true;
        } else if (is_ascii_str(kw)) {
            t.orig = S.put_wtf8(wtf8_of(kw));
        } else {
            std::vector<std::string> ps;
            decompose_str(kw, ps);
            S.give_parts(t, ps);
        }
        if (!is_str) t.low = Span{};  // a non-text keyword matches no term
        S.kws.push_back(t);
    });
    c.nkw = static_cast<uint32_t>(S.kws.size()) - c.kw_at;
    c.summary = lower_text(S, get_or(chunk, K.summary, K.empty));
    nb::object content = get_or(chunk, K.content, K.empty);
    c.content = lower_text(S, content);
    bool is_str;
    nb::object low;
    c.name.low = lower_any(S, get_or(chunk, K.name, K.empty), is_str, &low);
    if (!PyUnicode_CheckExact(low.ptr())) {
        c.name.low = Span{};
        if (!native_parts) return;
        // The host decomposes a non-empty name in the bag and every name when scoring.
        int t = bag_pass ? PyObject_IsTrue(low.ptr()) : 1;
        if (t < 0) throw nb::python_error();
        if (t) br::raise_arg_type("token", "str", low);
        c.name_bad = true;
    } else if (native_parts && !is_ascii_str(low)) {
        // The parts of the lower-cased name (lower() may change the letters' count or script).
        std::vector<std::string> ps;
        decompose_str(br::lower(low), ps);
        S.give_parts(c.name, ps);
    }
}

// ------------------------------------------------------------ vector scores

struct Host {
    PyObject *sum, *mul, *sqrt, *max, *abs_, *map;
};
const Host& host() {
    static const Host h = [] {
        nb::object b = nb::module_::import_("builtins");
        nb::object op = nb::module_::import_("operator");
        nb::object m = nb::module_::import_("math");
        return Host{nb::object(b.attr("sum")).release().ptr(), nb::object(op.attr("mul")).release().ptr(),
                    nb::object(m.attr("sqrt")).release().ptr(), nb::object(b.attr("max")).release().ptr(),
                    nb::object(b.attr("abs")).release().ptr(), nb::object(b.attr("map")).release().ptr()};
    }();
    return h;
}

// The cosine by the host's own arithmetic, for vectors that are not lists of floats.
double host_cosine(nb::handle q, nb::handle c) {
    const Host& H = host();
    try {
        Py_ssize_t len = PyObject_Length(c.ptr());
        if (len < 0) throw nb::python_error();
        if (len == 0) return 0.0;
        auto sum_of = [&](nb::handle a, nb::handle b) {
            nb::object products = br::owned(PyObject_CallFunctionObjArgs(H.map, H.mul, a.ptr(), b.ptr(), nullptr));
            return br::owned(PyObject_CallOneArg(H.sum, products.ptr()));
        };
        auto magnitude = [&](nb::handle v) {
            nb::object m = br::owned(PyObject_CallOneArg(H.sqrt, sum_of(v, v).ptr()));
            int t = PyObject_IsTrue(m.ptr());
            if (t < 0) throw nb::python_error();
            return t ? m : nb::object(nb::float_(1.0));
        };
        nb::object dot = sum_of(q, c);
        nb::object mq = magnitude(q);
        nb::object mc = magnitude(c);
        nb::object den = br::owned(PyNumber_Multiply(mq.ptr(), mc.ptr()));
        nb::object s = br::owned(PyNumber_TrueDivide(dot.ptr(), den.ptr()));
        nb::object zero = nb::float_(0.0);
        int pos = PyObject_RichCompareBool(s.ptr(), zero.ptr(), Py_GT);
        if (pos < 0) throw nb::python_error();
        if (!pos) return 0.0;
        double d = PyFloat_AsDouble(s.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return d;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return 0.0;
    }
}

// sqrt(sum of squares) or 1.0 when that is 0.
double magnitude(const double* v, size_t n) {
    HostSum s;
    for (size_t i = 0; i < n; ++i) s.add(v[i] * v[i]);
    double m = std::sqrt(s.value());
    return m == 0.0 ? 1.0 : m;
}

// Exact floats of a list, or false.
bool float_list(nb::handle v, std::vector<double>& out) {
    PyObject* o = v.ptr();
    if (!PyList_CheckExact(o)) return false;
    Py_ssize_t n = PyList_GET_SIZE(o);
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(o, i);
        if (!PyFloat_CheckExact(x)) return false;
        out[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(x);
    }
    return true;
}

// ------------------------------------------------------------ line boost

constexpr __int128 kFar = static_cast<__int128>(1) << 100;

// Line numbers as native integers (beyond +-2**100 they are equally far from
// any stored line); false when one is no int.
bool native_lines(nb::handle list, std::vector<__int128>& out) {
    bool ok = true;
    for_each_item(list, [&](nb::handle x) {
        if (!ok) return;
        if (!PyLong_Check(x.ptr())) {
            ok = false;
            return;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        out.push_back(overflow > 0 ? kFar : overflow < 0 ? -kFar : static_cast<__int128>(v));
    });
    return ok;
}

double native_line_boost(int64_t start, int64_t end, const std::vector<__int128>& lines) {
    double boost = 0.0;
    if (lines.empty() || (start == 0 && end == 0)) return boost;
    __int128 span = std::max<__int128>(static_cast<__int128>(end) - start, 1);
    for (__int128 ln : lines) {
        if (start <= ln && ln <= end) {
            double tight = std::min(20.0 / static_cast<double>(span), 1.0);
            boost = std::max(boost, 0.5 + 0.4 * tight);
        } else {
            __int128 ds = ln - start, de = ln - end;
            if ((ds < 0 ? -ds : ds) <= 10 || (de < 0 ? -de : de) <= 10) boost = std::max(boost, 0.3);
        }
    }
    return boost;
}

// The same rule by the host's arithmetic, for line values that are not plain ints.
double host_line_boost(nb::handle start, nb::handle end, nb::handle lines) {
    const Host& H = host();
    int t = PyObject_IsTrue(start.ptr());
    if (t < 0) throw nb::python_error();
    if (!t) {
        t = PyObject_IsTrue(end.ptr());
        if (t < 0) throw nb::python_error();
        if (!t) return 0.0;
    }
    nb::object boost = nb::float_(0.0);
    nb::object one = nb::int_(1), ten = nb::int_(10);
    nb::object diff = br::owned(PyNumber_Subtract(end.ptr(), start.ptr()));
    nb::object span = br::owned(PyObject_CallFunctionObjArgs(H.max, diff.ptr(), one.ptr(), nullptr));
    auto cmp = [](nb::handle a, nb::handle b, int op) {
        int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
        if (r < 0) throw nb::python_error();
        return r != 0;
    };
    for_each_item(lines, [&](nb::handle ln) {
        if (cmp(start, ln, Py_LE) && cmp(ln, end, Py_LE)) {
            nb::object q = br::owned(PyNumber_TrueDivide(nb::float_(20.0).ptr(), span.ptr()));
            nb::object tight = cmp(nb::float_(1.0), q, Py_LT) ? nb::object(nb::float_(1.0)) : q;
            nb::object scaled = br::owned(PyNumber_Multiply(nb::float_(0.4).ptr(), tight.ptr()));
            nb::object v = br::owned(PyNumber_Add(nb::float_(0.5).ptr(), scaled.ptr()));
            boost = br::owned(PyObject_CallFunctionObjArgs(H.max, boost.ptr(), v.ptr(), nullptr));
        } else {
            nb::object a = br::owned(PyObject_CallOneArg(H.abs_, br::owned(PyNumber_Subtract(ln.ptr(), start.ptr())).ptr()));
            bool near = cmp(a, ten, Py_LE);
            if (!near) {
                nb::object b = br::owned(PyObject_CallOneArg(H.abs_, br::owned(PyNumber_Subtract(ln.ptr(), end.ptr())).ptr()));
                near = cmp(b, ten, Py_LE);
            }
            if (near) boost = br::owned(PyObject_CallFunctionObjArgs(H.max, boost.ptr(), nb::float_(0.3).ptr(), nullptr));
        }
    });
    double d = PyFloat_AsDouble(boost.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// ------------------------------------------------------------ the search

const char* const kTypeWords[][2] = {{"class", "class"},       {"classes", "class"},   {"function", "function"},
                                     {"functions", "function"}, {"method", "method"},  {"methods", "method"},
                                     {"module", "module"},     {"modules", "module"}, {"block", "block"},
                                     {"blocks", "block"},      {"import", "import"}};

double intent_alpha(nb::handle intent, double alpha) {
    static const std::pair<const char*, double> table[] = {
        {"symbol", 0.35}, {"usage", 0.4}, {"broad", 0.45}, {"line", 0.3}};
    for (const auto& [name, a] : table) {
        int eq = PyObject_RichCompareBool(intent.ptr(), nb::str(name).ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return a;
    }
    return alpha;
}

void warn_embedding(nb::handle query, nb::python_error& e) {
    nb::object text = br::owned(PyObject_Str(e.value().ptr()));
    nb::str msg = nb::str("Embedding generation failed for query '{}': {}")
                      .format(escape_controls(query), escape_controls(text));
    br::log_with(nb::getattr(home_module(), "logger"), br::LogLevel::warning, msg);
}

// ------------------------------------------------------------ query analysis

// What a search derives from its arguments and the query alone (steps 1-8).
struct Query {
    nb::object intent, query_vector, qk, oqk, line_numbers, decompose;
    std::vector<std::string> route_patterns, mention_types, pairs;
    Terms T;
    bool have_qk = false;
    Py_ssize_t n_oqk = 0;
    std::vector<double> qv;  // the query vector as floats (q_fast)
    bool q_truthy = false, q_fast = false;
    double mag_q = 1.0;
    std::vector<__int128> lines;
    bool lines_truthy = false, lines_native = true;
    double ea = 0.0;  // the intent's vector weight
};

void analyse_query(nb::handle self, nb::handle query, nb::handle route_tokens, double alpha, Query& Q) {
    const Keys& K = keys();
    // 1. Intent.
    Q.intent = self.attr("_detect_query_intent")(query);

    // 2. Query embedding.
    Q.query_vector = nb::list();
    try {
        nb::object emb = nb::getattr(self, "embedding_client").attr("embed")(query);
        int has = PyObject_HasAttrStringWithError(emb.ptr(), "tolist");
        if (has < 0) throw nb::python_error();
        Q.query_vector = has ? nb::object(emb.attr("tolist")()) : emb;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        warn_embedding(query, e);
    }

    // 3-6. Query keywords, their expansion, line numbers.
    static PyObject* punct = PyUnicode_InternFromString("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
    nb::object qk = br::owned(PySet_New(nullptr));
    Q.decompose = self.attr("_decompose_compound");
    nb::object words = br::owned(PyObject_CallMethod(query.ptr(), "split", nullptr));
    for (nb::handle word : nb::borrow<nb::list>(words)) {
        nb::object w = br::owned(PyObject_CallMethod(br::lower(word).ptr(), "strip", "O", punct));
        if (PyUnicode_GET_LENGTH(w.ptr()) == 0 || is_stop_word(wtf8_of(w))) continue;
        if (PySet_Add(qk.ptr(), w.ptr()) != 0) throw nb::python_error();
        qk.attr("update")(Q.decompose(w));
    }
    br::check_status(PySet_Discard(qk.ptr(), K.empty));
    Q.oqk = br::owned(PySet_New(qk.ptr()));
    qk = self.attr("_expand_concepts")(qk);
    Q.line_numbers = self.attr("_extract_line_numbers")(query);

    // 8. Route patterns.
    if (!route_tokens.is_none() && PyList_GET_SIZE(route_tokens.ptr()) > 0) {
        nb::object add = qk.attr("add");
        for_each_item(route_tokens, [&](nb::handle rt) {
            nb::object clean = br::owned(PyObject_CallMethod(rt.ptr(), "strip", "O", punct));
            nb::object low = br::lower(clean);
            Q.route_patterns.push_back(PyUnicode_Check(low.ptr()) ? wtf8_of(low) : std::string());
            nb::object pieces = br::owned(PyObject_CallMethod(clean.ptr(), "split", "s", "/"));
            for_each_item(pieces, [&](nb::handle p) {
                int t = PyObject_IsTrue(p.ptr());
                if (t < 0) throw nb::python_error();
                if (!t || (PyUnicode_Check(p.ptr()) && is_stop_word(wtf8_of(p)))) return;
                add(br::lower(p));
            });
        });
    }
    Q.qk = qk;

    // The terms: original_query_keywords first, then the rest of query_keywords.
    Terms& T = Q.T;
    for_each_item(Q.oqk, [&](nb::handle t) {
        int in = PySequence_Contains(qk.ptr(), t.ptr());
        if (in < 0) throw nb::python_error();
        T.add(t, in != 0);
    });
    T.n_orig = T.text.size();
    Q.n_oqk = PySet_GET_SIZE(Q.oqk.ptr());
    for_each_item(qk, [&](nb::handle t) {
        int in = PySet_Contains(Q.oqk.ptr(), t.ptr());
        if (in < 0) throw nb::python_error();
        if (!in) T.add(t, true);
    });
    T.finish();
    Py_ssize_t qk_len = PyObject_Length(qk.ptr());
    if (qk_len < 0) throw nb::python_error();
    Q.have_qk = qk_len > 0;
    for (const auto& tw : kTypeWords) {
        uint32_t i = T.find(tw[0]);
        if (i != Terms::none && T.in_qk[i]) Q.mention_types.push_back(tw[1]);
    }
    // Word pairs of the query for the summary test.
    nb::object lw = br::owned(PyObject_CallMethod(br::lower(query).ptr(), "split", nullptr));
    std::vector<std::string> q_words;
    for (nb::handle w : nb::borrow<nb::list>(lw)) {
        std::string s = wtf8_of(w);
        if (!is_stop_word(s)) q_words.push_back(std::move(s));
    }
    for (size_t i = 0; i + 1 < q_words.size(); ++i) Q.pairs.push_back(q_words[i] + " " + q_words[i + 1]);
    Q.ea = intent_alpha(Q.intent, alpha);
}

// The query vector and line numbers in native form (read after the stores' loads,
// as the host's scoring loop first touches them there).
void prepare_query_values(Query& Q) {
    int t = PyObject_IsTrue(Q.query_vector.ptr());
    if (t < 0) throw nb::python_error();
    Q.q_truthy = t != 0;
    Q.q_fast = Q.q_truthy && float_list(Q.query_vector, Q.qv);
    Q.mag_q = Q.q_fast ? magnitude(Q.qv.data(), Q.qv.size()) : 1.0;
    int lt = PyObject_IsTrue(Q.line_numbers.ptr());
    if (lt < 0) throw nb::python_error();
    Q.lines_truthy = lt != 0;
    Q.lines_native = Q.lines_truthy ? native_lines(Q.line_numbers, Q.lines) : true;
}

// ------------------------------------------------------------ file filters

// Step 11's two filters on a file context's path.
struct FileFilter {
    nb::object normpath, basename, path_filter, name_filter, base_filter;

    FileFilter(nb::handle file_filter, nb::handle file_paths_filter) {
        nb::object os_path = nb::module_::import_("os.path");
        normpath = os_path.attr("normpath");
        basename = os_path.attr("basename");
        if (!file_paths_filter.is_none() && PyList_GET_SIZE(file_paths_filter.ptr()) > 0) {
            path_filter = br::owned(PySet_New(nullptr));
            for_each_item(file_paths_filter, [&](nb::handle p) {
                if (PySet_Add(path_filter.ptr(), normpath(p).ptr()) != 0) throw nb::python_error();
            });
        }
        if (!file_filter.is_none() && PyUnicode_GET_LENGTH(file_filter.ptr()) > 0) {
            nb::object sep = os_path.attr("sep");
            name_filter = br::lower(nb::str(file_filter).attr("replace")("/", sep).attr("replace")("\\", sep));
            base_filter = basename(name_filter);
        }
    }
    bool any() const { return path_filter.is_valid() || name_filter.is_valid(); }
    bool passes(nb::handle fp) const {
        if (path_filter.is_valid()) {
            int in = PySet_Contains(path_filter.ptr(), normpath(fp).ptr());
            if (in < 0) throw nb::python_error();
            if (!in) return false;
        }
        if (name_filter.is_valid()) {
            nb::object path_lower = br::lower(fp);
            int in = PySequence_Contains(path_lower.ptr(), name_filter.ptr());
            if (in < 0) throw nb::python_error();
            if (!in) {
                in = PySequence_Contains(basename(path_lower).ptr(), base_filter.ptr());
                if (in < 0) throw nb::python_error();
                if (!in) return false;
            }
        }
        return true;
    }
};

// ------------------------------------------------------------ the candidates

struct Prepared;

// One stored vector as floats, with its sum of squares' root (never 0).
struct Row {
    nb::object list;   // the vector store's list it was read from
    nb::object items;  // a tuple of its items then (held): the same items now means "unchanged"
    std::vector<double> v;
    double mag = 1.0;
};
// The kept rows of an agent's candidates, by kept candidate; never changed
// once shared (a search that reads new rows publishes a new table).
using RowTable = std::vector<std::shared_ptr<const Row>>;

// The candidates of one search and where their texts live.
struct Cands {
    const Search* S = nullptr;          // texts (the search's own, or kept ones)
    std::vector<Cand> c;
    nb::list files;
    // Distinct summary / content words per candidate, when kept (else the texts are scanned).
    const std::vector<Span>* words = nullptr;
    // Kept: the numbered texts, and each number's term in this search (Terms::none if none).
    const Prepared* kept = nullptr;
    std::vector<uint32_t> term_of;
    std::vector<uint32_t> summ_at, cont_at;  // [at[i], at[i+1]) ranges into *words when kept
    std::vector<uint32_t> kept_index;        // the kept candidate each one is
    // Vectors: rows to score (vec_mode 1), held for the search.
    std::vector<const Row*> rows;
    std::shared_ptr<const RowTable> held_rows;
};

// The kept form of an agent's candidates: what scoring derives from each chunk
// alone, built once per kept file-context list and shared by the searches.
struct Prepared : shared::KeptDerived {
    bool plain = true;  // every record and chunk has the plain shape the kept path reads
    Search S;
    std::vector<nb::object> keys;      // each chunk's vector key (None when falsy)
    std::vector<uint32_t> file_at;     // candidates of file f: [file_at[f], file_at[f+1])
    std::vector<nb::object> files;     // each record's "file_path"
    std::vector<Span> words;           // distinct words, by candidate: summary then content
    std::vector<uint32_t> summ_at, cont_at;  // per candidate, plus one end
    std::mutex rows_mu;                // guards `rows` (held only to copy or swap the pointer)
    std::shared_ptr<const RowTable> rows;
    // Every text a term could equal, numbered: keywords, parts, names and words
    // (a search maps its terms onto these numbers once instead of hashing each text).
    std::unordered_map<std::string_view, uint32_t> vocab;
    std::vector<uint32_t> kw_id, part_id, name_id, word_id;
    // Memory held: what prepare() made, and the rows as last swapped in.
    size_t made_bytes = 0;
    std::atomic<size_t> rows_bytes{0};

    uint32_t id_of(std::string_view t) { return vocab.emplace(t, static_cast<uint32_t>(vocab.size())).first->second; }
    size_t bytes() const override { return made_bytes + rows_bytes.load(std::memory_order_relaxed); }
};

template <class T>
size_t vector_bytes(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

// What prepare() made (the hash table's nodes at about four words each).
size_t made_bytes(const Prepared& P) {
    const Search& S = P.S;
    return sizeof(Prepared) + S.arena.capacity() + vector_bytes(S.cands) + vector_bytes(S.kws) +
           vector_bytes(S.parts) + vector_bytes(S.bag_terms) + vector_bytes(S.vec_refs) + vector_bytes(P.keys) +
           vector_bytes(P.file_at) + vector_bytes(P.files) + vector_bytes(P.words) + vector_bytes(P.summ_at) +
           vector_bytes(P.cont_at) + (P.rows ? vector_bytes(*P.rows) : 0) + P.vocab.bucket_count() * sizeof(void*) +
           P.vocab.size() * (sizeof(std::pair<std::string_view, uint32_t>) + 2 * sizeof(void*)) +
           vector_bytes(P.kw_id) + vector_bytes(P.part_id) + vector_bytes(P.name_id) + vector_bytes(P.word_id);
}

// The kept rows' memory: each row's numbers and the tuple of items it holds.
size_t rows_bytes(const RowTable& rows) {
    size_t b = 0;
    for (const auto& r : rows)
        if (r) b += sizeof(Row) + 32 + r->v.capacity() * sizeof(double) + sizeof(PyTupleObject) + 16 +
                    static_cast<size_t>(PyTuple_GET_SIZE(r->items.ptr())) * sizeof(PyObject*);
    return b;
}

template <class F>
void lock_without_gil(std::mutex& mu, F&& f) {
    if (!mu.try_lock()) {
        nb::gil_scoped_release unlocked;
        mu.lock();
    }
    std::lock_guard<std::mutex> g(mu, std::adopt_lock);
    f();
}

// The parts of tokens the native decomposition splits (ASCII ones), made now.
void give_ascii_parts(Search& S, Tok& t, bool use_orig) {
    if (t.parts_given) return;
    std::vector<std::string> tmp;
    std::string src(S.view(use_orig ? t.orig : t.low));
    decompose_ascii(src, tmp);
    S.give_parts(t, tmp);
}

void add_distinct_words(Prepared& P, std::string_view text, std::vector<std::string_view>& seen) {
    seen.clear();
    word_runs(text, [&](std::string_view w) { seen.push_back(w); });
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    const char* base = P.S.arena.data();
    for (std::string_view w : seen) P.words.push_back(Span{static_cast<size_t>(w.data() - base), w.size()});
}

// Build the kept form of `list`; plain false when a record or chunk needs the host's path.
std::shared_ptr<Prepared> prepare(nb::handle list) {
    const Keys& K = keys();
    auto P = std::make_shared<Prepared>();
    auto not_plain = [&] {
        auto q = std::make_shared<Prepared>();
        q->plain = false;
        return q;
    };
    Search& S = P->S;
    std::vector<nb::object> chunk_objs;
    try {
        for (nb::handle rec : nb::borrow<nb::list>(list)) {
            if (!PyDict_CheckExact(rec.ptr())) return not_plain();
            nb::object fp = get_or(rec, K.file_path, K.empty);
            nb::object chunks = get_or(rec, K.chunks, empty_sequence());
            if (!PyUnicode_CheckExact(fp.ptr()) || !(PyList_CheckExact(chunks.ptr()) || PyTuple_CheckExact(chunks.ptr())))
                return not_plain();
            P->file_at.push_back(static_cast<uint32_t>(S.cands.size()));
            P->files.push_back(fp);
            uint32_t file = static_cast<uint32_t>(P->files.size() - 1);
            Py_ssize_t n = PySequence_Fast_GET_SIZE(chunks.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::handle chunk(PySequence_Fast_GET_ITEM(chunks.ptr(), i));
                if (!PyDict_CheckExact(chunk.ptr())) return not_plain();
                Cand c;
                c.chunk = chunk.ptr();
                c.file = file;
                extract_texts(S, c, chunk, true, true);
                if (c.kw_bad || c.name_bad) return not_plain();
                for (uint32_t k = c.kw_at; k < c.kw_at + c.nkw; ++k) give_ascii_parts(S, S.kws[k], true);
                give_ascii_parts(S, c.name, false);
                bool type_str;
                c.type = lower_any(S, get_or(chunk, K.type, K.empty), type_str);
                if (!type_str) return not_plain();
                c.type_str = true;
                nb::object start = get_or(chunk, K.start_line, nb::int_(0));
                nb::object end = get_or(chunk, K.end_line, nb::int_(0));
                if (!PyLong_CheckExact(start.ptr()) || !PyLong_CheckExact(end.ptr())) return not_plain();
                int o1 = 0, o2 = 0;
                c.start = PyLong_AsLongLongAndOverflow(start.ptr(), &o1);
                c.end = PyLong_AsLongLongAndOverflow(end.ptr(), &o2);
                if (PyErr_Occurred()) throw nb::python_error();
                if (o1 || o2) return not_plain();
                nb::object key = get_or(chunk, K.hash_id, Py_None);
                if (!key.is_none() && !PyUnicode_CheckExact(key.ptr())) return not_plain();
                if (key.is_none() || PyUnicode_GET_LENGTH(key.ptr()) == 0) {
                    key = get_or(chunk, K.embedding_id, Py_None);
                    if (!key.is_none() && !PyUnicode_CheckExact(key.ptr())) return not_plain();
                    if (!key.is_none() && PyUnicode_GET_LENGTH(key.ptr()) == 0) key = nb::none();
                }
                P->keys.push_back(key);
                S.cands.push_back(c);
                chunk_objs.push_back(nb::borrow(chunk));
            }
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return not_plain();  // the host's path raises it at its own point
    }
    P->file_at.push_back(static_cast<uint32_t>(S.cands.size()));
    // Distinct words of each summary and content (the arena no longer grows).
    std::vector<std::string_view> seen;
    for (const Cand& c : S.cands) {
        P->summ_at.push_back(static_cast<uint32_t>(P->words.size()));
        add_distinct_words(*P, S.view(c.summary), seen);
        P->cont_at.push_back(static_cast<uint32_t>(P->words.size()));
        add_distinct_words(*P, S.view(c.content), seen);
    }
    P->summ_at.push_back(static_cast<uint32_t>(P->words.size()));
    P->cont_at.push_back(static_cast<uint32_t>(P->words.size()));
    P->rows = std::make_shared<const RowTable>(S.cands.size());
    for (const Tok& t : S.kws) P->kw_id.push_back(P->id_of(S.view(t.low)));
    for (const Span& sp : S.parts) P->part_id.push_back(P->id_of(S.view(sp)));
    for (const Cand& c : S.cands) P->name_id.push_back(P->id_of(S.view(c.name.low)));
    for (const Span& sp : P->words) P->word_id.push_back(P->id_of(S.view(sp)));
    P->made_bytes = made_bytes(*P);
    return P;
}

// Step 15 for one candidate, given the vector `vec` found under its key: the
// vector to score natively (a row), a score by the host's arithmetic, or none.
void classify_vector(const Query& Q, nb::object vec, Cand& c, nb::object& vec_ref) {
    int vt = PyObject_IsTrue(vec.ptr());
    if (vt < 0) throw nb::python_error();
    if (!(Q.q_truthy && vt)) return;
    if (Q.q_fast && PyList_CheckExact(vec.ptr())) {
        c.vec_mode = 1;
        vec_ref = std::move(vec);
    } else {
        c.vec_mode = 2;
        c.vec_score = host_cosine(Q.query_vector, vec);
    }
}

// The same with the lookup; `key` is the chunk's truthy vector key.
void look_up_vector(const Query& Q, nb::handle all_vectors, nb::handle key, Cand& c, nb::object& vec_ref) {
    classify_vector(Q, get_or(all_vectors, key.ptr(), Py_None), c, vec_ref);
}

// True when `list` still holds the very items of `items` (a tuple made from it;
// the store's lists may be changed in place).
bool same_items(nb::handle items, nb::handle list) {
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (PyList_GET_SIZE(list.ptr()) != n) return false;
    return n == 0 || std::memcmp(reinterpret_cast<PyTupleObject*>(items.ptr())->ob_item,
                                 reinterpret_cast<PyListObject*>(list.ptr())->ob_item, size_t(n) * sizeof(PyObject*)) == 0;
}

// The kept path: candidates from the kept form, vectors from kept rows where
// the vector store still holds the same list with the same items.
void kept_candidates(const Query& Q, Prepared& P, const FileFilter& F, nb::handle all_vectors, Cands& C) {
    C.S = &P.S;
    C.words = &P.words;
    C.kept = &P;
    C.term_of.assign(P.vocab.size(), Terms::none);
    for (uint32_t t = 0; t < Q.T.text.size(); ++t) {
        if (!Q.T.is_str[t]) continue;
        auto it = P.vocab.find(Q.T.text[t]);
        if (it != P.vocab.end() && C.term_of[it->second] == Terms::none) C.term_of[it->second] = t;
    }
    const size_t nf = P.files.size();
    for (size_t f = 0; f < nf; ++f) {
        if (F.any() && !F.passes(P.files[f])) continue;
        C.files.append(P.files[f]);
        uint32_t file = static_cast<uint32_t>(nb::len(C.files) - 1);
        for (uint32_t i = P.file_at[f]; i < P.file_at[f + 1]; ++i) {
            C.c.push_back(P.S.cands[i]);
            C.c.back().file = file;
            C.kept_index.push_back(i);
        }
    }
    const size_t N = C.c.size();
    std::shared_ptr<const RowTable> table;
    lock_without_gil(P.rows_mu, [&] { table = P.rows; });
    const RowTable& rows = *table;
    std::shared_ptr<RowTable> edited;  // a copy of the table, made at the first row read anew
    // A kept row serves while the store still holds the very list it was read
    // from with the very same items (its lists may be changed in place).  From
    // an exact dict the lists are looked up first (that runs no host code) and
    // their items compared with the kept ones on a few native threads; the GIL
    // stays held meanwhile, so no host thread can change a list while they
    // read it, and they touch no reference count.
    const bool ahead = PyDict_CheckExact(all_vectors.ptr());
    std::vector<nb::object> found(ahead ? N : 0);
    std::vector<char> same(ahead ? N : 0, 0);
    if (ahead) {
        std::vector<uint32_t> check;
        for (size_t ci = 0; ci < N; ++ci) {
            const nb::object& key = P.keys[C.kept_index[ci]];
            if (key.is_none()) continue;
            found[ci] = get_or(all_vectors, key.ptr(), Py_None);
            PyObject* v = found[ci].ptr();
            const std::shared_ptr<const Row>& r = rows[C.kept_index[ci]];
            if (r && r->list.ptr() == v && PyList_CheckExact(v) &&
                PyList_GET_SIZE(v) == PyTuple_GET_SIZE(r->items.ptr()))
                check.push_back(static_cast<uint32_t>(ci));
        }
        // In blocks of 256 rows, on as many threads as the machine has cores.
        const size_t blocks = (check.size() + 255) / 256;
        shared::run_tasks(blocks, shared::core_helpers(), [&](size_t b) {
            for (size_t j = b * 256; j < std::min(check.size(), (b + 1) * 256); ++j) {
                const size_t ci = check[j];
                same[ci] = same_items(rows[C.kept_index[ci]]->items, found[ci]);
            }
        });
    }
    // Once host code has run below (a vector that is not a list of floats),
    // the comparisons made ahead may be stale: the rest are made one by one.
    bool host_ran = false;
    C.rows.assign(N, nullptr);
    for (size_t ci = 0; ci < N; ++ci) {
        Cand& c = C.c[ci];
        uint32_t ki = C.kept_index[ci];
        nb::object vec;
        if (!P.keys[ki].is_none()) {
            if (ahead) {
                PyObject* v = found[ci].ptr();
                if (v != Py_None && !PyList_CheckExact(v)) host_ran = true;
                classify_vector(Q, std::move(found[ci]), c, vec);
            } else {
                look_up_vector(Q, all_vectors, P.keys[ki], c, vec);
            }
            if (c.vec_mode == 2) host_ran = true;
        }
        if (c.vec_mode != 1) continue;
        const std::shared_ptr<const Row>& r = edited ? (*edited)[ki] : rows[ki];
        const bool kept = r && r->list.is(vec) && (ahead && !host_ran ? same[ci] != 0 : same_items(r->items, vec));
        if (!kept) {
            auto fresh = std::make_shared<Row>();
            if (!float_list(vec, fresh->v)) {
                c.vec_mode = 2;
                c.vec_score = host_cosine(Q.query_vector, vec);
                host_ran = true;
                continue;
            }
            fresh->list = vec;
            fresh->items = br::owned(PyList_AsTuple(vec.ptr()));
            fresh->mag = magnitude(fresh->v.data(), fresh->v.size());
            if (!edited) edited = std::make_shared<RowTable>(rows);
            (*edited)[ki] = std::move(fresh);
        }
        C.rows[ci] = (edited ? (*edited)[ki] : rows[ki]).get();
    }
    if (edited) {
        const size_t b = rows_bytes(*edited);
        table = edited;
        std::shared_ptr<const RowTable> old;  // dropped after the lock, with the GIL
        lock_without_gil(P.rows_mu, [&] {
            old = std::move(P.rows);
            P.rows = table;
        });
        P.rows_bytes.store(b, std::memory_order_relaxed);
    }
    C.held_rows = std::move(table);  // the rows scored, held for the search
    C.summ_at = P.summ_at;
    C.cont_at = P.cont_at;
}

// The host's path: the file contexts through `_load_agent_data`, every chunk
// read in the host's order (a bad one fails where the host fails).
void host_candidates(nb::handle self, const Query& Q, nb::handle contexts, const FileFilter& F,
                     nb::handle all_vectors, Search& S, nb::list& holders, std::vector<nb::object>& vec_refs,
                     Cands& C) {
    const Keys& K = keys();
    C.S = &S;
    nb::handle empty_list = empty_sequence();
    for_each_item(contexts, [&](nb::handle ctx) {
        nb::object fp = get_or(ctx, K.file_path, K.empty);
        if (F.any() && !F.passes(fp)) return;
        uint32_t file = static_cast<uint32_t>(nb::len(C.files));
        C.files.append(fp);
        // The chunks as they are now, kept alive for the whole search.
        nb::object chunks = get_or(ctx, K.chunks, empty_list);
        nb::object held = br::owned(PySequence_List(chunks.ptr()));
        holders.append(held);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
            Cand c;
            c.chunk = PyList_GET_ITEM(held.ptr(), i);
            c.file = file;
            C.c.push_back(c);
        }
    });
    const size_t N = C.c.size();
    vec_refs.resize(N);

    // 12. The bag pass, in the host's order (keywords, summary, content, name per chunk).
    nb::object bag_fn = self.attr("_get_chunk_text_bag");
    const bool decompose_replaced = !Q.decompose.is(originals().decompose);
    // With a replaced bag or decomposition the bag comes from the host's call.
    const bool bag_by_call = !bag_fn.is(originals().text_bag) || decompose_replaced;
    for (Cand& c : C.c) {
        nb::handle chunk(c.chunk);
        if (bag_by_call) {
            nb::object bag = bag_fn(chunk);
            c.bag_given = true;
            c.bag_at = static_cast<uint32_t>(S.bag_terms.size());
            // Membership of each original keyword in the returned bag.
            size_t t = 0;
            for_each_item(Q.oqk, [&](nb::handle term) {
                int in = PySequence_Contains(bag.ptr(), term.ptr());
                if (in < 0) throw nb::python_error();
                if (in) S.bag_terms.push_back(static_cast<uint32_t>(t));
                ++t;
            });
            c.nbag = static_cast<uint32_t>(S.bag_terms.size()) - c.bag_at;
            continue;
        }
        if (!PyDict_CheckExact(chunk.ptr())) br::raise_arg_type("chunk", "dict", chunk);
        extract_texts(S, c, chunk, true, true);
    }

    // 13-16 (the host's scoring loop, as far as it reads the chunk): vector
    // lookup, texts, keywords' parts, type and lines.
    for (size_t ci = 0; ci < N; ++ci) {
        Cand& c = C.c[ci];
        nb::handle chunk(c.chunk);
        // 15. The vector.
        nb::object key = get_or(chunk, K.hash_id, Py_None);
        int kt = PyObject_IsTrue(key.ptr());
        if (kt < 0) throw nb::python_error();
        if (!kt) {
            key = get_or(chunk, K.embedding_id, Py_None);
            kt = PyObject_IsTrue(key.ptr());
            if (kt < 0) throw nb::python_error();
        }
        if (kt) look_up_vector(Q, all_vectors, key, c, vec_refs[ci]);
        // 16. Chunk words.
        if (c.bag_given) extract_texts(S, c, chunk, !decompose_replaced, false);
        nb::object ctype = get_or(chunk, K.type, K.empty);
        bool type_str;
        c.type = lower_any(S, ctype, type_str);
        c.type_str = type_str;
        if (decompose_replaced) {
            nb::object name_low = br::lower(get_or(chunk, K.name, K.empty));
            S.give_parts_of(c.name, Q.decompose(name_low));
            size_t k = c.kw_at;
            for_each_item(get_or(chunk, K.keywords, empty_list), [&](nb::handle kw) {
                if (k < c.kw_at + c.nkw) S.give_parts_of(S.kws[k++], Q.decompose(kw));
            });
        } else {
            if (c.name_bad) br::raise_arg_type("token", "str", br::lower(get_or(chunk, K.name, K.empty)));
            if (c.kw_bad) {
                for_each_item(get_or(chunk, K.keywords, empty_list), [&](nb::handle kw) {
                    if (!PyUnicode_CheckExact(kw.ptr())) br::raise_arg_type("token", "str", kw);
                });
            }
        }
        // 18. Lines.
        if (Q.lines_truthy) {
            nb::object start = get_or(chunk, K.start_line, nb::int_(0));
            nb::object end = get_or(chunk, K.end_line, nb::int_(0));
            int o1 = 0, o2 = 0;
            long long s = PyLong_Check(start.ptr()) ? PyLong_AsLongLongAndOverflow(start.ptr(), &o1) : 0;
            long long e = PyLong_Check(end.ptr()) ? PyLong_AsLongLongAndOverflow(end.ptr(), &o2) : 0;
            if (PyErr_Occurred()) throw nb::python_error();
            if (Q.lines_native && PyLong_Check(start.ptr()) && PyLong_Check(end.ptr()) && !o1 && !o2) {
                c.start = s;
                c.end = e;
            } else {
                c.line_given = true;
                c.line_boost = host_line_boost(start, end, Q.line_numbers);
            }
        }
    }
}

// ------------------------------------------------------------ keyword side

// Steps 12 and 16-18 without the GIL: each candidate's words against the
// terms (bit masks), document frequencies, boosts and line boosts.
struct KeywordSide {
    size_t W = 1;
    std::vector<uint64_t> text_masks, qk_mask, orig_mask;
    std::vector<uint64_t> doc_freq;
};

void keyword_side(const Query& Q, Cands& C, KeywordSide& KS) {
    const Terms& T = Q.T;
    const Search& S = *C.S;
    const size_t N = C.c.size();
    const size_t W = KS.W = T.words;
    const size_t nT = T.text.size();
    KS.text_masks.assign(N * W, 0);
    KS.qk_mask.assign(W, 0);
    KS.orig_mask.assign(W, 0);
    for (size_t t = 0; t < nT; ++t) {
        if (T.in_qk[t]) set_bit(KS.qk_mask.data(), static_cast<uint32_t>(t));
        if (t < T.n_orig) set_bit(KS.orig_mask.data(), static_cast<uint32_t>(t));
    }
    KS.doc_freq.assign(T.n_orig, 0);
    const uint64_t* orig_mask = KS.orig_mask.data();
    const double n_oqk = static_cast<double>(Q.n_oqk);
    // Candidates in blocks on a few native threads; each block counts its own
    // document frequencies, added up in block order after.
    constexpr size_t kBlock = 1024;
    const size_t blocks = (N + kBlock - 1) / kBlock;
    std::vector<std::vector<uint32_t>> block_freq(blocks);
    auto run_block = [&](size_t blk) {
        std::vector<uint32_t>& doc_freq = block_freq[blk];
        doc_freq.assign(T.n_orig, 0);
        std::vector<uint64_t> bag(W), summ(W), cont(W);
        std::vector<std::string> tmp;
        std::vector<uint32_t> name_parts;
        auto parts_of = [&](const Tok& t, std::string_view src, auto&& each) {
            if (t.parts_given) {
                for (uint32_t p = 0; p < t.nparts; ++p) each(S.view(S.parts[t.parts_at + p]));
                return;
            }
            tmp.clear();
            decompose_ascii(src, tmp);
            for (const auto& p : tmp) each(std::string_view(p));
        };
        for (size_t ci = blk * kBlock; ci < std::min(N, (blk + 1) * kBlock); ++ci) {
            Cand& c = C.c[ci];
            uint64_t* text = &KS.text_masks[ci * W];
            std::fill(bag.begin(), bag.end(), 0);
            std::fill(summ.begin(), summ.end(), 0);
            std::fill(cont.begin(), cont.end(), 0);
            const Prepared* KP = C.kept;
            const uint32_t* term_of = C.term_of.data();
            for (uint32_t k = c.kw_at; k < c.kw_at + c.nkw; ++k) {
                const Tok& t = S.kws[k];
                if (KP) {
                    uint32_t i = term_of[KP->kw_id[k]];
                    set_bit(bag.data(), i);
                    set_bit(text, i);
                    for (uint32_t p = 0; p < t.nparts; ++p) set_bit(text, term_of[KP->part_id[t.parts_at + p]]);
                    continue;
                }
                uint32_t i = T.find(S.view(t.low));
                set_bit(bag.data(), i);
                set_bit(text, i);
                parts_of(t, S.view(t.orig), [&](std::string_view p) { set_bit(text, T.find(p)); });
            }
            std::string_view summary = S.view(c.summary), content = S.view(c.content);
            std::string_view name = S.view(c.name.low);
            if (!T.word_index.empty()) {
                if (C.words) {
                    uint32_t ki = C.kept_index[ci];
                    for (uint32_t w = C.summ_at[ki]; w < C.cont_at[ki]; ++w)
                        set_bit(summ.data(), term_of[KP->word_id[w]]);
                    for (uint32_t w = C.cont_at[ki]; w < C.summ_at[ki + 1]; ++w)
                        set_bit(cont.data(), term_of[KP->word_id[w]]);
                } else {
                    word_runs(summary, [&](std::string_view w) { set_bit(summ.data(), T.find_word(w)); });
                    word_runs(content, [&](std::string_view w) { set_bit(cont.data(), T.find_word(w)); });
                }
            }
            const uint32_t name_term = KP ? term_of[KP->name_id[C.kept_index[ci]]] : T.find(name);
            if (!name.empty()) {
                set_bit(bag.data(), name_term);
                set_bit(text, name_term);
            }
            name_parts.clear();
            auto name_part = [&](uint32_t i) {
                name_parts.push_back(i);
                if (!name.empty()) set_bit(bag.data(), i);
                set_bit(text, i);
            };
            if (KP) {
                for (uint32_t p = 0; p < c.name.nparts; ++p) name_part(term_of[KP->part_id[c.name.parts_at + p]]);
            } else {
                parts_of(c.name, name, [&](std::string_view p) { name_part(T.find(p)); });
            }
            for (size_t w = 0; w < W; ++w) {
                bag[w] |= summ[w] | cont[w];
                text[w] |= summ[w] | cont[w];
            }
            if (c.bag_given) {
                std::fill(bag.begin(), bag.end(), 0);
                for (uint32_t b = 0; b < c.nbag; ++b) set_bit(bag.data(), S.bag_terms[c.bag_at + b]);
            }
            for (size_t t = 0; t < T.n_orig; ++t)
                if (get_bit(bag.data(), t)) ++doc_freq[t];
            c.has_content = !content.empty();
            for (size_t w = 0; w < W; ++w) {
                c.summary_hits += static_cast<uint32_t>(__builtin_popcountll(summ[w] & orig_mask[w]));
                if (c.has_content) c.content_hits += static_cast<uint32_t>(__builtin_popcountll(cont[w] & orig_mask[w]));
            }
            if (!c.line_given) c.line_boost = native_line_boost(c.start, c.end, Q.lines);
            if (!Q.have_qk) continue;
            // Name.
            double name_boost = 0.0;
            uint32_t ni = name_term;
            if (ni != Terms::none && T.in_qk[ni]) name_boost = 0.8;
            else if (std::any_of(name_parts.begin(), name_parts.end(),
                                 [&](uint32_t i) { return i != Terms::none && T.in_qk[i]; }))
                name_boost = 0.5;
            else
                for (size_t t = 0; t < nT; ++t)
                    if (T.in_qk[t] && T.is_str[t] && name.find(T.text[t]) != name.npos) {
                        name_boost = 0.4;
                        break;
                    }
            c.boosts[0] = name_boost;
            if (c.summary_hits) c.boosts[1] = static_cast<double>(c.summary_hits) / n_oqk * 0.4;
            if (c.has_content && c.content_hits)
                c.boosts[2] = std::min(static_cast<double>(c.content_hits) / n_oqk * 0.35, 0.35);
            for (const auto& rp : Q.route_patterns)
                if (content.find(rp) != content.npos || summary.find(rp) != summary.npos) {
                    c.boosts[3] = 0.6;
                    break;
                }
            std::string_view ctype = S.view(c.type);
            if (!Q.mention_types.empty() && c.type_str && !ctype.empty() &&
                std::find(Q.mention_types.begin(), Q.mention_types.end(), ctype) != Q.mention_types.end())
                c.boosts[4] = 0.2;
            size_t dot = name.find('.');
            if (dot != name.npos) {
                std::string_view parent = name.substr(0, dot);
                uint32_t pi = T.find(parent);
                bool rel = pi != Terms::none && T.in_qk[pi];
                for (size_t t = 0; !rel && t < nT; ++t)
                    rel = T.in_qk[t] && T.is_str[t] && T.cps[t] >= 4 && parent.find(T.text[t]) != parent.npos;
                if (rel) c.boosts[5] = 0.3;
            }
            for (const auto& pr : Q.pairs)
                if (summary.find(pr) != summary.npos) {
                    c.boosts[6] = 0.25;
                    break;
                }
        }
    };
    without_gil([&] { shared::run_tasks(blocks, shared::core_helpers(), run_block); });
    for (const auto& f : block_freq)
        for (size_t t = 0; t < f.size(); ++t) KS.doc_freq[t] += f[t];
}

// ------------------------------------------------------------ fusion

// The cosine of a row whose magnitude is known (as fast_cosine computes it).
double row_cosine(const double* q, size_t nq, double mag_q, const double* c, size_t nc, double mag_c) {
    HostSum dot;
    const size_t m = std::min(nq, nc);
    for (size_t i = 0; i < m; ++i) dot.add(q[i] * c[i]);
    double den = mag_q * mag_c;
    if (den == 0.0) return 0.0;  // the host's ZeroDivisionError, caught
    double s = dot.value() / den;
    return s > 0.0 ? s : 0.0;
}

// Step 17's keyword score of candidate ci (the idf weights given).
double keyword_score(const Query& Q, const KeywordSide& KS, const Cand& c, size_t ci, const std::vector<double>& idf,
                     double idf_total) {
    if (!Q.have_qk) return 0.0;
    const size_t W = KS.W;
    const uint64_t* text = &KS.text_masks[ci * W];
    double base = 0.0;
    bool any = false;
    HostSum idf_sum;
    size_t expanded = 0;
    for (size_t w = 0; w < W; ++w) {
        uint64_t ov = text[w] & KS.qk_mask[w];
        if (!ov) continue;
        any = true;
        expanded += static_cast<size_t>(__builtin_popcountll(ov & ~KS.orig_mask[w]));
        uint64_t o = ov & KS.orig_mask[w];
        while (o) {
            size_t t = w * 64 + static_cast<size_t>(__builtin_ctzll(o));
            idf_sum.add(idf[t]);
            o &= o - 1;
        }
    }
    if (any) {
        double share = (idf_sum.any ? idf_sum.value() : 0.0) / idf_total;
        double credit = static_cast<double>(expanded) * 0.3;
        base = std::min(share * 0.7 + credit * 0.1, 1.0);
    }
    double sum = base;
    for (double bst : c.boosts) sum = sum + bst;
    return std::min(sum, 1.0);
}

// Four dot products over the first m numbers at once, each summed in the host's
// order: four independent compensated sums, two per SSE2 register, with both
// forms of the compensation computed and one kept per lane (no branch).
void dots4(const double* q, size_t m, const double* const* rows, double* out) {
    const double *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
#if defined(__SSE2__)
    const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    __m128d fa = _mm_setzero_pd(), fb = _mm_setzero_pd(), ca = _mm_setzero_pd(), cb = _mm_setzero_pd();
    auto step = [&](__m128d& f, __m128d& c, __m128d x) {
        __m128d t = _mm_add_pd(f, x);
        __m128d ge = _mm_cmpge_pd(_mm_and_pd(f, abs_mask), _mm_and_pd(x, abs_mask));
        __m128d a = _mm_add_pd(_mm_sub_pd(f, t), x);
        __m128d b = _mm_add_pd(_mm_sub_pd(x, t), f);
        c = _mm_add_pd(c, _mm_or_pd(_mm_and_pd(ge, a), _mm_andnot_pd(ge, b)));
        f = t;
    };
    for (size_t i = 0; i < m; ++i) {
        const __m128d qi = _mm_set1_pd(q[i]);
        step(fa, ca, _mm_mul_pd(qi, _mm_set_pd(r1[i], r0[i])));
        step(fb, cb, _mm_mul_pd(qi, _mm_set_pd(r3[i], r2[i])));
    }
    double f[4], c[4];
    _mm_storeu_pd(f, fa);
    _mm_storeu_pd(f + 2, fb);
    _mm_storeu_pd(c, ca);
    _mm_storeu_pd(c + 2, cb);
#else
    double f[4] = {0, 0, 0, 0}, c[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < m; ++i) {
        const double x[4] = {q[i] * r0[i], q[i] * r1[i], q[i] * r2[i], q[i] * r3[i]};
        for (int k = 0; k < 4; ++k) {
            double t = f[k] + x[k];
            double a = (f[k] - t) + x[k], b = (x[k] - t) + f[k];
            c[k] += std::fabs(f[k]) >= std::fabs(x[k]) ? a : b;
            f[k] = t;
        }
    }
#endif
    for (int k = 0; k < 4; ++k) out[k] = (c[k] != 0.0 && std::isfinite(c[k])) ? f[k] + c[k] : f[k];
}

// The cosine from a dot product and the two magnitudes.
double cosine_of(double dot, double mag_q, double mag_c) {
    double den = mag_q * mag_c;
    if (den == 0.0) return 0.0;  // the host's ZeroDivisionError, caught
    double s = dot / den;
    return s > 0.0 ? s : 0.0;
}

// Steps 19-20 for candidates [b, e): the mix, the threshold and the rounding.
// With `dots`, the vector scores' dot products are given (indexed from b).
void fuse(const Query& Q, const KeywordSide& KS, Cands& C, size_t b, size_t e, const std::vector<double>& idf,
          double idf_total, const double* const* vec_rows, const size_t* vec_lens, const double* vec_mags,
          const double* dots = nullptr) {
    for (size_t ci = b; ci < e; ++ci) {
        Cand& c = C.c[ci];
        double vec = 0.0;
        if (c.vec_mode == 1 && dots) vec = cosine_of(dots[ci - b], Q.mag_q, vec_mags[ci - b]);
        else if (c.vec_mode == 1) vec = row_cosine(Q.qv.data(), Q.qv.size(), Q.mag_q, vec_rows[ci - b], vec_lens[ci - b], vec_mags[ci - b]);
        else if (c.vec_mode == 2) vec = c.vec_score;
        double kw = keyword_score(Q, KS, c, ci, idf, idf_total);
        double final_score = vec * Q.ea + kw * (1 - Q.ea) + c.line_boost;
        c.hit = final_score > 0.01;
        if (c.hit) c.rounded = br::py_round(final_score, 3);
    }
}

// Step 13: idf of the original keywords, and their sum (1.0 when 0).
double idf_weights(const Query& Q, const KeywordSide& KS, size_t N, std::vector<double>& idf) {
    const double total_docs = static_cast<double>(std::max<size_t>(N, 1));
    idf.assign(Q.T.n_orig, 0.0);
    HostSum all;
    for (size_t t = 0; t < Q.T.n_orig; ++t) {
        idf[t] = std::log((total_docs + 1.0) / (static_cast<double>(KS.doc_freq[t]) + 1.0)) + 1.0;
        all.add(idf[t]);
    }
    double total = all.any ? all.value() : 0.0;
    return total == 0.0 ? 1.0 : total;
}

// ------------------------------------------------------------ vector side

// The host's path: the vectors copied block by block under the GIL, scored without it.
void score_host_blocks(const Query& Q, const KeywordSide& KS, Cands& C, std::vector<nb::object>& vec_refs,
                       const std::vector<double>& idf, double idf_total) {
    const size_t N = C.c.size();
    constexpr size_t kBlock = 256;
    std::vector<double> buf, one;
    std::vector<size_t> offs(kBlock), lens(kBlock);
    std::vector<const double*> rows(kBlock);
    std::vector<double> mags(kBlock);
    for (size_t b = 0; b < N; b += kBlock) {
        size_t e = std::min(N, b + kBlock);
        buf.clear();
        for (size_t ci = b; ci < e; ++ci) {
            Cand& c = C.c[ci];
            offs[ci - b] = buf.size();
            lens[ci - b] = 0;
            if (c.vec_mode != 1) continue;
            if (float_list(vec_refs[ci], one)) {
                buf.insert(buf.end(), one.begin(), one.end());
                lens[ci - b] = one.size();
            } else {
                c.vec_mode = 2;
                c.vec_score = host_cosine(Q.query_vector, vec_refs[ci]);
            }
            vec_refs[ci] = nb::object();
        }
        without_gil([&] {
            for (size_t ci = b; ci < e; ++ci) {
                rows[ci - b] = buf.data() + offs[ci - b];
                mags[ci - b] = C.c[ci].vec_mode == 1 ? magnitude(rows[ci - b], lens[ci - b]) : 1.0;
            }
            fuse(Q, KS, C, b, e, idf, idf_total, rows.data(), lens.data(), mags.data());
        });
    }
}

// The kept path: every row is ready; one pass without the GIL.
void score_kept(const Query& Q, const KeywordSide& KS, Cands& C, const std::vector<double>& idf, double idf_total) {
    const size_t N = C.c.size();
    std::vector<const double*> rows(N, nullptr);
    std::vector<size_t> lens(N, 0);
    std::vector<double> mags(N, 1.0);
    for (size_t ci = 0; ci < N; ++ci)
        if (const Row* r = C.rows[ci]) {
            rows[ci] = r->v.data();
            lens[ci] = r->v.size();
            mags[ci] = r->mag;
        }
    // Dot products four rows at a time, and the mix, on a few native threads.
    std::vector<double> dots(N, 0.0);
    auto work = [&](size_t b, size_t e) {
        const double* q = Q.qv.data();
        const size_t nq = Q.qv.size();
        size_t group[4];
        int filled = 0;
        auto flush = [&] {
            const double* rs[4];
            double out[4];
            size_t m = nq;
            for (int k = 0; k < filled; ++k) m = std::min(m, lens[group[k]]);
            bool same = true;
            for (int k = 0; k < filled; ++k) same = same && std::min(nq, lens[group[k]]) == m;
            if (filled == 4 && same) {
                for (int k = 0; k < 4; ++k) rs[k] = rows[group[k]];
                dots4(q, m, rs, out);
                for (int k = 0; k < 4; ++k) dots[group[k]] = out[k];
            } else {
                for (int k = 0; k < filled; ++k) {
                    HostSum d;
                    const size_t mk = std::min(nq, lens[group[k]]);
                    for (size_t i = 0; i < mk; ++i) d.add(q[i] * rows[group[k]][i]);
                    dots[group[k]] = d.value();
                }
            }
            filled = 0;
        };
        for (size_t ci = b; ci < e; ++ci) {
            if (C.c[ci].vec_mode != 1) continue;
            group[filled++] = ci;
            if (filled == 4) flush();
        }
        if (filled) flush();
        fuse(Q, KS, C, b, e, idf, idf_total, rows.data() + b, lens.data() + b, mags.data() + b, dots.data() + b);
    };
    // One part for each 1,024 candidates, at most one for each core.
    const size_t parts = std::min<size_t>(shared::core_helpers() + 1, N / 1024 + 1);
    const size_t per = (N + parts - 1) / parts;
    without_gil([&] {
        shared::run_tasks(parts, parts - 1, [&](size_t t) { work(std::min(N, t * per), std::min(N, (t + 1) * per)); });
    });
}

// ------------------------------------------------------------ hits

// A JSON value as a fresh object: maps and lists copied, everything else shared
// (kept values are never handed out).
nb::object fresh_value(nb::handle v) {
    PyObject* o = v.ptr();
    if (PyDict_CheckExact(o)) {
        if (Py_EnterRecursiveCall(" while copying a chunk")) throw nb::python_error();
        nb::dict out;
        try {
            Py_ssize_t pos = 0;
            PyObject *k, *x;
            while (PyDict_Next(o, &pos, &k, &x))
                if (PyDict_SetItem(out.ptr(), k, fresh_value(x).ptr()) != 0) throw nb::python_error();
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
        return out;
    }
    if (PyList_CheckExact(o)) {
        if (Py_EnterRecursiveCall(" while copying a chunk")) throw nb::python_error();
        Py_ssize_t n = PyList_GET_SIZE(o);
        nb::object out = br::owned(PyList_New(n));
        try {
            for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, fresh_value(PyList_GET_ITEM(o, i)).release().ptr());
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
        return out;
    }
    return nb::borrow(v);
}

// Step 22: the hits that pass, stably sorted, cut to top_k.
nb::list make_hits(const Cands& C, nb::handle top_k, bool fresh) {
    std::vector<uint32_t> order;
    for (size_t ci = 0; ci < C.c.size(); ++ci)
        if (C.c[ci].hit) order.push_back(static_cast<uint32_t>(ci));
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return C.c[a].rounded > C.c[b].rounded; });
    Py_ssize_t k = PyNumber_AsSsize_t(top_k.ptr(), nullptr);
    if (k == -1 && PyErr_Occurred()) throw nb::python_error();
    Py_ssize_t count = static_cast<Py_ssize_t>(order.size());
    Py_ssize_t stop = k >= 0 ? std::min(k, count) : std::max<Py_ssize_t>(count + k, 0);
    nb::list result;
    for (Py_ssize_t i = 0; i < stop; ++i) {
        const Cand& c = C.c[order[static_cast<size_t>(i)]];
        nb::handle chunk(c.chunk);
        nb::dict kept;
        if (PyDict_CheckExact(chunk.ptr())) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(chunk.ptr(), &pos, &key, &value)) {
                int drop = PySequence_Contains(dropped_keys(), key);
                if (drop < 0) throw nb::python_error();
                if (drop) continue;
                nb::object v = fresh ? fresh_value(value) : nb::borrow(value);
                if (PyDict_SetItem(kept.ptr(), key, v.ptr()) != 0) throw nb::python_error();
            }
        } else {
            for_each_item(chunk.attr("items")(), [&](nb::handle kv) {
                nb::object key = kv[0];
                int drop = PySequence_Contains(dropped_keys(), key.ptr());
                if (drop < 0) throw nb::python_error();
                if (!drop) kept[key] = kv[1];
            });
        }
        nb::dict hit;
        hit["file_path"] = C.files[c.file];
        hit["chunk"] = kept;
        hit["score"] = nb::float_(c.rounded);
        result.append(hit);
    }
    return result;
}

// ------------------------------------------------------------ the search

// The kept form for this search: built once per kept list, shared after.
std::shared_ptr<Prepared> prepared_for(const shared::KeptContexts& kc) {
    std::shared_ptr<shared::KeptDerived> d = kc.take_derived();
    if (auto p = std::dynamic_pointer_cast<Prepared>(d)) return p;
    std::shared_ptr<Prepared> p = prepare(kc.list);
    std::shared_ptr<shared::KeptDerived> old = kc.put_derived(p);  // dropped here, with the GIL
    return p;
}

nb::object hybrid_search(nb::handle self, nb::handle agent_id, nb::handle query, nb::handle top_k_arg,
                         nb::handle alpha_arg, nb::handle file_filter, nb::handle route_tokens, nb::handle is_broad,
                         nb::handle file_paths_filter) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(query, "query");
    nb::int_ top_k = br::arg_int_trunc(top_k_arg, "top_k");
    double alpha = br::arg_float(alpha_arg, "alpha");
    br::arg_opt_str(file_filter, "file_filter");
    br::arg_opt_list(route_tokens, "route_tokens");
    br::arg_truth(is_broad);
    br::arg_opt_list(file_paths_filter, "file_paths_filter");
    const Keys& K = keys();

    Query Q;
    analyse_query(self, query, route_tokens, alpha, Q);

    // 9. Load: the store's kept list when the store is the coding store itself
    // and the class's own text bag and decomposition apply.
    nb::object store = nb::getattr(self, "store");
    std::shared_ptr<const shared::KeptContexts> kc;
    const bool own_ops = Q.decompose.is(originals().decompose) &&
                         nb::getattr(self, "_get_chunk_text_bag").is(originals().text_bag);
    if (own_ops)
        if (const shared::KeptContextsApi* api = shared::kept_contexts_api()) kc = api->contexts(store.ptr(), agent_id.ptr());
    nb::object contexts;
    if (!kc) contexts = store.attr("_load_agent_data")(agent_id, nb::handle(K.file_contexts));
    nb::object all_vectors = nb::getattr(self, "yarbow").attr("_load_vectors")(agent_id);
    {
        int t = PyObject_IsTrue(all_vectors.ptr());
        if (t < 0) throw nb::python_error();
        if (!t) all_vectors = nb::dict();
    }

    // 10-11. Filters and candidates.
    FileFilter F(file_filter, file_paths_filter);
    std::shared_ptr<Prepared> P;
    if (kc) {
        P = prepared_for(*kc);
        if (!P->plain) P.reset();  // a shape only the host's path reads (and fails on, where it does)
    }
    prepare_query_values(Q);
    if (P && !Q.lines_native) P.reset();
    if (kc && !P) contexts = br::owned(PySequence_List(kc->list.ptr()));  // read as a fresh load would be
    Cands C;
    Search S;
    nb::list holders;
    std::vector<nb::object> vec_refs;
    if (P) {
        kept_candidates(Q, *P, F, all_vectors, C);
    } else {
        host_candidates(self, Q, contexts, F, all_vectors, S, holders, vec_refs, C);
    }

    // 12-18: words and boosts; 13: idf; 15 and 19-21: vectors and the mix.
    KeywordSide KS;
    keyword_side(Q, C, KS);
    std::vector<double> idf;
    double idf_total = idf_weights(Q, KS, C.c.size(), idf);
    if (P) score_kept(Q, KS, C, idf, idf_total);
    else score_host_blocks(Q, KS, C, vec_refs, idf, idf_total);

    // 22. Order and cut; kept chunks are handed out as fresh copies.
    return make_hits(C, top_k, kc != nullptr);
}

// _get_chunk_text_bag as a set of str.
nb::object text_bag(nb::handle chunk) {
    if (!PyDict_CheckExact(chunk.ptr())) br::raise_arg_type("chunk", "dict", chunk);
    const Keys& K = keys();
    nb::object bag = br::owned(PySet_New(nullptr));
    auto add = [&](nb::handle v) {
        if (PySet_Add(bag.ptr(), v.ptr()) != 0) throw nb::python_error();
    };
    nb::handle empty_list = empty_sequence();
    for_each_item(get_or(chunk, K.keywords, empty_list), [&](nb::handle kw) { add(br::lower(kw)); });
    for (PyObject* key : {K.summary, K.content}) {
        nb::object low = br::lower(get_or(chunk, key, K.empty));
        if (!PyUnicode_Check(low.ptr())) {
            for_each_item(re_findall(low), add);
            continue;
        }
        std::string s = wtf8_of(low);
        word_runs(s, [&](std::string_view w) { add(nb::str(w.data(), w.size())); });
    }
    nb::object name = br::lower(get_or(chunk, K.name, K.empty));
    int t = PyObject_IsTrue(name.ptr());
    if (t < 0) throw nb::python_error();
    if (t) {
        add(name);
        if (!PyUnicode_CheckExact(name.ptr())) br::raise_arg_type("token", "str", name);
        std::vector<std::u32string> parts;
        decompose_u32(br::to_u32(name), parts);
        for (const auto& p : parts) add(br::from_u32(p));
    }
    return bag;
}

}  // namespace

void bind_scoring(nb::class_<Retriever>& cls) {
    // The host objects a search uses are looked up now, at load, so no search
    // ever waits for another thread's first lookup while it holds the GIL.
    keys();
    host();
    findall_fn();
    cls.def(
        "_hybrid_search_chunks",
        [](nb::pointer_and_handle<Retriever> self, nb::handle agent_id, nb::handle query, nb::handle top_k,
           nb::handle alpha, nb::handle file_filter, nb::handle route_tokens, nb::handle is_broad,
           nb::handle file_paths_filter) {
            return hybrid_search(self.h, agent_id, query, top_k, alpha, file_filter, route_tokens, is_broad,
                                 file_paths_filter);
        },
        nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none(), nb::arg("alpha").none(),
        nb::arg("file_filter").none() = nb::none(), nb::arg("route_tokens").none() = nb::none(),
        nb::arg("is_broad").none() = false, nb::arg("file_paths_filter").none() = nb::none(),
        nb::sig("def _hybrid_search_chunks(self, agent_id: str, query: str, top_k: int, alpha: float, "
                "file_filter: str | None = None, route_tokens: list | None = None, is_broad: bool = False, "
                "file_paths_filter: list | None = None) -> list"),
        "Score every stored chunk of the agent against the query and return the best hits.");
    cls.def_static("_get_chunk_text_bag", &text_bag, nb::arg("chunk").none(),
                   nb::sig("def _get_chunk_text_bag(chunk: dict) -> set"),
                   "The lower-cased words of a chunk used for document frequencies.");
}


}  // namespace brivane::quembly
