// The kept path of a search: candidates from the coding store's kept
// file-context list (shared/kept_contexts.h) and, hung on it, what scoring
// derives from each chunk alone (texts, name and keyword parts, distinct
// words, vector rows checked against the vector store's list by identity);
// nothing is re-read or re-derived until the file's stamp changes.
//
// After a change, the new list's kept data carries over what was derived
// from every chunk that did not change: a chunk is the same when it is the
// very object the old data was made from (the store keeps the parse of
// records whose text is unchanged), or when it has the same hash and the
// values scoring reads are equal, of the same types.  Only the other chunks
// are read again.  The texts' numbers (a search maps its terms onto them)
// come from one vocabulary shared by the successive kept data of an agent;
// it is started afresh when it has grown to hold many numbers no chunk uses.
#include "scoring_paths.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "bridge/errors.h"
#include "bridge/py.h"
#include "shared/held_items.h"
#include "shared/host_dots.h"
#include "shared/tasks.h"

namespace brivane::quembly::scoring {

namespace br = brivane::bridge;
using br::get_or;

// One stored vector as floats, with its sum of squares' root (never 0).
struct VectorRow {
    nb::object list;           // the vector store's list it was read from
    shared::HeldItems items;   // its items then: the same items now means "unchanged"
    std::vector<double> v;
    double mag = 1.0;
};
// The kept rows of an agent's candidates, by kept candidate; never changed
// once shared (a search that reads new rows publishes a new table).
using RowTable = std::vector<std::shared_ptr<const VectorRow>>;

namespace {

// A text with its hash made already (looked up without hashing it again).
struct HashedText {
    std::string_view text;
    size_t hash;
};

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    size_t operator()(const HashedText& t) const { return t.hash; }
};

struct TextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const HashedText& a, std::string_view b) const { return a.text == b; }
    bool operator()(std::string_view a, const HashedText& b) const { return a == b.text; }
};

}  // namespace

// Every text a query term could equal (keywords, parts, names and words),
// numbered; shared by the successive kept data of one agent.  Grows only
// while the GIL is held (its shards on the pool's workers while the GIL
// holder waits, one worker per shard); searches read the numbers of their own
// chunks only.  A text's shard is chosen by its hash, and the shard numbers
// its texts in the order it meets them: number = place in shard * shards +
// shard, so the numbers do not depend on the threads.
struct Vocabulary {
    static constexpr uint32_t kShards = 16;
    struct Shard {
        std::unordered_map<std::string, uint32_t, TextHash, TextEqual> numbers;
        size_t text_bytes = 0;
        uint32_t number_of(HashedText t, uint32_t shard) {
            auto it = numbers.find(t);
            if (it != numbers.end()) return it->second;
            text_bytes += t.text.size();
            const uint32_t n = static_cast<uint32_t>(numbers.size()) * kShards + shard;
            numbers.emplace(std::string(t.text), n);
            return n;
        }
    };
    Shard shards[kShards];
    size_t fresh_size = 0;  // its size when last started afresh

    static uint32_t shard_of(size_t hash) { return static_cast<uint32_t>(hash >> 59) & (kShards - 1); }
    static size_t hash_of(std::string_view t) { return TextHash{}(t); }
    // The number of `t`, or none.
    uint32_t find(std::string_view t) const {
        const Shard& sh = shards[shard_of(hash_of(t))];
        auto it = sh.numbers.find(t);
        return it == sh.numbers.end() ? QueryTerms::none : it->second;
    }
    size_t size() const {
        size_t n = 0;
        for (const Shard& sh : shards) n += sh.numbers.size();
        return n;
    }
    // One more than the largest number given.
    size_t bound() const {
        size_t most = 0;
        for (const Shard& sh : shards) most = std::max(most, sh.numbers.size());
        return most * kShards;
    }
    // Worth carrying on: not grown far past what it held when started.
    bool worth_keeping() const { return size() <= 2 * fresh_size + 4096; }
    size_t bytes() const {
        size_t b = sizeof(Vocabulary);
        for (const Shard& sh : shards)
            b += sh.numbers.bucket_count() * sizeof(void*) +
                 sh.numbers.size() * (sizeof(std::pair<const std::string, uint32_t>) + 2 * sizeof(void*) + 16) +
                 sh.text_bytes;
        return b;
    }
};

// What scoring derives from one chunk alone; never changed once made.
struct KeptChunk {
    nb::object chunk;       // the chunk it was made from (held: the same object means unchanged)
    nb::object vector_key;  // its vector key (None when falsy)
    TextArena arena;        // its texts: keywords and their parts, summary, content, name, type
    Candidate candidate;    // its texts in `arena`
    // The vocabulary's numbers of its keywords, of every part (arena.parts),
    // of its name, and of its distinct summary words then content words.
    std::vector<uint32_t> keyword_term, part_term, word_term;
    uint32_t name_term = 0;
    uint32_t summary_words = 0;  // word_term[0, summary_words): the summary's
    size_t bytes = 0;
};

namespace {

template <class T>
size_t vector_bytes(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

size_t chunk_bytes(const KeptChunk& k) {
    const TextArena& a = k.arena;
    return sizeof(KeptChunk) + 32 + (a.text.capacity() > 15 ? a.text.capacity() + 16 : 0) + vector_bytes(a.keywords) +
           vector_bytes(a.parts) + vector_bytes(k.keyword_term) + vector_bytes(k.part_term) +
           vector_bytes(k.word_term);
}

}  // namespace

// What scoring derives from each chunk of one kept list, shared by the searches.
struct KeptSearchData : shared::KeptDerived {
    std::shared_ptr<Vocabulary> vocabulary;
    std::vector<std::shared_ptr<const KeptChunk>> chunks;  // by kept candidate
    std::vector<PyObject*> chunk_objects;  // each candidate's chunk in this list (borrowed: the list holds it)
    std::vector<PyObject*> vector_keys;    // each candidate's vector key, or None (borrowed: its chunk holds it)
    std::vector<Candidate> candidates;     // each candidate as a search starts it (texts in its chunk's arena)
    std::vector<uint32_t> file_at;         // candidates of file f: [file_at[f], file_at[f+1])
    std::vector<nb::object> files;         // each record's "file_path"
    // The vector map's value under each candidate's key as last looked up
    // (borrowed; null for no key, None for a missing one), valid while the map
    // is the same watched dict and no watched dict has changed since; read and
    // written with the GIL held.
    std::vector<PyObject*> map_values;
    br::DictStamp map_stamp;
    std::mutex rows_mu;                    // guards `rows` (held only to copy or swap the pointer)
    std::shared_ptr<const RowTable> rows;
    // Memory held: what prepare() made (the chunks and the vocabulary
    // included), and the rows as last swapped in.
    size_t made_bytes = 0;
    std::atomic<size_t> rows_bytes{0};

    size_t bytes() const override { return made_bytes + rows_bytes.load(std::memory_order_relaxed); }
};

// What the kept path holds for one search.
struct KeptSearch {
    std::shared_ptr<KeptSearchData> data;
    std::vector<uint32_t> term_of;       // each vocabulary number's term in this search (none if none)
    std::vector<uint32_t> kept_index;    // the kept candidate each candidate is
    std::vector<const VectorRow*> rows;  // per candidate: its row (VectorScore::row)
    std::shared_ptr<const RowTable> held_rows;
    // Per candidate: its row's dot product with the query, when made with the
    // check of the row (dot_made).
    std::vector<double> dots;
    std::vector<char> dot_made;
};

void KeptSearchDeleter::operator()(KeptSearch* k) const { delete k; }

namespace {

// The kept rows' memory: each row's numbers and the references to the items it holds.
size_t rows_bytes(const RowTable& rows) {
    size_t b = 0;
    for (const auto& r : rows)
        if (r) b += sizeof(VectorRow) + 32 + r->v.capacity() * sizeof(double) + r->items.bytes();
    return b;
}

template <class F>
void lock_without_gil(std::mutex& mu, F&& f) {
    br::lock_releasing_gil(mu);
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

// What scoring reads of one chunk's values (the GIL held); its parts and word
// numbers are given by split_chunk and number_chunk.  Null when it needs the
// host's path.
std::shared_ptr<KeptChunk> read_chunk(nb::handle chunk) {
    const Keys& K = keys();
    if (!PyDict_CheckExact(chunk.ptr())) return nullptr;
    auto k = std::make_shared<KeptChunk>();
    TextArena& a = k->arena;
    Candidate& c = k->candidate;
    c.chunk = chunk.ptr();
    extract_texts(a, c, chunk, true, true);
    if (c.keyword_refused || c.name_refused) return nullptr;
    bool type_is_str;
    c.type = lower_any(a, get_or(chunk, K.type, K.empty), type_is_str);
    if (!type_is_str) return nullptr;
    c.type_is_str = true;
    nb::object start = get_or(chunk, K.start_line, nb::int_(0));
    nb::object end = get_or(chunk, K.end_line, nb::int_(0));
    if (!PyLong_CheckExact(start.ptr()) || !PyLong_CheckExact(end.ptr())) return nullptr;
    long long first = 0, last = 0;
    if (!br::int64_of(start.ptr(), first) || !br::int64_of(end.ptr(), last)) return nullptr;
    c.start = first;
    c.end = last;
    nb::object key = get_or(chunk, K.hash_id, Py_None);
    if (!key.is_none() && !PyUnicode_CheckExact(key.ptr())) return nullptr;
    if (key.is_none() || PyUnicode_GET_LENGTH(key.ptr()) == 0) {
        key = get_or(chunk, K.embedding_id, Py_None);
        if (!key.is_none() && !PyUnicode_CheckExact(key.ptr())) return nullptr;
        if (!key.is_none() && PyUnicode_GET_LENGTH(key.ptr()) == 0) key = nb::none();
    }
    k->chunk = nb::borrow(chunk);
    k->vector_key = key;
    return k;
}

// read_chunk for a chunk of plain texts (PlainTexts) whose type is an ASCII
// str and whose lines are ints that fit in 64 bits, in the steps of
// PlainTexts: look() and put() use only the bridge's thread-free readers
// (native threads may run them while the GIL holder waits); make() takes the
// memory, on the calling thread, so that what is kept comes from its
// allocator.
struct PlainChunk {
    PlainTexts texts;
    PyObject* type = nullptr;
    PyObject* key = nullptr;  // its vector key (None when falsy), borrowed
    int64_t start = 0, end = 0;

    // False for any other chunk: read_chunk reads it.
    bool look(PyObject* chunk) {
        if (!PyDict_CheckExact(chunk)) return false;
        const Keys& K = keys();
        type = br::dict_item_by_text(chunk, K.type, K.empty);
        PyObject* first = br::dict_item_by_text(chunk, K.start_line, nullptr);
        PyObject* last = br::dict_item_by_text(chunk, K.end_line, nullptr);
        if (!br::exact_ascii(type) || (first && !PyLong_CheckExact(first)) || (last && !PyLong_CheckExact(last)))
            return false;
        long long from = 0, to = 0;
        if ((first && !br::int64_of(first, from)) || (last && !br::int64_of(last, to))) return false;
        start = from;
        end = to;
        key = br::dict_item_by_text(chunk, K.hash_id, Py_None);
        if (key != Py_None && !PyUnicode_CheckExact(key)) return false;
        if (key == Py_None || PyUnicode_GET_LENGTH(key) == 0) {
            key = br::dict_item_by_text(chunk, K.embedding_id, Py_None);
            if (key != Py_None && !PyUnicode_CheckExact(key)) return false;
            if (key != Py_None && PyUnicode_GET_LENGTH(key) == 0) key = Py_None;
        }
        return texts.look(chunk);
    }
    // The kept chunk of `chunk`, with room for its texts (GIL held).
    std::shared_ptr<KeptChunk> make(nb::handle chunk) const {
        auto k = std::make_shared<KeptChunk>();
        k->chunk = nb::borrow(chunk);
        k->vector_key = nb::borrow(key);
        k->arena.text.reserve(texts.bytes + static_cast<size_t>(PyUnicode_GET_LENGTH(type)));
        if (texts.keywords) k->arena.keywords.reserve(static_cast<size_t>(PyList_GET_SIZE(texts.keywords)));
        return k;
    }
    void put(KeptChunk& k) const {
        Candidate& c = k.candidate;
        c.chunk = k.chunk.ptr();
        texts.put(k.arena, c);
        c.type = k.arena.put_lower(nb::handle(type));
        c.type_is_str = true;
        c.start = start;
        c.end = end;
    }
};

// Every text of a split chunk to number, in order (its keywords, parts, name,
// distinct summary words, distinct content words: views into its arena),
// with their hashes, and their places grouped by vocabulary shard (in order
// within each shard).
struct ChunkWords {
    std::vector<HashedText> texts;
    std::vector<uint32_t> by_shard;
    uint32_t shard_at[Vocabulary::kShards + 1] = {};
};

// A set of the words met in one text, reused from text to text on one thread.
class SeenWords {
public:
    // Starts an empty set for up to `n` words.
    void start(size_t n) {
        size_t want = 16;
        while (want < 2 * n) want *= 2;
        if (want > slots_.size() || ++stamp_ == 0) {
            slots_.assign(std::max(want, slots_.size()), Slot{});
            stamp_ = 1;
        }
        mask_ = want - 1;
    }
    // True the first time `w` is met since start().
    bool first(const HashedText& w, const std::vector<HashedText>& texts) {
        for (size_t i = w.hash & mask_;; i = (i + 1) & mask_) {
            Slot& sl = slots_[i];
            if (sl.stamp != stamp_) {
                sl = Slot{stamp_, static_cast<uint32_t>(texts.size())};
                return true;
            }
            const HashedText& o = texts[sl.at];
            if (o.hash == w.hash && o.text == w.text) return false;
        }
    }

private:
    struct Slot {
        uint32_t stamp = 0, at = 0;
    };
    std::vector<Slot> slots_;
    uint32_t stamp_ = 0;
    size_t mask_ = 15;
};

// The distinct words of `text` in the order they first appear, added to `w`;
// how many.
uint32_t add_distinct_words(std::string_view text, ChunkWords& w, SeenWords& seen) {
    seen.start(text.size() / 2 + 1);
    const size_t before = w.texts.size();
    word_runs(text, [&](std::string_view word) {
        HashedText t{word, Vocabulary::hash_of(word)};
        if (seen.first(t, w.texts)) w.texts.push_back(t);
    });
    return static_cast<uint32_t>(w.texts.size() - before);
}

// The parts of a chunk read by read_chunk, its distinct words and the texts
// to number: touches its own arena only (no host object), so it runs on any
// thread.
void split_chunk(KeptChunk& k, ChunkWords& w, SeenWords& seen) {
    TextArena& a = k.arena;
    Candidate& c = k.candidate;
    for (uint32_t i = c.keywords_at; i < c.keywords_at + c.n_keywords; ++i) give_ascii_parts(a, a.keywords[i], true);
    give_ascii_parts(a, c.name, false);
    // The arena no longer grows.
    c.texts = a.text.data();
    auto add = [&](std::string_view t) { w.texts.push_back(HashedText{t, Vocabulary::hash_of(t)}); };
    for (const TokenText& t : a.keywords) add(a.view(t.lower));
    for (const Span& sp : a.parts) add(a.view(sp));
    add(a.view(c.name.lower));
    const uint32_t summary_words = add_distinct_words(a.view(c.summary), w, seen);
    const uint32_t content_words = add_distinct_words(a.view(c.content), w, seen);
    k.keyword_term.assign(a.keywords.size(), 0);
    k.part_term.assign(a.parts.size(), 0);
    k.summary_words = summary_words;
    k.word_term.assign(size_t(summary_words) + content_words, 0);
    // The places by shard (a counting sort keeps the order within each).
    uint32_t count[Vocabulary::kShards] = {};
    for (const HashedText& t : w.texts) ++count[Vocabulary::shard_of(t.hash)];
    for (uint32_t s = 0; s < Vocabulary::kShards; ++s) w.shard_at[s + 1] = w.shard_at[s] + count[s];
    uint32_t next[Vocabulary::kShards];
    std::copy(w.shard_at, w.shard_at + Vocabulary::kShards, next);
    w.by_shard.resize(w.texts.size());
    for (uint32_t j = 0; j < w.texts.size(); ++j) w.by_shard[next[Vocabulary::shard_of(w.texts[j].hash)]++] = j;
}

// Where the number of a split chunk's text `j` (in ChunkWords::texts order) goes.
uint32_t& number_slot(KeptChunk& k, size_t j) {
    const size_t nk = k.keyword_term.size(), np = k.part_term.size();
    if (j < nk) return k.keyword_term[j];
    if (j < nk + np) return k.part_term[j - nk];
    if (j == nk + np) return k.name_term;
    return k.word_term[j - nk - np - 1];
}

// The vocabulary numbers of the split chunks' texts: each shard on a worker,
// taking its texts chunk by chunk in the list's order.
void number_chunks(const std::vector<std::shared_ptr<KeptChunk>>& fresh, const std::vector<ChunkWords>& words,
                   Vocabulary& vocab) {
    shared::run_tasks(Vocabulary::kShards, shared::core_helpers(), [&](size_t s) {
        const uint32_t shard = static_cast<uint32_t>(s);
        Vocabulary::Shard& sh = vocab.shards[shard];
        for (size_t i = 0; i < fresh.size(); ++i) {
            const ChunkWords& w = words[i];
            for (uint32_t p = w.shard_at[shard]; p < w.shard_at[shard + 1]; ++p) {
                const uint32_t j = w.by_shard[p];
                number_slot(*fresh[i], j) = sh.number_of(w.texts[j], shard);
            }
        }
    });
    for (const auto& k : fresh) k->bytes = chunk_bytes(*k);
}

// True when `a` and `b` are values of the same types that compare equal
// (lists element by element); other kinds only when they are one object.
bool same_value(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyUnicode_CheckExact(a) || PyLong_CheckExact(a)) {
        int eq = PyObject_RichCompareBool(a, b, Py_EQ);
        if (eq < 0) throw nb::python_error();
        return eq != 0;
    }
    if (PyList_CheckExact(a)) {
        const Py_ssize_t n = PyList_GET_SIZE(a);
        if (PyList_GET_SIZE(b) != n) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!same_value(PyList_GET_ITEM(a, i), PyList_GET_ITEM(b, i))) return false;
        return true;
    }
    return false;
}

// True when what scoring reads of chunk `b` is the same as of chunk `a`.
bool same_scored_values(PyObject* a, PyObject* b) {
    const Keys& K = keys();
    for (PyObject* key : {K.keywords, K.summary, K.content, K.name, K.type, K.start_line, K.end_line, K.hash_id,
                          K.embedding_id}) {
        PyObject* x = PyDict_GetItemWithError(a, key);  // borrowed
        if (!x && PyErr_Occurred()) throw nb::python_error();
        PyObject* y = PyDict_GetItemWithError(b, key);
        if (!y && PyErr_Occurred()) throw nb::python_error();
        if (!x || !y ? x != y : !same_value(x, y)) return false;
    }
    return true;
}

// What the previous kept data of the agent offers: its chunks by object and
// by hash, with the row each one had.
struct Carried {
    const KeptSearchData* data = nullptr;
    std::shared_ptr<const RowTable> rows;
    std::unordered_map<PyObject*, uint32_t> by_object;
    std::unordered_map<std::string_view, uint32_t> by_hash;  // built at the first chunk not found by object
    bool hashed = false;

    explicit Carried(const KeptSearchData* d) : data(d) {
        if (!d) return;
        rows = d->rows;  // tables are swapped in only with the GIL held, as it is here
        by_object.reserve(d->chunks.size());
        for (uint32_t i = 0; i < d->chunks.size(); ++i) by_object.emplace(d->chunks[i]->chunk.ptr(), i);
    }
    static std::string_view utf8(PyObject* s) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &n);
        if (!p) {
            PyErr_Clear();  // a lone surrogate: not looked up by hash
            return {};
        }
        return std::string_view(p, static_cast<size_t>(n));
    }
    // The old chunk this one is the same as, or none.
    uint32_t find(nb::handle chunk) {
        if (!data) return QueryTerms::none;
        auto it = by_object.find(chunk.ptr());
        if (it != by_object.end()) return it->second;
        if (!PyDict_CheckExact(chunk.ptr())) return QueryTerms::none;
        if (!hashed) {
            hashed = true;
            for (uint32_t i = 0; i < data->chunks.size(); ++i) {
                PyObject* h = data->chunks[i]->vector_key.ptr();
                if (h != Py_None) {
                    std::string_view s = utf8(h);
                    if (!s.empty()) by_hash.emplace(s, i);
                }
            }
        }
        PyObject* h = PyDict_GetItemWithError(chunk.ptr(), keys().hash_id);
        if (!h && PyErr_Occurred()) throw nb::python_error();
        if (!h || !PyUnicode_CheckExact(h)) return QueryTerms::none;
        std::string_view s = utf8(h);
        if (s.empty()) return QueryTerms::none;
        auto hit = by_hash.find(s);
        if (hit == by_hash.end()) return QueryTerms::none;
        return same_scored_values(data->chunks[hit->second]->chunk.ptr(), chunk.ptr()) ? hit->second : QueryTerms::none;
    }
};

// Build the kept data of `list`, carrying over what `previous` derived from
// the chunks that did not change; null when a record or chunk needs the
// host's path.
std::shared_ptr<KeptSearchData> prepare(nb::handle list, const KeptSearchData* previous) {
    const Keys& K = keys();
    if (previous && !previous->vocabulary->worth_keeping()) previous = nullptr;
    auto d = std::make_shared<KeptSearchData>();
    d->vocabulary = previous ? previous->vocabulary : std::make_shared<Vocabulary>();
    Vocabulary& vocab = *d->vocabulary;
    Carried carried(previous);
    auto rows = std::make_shared<RowTable>();
    size_t chunks_bytes = 0;
    std::vector<std::shared_ptr<KeptChunk>> fresh;  // the chunks read anew, in the list's order
    std::vector<uint32_t> unread;                    // their places, until they are read
    bool host_path = false;  // a record or chunk only the host's path reads
    if (!br::report_ordinary([&] {
        for (nb::handle rec : nb::borrow<nb::list>(list)) {
            if (!PyDict_CheckExact(rec.ptr())) {
                host_path = true;
                return;
            }
            nb::object fp = get_or(rec, K.file_path, K.empty);
            nb::object chunks = get_or(rec, K.chunks, empty_sequence());
            if (!PyUnicode_CheckExact(fp.ptr()) || !(PyList_CheckExact(chunks.ptr()) || PyTuple_CheckExact(chunks.ptr()))) {
                host_path = true;
                return;
            }
            d->file_at.push_back(static_cast<uint32_t>(d->chunks.size()));
            d->files.push_back(fp);
            Py_ssize_t n = PySequence_Fast_GET_SIZE(chunks.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::handle chunk(PySequence_Fast_GET_ITEM(chunks.ptr(), i));
                uint32_t old = carried.find(chunk);
                std::shared_ptr<const KeptChunk> k;
                if (old != QueryTerms::none) {
                    k = previous->chunks[old];
                    if (k->chunk.ptr() != chunk.ptr()) {
                        // An equal chunk, another object: its own copy holds the new
                        // object, so the old one is freed with the old list.
                        auto copy = std::make_shared<KeptChunk>(*k);
                        copy->chunk = nb::borrow(chunk);
                        copy->candidate.chunk = chunk.ptr();
                        copy->candidate.texts = copy->arena.text.data();
                        copy->bytes = chunk_bytes(*copy);
                        k = std::move(copy);
                    }
                    rows->push_back(carried.rows ? (*carried.rows)[old] : nullptr);
                    chunks_bytes += k->bytes;
                } else {
                    unread.push_back(static_cast<uint32_t>(d->chunks.size()));
                    rows->push_back(nullptr);
                }
                d->vector_keys.push_back(k ? k->vector_key.ptr() : nullptr);
                d->chunks.push_back(std::move(k));
                d->chunk_objects.push_back(chunk.ptr());
            }
        }
        // The chunks not carried over: those of plain texts looked at and
        // filled in on the pool's workers (this thread holds the GIL and
        // waits, and makes the kept chunks between), the others read here.
        std::vector<PlainChunk> plain(unread.size());
        std::vector<char> is_plain(unread.size(), 0);
        std::vector<std::shared_ptr<KeptChunk>> made(unread.size());
        constexpr size_t per_task = 32;
        auto on_workers = [&](auto&& step) {
            shared::run_blocks(unread.size(), per_task, shared::core_helpers(), [&](size_t b, size_t e) {
                for (size_t j = b; j < e; ++j) step(j);
            });
        };
        on_workers([&](size_t j) { is_plain[j] = plain[j].look(d->chunk_objects[unread[j]]); });
        for (size_t j = 0; j < unread.size(); ++j)
            if (is_plain[j]) made[j] = plain[j].make(nb::handle(d->chunk_objects[unread[j]]));
        on_workers([&](size_t j) {
            if (is_plain[j]) plain[j].put(*made[j]);
        });
        fresh.reserve(unread.size());
        for (size_t j = 0; j < unread.size(); ++j) {
            const uint32_t i = unread[j];
            if (!made[j]) {
                made[j] = read_chunk(nb::handle(d->chunk_objects[i]));
                if (!made[j]) {
                    host_path = true;
                    return;
                }
            }
            d->vector_keys[i] = made[j]->vector_key.ptr();
            d->chunks[i] = made[j];
            fresh.push_back(std::move(made[j]));
        }
    }, [](nb::python_error&) {}) || host_path)
        return nullptr;  // the host's path raises an error at its own point
    // The chunks read anew are split on native threads in blocks, then numbered in order.
    std::vector<ChunkWords> words(fresh.size());
    constexpr size_t block = 64;
    shared::run_blocks(fresh.size(), block, shared::core_helpers(), [&](size_t b, size_t e) {
        SeenWords seen;
        for (size_t i = b; i < e; ++i)
            split_chunk(*fresh[i], words[i], seen);
    });
    number_chunks(fresh, words, vocab);
    for (const auto& k : fresh) chunks_bytes += k->bytes;
    // Each candidate's starting state in one table (after the split: a chunk's
    // texts are final only then).
    d->candidates.reserve(d->chunks.size());
    for (size_t i = 0; i < d->chunks.size(); ++i) {
        d->candidates.push_back(d->chunks[i]->candidate);
        d->candidates.back().chunk = d->chunk_objects[i];
    }
    d->file_at.push_back(static_cast<uint32_t>(d->chunks.size()));
    if (!previous) vocab.fresh_size = vocab.size();
    d->made_bytes = sizeof(KeptSearchData) + vector_bytes(d->chunks) + vector_bytes(d->chunk_objects) +
                    vector_bytes(d->vector_keys) + vector_bytes(d->candidates) + vector_bytes(d->file_at) +
                    vector_bytes(d->files) + vector_bytes(*rows) + chunks_bytes + vocab.bytes();
    d->rows_bytes.store(rows_bytes(*rows), std::memory_order_relaxed);
    d->rows = std::move(rows);
    return d;
}

// Marks a kept list that has a shape only the host's path reads.
struct HostOnly : shared::KeptDerived {
    size_t bytes() const override { return sizeof(HostOnly); }
};

// The dot products of the query `q` (nq numbers) with the rows of the
// candidates `which` (each over the numbers both have), up to eight rows at a
// time where their lengths agree.
void row_dots(const double* q, size_t nq, const uint32_t* which, size_t count, const VectorRow* const* rows,
              double* dots) {
    auto length = [&](size_t j) { return std::min(nq, rows[which[j]]->v.size()); };
    for (size_t j = 0; j < count;) {
        const size_t m = length(j);
        const double* rs[8];
        size_t n = 0;
        for (; n < 8 && j + n < count && length(j + n) == m; ++n) rs[n] = rows[which[j + n]]->v.data();
        double out[8];
        shared::host_dots(q, m, rs, n, out);
        for (size_t k = 0; k < n; ++k) dots[which[j + k]] = out[k];
        j += n;
    }
}

// The exact dict `map`'s value under each kept candidate's key: looked up
// afresh unless the kept ones are of this very map, unchanged since.
const std::vector<PyObject*>& map_lists(KeptSearchData& d, PyObject* map) {
    if (d.map_stamp.unchanged(map) && d.map_values.size() == d.chunks.size()) return d.map_values;
    // Marked before the lookups: a change made meanwhile (a key's own
    // comparison) leaves the values looked up unkept.
    d.map_stamp.mark(map);
    d.map_values.assign(d.chunks.size(), nullptr);
    for (size_t ki = 0; ki < d.chunks.size(); ++ki) {
        PyObject* key = d.vector_keys[ki];
        if (key == Py_None) continue;
        PyObject* v = PyDict_GetItemWithError(map, key);  // borrowed
        if (!v) {
            if (PyErr_Occurred()) {
                d.map_stamp.forget();
                throw nb::python_error();
            }
            v = Py_None;
        }
        d.map_values[ki] = v;
    }
    if (!d.map_stamp.unchanged(map)) d.map_stamp.forget();
    return d.map_values;
}

// Words matched through the kept vocabulary numbers.
struct KeptMatcher final : WordMatcher {
    const KeptSearch& ks;
    const bool word_terms;  // the query has terms a word can equal
    KeptMatcher(const KeptSearch& k, const QueryTerms& terms) : ks(k), word_terms(!terms.word_index.empty()) {}

    void match(size_t ci, const Candidate& c, WordMasks& m) const override {
        const KeptChunk& k = *ks.data->chunks[ks.kept_index[ci]];
        const TextArena& a = k.arena;
        const uint32_t* term_of = ks.term_of.data();
        for (uint32_t i = c.keywords_at; i < c.keywords_at + c.n_keywords; ++i) {
            const TokenText& t = a.keywords[i];
            uint32_t term = term_of[k.keyword_term[i]];
            set_bit(m.bag, term);
            set_bit(m.text, term);
            for (uint32_t p = 0; p < t.n_parts; ++p) set_bit(m.text, term_of[k.part_term[t.parts_at + p]]);
        }
        if (word_terms) {
            for (uint32_t w = 0; w < k.summary_words; ++w) set_bit(m.summary, term_of[k.word_term[w]]);
            for (uint32_t w = k.summary_words; w < k.word_term.size(); ++w) set_bit(m.content, term_of[k.word_term[w]]);
        }
        m.name_term = term_of[k.name_term];
        for (uint32_t p = 0; p < c.name.n_parts; ++p) m.name_parts->push_back(term_of[k.part_term[c.name.parts_at + p]]);
    }
};

}  // namespace

std::shared_ptr<KeptSearchData> kept_data_for(const shared::KeptContexts& kc) {
    std::shared_ptr<shared::KeptDerived> have = kc.take_derived();
    if (auto d = std::dynamic_pointer_cast<KeptSearchData>(have)) return d;
    if (have) return nullptr;  // the list was found to need the host's path
    std::shared_ptr<shared::KeptDerived> previous = kc.take_previous();  // dropped here, with the GIL
    std::shared_ptr<KeptSearchData> d = prepare(kc.list, dynamic_cast<const KeptSearchData*>(previous.get()));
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
    const Vocabulary& vocab = *d.vocabulary;
    ks->term_of.assign(vocab.bound(), QueryTerms::none);
    for (uint32_t t = 0; t < terms.text.size(); ++t) {
        if (!terms.is_str[t]) continue;
        const uint32_t number = vocab.find(std::string_view(terms.text[t]));
        if (number != QueryTerms::none && ks->term_of[number] == QueryTerms::none) ks->term_of[number] = t;
    }
    const size_t nf = d.files.size();
    cs.list.reserve(cs.list.size() + d.chunks.size());
    ks->kept_index.reserve(d.chunks.size());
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
    // an exact dict the lists are looked up first (that runs no host code;
    // they are borrowed, valid until host code runs) and compared with the
    // kept rows on native threads; the GIL stays held meanwhile, so no host
    // thread can change a list while they read it, and they touch no
    // reference count.
    const bool ahead = PyDict_CheckExact(all_vectors.ptr());
    std::vector<PyObject*> found(ahead ? n : 0, nullptr);
    std::vector<char> same(ahead ? n : 0, 0);
    ks->dots.assign(n, 0.0);
    ks->dot_made.assign(n, 0);
    std::vector<const VectorRow*> checked(n, nullptr);
    if (ahead) {
        const std::vector<PyObject*>& lists = map_lists(d, all_vectors.ptr());
        std::vector<uint32_t> check;
        check.reserve(n);
        for (size_t ci = 0; ci < n; ++ci) {
            const uint32_t ki = ks->kept_index[ci];
            PyObject* v = lists[ki];
            if (!v) continue;
            found[ci] = v;
            if (const VectorRow* r = rows[ki].get()) {
                check.push_back(static_cast<uint32_t>(ci));
                checked[ci] = r;
            }
        }
        // Each row's check and its dot product with the query in one pass, in
        // blocks of 256 rows on as many threads as the machine has cores.
        const bool want_dots = qa.vector_is_floats;
        const size_t blocks = (check.size() + 255) / 256;
        shared::run_tasks(blocks, shared::core_helpers(), [&](size_t b) {
            const size_t from = b * 256, to = std::min(check.size(), (b + 1) * 256);
            uint32_t passed[256];
            size_t count = 0;
            for (size_t j = from; j < to; ++j) {
                const size_t ci = check[j];
                const VectorRow* r = checked[ci];
                PyObject* v = found[ci];
                same[ci] = r->list.ptr() == v && r->items.same(v);
                if (same[ci]) passed[count++] = static_cast<uint32_t>(ci);
            }
            if (want_dots) {
                row_dots(qa.vector.data(), qa.vector.size(), passed, count, checked.data(), ks->dots.data());
                for (size_t j = 0; j < count; ++j) ks->dot_made[passed[j]] = 1;
            }
        });
    }
    // The rows to read anew (every row of a first search): made from the
    // lists found ahead on native threads too, while this thread holds the
    // GIL and waits (the items' references are taken with atomic increments).
    // A list that is not all floats is left to the loop below.
    std::vector<std::shared_ptr<VectorRow>> made(ahead ? n : 0);
    if (ahead && qa.has_vector && qa.vector_is_floats) {
        std::vector<uint32_t> todo;
        for (size_t ci = 0; ci < n; ++ci) {
            PyObject* v = found[ci];
            if (v && !same[ci] && PyList_CheckExact(v) && PyList_GET_SIZE(v) > 0) todo.push_back(static_cast<uint32_t>(ci));
        }
        constexpr size_t per_task = 32;
        shared::run_blocks(todo.size(), per_task, shared::core_helpers(), [&](size_t b, size_t e) {
            for (size_t j = b; j < e; ++j) {
                const uint32_t ci = todo[j];
                auto r = std::make_shared<VectorRow>();
                if (!float_list(found[ci], r->v)) continue;
                r->mag = magnitude(r->v.data(), r->v.size());
                r->items = shared::HeldItems::taken_while_gil_waits(found[ci]);
                made[ci] = std::move(r);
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
        // A row found unchanged, with no host code run since: its list is a
        // non-empty list of the row's floats, scored from the row as it stands.
        if (ahead && !host_ran && same[ci] && qa.has_vector && qa.vector_is_floats && !checked[ci]->v.empty()) {
            c.vector = VectorScore::row;
            ks->rows[ci] = checked[ci];
            continue;
        }
        nb::object vec;
        PyObject* key = d.vector_keys[ki];
        if (key != Py_None) {
            // Looked up again once host code has run (it may have changed the map).
            nb::object v = ahead && !host_ran ? nb::borrow(found[ci]) : get_or(all_vectors, key, Py_None);
            if (v.ptr() != Py_None && !PyList_CheckExact(v.ptr())) host_ran = true;
            classify_vector(qa, std::move(v), c, vec);
            if (c.vector == VectorScore::given) host_ran = true;
        }
        if (c.vector != VectorScore::row) {
            ks->dot_made[ci] = 0;
            continue;
        }
        const std::shared_ptr<const VectorRow>& r = edited ? (*edited)[ki] : rows[ki];
        const bool kept = r && r->list.is(vec) && (ahead && !host_ran ? same[ci] != 0 : r->items.same(vec.ptr()));
        // A row found unchanged has the same numbers its dot product was made from.
        if (!kept || r.get() != checked[ci]) ks->dot_made[ci] = 0;
        if (!kept) {
            std::shared_ptr<VectorRow> fresh;
            if (ahead && !host_ran && made[ci] && vec.ptr() == found[ci]) {
                fresh = std::move(made[ci]);  // made from this very list, unchanged since
            } else {
                fresh = std::make_shared<VectorRow>();
                if (!float_list(vec, fresh->v)) {
                    c.vector = VectorScore::given;
                    c.vector_score = host_cosine(qa.query_vector, vec);
                    host_ran = true;
                    continue;
                }
                fresh->items = shared::HeldItems(vec.ptr());
                fresh->mag = magnitude(fresh->v.data(), fresh->v.size());
            }
            fresh->list = vec;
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
    std::vector<double> dots = ks.dots;
    std::vector<double> mags(n, 1.0);
    for (size_t ci = 0; ci < n; ++ci)
        if (const VectorRow* r = ks.rows[ci]) mags[ci] = r->mag;
    // The dot products not made with the rows' check (rows read anew), and the
    // mix, on a few native threads.
    auto work = [&](size_t b, size_t e) {
        std::vector<uint32_t> left;
        for (size_t ci = b; ci < e; ++ci)
            if (cs.list[ci].vector == VectorScore::row && !ks.dot_made[ci]) left.push_back(static_cast<uint32_t>(ci));
        row_dots(qa.vector.data(), qa.vector.size(), left.data(), left.size(), ks.rows.data(), dots.data());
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
