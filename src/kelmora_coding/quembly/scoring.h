// Hybrid chunk scoring, shared by its units:
//   scoring.cpp       the entry points (_hybrid_search_chunks, _get_chunk_text_bag)
//                     and the choice of path;
//   scoring_core.cpp  what both paths use: the query's analysis, reading a chunk's
//                     texts, the keyword matching and boosts, the vector and line
//                     arithmetic, the mix and the hits;
//   scoring_kept.cpp  the kept path: candidates from the coding store's kept list
//                     and what is derived from each chunk alone, kept per chunk;
//   scoring_host.cpp  the host path: any objects, each chunk read in the order
//                     the host reads it, so a bad chunk fails with the host's
//                     error at the same point.
//
// A search, in order:
//   analyse_query       with the GIL: the query's words, intent, embedding and
//                       expansion (host calls, once per search);
//   candidates          the file contexts and the vector map from the two stores,
//                       then the candidates and their lower-cased texts (kept or
//                       host path);
//   match_keywords      without the GIL: each candidate's words against the query's
//                       terms (bit masks), document frequencies and boosts;
//   score and mix       cosines, keyword score, mix and rounding without the GIL;
//   make_hits           with the GIL: the hits that pass, stably sorted, cut to
//                       top_k; kept chunks are handed out as fresh copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/names.h"
#include "bridge/py.h"
#include "quembly.h"

namespace brivane::quembly::scoring {

using bridge::without_gil;

// The key texts, interned once for the process (bridge/names.h).
#define QUEMBLY_KEYS(X)                                                                                   \
    X(keywords, "keywords") X(summary, "summary") X(content, "content") X(name, "name") X(type, "type") \
    X(hash_id, "hash_id") X(embedding_id, "embedding_id") X(start_line, "start_line")                   \
    X(end_line, "end_line") X(file_path, "file_path") X(chunks, "chunks") X(empty, "") X(chunk, "chunk") \
    X(score, "score") X(file_contexts, "file_contexts")
BRIVANE_NAME_TABLE(Keys, QUEMBLY_KEYS);
const Keys& keys();

// The default of a missing list: the (immortal) empty tuple.
nb::handle empty_sequence();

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
    nb::object it = nb::steal(PyObject_GetIter(v.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (true) {
        PyObject* x = PyIter_Next(it.ptr());
        if (!x) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        f(nb::steal(x));
    }
}

// Look up the host objects a search uses (at load, so no search ever waits
// for another thread's first lookup while it holds the GIL).
void prepare_host_objects();

// re.findall("[a-z0-9_]+", text) by the host.
nb::object re_findall(nb::handle text);
PyObject* findall_fn();

// Each run of [a-z0-9_]+ in generalised UTF-8 (bytes of other code points never belong to a run).
template <class F>
void word_runs(std::string_view s, F&& f) {
    auto in_run = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    const char* p = s.data();
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        while (i < n && !in_run(p[i])) ++i;
        size_t j = i;
        while (j < n && in_run(p[j])) ++j;
        if (j > i) f(std::string_view(p + i, j - i));
        i = j;
    }
}

// ------------------------------------------------------------ the query's terms

struct QueryTerms {
    // Term i: its text (generalised UTF-8; unused when it is no str), whether it is
    // a str, its length in code points, and whether it is in query_keywords.
    // The texts of original_query_keywords come first: [0, n_original).
    std::vector<std::string> text;
    std::vector<uint8_t> is_str, in_keywords;
    std::vector<size_t> code_points;
    size_t n_original = 0;
    size_t mask_words = 1;  // 64-bit words per set of terms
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
    void add(nb::handle v, bool in_query_keywords);
    void finish();
};

inline void set_bit(uint64_t* m, uint32_t i) {
    if (i != QueryTerms::none) m[i >> 6] |= uint64_t(1) << (i & 63);
}
inline bool get_bit(const uint64_t* m, size_t i) { return (m[i >> 6] >> (i & 63)) & 1; }

// What a search derives from its arguments and the query alone.
struct QueryAnalysis {
    nb::object intent, query_vector, keywords, original_keywords, line_numbers, decompose;
    std::vector<std::string> route_patterns, mention_types, word_pairs;
    QueryTerms terms;
    bool have_keywords = false;
    Py_ssize_t n_original = 0;
    std::vector<double> vector;  // the query vector as floats (when vector_is_floats)
    bool has_vector = false, vector_is_floats = false;
    double vector_magnitude = 1.0;
    std::vector<__int128> lines;
    bool has_lines = false, lines_native = true;
    double vector_weight = 0.0;  // the intent's weight of the vector score
};

void analyse_query(nb::handle self, nb::handle query, nb::handle route_tokens, double alpha, QueryAnalysis& qa);
// The query vector and line numbers in native form (read after the stores'
// loads, as the host's scoring loop first touches them there).
void prepare_query_values(QueryAnalysis& qa);

// The two filters on a file context's path.
struct FileFilter {
    nb::object normpath, basename, path_filter, name_filter, base_filter;
    FileFilter(nb::handle file_filter, nb::handle file_paths_filter);
    bool any() const { return path_filter.is_valid() || name_filter.is_valid(); }
    bool passes(nb::handle file_path) const;
};

// ------------------------------------------------------------ candidates

struct Span {
    size_t off = 0, len = 0;
};

// A keyword or a name: its lower-cased text and its decomposed parts.
struct TokenText {
    Span lower;                // lower-cased
    Span stored;               // a keyword as stored (ASCII), decomposed without the GIL
    uint32_t parts_at = 0, n_parts = 0;
    bool parts_given = false;  // parts made with the GIL (non-ASCII text, or a replaced decomposition)
};

// The boosts of one candidate, added to its keyword score in this order.
struct Boosts {
    double name = 0, summary = 0, content = 0, route = 0, type = 0, parent = 0, phrase = 0;
};

enum class VectorScore : uint8_t { none, row, given };

// One chunk of one search.
struct Candidate {
    PyObject* chunk = nullptr;  // borrowed: the contexts list (or the kept list) keeps it alive
    const char* texts = nullptr;  // where its text spans live
    uint32_t file = 0;
    uint32_t keywords_at = 0, n_keywords = 0;
    TokenText name;
    Span summary, content, type;
    bool type_is_str = true;
    bool bag_given = false;  // the text bag came from a replaced `_get_chunk_text_bag`
    uint32_t bag_at = 0, n_bag = 0;
    bool keyword_refused = false, name_refused = false;  // a decomposition the host would refuse
    int64_t start = 0, end = 0;
    bool line_boost_given = false;
    double line_boost = 0.0;
    VectorScore vector = VectorScore::none;  // row: scored from a row of floats
    double vector_score = 0.0;                // when given
    Boosts boosts;
    uint32_t summary_hits = 0, content_hits = 0;
    bool has_content = false;
    double rounded = 0.0;
    bool hit = false;

    std::string_view view(Span s) const { return std::string_view(texts + s.off, s.len); }
};

// Texts of candidates in one growing arena, with keywords and their parts.
struct TextArena {
    std::string text;
    std::vector<TokenText> keywords;
    std::vector<Span> parts;
    std::vector<uint32_t> bag_terms;  // original keywords found in replaced bags

    Span put_lower(nb::handle s);
    Span put_wtf8(std::string_view s);
    std::string_view view(Span s) const { return std::string_view(text).substr(s.off, s.len); }
    void give_parts(TokenText& t, const std::vector<std::string>& parts);
    // Parts from a replaced decomposition: the str elements of whatever it returns.
    void give_parts_of(TokenText& t, nb::handle result);
};

// x.lower() as a text of the arena; `is_str` false when the host's lower()
// gave something that is not a str.
Span lower_any(TextArena& a, nb::handle v, bool& is_str, nb::object* lowered = nullptr);
// What _get_chunk_text_bag reads, in its order: keywords, summary, content, name.
// `native_parts`: the class's own decomposition applies (non-ASCII keywords and
// names are decomposed here, with the host's lower-casing); `bag_pass`: called
// where the host builds the bag, which decomposes only a non-empty name.
void extract_texts(TextArena& a, Candidate& c, nb::handle chunk, bool native_parts, bool bag_pass);
// extract_texts with the class's own decomposition, in two steps, for an
// exact dict (of str keys, as parsed from JSON) whose keywords (an exact
// list, or missing), summary, content and name are exact ASCII str.  Both
// steps read with the bridge's thread-free readers (bridge/py.h), so they may
// run on a native thread while the thread holding the GIL waits.
struct PlainTexts {
    PyObject *keywords = nullptr, *summary = nullptr, *content = nullptr, *name = nullptr;  // borrowed
    size_t bytes = 0;  // what put() adds to the arena's text
    // Finds the texts; false for any other chunk (extract_texts reads it).
    bool look(PyObject* chunk);
    // Adds them to `a` (allocates nothing when `a` has room for `bytes` more
    // bytes of text and for the keywords).
    void put(TextArena& a, Candidate& c) const;
};

// Each candidate's words as matched against the query's terms: a path sets,
// for candidate `i`, the terms its keywords and their parts equal (`bag` and
// `text`), the terms its summary and content words equal (only when the query
// has word terms), and the term of its name and of each of the name's parts.
struct WordMasks {
    uint64_t *bag, *text, *summary, *content;
    uint32_t name_term = QueryTerms::none;
    std::vector<uint32_t>* name_parts;
    std::vector<std::string>* scratch;  // for parts decomposed on the way
};
struct WordMatcher {
    virtual ~WordMatcher() = default;
    virtual void match(size_t i, const Candidate& c, WordMasks& m) const = 0;
};

// The candidates of one search.
struct CandidateSet {
    std::vector<Candidate> list;
    nb::list files;
    const std::vector<uint32_t>* bag_terms = nullptr;  // terms of replaced bags (Candidate::bag_at)
};

// Every candidate's words against the terms, document frequencies and boosts.
struct KeywordMatches {
    size_t mask_words = 1;
    std::vector<uint64_t> text_masks, keyword_mask, original_mask;
    std::vector<uint64_t> doc_freq;
};
void match_keywords(const QueryAnalysis& qa, CandidateSet& cs, const WordMatcher& matcher, KeywordMatches& km);

// The idf of the original keywords and their sum (1.0 when 0).
struct IdfWeights {
    std::vector<double> idf;
    double total = 1.0;
};
IdfWeights idf_weights(const QueryAnalysis& qa, const KeywordMatches& km, size_t n);

// ------------------------------------------------------------ vectors and the mix

// The cosine by the host's own arithmetic, for vectors that are not lists of floats.
double host_cosine(nb::handle q, nb::handle c);
// sqrt(sum of squares) or 1.0 when that is 0.
double magnitude(const double* v, size_t n);
// Exact floats of a list, or false.
bool float_list(nb::handle v, std::vector<double>& out);
// The host's sum of q[i] * c[i] over the first m numbers.
double dot_product(const double* q, const double* c, size_t m);
// The cosine from a dot product and the two magnitudes.
double cosine_of(double dot, double mag_q, double mag_c);

// How a candidate's vector is scored, given the vector `vec` found under its
// key: natively from a row (`vec` moved to `row_source`), by the host's
// arithmetic (the score given), or not at all.
void classify_vector(const QueryAnalysis& qa, nb::object vec, Candidate& c, nb::object& row_source);

// The line boost of a candidate whose lines are native.
double native_line_boost(int64_t start, int64_t end, const std::vector<__int128>& lines);
// The same rule by the host's arithmetic, for line values that are not plain ints.
double host_line_boost(nb::handle start, nb::handle end, nb::handle lines);

// The mix, the threshold and the rounding for candidates [b, e), whose vector
// scores' dot products (for VectorScore::row) and row magnitudes are given,
// indexed from b.
void mix(const QueryAnalysis& qa, const KeywordMatches& km, CandidateSet& cs, size_t b, size_t e,
         const IdfWeights& idf, const double* dots, const double* row_magnitudes);

// The hits that pass, stably sorted, cut to top_k (`fresh`: chunks copied).
nb::list make_hits(const CandidateSet& cs, nb::handle top_k, bool fresh);

}  // namespace brivane::quembly::scoring
