// The kept path of a search: candidates from the coding store's kept
// file-context list (shared/kept_contexts.h) and, hung on it, what scoring
// derives from each chunk alone (texts, name and keyword parts, distinct
// words, vector rows checked against the vector store's list by identity);
// nothing is re-read or re-derived until the file's stamp changes.
#include "scoring_paths.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "bridge/py.h"
#include "shared/tasks.h"

namespace brivane::quembly::scoring {

namespace br = brivane::bridge;
using br::get_or;

// One stored vector as floats, with its sum of squares' root (never 0).
struct VectorRow {
    nb::object list;   // the vector store's list it was read from
    nb::object items;  // a tuple of its items then (held): the same items now means "unchanged"
    std::vector<double> v;
    double mag = 1.0;
};
// The kept rows of an agent's candidates, by kept candidate; never changed
// once shared (a search that reads new rows publishes a new table).
using RowTable = std::vector<std::shared_ptr<const VectorRow>>;

// What scoring derives from each chunk of one kept list, built once per list
// and shared by the searches.
struct KeptSearchData : shared::KeptDerived {
    TextArena arena;
    std::vector<Candidate> candidates;  // texts in `arena`
    std::vector<nb::object> vector_keys;  // each chunk's vector key (None when falsy)
    std::vector<uint32_t> file_at;        // candidates of file f: [file_at[f], file_at[f+1])
    std::vector<nb::object> files;        // each record's "file_path"
    std::vector<Span> words;              // distinct words, by candidate: summary then content
    std::vector<uint32_t> summary_at, content_at;  // per candidate, plus one end
    std::mutex rows_mu;                   // guards `rows` (held only to copy or swap the pointer)
    std::shared_ptr<const RowTable> rows;
    // Every text a term could equal, numbered: keywords, parts, names and words
    // (a search maps its terms onto these numbers once instead of hashing each text).
    std::unordered_map<std::string_view, uint32_t> vocabulary;
    std::vector<uint32_t> keyword_term, part_term, name_term, word_term;
    // Memory held: what prepare() made, and the rows as last swapped in.
    size_t made_bytes = 0;
    std::atomic<size_t> rows_bytes{0};

    uint32_t number_of(std::string_view t) {
        return vocabulary.emplace(t, static_cast<uint32_t>(vocabulary.size())).first->second;
    }
    size_t bytes() const override { return made_bytes + rows_bytes.load(std::memory_order_relaxed); }
};

// What the kept path holds for one search.
struct KeptSearch {
    std::shared_ptr<KeptSearchData> data;
    std::vector<uint32_t> term_of;     // each vocabulary number's term in this search (none if none)
    std::vector<uint32_t> kept_index;  // the kept candidate each candidate is
    std::vector<const VectorRow*> rows;  // per candidate: its row (VectorScore::row)
    std::shared_ptr<const RowTable> held_rows;
};

void KeptSearchDeleter::operator()(KeptSearch* k) const { delete k; }

namespace {

template <class T>
size_t vector_bytes(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

// What prepare() made (the hash table's nodes at about four words each).
size_t made_bytes(const KeptSearchData& d) {
    const TextArena& a = d.arena;
    return sizeof(KeptSearchData) + a.text.capacity() + vector_bytes(d.candidates) + vector_bytes(a.keywords) +
           vector_bytes(a.parts) + vector_bytes(a.bag_terms) + vector_bytes(d.vector_keys) +
           vector_bytes(d.file_at) + vector_bytes(d.files) + vector_bytes(d.words) + vector_bytes(d.summary_at) +
           vector_bytes(d.content_at) + (d.rows ? vector_bytes(*d.rows) : 0) +
           d.vocabulary.bucket_count() * sizeof(void*) +
           d.vocabulary.size() * (sizeof(std::pair<std::string_view, uint32_t>) + 2 * sizeof(void*)) +
           vector_bytes(d.keyword_term) + vector_bytes(d.part_term) + vector_bytes(d.name_term) +
           vector_bytes(d.word_term);
}

// The kept rows' memory: each row's numbers and the tuple of items it holds.
size_t rows_bytes(const RowTable& rows) {
    size_t b = 0;
    for (const auto& r : rows)
        if (r) b += sizeof(VectorRow) + 32 + r->v.capacity() * sizeof(double) + sizeof(PyTupleObject) + 16 +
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
void give_ascii_parts(TextArena& a, TokenText& t, bool use_stored) {
    if (t.parts_given) return;
    std::vector<std::string> tmp;
    std::string src(a.view(use_stored ? t.stored : t.lower));
    decompose_ascii(src, tmp);
    a.give_parts(t, tmp);
}

void add_distinct_words(KeptSearchData& d, std::string_view text, std::vector<std::string_view>& seen) {
    seen.clear();
    word_runs(text, [&](std::string_view w) { seen.push_back(w); });
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    const char* base = d.arena.text.data();
    for (std::string_view w : seen) d.words.push_back(Span{static_cast<size_t>(w.data() - base), w.size()});
}

// Build the kept data of `list`; null when a record or chunk needs the host's path.
std::shared_ptr<KeptSearchData> prepare(nb::handle list) {
    const Keys& K = keys();
    auto d = std::make_shared<KeptSearchData>();
    TextArena& a = d->arena;
    try {
        for (nb::handle rec : nb::borrow<nb::list>(list)) {
            if (!PyDict_CheckExact(rec.ptr())) return nullptr;
            nb::object fp = get_or(rec, K.file_path, K.empty);
            nb::object chunks = get_or(rec, K.chunks, empty_sequence());
            if (!PyUnicode_CheckExact(fp.ptr()) || !(PyList_CheckExact(chunks.ptr()) || PyTuple_CheckExact(chunks.ptr())))
                return nullptr;
            d->file_at.push_back(static_cast<uint32_t>(d->candidates.size()));
            d->files.push_back(fp);
            uint32_t file = static_cast<uint32_t>(d->files.size() - 1);
            Py_ssize_t n = PySequence_Fast_GET_SIZE(chunks.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::handle chunk(PySequence_Fast_GET_ITEM(chunks.ptr(), i));
                if (!PyDict_CheckExact(chunk.ptr())) return nullptr;
                Candidate c;
                c.chunk = chunk.ptr();
                c.file = file;
                extract_texts(a, c, chunk, true, true);
                if (c.keyword_refused || c.name_refused) return nullptr;
                for (uint32_t k = c.keywords_at; k < c.keywords_at + c.n_keywords; ++k)
                    give_ascii_parts(a, a.keywords[k], true);
                give_ascii_parts(a, c.name, false);
                bool type_is_str;
                c.type = lower_any(a, get_or(chunk, K.type, K.empty), type_is_str);
                if (!type_is_str) return nullptr;
                c.type_is_str = true;
                nb::object start = get_or(chunk, K.start_line, nb::int_(0));
                nb::object end = get_or(chunk, K.end_line, nb::int_(0));
                if (!PyLong_CheckExact(start.ptr()) || !PyLong_CheckExact(end.ptr())) return nullptr;
                int o1 = 0, o2 = 0;
                c.start = PyLong_AsLongLongAndOverflow(start.ptr(), &o1);
                c.end = PyLong_AsLongLongAndOverflow(end.ptr(), &o2);
                if (PyErr_Occurred()) throw nb::python_error();
                if (o1 || o2) return nullptr;
                nb::object key = get_or(chunk, K.hash_id, Py_None);
                if (!key.is_none() && !PyUnicode_CheckExact(key.ptr())) return nullptr;
                if (key.is_none() || PyUnicode_GET_LENGTH(key.ptr()) == 0) {
                    key = get_or(chunk, K.embedding_id, Py_None);
                    if (!key.is_none() && !PyUnicode_CheckExact(key.ptr())) return nullptr;
                    if (!key.is_none() && PyUnicode_GET_LENGTH(key.ptr()) == 0) key = nb::none();
                }
                d->vector_keys.push_back(key);
                d->candidates.push_back(c);
            }
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nullptr;  // the host's path raises it at its own point
    }
    d->file_at.push_back(static_cast<uint32_t>(d->candidates.size()));
    // Distinct words of each summary and content (the arena no longer grows).
    std::vector<std::string_view> seen;
    for (Candidate& c : d->candidates) {
        c.texts = a.text.data();
        d->summary_at.push_back(static_cast<uint32_t>(d->words.size()));
        add_distinct_words(*d, a.view(c.summary), seen);
        d->content_at.push_back(static_cast<uint32_t>(d->words.size()));
        add_distinct_words(*d, a.view(c.content), seen);
    }
    d->summary_at.push_back(static_cast<uint32_t>(d->words.size()));
    d->content_at.push_back(static_cast<uint32_t>(d->words.size()));
    d->rows = std::make_shared<const RowTable>(d->candidates.size());
    for (const TokenText& t : a.keywords) d->keyword_term.push_back(d->number_of(a.view(t.lower)));
    for (const Span& sp : a.parts) d->part_term.push_back(d->number_of(a.view(sp)));
    for (const Candidate& c : d->candidates) d->name_term.push_back(d->number_of(a.view(c.name.lower)));
    for (const Span& sp : d->words) d->word_term.push_back(d->number_of(a.view(sp)));
    d->made_bytes = made_bytes(*d);
    return d;
}

// Marks a kept list that has a shape only the host's path reads.
struct HostOnly : shared::KeptDerived {
    size_t bytes() const override { return sizeof(HostOnly); }
};

// True when `list` still holds the very items of `items` (a tuple made from it;
// the store's lists may be changed in place).
bool same_items(nb::handle items, nb::handle list) {
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (PyList_GET_SIZE(list.ptr()) != n) return false;
    return n == 0 || std::memcmp(reinterpret_cast<PyTupleObject*>(items.ptr())->ob_item,
                                 reinterpret_cast<PyListObject*>(list.ptr())->ob_item, size_t(n) * sizeof(PyObject*)) == 0;
}

// Words matched through the kept vocabulary numbers.
struct KeptMatcher final : WordMatcher {
    const KeptSearch& ks;
    const bool word_terms;  // the query has terms a word can equal
    KeptMatcher(const KeptSearch& k, const QueryTerms& terms) : ks(k), word_terms(!terms.word_index.empty()) {}

    void match(size_t ci, const Candidate& c, WordMasks& m) const override {
        const KeptSearchData& d = *ks.data;
        const TextArena& a = d.arena;
        const uint32_t* term_of = ks.term_of.data();
        for (uint32_t k = c.keywords_at; k < c.keywords_at + c.n_keywords; ++k) {
            const TokenText& t = a.keywords[k];
            uint32_t i = term_of[d.keyword_term[k]];
            set_bit(m.bag, i);
            set_bit(m.text, i);
            for (uint32_t p = 0; p < t.n_parts; ++p) set_bit(m.text, term_of[d.part_term[t.parts_at + p]]);
        }
        const uint32_t ki = ks.kept_index[ci];
        if (word_terms) {
            for (uint32_t w = d.summary_at[ki]; w < d.content_at[ki]; ++w) set_bit(m.summary, term_of[d.word_term[w]]);
            for (uint32_t w = d.content_at[ki]; w < d.summary_at[ki + 1]; ++w)
                set_bit(m.content, term_of[d.word_term[w]]);
        }
        m.name_term = term_of[d.name_term[ki]];
        for (uint32_t p = 0; p < c.name.n_parts; ++p) m.name_parts->push_back(term_of[d.part_term[c.name.parts_at + p]]);
    }
};

}  // namespace

std::shared_ptr<KeptSearchData> kept_data_for(const shared::KeptContexts& kc) {
    std::shared_ptr<shared::KeptDerived> have = kc.take_derived();
    if (auto d = std::dynamic_pointer_cast<KeptSearchData>(have)) return d;
    if (have) return nullptr;  // the list was found to need the host's path
    std::shared_ptr<KeptSearchData> d = prepare(kc.list);
    std::shared_ptr<shared::KeptDerived> put = d;
    if (!put) put = std::make_shared<HostOnly>();
    std::shared_ptr<shared::KeptDerived> old = kc.put_derived(put);  // dropped here, with the GIL
    return d;
}

KeptSearchPtr kept_candidates(const QueryAnalysis& qa, std::shared_ptr<KeptSearchData> data, const FileFilter& filter,
                              nb::handle all_vectors, CandidateSet& cs) {
    KeptSearchPtr ks(new KeptSearch);
    KeptSearchData& d = *data;
    ks->data = std::move(data);
    const QueryTerms& terms = qa.terms;
    ks->term_of.assign(d.vocabulary.size(), QueryTerms::none);
    for (uint32_t t = 0; t < terms.text.size(); ++t) {
        if (!terms.is_str[t]) continue;
        auto it = d.vocabulary.find(terms.text[t]);
        if (it != d.vocabulary.end() && ks->term_of[it->second] == QueryTerms::none) ks->term_of[it->second] = t;
    }
    const size_t nf = d.files.size();
    for (size_t f = 0; f < nf; ++f) {
        if (filter.any() && !filter.passes(d.files[f])) continue;
        cs.files.append(d.files[f]);
        uint32_t file = static_cast<uint32_t>(nb::len(cs.files) - 1);
        for (uint32_t i = d.file_at[f]; i < d.file_at[f + 1]; ++i) {
            cs.list.push_back(d.candidates[i]);
            cs.list.back().file = file;
            ks->kept_index.push_back(i);
        }
    }
    const size_t n = cs.list.size();
    std::shared_ptr<const RowTable> table;
    lock_without_gil(d.rows_mu, [&] { table = d.rows; });
    const RowTable& rows = *table;
    std::shared_ptr<RowTable> edited;  // a copy of the table, made at the first row read anew
    // A kept row serves while the store still holds the very list it was read
    // from with the very same items (its lists may be changed in place).  From
    // an exact dict the lists are looked up first (that runs no host code) and
    // their items compared with the kept ones on a few native threads; the GIL
    // stays held meanwhile, so no host thread can change a list while they
    // read it, and they touch no reference count.
    const bool ahead = PyDict_CheckExact(all_vectors.ptr());
    std::vector<nb::object> found(ahead ? n : 0);
    std::vector<char> same(ahead ? n : 0, 0);
    if (ahead) {
        std::vector<uint32_t> check;
        for (size_t ci = 0; ci < n; ++ci) {
            const nb::object& key = d.vector_keys[ks->kept_index[ci]];
            if (key.is_none()) continue;
            found[ci] = get_or(all_vectors, key.ptr(), Py_None);
            PyObject* v = found[ci].ptr();
            const std::shared_ptr<const VectorRow>& r = rows[ks->kept_index[ci]];
            if (r && r->list.ptr() == v && PyList_CheckExact(v) && PyList_GET_SIZE(v) == PyTuple_GET_SIZE(r->items.ptr()))
                check.push_back(static_cast<uint32_t>(ci));
        }
        // In blocks of 256 rows, on as many threads as the machine has cores.
        const size_t blocks = (check.size() + 255) / 256;
        shared::run_tasks(blocks, shared::core_helpers(), [&](size_t b) {
            for (size_t j = b * 256; j < std::min(check.size(), (b + 1) * 256); ++j) {
                const size_t ci = check[j];
                same[ci] = same_items(rows[ks->kept_index[ci]]->items, found[ci]);
            }
        });
    }
    // Once host code has run below (a vector that is not a list of floats),
    // the comparisons made ahead may be stale: the rest are made one by one.
    bool host_ran = false;
    ks->rows.assign(n, nullptr);
    for (size_t ci = 0; ci < n; ++ci) {
        Candidate& c = cs.list[ci];
        uint32_t ki = ks->kept_index[ci];
        nb::object vec;
        if (!d.vector_keys[ki].is_none()) {
            nb::object v = ahead ? std::move(found[ci]) : get_or(all_vectors, d.vector_keys[ki].ptr(), Py_None);
            if (v.ptr() != Py_None && !PyList_CheckExact(v.ptr())) host_ran = true;
            classify_vector(qa, std::move(v), c, vec);
            if (c.vector == VectorScore::given) host_ran = true;
        }
        if (c.vector != VectorScore::row) continue;
        const std::shared_ptr<const VectorRow>& r = edited ? (*edited)[ki] : rows[ki];
        const bool kept = r && r->list.is(vec) && (ahead && !host_ran ? same[ci] != 0 : same_items(r->items, vec));
        if (!kept) {
            auto fresh = std::make_shared<VectorRow>();
            if (!float_list(vec, fresh->v)) {
                c.vector = VectorScore::given;
                c.vector_score = host_cosine(qa.query_vector, vec);
                host_ran = true;
                continue;
            }
            fresh->list = vec;
            fresh->items = br::owned(PyList_AsTuple(vec.ptr()));
            fresh->mag = magnitude(fresh->v.data(), fresh->v.size());
            if (!edited) edited = std::make_shared<RowTable>(rows);
            (*edited)[ki] = std::move(fresh);
        }
        ks->rows[ci] = (edited ? (*edited)[ki] : rows[ki]).get();
    }
    if (edited) {
        const size_t b = rows_bytes(*edited);
        table = edited;
        std::shared_ptr<const RowTable> old;  // dropped after the lock, with the GIL
        lock_without_gil(d.rows_mu, [&] {
            old = std::move(d.rows);
            d.rows = table;
        });
        d.rows_bytes.store(b, std::memory_order_relaxed);
    }
    ks->held_rows = std::move(table);  // the rows scored, held for the search
    return ks;
}

void kept_match_keywords(const QueryAnalysis& qa, const KeptSearch& ks, CandidateSet& cs, KeywordMatches& km) {
    match_keywords(qa, cs, KeptMatcher(ks, qa.terms), km);
}

void kept_score(const QueryAnalysis& qa, const KeywordMatches& km, CandidateSet& cs, const KeptSearch& ks,
                const IdfWeights& idf) {
    const size_t n = cs.list.size();
    std::vector<const double*> rows(n, nullptr);
    std::vector<size_t> lens(n, 0);
    std::vector<double> mags(n, 1.0);
    for (size_t ci = 0; ci < n; ++ci)
        if (const VectorRow* r = ks.rows[ci]) {
            rows[ci] = r->v.data();
            lens[ci] = r->v.size();
            mags[ci] = r->mag;
        }
    // Dot products four rows at a time, and the mix, on a few native threads.
    std::vector<double> dots(n, 0.0);
    auto work = [&](size_t b, size_t e) {
        const double* q = qa.vector.data();
        const size_t nq = qa.vector.size();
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
                for (int k = 0; k < filled; ++k)
                    dots[group[k]] = dot_product(q, rows[group[k]], std::min(nq, lens[group[k]]));
            }
            filled = 0;
        };
        for (size_t ci = b; ci < e; ++ci) {
            if (cs.list[ci].vector != VectorScore::row) continue;
            group[filled++] = ci;
            if (filled == 4) flush();
        }
        if (filled) flush();
        mix(qa, km, cs, b, e, idf, dots.data() + b, mags.data() + b);
    };
    // One part for each 1,024 candidates, at most one for each core.
    const size_t parts = std::min<size_t>(shared::core_helpers() + 1, n / 1024 + 1);
    const size_t per = (n + parts - 1) / parts;
    without_gil([&] {
        shared::run_tasks(parts, parts - 1, [&](size_t t) { work(std::min(n, t * per), std::min(n, (t + 1) * per)); });
    });
}

}  // namespace brivane::quembly::scoring
