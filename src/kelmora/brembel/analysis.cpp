// Query analysis: the query-analysis map, the stop words, the time phrases and
// the complexity estimate.
//
// Words are the host's str.split() (any Unicode white space, empty pieces
// dropped, punctuation kept); lower case is the host's str.lower(); a person
// starts with a character that the host's Unicode database calls upper case
// (str.isupper() of that one character).  Time phrases are searched with the
// host's regular expressions (Unicode word boundaries and case folding), and
// the window comes from one datetime.now() reading, whole days subtracted
// with timedelta, written with isoformat().
//
// The complexity terms are doubles added one by one in the order of the rule
// (compiled without contraction), each capped as min(term, cap) is.
#include "brembel.h"

#include "bridge/args.h"
#include "bridge/call.h"
#include "bridge/py.h"

#include <array>

namespace brivane::brembel {

namespace br = brivane::bridge;

namespace {

constexpr std::array<const char*, 103> kStopwords = {
    "a",     "an",      "the",     "is",       "are",    "was",     "were",  "be",    "been",  "being",
    "have",  "has",     "had",     "do",       "does",   "did",     "will",  "would", "could", "should",
    "may",   "might",   "must",    "shall",    "can",    "need",    "to",    "of",    "in",    "for",
    "on",    "with",    "at",      "by",       "from",   "as",      "what",  "when",  "where", "why",
    "how",   "who",     "which",   "that",     "this",   "these",   "those", "and",   "but",   "or",
    "if",    "because", "until",   "while",    "about",  "against", "i",    "me",    "my",    "we",
    "our",   "you",     "your",    "he",       "him",    "his",     "she",   "her",   "it",    "its",
    "they",  "them",    "their",   "am",       "all",    "each",    "few",   "more",  "most",  "other",
    "some",  "such",    "no",      "nor",      "not",    "only",    "own",   "same",  "so",    "than",
    "too",   "very",    "just",    "user",     "agent",  "tell",    "know",  "remember", "recall", "find",
    "search", "get",    "show"};

constexpr std::array<const char*, 7> kQuestionWords = {"what", "when", "where", "why", "how", "who", "which"};

struct TimePhrase {
    const char* pattern;
    const char* type;
    int days;
};
constexpr std::array<TimePhrase, 7> kTimePhrases = {{
    {"\\btoday\\b", "today", 0},
    {"\\byesterday\\b", "yesterday", 1},
    {"\\blast\\s+week\\b", "last_week", 7},
    {"\\blast\\s+month\\b", "last_month", 30},
    {"\\bthis\\s+week\\b", "this_week", 7},
    {"\\bthis\\s+month\\b", "this_month", 30},
    {"\\brecent(ly)?\\b", "recent", 7},
}};

// Host objects made once and kept for the life of the process.
struct Host {
    std::array<PyObject*, 103> stopwords;
    PyObject* stopword_set;             // a frozenset of them, for membership only
    std::array<PyObject*, 7> question_words;
    std::array<PyObject*, 7> patterns;  // compiled with re.IGNORECASE
    std::array<PyObject*, 7> types;
    std::array<PyObject*, 7> spans;     // timedelta(days=N)
    PyObject* now;                      // datetime.datetime.now
};

PyObject* keep(nb::object o) { return o.release().ptr(); }

const Host& host() {
    static const Host h = [] {
        Host r;
        for (size_t i = 0; i < kStopwords.size(); ++i) r.stopwords[i] = br::intern(kStopwords[i]);
        r.stopword_set = PyFrozenSet_New(nullptr);
        for (PyObject* w : r.stopwords) PySet_Add(r.stopword_set, w);
        for (size_t i = 0; i < kQuestionWords.size(); ++i)
            r.question_words[i] = br::intern(kQuestionWords[i]);
        nb::module_ re = nb::module_::import_("re");
        nb::object ignorecase = re.attr("IGNORECASE");
        nb::module_ dt = nb::module_::import_("datetime");
        nb::object timedelta = dt.attr("timedelta");
        for (size_t i = 0; i < kTimePhrases.size(); ++i) {
            r.patterns[i] = keep(re.attr("compile")(kTimePhrases[i].pattern, ignorecase));
            r.types[i] = br::intern(kTimePhrases[i].type);
            r.spans[i] = keep(timedelta(nb::arg("days") = kTimePhrases[i].days));
        }
        r.now = keep(dt.attr("datetime").attr("now"));
        return r;
    }();
    return h;
}

// The class's own _get_stopwords (set when the class is bound).
PyObject* g_own_get_stopwords = nullptr;

// The stop words `self._get_stopwords()` gives, for membership tests.  When
// the instance resolves the name to the class's own method, the set it would
// build is the fixed one, so the kept frozenset stands in for it; an override
// on the instance or in a subclass is called.
nb::object stopwords_of(nb::handle self) {
    nb::object bound = br::attr(self, keys().m_get_stopwords);
    if (PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
        PyMethod_GET_FUNCTION(bound.ptr()) == g_own_get_stopwords)
        return nb::borrow(host().stopword_set);
    return br::owned(PyObject_CallNoArgs(bound.ptr()));
}

bool contains_text(nb::handle text, PyObject* sub) {
    int r = PyUnicode_Contains(text.ptr(), sub);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Number of words str.split() gives.
Py_ssize_t word_count(nb::handle s) {
    PyObject* o = s.ptr();
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    Py_ssize_t count = 0;
    bool in_word = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        bool space = Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i));
        if (!space && !in_word) ++count;
        in_word = !space;
    }
    return count;
}

}  // namespace

nb::object get_stopwords() {
    nb::object s = br::owned(PySet_New(nullptr));
    for (PyObject* w : host().stopwords) br::check_status(PySet_Add(s.ptr(), w));
    return s;
}

nb::object extract_time_filter(nb::handle query) {
    br::arg_str(query, "query");
    const Host& h = host();
    for (size_t i = 0; i < kTimePhrases.size(); ++i) {
        PyObject* args[] = {h.patterns[i], query.ptr()};
        nb::object m =
            br::owned(PyObject_VectorcallMethod(keys().m_search, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (m.is_none()) continue;
        nb::object now = br::owned(PyObject_CallNoArgs(h.now));
        nb::object start = br::owned(PyNumber_Subtract(now.ptr(), h.spans[i]));
        nb::dict out;
        br::set_item(out, keys().type, nb::handle(h.types[i]));
        br::set_item(out, keys().start, br::call_method(start, keys().m_isoformat, {}));
        br::set_item(out, keys().end, br::call_method(now, keys().m_isoformat, {}));
        return out;
    }
    return nb::none();
}

nb::object analyze_query(nb::handle self, nb::handle query) {
    br::arg_str(query, "query");
    const Keys& k = keys();
    nb::object low = br::lower(query);
    nb::object low_words = br::owned(PyUnicode_Split(low.ptr(), nullptr, -1));

    nb::list persons;
    nb::object words = br::owned(PyUnicode_Split(query.ptr(), nullptr, -1));
    for (nb::handle w : words) {
        PyObject* o = w.ptr();
        if (PyUnicode_GET_LENGTH(o) == 0 || !Py_UNICODE_ISUPPER(PyUnicode_READ_CHAR(o, 0))) continue;
        if (PyUnicode_GET_LENGTH(o) <= 1) continue;
        nb::object wl = br::lower(w);
        nb::object stop = stopwords_of(self);
        int in = PySequence_Contains(stop.ptr(), wl.ptr());
        if (in < 0) throw nb::python_error();
        if (!in) persons.append(w);
    }

    nb::object time_filter = br::call_method(self, k.m_extract_time_filter, {low});
    nb::object stop = stopwords_of(self);
    nb::list keywords;
    for (nb::handle w : low_words) {
        int in = PySequence_Contains(stop.ptr(), w.ptr());
        if (in < 0) throw nb::python_error();
        if (!in && PyUnicode_GET_LENGTH(w.ptr()) > 2) keywords.append(w);
    }
    nb::object complexity = br::call_method(self, k.m_estimate_complexity, {query, keywords, persons, time_filter});

    nb::dict out;
    br::set_item(out, k.keywords, keywords);
    br::set_item(out, k.persons, persons);
    br::set_item(out, k.time_filter, time_filter);
    br::set_item(out, k.entities, nb::list());
    br::set_item(out, k.complexity, complexity);
    br::set_item(out, k.original_query, query);
    return out;
}

nb::object estimate_complexity(nb::handle query, nb::handle keywords, nb::handle persons, nb::handle time_filter) {
    br::arg_str(query, "query");
    br::arg_list(keywords, "keywords");
    br::arg_list(persons, "persons");
    std::optional<nb::dict> tf = br::arg_opt_dict(time_filter, "time_filter");
    const Host& h = host();

    // min(term, cap): the term unless the cap is smaller.
    auto capped = [](double term, double cap) { return cap < term ? cap : term; };
    double c = 0.0;
    c += capped(double(word_count(query)) / 20.0, 0.3);
    c += capped(double(PyList_GET_SIZE(keywords.ptr())) / 10.0, 0.2);
    if (PyList_GET_SIZE(persons.ptr()) > 0) c += capped(double(PyList_GET_SIZE(persons.ptr())) / 5.0, 0.2);
    if (tf && PyDict_GET_SIZE(tf->ptr()) > 0) c += 0.1;
    nb::object low = br::lower(query);
    for (PyObject* w : h.question_words) {
        if (contains_text(low, w)) {
            c += 0.1;
            break;
        }
    }
    if (contains_text(low, keys().and_word) || contains_text(query, keys().comma)) c += 0.1;
    return nb::float_(capped(c, 1.0));
}

void bind_analysis(nb::handle cls) {
    using br::def_method;
    def_method(cls, {"_analyze_query", "Keywords, persons, time filter and complexity of a query.", {"query"},
                     [](const nb::handle* a) { return analyze_query(a[0], a[1]); }});
    def_method(cls, {"_get_stopwords", "A new set of the retriever's stop words.", {},
                     [](const nb::handle*) { return get_stopwords(); }});
    g_own_get_stopwords = nb::getattr(cls, "_get_stopwords").release().ptr();
    def_method(cls, {"_extract_time_filter", "The time window of the first time phrase in a query, or None.",
                     {"query"}, [](const nb::handle* a) { return extract_time_filter(a[1]); }});
    def_method(cls, {"_estimate_complexity", "How demanding a query is, between 0 and 1.",
                     {"query", "keywords", "persons", "time_filter"},
                     [](const nb::handle* a) { return estimate_complexity(a[1], a[2], a[3], a[4]); }});
}

}  // namespace brivane::brembel
