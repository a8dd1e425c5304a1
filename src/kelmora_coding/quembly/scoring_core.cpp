// What both search paths use: the query's analysis, a chunk's texts, the
// keyword matching and boosts, the vector and line arithmetic, the mix and the
// hits (scoring.h).
#include "scoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "bridge/args.h"
#include "bridge/errors.h"
#include "bridge/log.h"
#include "bridge/py.h"
#include "bridge/pyfmt.h"
#include "bridge/text.h"
#include "shared/tasks.h"

namespace brivane::quembly::scoring {

namespace br = brivane::bridge;
using br::get_or;

namespace {

}  // namespace

// The chunk keys a result leaves out, as a tuple (kept for the process).
static PyObject* dropped_keys() {
    // make_hits tests every key of an exact-dict or mapping chunk against this tuple by equality,
    // so the five names are built once here and not for each hit.
    static PyObject* t = Py_BuildValue("(sssss)", "hash_id", "embedding_id", "vector", "token_count", "language");
    return t;
}

const Keys& keys() { return br::names<Keys>(); }

// Iterated only, so the (immortal) empty tuple does, without allocating for every chunk.
nb::handle empty_sequence() {
    static PyObject* t = PyTuple_New(0);
    return nb::handle(t);
}


PyObject* findall_fn() {
    // The reference is released on purpose. A static nb::object would drop it during static
    // destruction, when the interpreter may already be gone.
    static PyObject* findall = [] {
        nb::object re = nb::module_::import_("re");
        return nb::object(re.attr("findall")).release().ptr();
    }();
    return findall;
}


// The pattern knows lower-case letters only, so text has to be lower-cased before it comes here.
// Anything that is not a str makes findall raise, which is what lower_text relies on.
nb::object re_findall(nb::handle text) {
    return br::owned(PyObject_CallFunction(findall_fn(), "sO", "[a-z0-9_]+", text.ptr()));
}


// The macro reads the str header without checking the type, so callers must know that s is a str
// first.
static bool is_ascii_str(nb::handle s) { return PyUnicode_IS_ASCII(s.ptr()); }


// ------------------------------------------------------------ the query's terms

void QueryTerms::add(nb::handle v, bool in_query_keywords) {
    // The four vectors are parallel, and a term's index is also its bit position in the match
    // masks. A term that is no str therefore still takes a slot, with empty text and zero code
    // points, instead of being skipped.
    text.emplace_back();
    bool s = PyUnicode_Check(v.ptr());
    if (s) wtf8_append_of(text.back(), v);
    is_str.push_back(s);
    in_keywords.push_back(in_query_keywords);
    code_points.push_back(s ? static_cast<size_t>(PyUnicode_GET_LENGTH(v.ptr())) : 0);
}

void QueryTerms::finish() {
    // One 64-bit word holds 64 terms, rounded up: 64 terms need 1 word, 65 need 2. With no terms
    // it stays at 1, so rows and masks are never zero words wide.
    mask_words = std::max<size_t>(1, (text.size() + 63) / 64);
    for (uint32_t i = 0; i < text.size(); ++i) {
        if (!is_str[i]) continue;
        index.emplace(text[i], i);
        const std::string& t = text[i];
        // This is the same alphabet as the pattern in re_findall. A term such as "user.name" can
        // never come out of that pattern as one word, so it goes into index but not into
        // word_index.
        bool w = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (w) {
            word_index.emplace(t, i);
            // For each first byte, a set bit n says that some term starting with it is n bytes
            // long: "get_user" sets bit 8 under 'g'. A length of 64 or more has no bit, and
            // shifting by it would be undefined, so such terms only raise long_words.
            if (t.size() < 64) first_len[static_cast<unsigned char>(t[0])] |= uint64_t(1) << t.size();
            else long_words = true;
        }
    }
}

// ------------------------------------------------------------ candidates

Span TextArena::put_lower(nb::handle s) {
    // A span is an offset and not a pointer, because text may move in memory as it grows. The
    // length is measured after the append, since lower-casing can change the number of bytes.
    Span sp{text.size(), 0};
    append_lower_of(text, s);
    sp.len = text.size() - sp.off;
    return sp;
}

Span TextArena::put_wtf8(std::string_view s) {
    Span sp{text.size(), s.size()};
    text.append(s);
    return sp;
}

void TextArena::give_parts(TokenText& t, const std::vector<std::string>& ps) {
    // The flag is set even when ps is empty, which keeps "has no parts" apart from "parts not
    // worked out here". The parts of one token lie next to each other, so the start and the count
    // describe them fully.
    t.parts_given = true;
    t.parts_at = static_cast<uint32_t>(parts.size());
    t.n_parts = static_cast<uint32_t>(ps.size());
    for (const auto& p : ps) parts.push_back(put_wtf8(p));
}

void TextArena::give_parts_of(TokenText& t, nb::handle result) {
    std::vector<std::string> ps;
    // Items that are no str are skipped, so n_parts can be smaller than the length of result.
    for_each_item(result, [&](nb::handle x) {
        if (PyUnicode_Check(x.ptr())) ps.push_back(wtf8_of(x));
    });
    give_parts(t, ps);
}

Span lower_any(TextArena& a, nb::handle v, bool& is_str, nb::object* lowered) {
    // For an exact str, *lowered receives the value as it was passed in, not its lower-cased form;
    // only the arena copy is lower-cased. A caller that needs the lower-cased object must lower it
    // again, as extract_texts does for the name.
    is_str = true;
    if (PyUnicode_CheckExact(v.ptr())) {
        if (lowered) *lowered = nb::borrow(v);
        return a.put_lower(v);
    }
    // Str subclasses and other types go through their own lower(), which may return something that
    // is no str. That is reported through is_str together with an empty span, not as an error.
    nb::object low = br::lower(v);
    if (lowered) *lowered = low;
    if (!PyUnicode_Check(low.ptr())) {
        is_str = false;
        return Span{};
    }
    return a.put_wtf8(wtf8_of(low));
}

// summary / content: lower() then the word pattern; what is no str fails as the host's findall does.
static Span lower_text(TextArena& a, nb::handle v) {
    bool is_str;
    nb::object low;
    Span sp = lower_any(a, v, is_str, &low);
    // The result is thrown away. The call is made for the exception that findall raises on a value
    // that is no text.
    if (!is_str) re_findall(low);
    return sp;
}

void extract_texts(TextArena& a, Candidate& c, nb::handle chunk, bool native_parts, bool bag_pass) {
    const Keys& K = keys();
    nb::handle empty_list = empty_sequence();
    // A candidate's keywords are one contiguous run in a.keywords, and the count below is taken as
    // the growth since this point. Nothing else may append to that vector in between.
    c.keywords_at = static_cast<uint32_t>(a.keywords.size());
    for_each_item(get_or(chunk, K.keywords, empty_list), [&](nb::handle kw) {
        TokenText t;
        bool is_str;
        t.lower = lower_any(a, kw, is_str);
        if (!native_parts) {
        } else if (!PyUnicode_CheckExact(kw.ptr())) {
            // With native parts wanted, a keyword that is not exactly a str is not decomposed
            // here. The candidate is flagged, and the loop goes on so that the run of keywords
            // stays complete.
            c.keyword_refused = true;
        } else if (is_ascii_str(kw)) {
            // An ASCII keyword keeps its original spelling next to the lower-cased one, while a
            // non-ASCII keyword is decomposed at once and carries its parts. A token has one or
            // the other, never both.
            t.stored = a.put_wtf8(wtf8_of(kw));
        } else {
            std::vector<std::string> ps;
            decompose_str(kw, ps);
            a.give_parts(t, ps);
        }
        if (!is_str) t.lower = Span{};  // a non-text keyword matches no term
        a.keywords.push_back(t);
    });
    c.n_keywords = static_cast<uint32_t>(a.keywords.size()) - c.keywords_at;
    c.summary = lower_text(a, get_or(chunk, K.summary, K.empty));
    nb::object content = get_or(chunk, K.content, K.empty);
    c.content = lower_text(a, content);
    bool is_str;
    nb::object low;
    c.name.lower = lower_any(a, get_or(chunk, K.name, K.empty), is_str, &low);
    // A name whose lowered form is not exactly a str is matched as if it were empty. Without
    // native parts that is the end of it; with them, the truth value below decides whether an
    // error is raised or only the flag is set.
    if (!PyUnicode_CheckExact(low.ptr())) {
        c.name.lower = Span{};
        if (!native_parts) return;
        // The host decomposes a non-empty name in the bag and every name when scoring.
        int t = bag_pass ? PyObject_IsTrue(low.ptr()) : 1;
        if (t < 0) throw nb::python_error();
        if (t) br::raise_arg_type("token", "str", low);
        c.name_refused = true;
    } else if (native_parts && !is_ascii_str(low)) {
        // The parts of the lower-cased name (lower() may change the letters' count or script).
        std::vector<std::string> ps;
        decompose_str(br::lower(low), ps);
        a.give_parts(c.name, ps);
    }
}

// Checks whether a chunk can take the short path of put: keywords missing or an exact list, and
// every text an exact ASCII str. It returns false at the first value that is not, leaving the
// fields half set, so put may run only after true. No references are taken here, so the chunk must
// stay alive and unchanged until then.
bool PlainTexts::look(PyObject* chunk) {
    const Keys& K = keys();
    keywords = br::dict_item_by_text(chunk, K.keywords, nullptr);
    if (keywords && !PyList_CheckExact(keywords)) return false;
    summary = br::dict_item_by_text(chunk, K.summary, K.empty);
    content = br::dict_item_by_text(chunk, K.content, K.empty);
    name = br::dict_item_by_text(chunk, K.name, K.empty);
    if (!br::exact_ascii(summary) || !br::exact_ascii(content) || !br::exact_ascii(name)) return false;
    bytes = static_cast<size_t>(PyUnicode_GET_LENGTH(summary) + PyUnicode_GET_LENGTH(content) +
                                PyUnicode_GET_LENGTH(name));
    const Py_ssize_t nk = keywords ? PyList_GET_SIZE(keywords) : 0;
    for (Py_ssize_t i = 0; i < nk; ++i) {
        PyObject* kw = PyList_GET_ITEM(keywords, i);
        if (!br::exact_ascii(kw)) return false;
        // Keywords count twice because put writes each one lower-cased and as stored. ASCII length
        // equals byte length and lower-casing keeps it, so the total is exact: a summary of 10,
        // content of 100, name of 4 and keywords of 3 and 5 give 114 + 16 = 130.
        bytes += 2 * static_cast<size_t>(PyUnicode_GET_LENGTH(kw));
    }
    return true;
}

void PlainTexts::put(TextArena& a, Candidate& c) const {
    // As extract_texts lays them out: each keyword lower-cased then as stored,
    // the summary, the content and the name lower-cased.
    const Py_ssize_t nk = keywords ? PyList_GET_SIZE(keywords) : 0;
    c.keywords_at = static_cast<uint32_t>(a.keywords.size());
    for (Py_ssize_t i = 0; i < nk; ++i) {
        PyObject* kw = PyList_GET_ITEM(keywords, i);
        // No parts are given and neither refused flag is set, because look has already ruled out
        // non-ASCII and non-str values.
        TokenText t;
        t.lower = a.put_lower(kw);
        t.stored = a.put_wtf8(br::ascii_text(kw));
        a.keywords.push_back(t);
    }
    c.n_keywords = static_cast<uint32_t>(nk);
    c.summary = a.put_lower(summary);
    c.content = a.put_lower(content);
    c.name.lower = a.put_lower(name);
}

// ------------------------------------------------------------ vector scores

namespace {
struct Host {
    PyObject *sum, *mul, *sqrt, *max, *abs_, *map;
};
}  // namespace

static const Host& host() {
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
    double d = 0.0;  // also the answer when the host's arithmetic fails with an ordinary error
    br::report_ordinary([&] {
        Py_ssize_t len = PyObject_Length(c.ptr());
        if (len < 0) throw nb::python_error();
        // An empty vector scores 0 before any arithmetic is tried on the query.
        if (len == 0) return;
        auto sum_of = [&](nb::handle a, nb::handle b) {
            // map stops at the shorter input, so the dot product covers the common prefix while
            // each magnitude covers its whole vector. For [3, 4] and [3, 4, 12] the dot is 25 and
            // the magnitudes are 5 and 13, giving about 0.385.
            nb::object products = br::owned(PyObject_CallFunctionObjArgs(H.map, H.mul, a.ptr(), b.ptr(), nullptr));
            return br::owned(PyObject_CallOneArg(H.sum, products.ptr()));
        };
        auto magnitude = [&](nb::handle v) {
            nb::object m = br::owned(PyObject_CallOneArg(H.sqrt, sum_of(v, v).ptr()));
            // A zero magnitude is replaced by 1.0, so an all-zero vector leads to 0 / x and a
            // score of 0 instead of a division by zero.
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
        // Negative cosines, and NaN, which compares false, leave the score at 0.0.
        if (!pos) return;
        d = PyFloat_AsDouble(s.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    }, [&](nb::python_error&) { d = 0.0; });
    return d;
}

// sqrt(sum of squares) or 1.0 when that is 0.
double magnitude(const double* v, size_t n) {
    HostSum s;
    for (size_t i = 0; i < n; ++i) s.add(v[i] * v[i]);
    // [3, 4] gives 5. The 1.0 for a zero vector matches host_cosine and keeps the product of two
    // magnitudes usable as a divisor.
    double m = std::sqrt(s.value());
    return m == 0.0 ? 1.0 : m;
}

// Exact floats of a list, or false.
bool float_list(nb::handle v, std::vector<double>& out) {
    PyObject* o = v.ptr();
    if (!PyList_CheckExact(o)) return false;
    Py_ssize_t n = PyList_GET_SIZE(o);
    // out is resized before the elements are checked. After a false return it holds leftovers and
    // must not be read; the return value alone says whether it is valid.
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(o, i);
        // One int among the floats is enough to refuse the list: [1, 0.5] returns false. The exact
        // check also has to come before PyFloat_AS_DOUBLE, which does no checking of its own.
        if (!PyFloat_CheckExact(x)) return false;
        out[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(x);
    }
    return true;
}

// ------------------------------------------------------------ line boost

constexpr __int128 kFar = static_cast<__int128>(1) << 100;

// Line numbers as native integers (beyond +-2**100 they are equally far from
// any stored line); false when one is no int.
static bool native_lines(nb::handle list, std::vector<__int128>& out) {
    bool ok = true;
    for_each_item(list, [&](nb::handle x) {
        // The callback does not end the walk, so once an item has failed the remaining ones are
        // passed over here. Items before it are already in out, which is only meaningful after a
        // true return.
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
    // Widening to 128 bits first keeps the subtraction from overflowing. The minimum of 1 covers a
    // chunk that starts and ends on the same line, which would otherwise divide by zero.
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
    // end is asked for its truth value only when start is falsy, the order in which a Python "not
    // start and not end" evaluates. Custom number types may raise in either.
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
        // As in a chained Python comparison, the second test runs only when the first holds, so no
        // comparison is made that the host would skip.
        if (cmp(start, ln, Py_LE) && cmp(ln, end, Py_LE)) {
            nb::object q = br::owned(PyNumber_TrueDivide(nb::float_(20.0).ptr(), span.ptr()));
            // This is min(q, 1.0) written out: 1.0 replaces q only when it is strictly smaller, so
            // a q equal to 1 keeps its own type.
            nb::object tight = cmp(nb::float_(1.0), q, Py_LT) ? nb::object(nb::float_(1.0)) : q;
            nb::object scaled = br::owned(PyNumber_Multiply(nb::float_(0.4).ptr(), tight.ptr()));
            nb::object v = br::owned(PyNumber_Add(nb::float_(0.5).ptr(), scaled.ptr()));
            boost = br::owned(PyObject_CallFunctionObjArgs(H.max, boost.ptr(), v.ptr(), nullptr));
        } else {
            nb::object a = br::owned(PyObject_CallOneArg(H.abs_, br::owned(PyNumber_Subtract(ln.ptr(), start.ptr())).ptr()));
            bool near = cmp(a, ten, Py_LE);
            // The distance to end is computed only when the distance to start is too large, again
            // so that no extra operator of an unusual type is called.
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


// The left word is looked for among the query's keywords and the right one is compared with a
// chunk's type, so plurals lead to the singular type.
const char* const kTypeWords[][2] = {{"class", "class"},       {"classes", "class"},   {"function", "function"},
                                     {"functions", "function"}, {"method", "method"},  {"methods", "method"},
                                     {"module", "module"},     {"modules", "module"}, {"block", "block"},
                                     {"blocks", "block"},      {"import", "import"}};

static double intent_alpha(nb::handle intent, double alpha) {
    static const std::pair<const char*, double> table[] = {
        {"symbol", 0.35}, {"usage", 0.4}, {"broad", 0.45}, {"line", 0.3}};
    for (const auto& [name, a] : table) {
        // The comparison is the host's ==, so an intent that is not a str is allowed and simply
        // matches nothing. The four listed intents give the vector less than half of the mix; any
        // other intent keeps the caller's alpha.
        int eq = PyObject_RichCompareBool(intent.ptr(), nb::str(name).ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return a;
    }
    return alpha;
}

static void warn_embedding(nb::handle query, nb::python_error& e) {
    nb::object text = br::owned(PyObject_Str(e.value().ptr()));
    nb::str msg = nb::str("Embedding generation failed for query '{}': {}")
                      .format(escape_controls(query), escape_controls(text));
    br::log_with(nb::getattr(home_module(), "logger"), br::LogLevel::warning, msg);
}


void analyse_query(nb::handle self, nb::handle query, nb::handle route_tokens, double alpha, QueryAnalysis& qa) {
    const Keys& K = keys();
    // The intent.
    qa.intent = self.attr("_detect_query_intent")(query);

    // The query's embedding.
    qa.query_vector = nb::list();
    // query_vector is assigned last, so when the embedding fails with an ordinary error it stays
    // the empty list set above. prepare_query_values then sets has_vector to false, and the search
    // goes on with keywords and lines after a warning.
    br::report_ordinary(
        [&] {
            nb::object emb = nb::getattr(self, "embedding_client").attr("embed")(query);
            // Array types such as NumPy's offer tolist, which turns them into lists of Python
            // floats. Without that step float_list would refuse them and every chunk would go
            // through the slower host_cosine.
            int has = PyObject_HasAttrStringWithError(emb.ptr(), "tolist");
            if (has < 0) throw nb::python_error();
            qa.query_vector = has ? nb::object(emb.attr("tolist")()) : emb;
        },
        [&](nb::python_error& e) { warn_embedding(query, e); });

    // The query's keywords, their expansion and the line numbers it names.
    static PyObject* punct = PyUnicode_InternFromString("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
    nb::object keywords = br::owned(PySet_New(nullptr));
    qa.decompose = self.attr("_decompose_compound");
    nb::object words = br::owned(PyObject_CallMethod(query.ptr(), "split", nullptr));
    for (nb::handle word : nb::borrow<nb::list>(words)) {
        // Only the ends are stripped, and the underscore is among the stripped characters:
        // "__init__," becomes "init", while "user.name" keeps its dot and is left to the
        // decomposition.
        nb::object w = br::owned(PyObject_CallMethod(br::lower(word).ptr(), "strip", "O", punct));
        // The stop-word test sees the whole word. Parts that the decomposition adds afterwards are
        // not tested again.
        if (PyUnicode_GET_LENGTH(w.ptr()) == 0 || is_stop_word(wtf8_of(w))) continue;
        if (PySet_Add(keywords.ptr(), w.ptr()) != 0) throw nb::python_error();
        keywords.attr("update")(qa.decompose(w));
    }
    br::check_status(PySet_Discard(keywords.ptr(), K.empty));
    // The copy has to be taken before the expansion. Concepts and route pieces added later then
    // count as expanded terms only and do not enlarge the number that the summary and content
    // shares are divided by.
    qa.original_keywords = br::owned(PySet_New(keywords.ptr()));
    keywords = self.attr("_expand_concepts")(keywords);
    qa.line_numbers = self.attr("_extract_line_numbers")(query);

    // Route patterns.
    if (!route_tokens.is_none() && PyList_GET_SIZE(route_tokens.ptr()) > 0) {
        nb::object add = keywords.attr("add");
        for_each_item(route_tokens, [&](nb::handle rt) {
            nb::object clean = br::owned(PyObject_CallMethod(rt.ptr(), "strip", "O", punct));
            nb::object low = br::lower(clean);
            qa.route_patterns.push_back(PyUnicode_Check(low.ptr()) ? wtf8_of(low) : std::string());
            // A token "/api/users/" is stripped to "api/users". The whole is kept as a route
            // pattern to look for in the texts, and the pieces "api" and "users" become keywords.
            nb::object pieces = br::owned(PyObject_CallMethod(clean.ptr(), "split", "s", "/"));
            for_each_item(pieces, [&](nb::handle p) {
                int t = PyObject_IsTrue(p.ptr());
                if (t < 0) throw nb::python_error();
                if (!t || (PyUnicode_Check(p.ptr()) && is_stop_word(wtf8_of(p)))) return;
                add(br::lower(p));
            });
        });
    }
    qa.keywords = keywords;

    // The terms: original_query_keywords first, then the rest of query_keywords.
    QueryTerms& terms = qa.terms;
    // Original terms must come first: match_keywords and idf_weights treat every index below
    // n_original as an original keyword.
    for_each_item(qa.original_keywords, [&](nb::handle t) {
        // The expansion returns its own set and may leave an original out. Such a term keeps its
        // slot and still counts for document frequency and for summary and content hits, but not
        // in keyword_score's overlap.
        int in = PySequence_Contains(keywords.ptr(), t.ptr());
        if (in < 0) throw nb::python_error();
        terms.add(t, in != 0);
    });
    terms.n_original = terms.text.size();
    qa.n_original = PySet_GET_SIZE(qa.original_keywords.ptr());
    for_each_item(keywords, [&](nb::handle t) {
        int in = PySet_Contains(qa.original_keywords.ptr(), t.ptr());
        if (in < 0) throw nb::python_error();
        if (!in) terms.add(t, true);
    });
    terms.finish();
    Py_ssize_t qk_len = PyObject_Length(keywords.ptr());
    if (qk_len < 0) throw nb::python_error();
    qa.have_keywords = qk_len > 0;
    for (const auto& tw : kTypeWords) {
        uint32_t i = terms.find(tw[0]);
        if (i != QueryTerms::none && terms.in_keywords[i]) qa.mention_types.push_back(tw[1]);
    }
    // Word pairs of the query for the summary test.
    nb::object lw = br::owned(PyObject_CallMethod(br::lower(query).ptr(), "split", nullptr));
    std::vector<std::string> q_words;
    for (nb::handle w : nb::borrow<nb::list>(lw)) {
        std::string s = wtf8_of(w);
        // Stop words go before the pairs are formed, so the words on both sides of one become
        // neighbours. Punctuation is not stripped here, unlike in the keywords above.
        if (!is_stop_word(s)) q_words.push_back(std::move(s));
    }
    // "parse config file" gives "parse config" and "config file". Writing the bound as i + 1 <
    // size avoids size() - 1, which would wrap around for an empty list.
    for (size_t i = 0; i + 1 < q_words.size(); ++i) qa.word_pairs.push_back(q_words[i] + " " + q_words[i + 1]);
    qa.vector_weight = intent_alpha(qa.intent, alpha);
}

void prepare_query_values(QueryAnalysis& qa) {
    // Needs the results of analyse_query. A vector that is present but not a plain list of floats
    // leaves vector_is_floats false, which makes classify_vector score each chunk through
    // host_cosine.
    int t = PyObject_IsTrue(qa.query_vector.ptr());
    if (t < 0) throw nb::python_error();
    qa.has_vector = t != 0;
    qa.vector_is_floats = qa.has_vector && float_list(qa.query_vector, qa.vector);
    qa.vector_magnitude = qa.vector_is_floats ? magnitude(qa.vector.data(), qa.vector.size()) : 1.0;
    int lt = PyObject_IsTrue(qa.line_numbers.ptr());
    if (lt < 0) throw nb::python_error();
    qa.has_lines = lt != 0;
    // Without line numbers this is true, because there is nothing that the native arithmetic could
    // not handle.
    qa.lines_native = qa.has_lines ? native_lines(qa.line_numbers, qa.lines) : true;
}


FileFilter::FileFilter(nb::handle file_filter, nb::handle file_paths_filter) {
    nb::object os_path = nb::module_::import_("os.path");
    normpath = os_path.attr("normpath");
    basename = os_path.attr("basename");
    // None and an empty list both leave path_filter unset, which passes reads as "no filter"
    // rather than "nothing allowed". The same goes for an empty file_filter and name_filter.
    if (!file_paths_filter.is_none() && PyList_GET_SIZE(file_paths_filter.ptr()) > 0) {
        path_filter = br::owned(PySet_New(nullptr));
        for_each_item(file_paths_filter, [&](nb::handle p) {
            if (PySet_Add(path_filter.ptr(), normpath(p).ptr()) != 0) throw nb::python_error();
        });
    }
    if (!file_filter.is_none() && PyUnicode_GET_LENGTH(file_filter.ptr()) > 0) {
        nb::object sep = os_path.attr("sep");
        // Both kinds of slash become the platform's separator, so on POSIX "src\Api/User.py" is
        // compared as "src/api/user.py".
        name_filter = br::lower(nb::str(file_filter).attr("replace")("/", sep).attr("replace")("\\", sep));
        base_filter = basename(name_filter);
    }
}

bool FileFilter::passes(nb::handle fp) const {
    if (path_filter.is_valid()) {
        // Listed paths must match whole after normpath, with upper and lower case kept. The name
        // filter below is looser, and a path has to pass both when both are set.
        int in = PySet_Contains(path_filter.ptr(), normpath(fp).ptr());
        if (in < 0) throw nb::python_error();
        if (!in) return false;
    }
    if (name_filter.is_valid()) {
        nb::object path_lower = br::lower(fp);
        int in = PySequence_Contains(path_lower.ptr(), name_filter.ptr());
        if (in < 0) throw nb::python_error();
        // When the filter is not part of the path, its last component is tried against the path's
        // last component. "old/user.py" therefore still accepts "src/user.py".
        if (!in) {
            in = PySequence_Contains(basename(path_lower).ptr(), base_filter.ptr());
            if (in < 0) throw nb::python_error();
            if (!in) return false;
        }
    }
    return true;
}

// ------------------------------------------------------------ keyword matching

// `needle` occurs in `text` (long texts are searched by the C library's
// substring search, which skips ahead far better than a scan for the first byte).
static bool holds(std::string_view text, std::string_view needle) {
    // An empty needle is in every text, as with Python's "in".
    if (needle.empty()) return true;
    if (text.size() < needle.size()) return false;
    return memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

void match_keywords(const QueryAnalysis& qa, CandidateSet& cs, const WordMatcher& matcher, KeywordMatches& km) {
    const QueryTerms& terms = qa.terms;
    const size_t n = cs.list.size();
    const size_t words = km.mask_words = terms.mask_words;
    const size_t n_terms = terms.text.size();
    // Each candidate owns a row of words entries starting at ci * words. With 70 terms a row is 2
    // words wide, and candidate 3 starts at entry 6.
    km.text_masks.assign(n * words, 0);
    km.keyword_mask.assign(words, 0);
    km.original_mask.assign(words, 0);
    for (size_t t = 0; t < n_terms; ++t) {
        if (terms.in_keywords[t]) set_bit(km.keyword_mask.data(), static_cast<uint32_t>(t));
        if (t < terms.n_original) set_bit(km.original_mask.data(), static_cast<uint32_t>(t));
    }
    km.doc_freq.assign(terms.n_original, 0);
    const uint64_t* original_mask = km.original_mask.data();
    const double n_original = static_cast<double>(qa.n_original);
    // Candidates in blocks on a few native threads; each block counts its own
    // document frequencies, added up in block order after.
    constexpr size_t kBlock = 1024;
    const size_t blocks = (n + kBlock - 1) / kBlock;
    // The outer vector gets its full size before the tasks start. Each task then writes only its
    // own element, its own candidates and their mask rows, so no lock is needed.
    std::vector<std::vector<uint32_t>> block_freq(blocks);
    auto run_block = [&](size_t blk) {
        std::vector<uint32_t>& doc_freq = block_freq[blk];
        doc_freq.assign(terms.n_original, 0);
        // The buffers are made once per block and cleared for each candidate, which spares an
        // allocation per chunk. A buffer left uncleared would carry hits over to the next
        // candidate.
        std::vector<uint64_t> bag(words), summ(words), cont(words);
        std::vector<std::string> scratch;
        std::vector<uint32_t> name_parts;
        for (size_t ci = blk * kBlock; ci < std::min(n, (blk + 1) * kBlock); ++ci) {
            Candidate& c = cs.list[ci];
            uint64_t* text = &km.text_masks[ci * words];
            std::fill(bag.begin(), bag.end(), 0);
            std::fill(summ.begin(), summ.end(), 0);
            std::fill(cont.begin(), cont.end(), 0);
            name_parts.clear();
            WordMasks m{bag.data(), text, summ.data(), cont.data(), QueryTerms::none, &name_parts, &scratch};
            matcher.match(ci, c, m);
            std::string_view summary = c.view(c.summary), content = c.view(c.content);
            std::string_view name = c.view(c.name.lower);
            const uint32_t name_term = m.name_term;
            if (!name.empty()) {
                set_bit(bag.data(), name_term);
                set_bit(text, name_term);
            }
            // Two masks are kept apart: bag feeds the document frequencies and text feeds the
            // keyword score. Name parts enter text in any case but enter bag only when the name is
            // not empty.
            for (uint32_t i : name_parts) {
                if (!name.empty()) set_bit(bag.data(), i);
                set_bit(text, i);
            }
            for (size_t w = 0; w < words; ++w) {
                bag[w] |= summ[w] | cont[w];
                text[w] |= summ[w] | cont[w];
            }
            // A bag supplied with the candidate replaces the computed one, and only for the
            // document frequencies. text, which scores this candidate, is left as matched.
            if (c.bag_given) {
                std::fill(bag.begin(), bag.end(), 0);
                for (uint32_t b = 0; b < c.n_bag; ++b) set_bit(bag.data(), (*cs.bag_terms)[c.bag_at + b]);
            }
            for (size_t t = 0; t < terms.n_original; ++t)
                if (get_bit(bag.data(), t)) ++doc_freq[t];
            c.has_content = !content.empty();
            for (size_t w = 0; w < words; ++w) {
                // The hits are added to the candidate's counters and not assigned, so the counters
                // must be zero on entry; a second run over the same candidates would count twice.
                c.summary_hits += static_cast<uint32_t>(__builtin_popcountll(summ[w] & original_mask[w]));
                if (c.has_content) c.content_hits += static_cast<uint32_t>(__builtin_popcountll(cont[w] & original_mask[w]));
            }
            // This stands before the skip for queries without keywords because mix adds the line
            // boost in either case. A boost that was supplied is left alone.
            if (!c.line_boost_given) c.line_boost = native_line_boost(c.start, c.end, qa.lines);
            if (!qa.have_keywords) continue;
            // The name: equal to a keyword, one of its parts equal, or a keyword inside it.
            double name_boost = 0.0;
            // The first case that applies wins. With the keyword "user", a name "user" gives 0.8,
            // a name with "user" among its parts 0.5 and "superuser" 0.4. The last test must skip
            // terms that are no str, since their text is empty and would be found in every name.
            if (name_term != QueryTerms::none && terms.in_keywords[name_term]) name_boost = 0.8;
            else if (std::any_of(name_parts.begin(), name_parts.end(),
                                 [&](uint32_t i) { return i != QueryTerms::none && terms.in_keywords[i]; }))
                name_boost = 0.5;
            else
                for (size_t t = 0; t < n_terms; ++t)
                    if (terms.in_keywords[t] && terms.is_str[t] && name.find(terms.text[t]) != name.npos) {
                        name_boost = 0.4;
                        break;
                    }
            c.boosts.name = name_boost;
            // Two of four original keywords in the summary give 2 / 4 * 0.4 = 0.2. With no
            // original keywords there can be no hits, so the division by n_original is never
            // reached with zero.
            if (c.summary_hits) c.boosts.summary = static_cast<double>(c.summary_hits) / n_original * 0.4;
            if (c.has_content && c.content_hits)
                c.boosts.content = std::min(static_cast<double>(c.content_hits) / n_original * 0.35, 0.35);
            // One matching pattern is enough, and further ones add nothing. The phrase boost below
            // works the same way.
            for (const auto& rp : qa.route_patterns)
                if (holds(content, rp) || holds(summary, rp)) {
                    c.boosts.route = 0.6;
                    break;
                }
            std::string_view ctype = c.view(c.type);
            if (!qa.mention_types.empty() && c.type_is_str && !ctype.empty() &&
                std::find(qa.mention_types.begin(), qa.mention_types.end(), ctype) != qa.mention_types.end())
                c.boosts.type = 0.2;
            // For "userservice.get" the parent is "userservice". It counts when it is a keyword
            // itself or contains one of at least 4 characters, so "user" qualifies and "get" would
            // be too short. Length is taken in code points, so that a letter of several bytes
            // counts once.
            size_t dot = name.find('.');
            if (dot != name.npos) {
                std::string_view parent = name.substr(0, dot);
                uint32_t pi = terms.find(parent);
                bool related = pi != QueryTerms::none && terms.in_keywords[pi];
                for (size_t t = 0; !related && t < n_terms; ++t)
                    related = terms.in_keywords[t] && terms.is_str[t] && terms.code_points[t] >= 4 &&
                              parent.find(terms.text[t]) != parent.npos;
                if (related) c.boosts.parent = 0.3;
            }
            for (const auto& pr : qa.word_pairs)
                if (holds(summary, pr)) {
                    c.boosts.phrase = 0.25;
                    break;
                }
        }
    };
    // The tasks run without the GIL, so run_block and the matcher it calls must work on the native
    // copies alone and must not touch a Python object.
    without_gil([&] { shared::run_tasks(blocks, shared::core_helpers(), run_block); });
    for (const auto& f : block_freq)
        for (size_t t = 0; t < f.size(); ++t) km.doc_freq[t] += f[t];
}

IdfWeights idf_weights(const QueryAnalysis& qa, const KeywordMatches& km, size_t n) {
    IdfWeights w;
    const double total_docs = static_cast<double>(std::max<size_t>(n, 1));
    w.idf.assign(qa.terms.n_original, 0.0);
    HostSum all;
    for (size_t t = 0; t < qa.terms.n_original; ++t) {
        // Rare terms weigh more. With n = 9, a term in no chunk gets ln(10 / 1) + 1, about 3.30,
        // and one in all nine gets ln(1) + 1 = 1. Adding 1 to both counts avoids a division by
        // zero for a term that is found nowhere.
        w.idf[t] = std::log((total_docs + 1.0) / (static_cast<double>(km.doc_freq[t]) + 1.0)) + 1.0;
        all.add(w.idf[t]);
    }
    double total = all.any ? all.value() : 0.0;
    // A query without original keywords has a total of 0, which is replaced by 1.0 because
    // keyword_score divides by it.
    w.total = total == 0.0 ? 1.0 : total;
    return w;
}

// ------------------------------------------------------------ the mix

namespace {

// The keyword score of candidate ci: the idf share of the original keywords it
// holds, credit for expanded ones, and its boosts.
double keyword_score(const QueryAnalysis& qa, const KeywordMatches& km, const Candidate& c, size_t ci,
                     const IdfWeights& w) {
    if (!qa.have_keywords) return 0.0;
    const size_t words = km.mask_words;
    const uint64_t* text = &km.text_masks[ci * words];
    double base = 0.0;
    bool any = false;
    HostSum idf_sum;
    size_t expanded = 0;
    for (size_t i = 0; i < words; ++i) {
        uint64_t ov = text[i] & km.keyword_mask[i];
        if (!ov) continue;
        any = true;
        // Terms outside the original mask are only counted. Original terms are walked bit by bit,
        // because each adds its own idf.
        expanded += static_cast<size_t>(__builtin_popcountll(ov & ~km.original_mask[i]));
        uint64_t o = ov & km.original_mask[i];
        while (o) {
            size_t t = i * 64 + static_cast<size_t>(__builtin_ctzll(o));
            idf_sum.add(w.idf[t]);
            // Clears the lowest set bit, so the loop runs once per matching term and in rising
            // term order.
            o &= o - 1;
        }
    }
    if (any) {
        // With two original keywords of equal idf, one of them present, and two expanded terms
        // present, the share is 0.5 and the credit 0.6, so the base is 0.35 + 0.06 = 0.41.
        double share = (idf_sum.any ? idf_sum.value() : 0.0) / w.total;
        double credit = static_cast<double>(expanded) * 0.3;
        base = std::min(share * 0.7 + credit * 0.1, 1.0);
    }
    const Boosts& b = c.boosts;
    double sum = base;
    // The boosts are added one by one in a fixed order, since a different order could change the
    // last bits of a floating-point sum. The cap at 1.0 applies after all of them.
    for (double x : {b.name, b.summary, b.content, b.route, b.type, b.parent, b.phrase}) sum = sum + x;
    return std::min(sum, 1.0);
}

}  // namespace

void classify_vector(const QueryAnalysis& qa, nb::object vec, Candidate& c, nb::object& row_source) {
    int vt = PyObject_IsTrue(vec.ptr());
    if (vt < 0) throw nb::python_error();
    // An empty vector on either side leaves the candidate's vector state as it was.
    if (!(qa.has_vector && vt)) return;
    if (qa.vector_is_floats && PyList_CheckExact(vec.ptr())) {
        // Only the outer type is known here; the elements of the list have not been checked. The
        // list is handed back through row_source, and its score comes later from the dot products
        // given to mix.
        c.vector = VectorScore::row;
        row_source = std::move(vec);
    } else {
        c.vector = VectorScore::given;
        c.vector_score = host_cosine(qa.query_vector, vec);
    }
}

double dot_product(const double* q, const double* c, size_t m) {
    HostSum d;
    // m must not exceed the length of either array; nothing here checks it.
    for (size_t i = 0; i < m; ++i) d.add(q[i] * c[i]);
    return d.value();
}

// The cosine from a dot product and the two magnitudes.
double cosine_of(double dot, double mag_q, double mag_c) {
    double den = mag_q * mag_c;
    if (den == 0.0) return 0.0;  // the host's ZeroDivisionError, caught
    double s = dot / den;
    // Negative similarity and NaN both end as 0, as in host_cosine.
    return s > 0.0 ? s : 0.0;
}

void mix(const QueryAnalysis& qa, const KeywordMatches& km, CandidateSet& cs, size_t b, size_t e,
         const IdfWeights& idf, const double* dots, const double* row_magnitudes) {
    for (size_t ci = b; ci < e; ++ci) {
        Candidate& c = cs.list[ci];
        double vec = 0.0;
        // dots and row_magnitudes cover the range from b to e only, hence the shifted index. They
        // are read just for candidates in the row state, so the other entries need no value.
        if (c.vector == VectorScore::row) vec = cosine_of(dots[ci - b], qa.vector_magnitude, row_magnitudes[ci - b]);
        else if (c.vector == VectorScore::given) vec = c.vector_score;
        double kw = keyword_score(qa, km, c, ci, idf);
        // The line boost comes on top of the weighted mix and is not capped. With vec 0.8, weight
        // 0.45, kw 0.5 and line boost 0.7 the score is 0.36 + 0.275 + 0.7 = 1.335.
        double final_score = vec * qa.vector_weight + kw * (1 - qa.vector_weight) + c.line_boost;
        // The threshold looks at the unrounded score, and NaN fails it. rounded is set only for
        // hits, so it must not be read for other candidates.
        c.hit = final_score > 0.01;
        if (c.hit) c.rounded = br::py_round(final_score, 3);
    }
}

// ------------------------------------------------------------ hits

// A JSON value as a fresh object: maps and lists copied, everything else shared
// (kept values are never handed out).
static nb::object fresh_value(nb::handle v) {
    PyObject* o = v.ptr();
    if (PyDict_CheckExact(o)) {
        // Deeply nested values raise RecursionError instead of exhausting the native stack. Each
        // successful enter needs exactly one leave, which is why the catch block repeats it before
        // rethrowing.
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
            // PyList_SET_ITEM takes over the reference, hence the release. If a nested copy
            // throws, the slots not yet filled are still null, which a list accepts when it is
            // freed.
            for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, fresh_value(PyList_GET_ITEM(o, i)).release().ptr());
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
        return out;
    }
    // Tuples, subclasses of dict or list and all scalar values are shared, not copied.
    return nb::borrow(v);
}

// The hits that pass, stably sorted, cut to top_k.
nb::list make_hits(const CandidateSet& cs, nb::handle top_k, bool fresh) {
    std::vector<uint32_t> order;
    for (size_t ci = 0; ci < cs.list.size(); ++ci)
        if (cs.list[ci].hit) order.push_back(static_cast<uint32_t>(ci));
    // The sort uses the rounded score, so 0.7304 and 0.7296 tie at 0.73 and keep their candidate
    // order. An unstable sort could swap them.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return cs.list[a].rounded > cs.list[b].rounded; });
    // With no exception type given, a top_k too large for Py_ssize_t is clamped instead of
    // raising.
    Py_ssize_t k = PyNumber_AsSsize_t(top_k.ptr(), nullptr);
    if (k == -1 && PyErr_Occurred()) throw nb::python_error();
    Py_ssize_t count = static_cast<Py_ssize_t>(order.size());
    // Follows Python slicing as in hits[:k]. With 10 hits, 3 keeps 3, -3 keeps the first 7 and -20
    // keeps none.
    Py_ssize_t stop = k >= 0 ? std::min(k, count) : std::max<Py_ssize_t>(count + k, 0);
    nb::list result;
    for (Py_ssize_t i = 0; i < stop; ++i) {
        const Candidate& c = cs.list[order[static_cast<size_t>(i)]];
        nb::handle chunk(c.chunk);
        // Each hit gets a dict of its own, so adding or removing keys in a result does not change
        // the stored chunk. Nested maps and lists are still shared unless fresh is set.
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
            // Chunks that are not exact dicts are read through their own items(), because
            // PyDict_Next would bypass an overridden one. The fresh flag has no effect on this
            // path.
            for_each_item(chunk.attr("items")(), [&](nb::handle kv) {
                nb::object key = kv[0];
                int drop = PySequence_Contains(dropped_keys(), key.ptr());
                if (drop < 0) throw nb::python_error();
                if (!drop) kept[key] = kv[1];
            });
        }
        nb::dict hit;
        hit["file_path"] = cs.files[c.file];
        hit["chunk"] = kept;
        hit["score"] = nb::float_(c.rounded);
        result.append(hit);
    }
    return result;
}


void prepare_host_objects() {
    // Builds the function-local statics ahead of use, so a failing import or attribute lookup
    // shows up here and not in the middle of a search.
    keys();
    host();
    findall_fn();
}

}  // namespace brivane::quembly::scoring
