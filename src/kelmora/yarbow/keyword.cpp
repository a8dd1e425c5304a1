// Keyword search over memory entries, and the stop words.
//
// Text rules are the host's: lower-casing is str.lower itself (full Unicode
// mapping, final sigma included), splitting is str.split() (br::is_space
// equals str.isspace for every code point), lengths count code points and
// "found in" is a substring test on code points.  Scores are computed in the
// order the rule gives, in doubles, as the host computes them.
#include "yarbow.h"

#include "bridge/args.h"
#include "bridge/py.h"
#include "bridge/pyfmt.h"
#include "bridge/text.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace brivane::yarbow {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

// Entries are plain ASCII in lower case: they are matched against lowered words, and stop_set()
// widens them one char at a time. Those of one or two letters never decide a search, since
// keyword_hits drops words that short anyway, but they are still part of the set handed to Python.
const char* const kStopwords[] = {
    "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do", "does",
    "did", "will", "would", "could", "should", "may", "might", "must", "shall", "can", "need", "to", "of",
    "in", "for", "on", "with", "at", "by", "from", "as", "into", "through", "during", "before", "after",
    "and", "but", "if", "or", "because", "until", "while", "about", "against", "up", "down", "out", "off",
    "over", "under", "i", "me", "my", "we", "our", "you", "your", "he", "him", "his", "she", "her", "it",
    "its", "they", "them", "their", "what", "which", "who", "whom", "this", "that", "these", "those", "am",
    "how", "when", "where", "why", "all", "each", "few", "more", "most", "other", "some", "such", "no", "nor",
    "not", "only", "own", "same", "so", "than", "too", "very", "just", "user", "agent", "memory", "loves",
    "like", "likes",
};

const std::unordered_set<std::u32string>& stop_set() {
    static const std::unordered_set<std::u32string> s = [] {
        std::unordered_set<std::u32string> out;
        for (const char* w : kStopwords) out.emplace(w, w + std::char_traits<char>::length(w));
        return out;
    }();
    return s;
}

// str.lower() of a text value (any other value fails as the host's own
// `.lower()` would), as code points.
std::u32string lowered(nb::handle v) {
    nb::object r = br::lower(v);
    if (!PyUnicode_Check(r.ptr())) br::raise_arg_type("lower()", "str", r);
    return br::to_u32(r);
}

// The lowered items of a list of texts ("keywords", "persons"); null counts
// as an empty list.
std::vector<std::u32string> lowered_list(nb::handle entry, const char* key) {
    nb::object v = get_or(entry, key, nb::none());
    std::vector<std::u32string> out;
    if (v.is_none()) return out;
    if (!PyList_Check(v.ptr())) {
        std::string msg = std::string("memory entry '") + key + "' must be a list of texts, not " +
                          br::py_type_name(v);
        throw nb::type_error(msg.c_str());
    }
    // Lowering an item can run Python code that changes the caller's list, so the loop walks a
    // copy that keeps its own references.
    nb::object items = br::owned(PySequence_List(v.ptr()));
    for (nb::handle x : items) out.push_back(lowered(x));
    return out;
}

std::vector<std::u32string> split_words(std::u32string_view s) {
    std::vector<std::u32string> out;
    size_t i = 0, n = s.size();
    while (i < n) {
        while (i < n && br::is_space(s[i])) ++i;
        size_t j = i;
        while (j < n && !br::is_space(s[j])) ++j;
        // False only when the text ends in whitespace, so no empty word is ever returned.
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// An empty needle is found in every hay, so an empty keyword matches every query word.
inline bool found(std::u32string_view needle, std::u32string_view hay) {
    return hay.find(needle) != std::u32string_view::npos;
}

// One entry that passed the threshold; `at` indexes the copy of the list taken in keyword_hits,
// not the caller's list.
struct Collected {
    size_t at;       // position in the input
    double score;    // rounded
};

}  // namespace

// The set is built once and its reference is kept for the life of the process, so the class
// attribute and the module attribute are the same object.
nb::object stopwords() {
    static PyObject* fs = [] {
        nb::list words;
        for (const char* w : kStopwords) words.append(nb::str(w));
        return PyFrozenSet_New(words.ptr());
    }();
    return nb::borrow(fs);
}

// Scores each entry by the query words found in it, then sorts and cuts to top_k. `memories` must
// already be known to be a list, because neither the borrow nor the PyList macros check it.
nb::list keyword_hits(nb::handle query, nb::handle memories, nb::handle top_k) {
    nb::list mem = nb::borrow<nb::list>(memories);
    std::vector<std::u32string> words;
    {
        std::vector<std::u32string> all = split_words(lowered(query));
        for (auto& w : all)
            if (w.size() > 2 && !stop_set().count(w)) words.push_back(w);
        // A query made only of stop words, such as "what does she like", falls back to all its
        // words over two letters; "is it" leaves none and returns an empty list. Repeated words
        // are kept and count each time.
        if (words.empty())
            for (auto& w : all)
                if (w.size() > 2) words.push_back(w);
    }
    if (words.empty()) return nb::list();
    std::u32string phrase;
    // The phrase joins the kept words, so "trip to Paris" looks for "trip paris", with the stop
    // word gone.
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) phrase.push_back(U' ');
        phrase += words[i];
    }
    const double nwords = double(words.size());

    // Reading and lowering entries may run Python code, so a copy keeps the entries alive and the
    // positions in `hits` valid.
    nb::object items = br::owned(PyList_GetSlice(mem.ptr(), 0, PyList_GET_SIZE(mem.ptr())));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    nb::object half = nb::float_(0.5), one = nb::int_(1);
    std::vector<Collected> hits;
    for (Py_ssize_t e = 0; e < n; ++e) {
        nb::handle entry = PyList_GET_ITEM(items.ptr(), e);
        std::u32string text = lowered(entry_text(entry));
        std::vector<std::u32string> keywords = lowered_list(entry, "keywords");
        static PyObject* empty = PyUnicode_FromString("");
        std::u32string topic = lowered(get_or(entry, "topic", empty));
        std::vector<std::u32string> persons = lowered_list(entry, "persons");
        nb::object importance = get_or(entry, "importance", half);

        double score = 0.0;
        size_t matched = 0;
        if (words.size() >= 2 && found(phrase, text)) score += 2.0;
        for (const std::u32string& w : words) {
            double ws = 0.0;
            if (found(w, text)) {
                // Longer words weigh more: a four-letter word adds 0.5, a ten-letter one 0.8.
                ws += 0.3 + 0.05 * double(w.size());
                ++matched;
            }
            for (const std::u32string& k : keywords)
                if (found(w, k) || found(k, w)) {
                    // Added once per query word, however many keywords match. Either may contain
                    // the other, whereas a person's name must contain the word.
                    ws += 0.6;
                    break;
                }
            if (found(w, topic)) ws += 0.4;
            for (const std::u32string& p : persons)
                if (found(w, p)) {
                    ws += 0.5;
                    break;
                }
            score += ws;
        }
        // Scales from 0.5 to 1.5 by the share of words found in the text. For "paris trip" against
        // the text "trip notes" with keyword "paris", 0.6 + 0.5 = 1.1 is multiplied by 1.0, then
        // by 1.5 for the default importance, giving 1.65.
        score *= 0.5 + double(matched) / nwords;
        if (PyFloat_CheckExact(importance.ptr())) {
            score *= 1.0 + PyFloat_AS_DOUBLE(importance.ptr());
        } else {
            // Any other number as the host multiplies it (an int exactly).
            nb::object factor = br::owned(PyNumber_Add(one.ptr(), importance.ptr()));
            nb::object s = br::owned(PyNumber_Multiply(nb::float_(score).ptr(), factor.ptr()));
            score = PyFloat_AsDouble(s.ptr());
            // -1.0 can be a real result, so only a pending Python error marks failure.
            if (score == -1.0 && PyErr_Occurred()) throw nb::python_error();
        }
        // The threshold applies before rounding, and a match in keywords, topic or persons alone
        // is not enough. A NaN score fails the comparison, which keeps the sort's ordering valid.
        if (score > 0.3 && matched > 0) hits.push_back({size_t(e), br::py_round(score, 3)});
    }
    // Scores equal after rounding to three decimals stay in input order.
    std::stable_sort(hits.begin(), hits.end(), [](const Collected& a, const Collected& b) { return a.score > b.score; });
    size_t end = slice_end(top_k, hits.size());
    nb::list out;
    for (size_t i = 0; i < end; ++i)
        out.append(hit_of(PyList_GET_ITEM(items.ptr(), Py_ssize_t(hits[i].at)), "keyword_score",
                          nb::float_(hits[i].score)));
    return out;
}

void bind_keyword(nb::class_<Yarbow>& cls) {
    cls.attr("STOPWORDS") = stopwords();
    cls.def(
        "keyword_search",
        [](nb::handle self, nb::handle query, nb::handle memories, nb::handle top_k) {
            // None is let through by the signature so that these checks report it, in argument
            // order.
            br::arg_str(query, "query");
            br::arg_list(memories, "memories");
            nb::int_ k = br::arg_int_trunc(top_k, "top_k");
            return keyword_hits(query, memories, k);
        },
        "query"_a.none(), "memories"_a.none(), "top_k"_a.none() = 5,
        nb::sig("def keyword_search(self, query: str, memories: list, top_k: int = 5) -> list"),
        "Rank memory entries by query words found in their text, keywords, topic and persons.");
}

}  // namespace brivane::yarbow
