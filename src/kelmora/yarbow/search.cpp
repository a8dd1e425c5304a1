// Semantic and hybrid search.
//
// Semantic search ranks entries by the embedding client's cosine_similarity
// of the query vector and each entry's stored vector.  When the store's and
// the client's operations are this system's own, the stored vectors are read as the
// cached vector objects hold them now (a caller may change a handed-out
// vector in place): arrays in place, plain vectors from the row's copy while
// their list holds the very items copied (else copied again); never from the
// file again.  A native pass (shared/scan_kernels.h), made a block of rows at
// a time as they are found, gives each row's dot product with the query and
// its sum of squares, hence its zero and special flags and its norm as they
// are now.  That pass only chooses: every score handed
// out, and every order between them, comes from the client's own
// cosine_similarity.  The client works in float32 (array form) or doubles
// (plain form); whatever order its sums take, the computed cosine of vectors
// of length n differs from the exact one by at most about 2·n·u (u the unit
// roundoff of its precision), and the native one by at most 1.5·(n + 2)·u
// (float32 rows are scanned in float32, their sums of squares too: the dot
// product within (n + 2)·u of |q|·|r|, the norm within (n + 2)·u / 2 of
// itself).  With b = 8·(n + 2)·u per float32 row
// (4·(n + 2)·u for rows of doubles), a row whose native score s satisfies s + b < L,
// where L is the k-th largest s − b among the rows certain to pass the
// threshold, can be in no top-k result, and a row with s + b < threshold
// passes nowhere; only the rest are scored by the client.  Rows whose numbers
// the native pass cannot take (integers, non-finite values, norms near the
// ends of the range) are always scored by the client; an all-zero query or
// an all-zero fresh vector scores exactly 0.0, as the client gives it.
//
// A store or client with any of those operations replaced (on the instance,
// the class or in a subclass; bridge/own.h), or of another type, is searched
// the plain way: its own _load_vectors, add_vector and cosine_similarity, one
// call per entry.
//
// Stored vectors that are all zeros count as missing (embedded again when
// auto_embed is on).  A vector whose length differs from the query's is
// skipped, with one notice per agent and length.  Vectors embedded during a
// search are stored with one save, as the same calls of add_vector in input
// order would leave them.
#include "yarbow.h"

#include "bridge/args.h"
#include "bridge/internals.h"
#include "bridge/own.h"
#include "bridge/pyfmt.h"
#include "core/fileio.h"
#include "shared/scan_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace brivane::yarbow {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

// Layout reads of the host's objects (bridge/internals.h): an exact list's
// item array, read in place; an exact dict's key table and the first bytes
// of an exact str, only sent for (prefetched), never read here.
using br::internals::list_items;
using br::internals::prefetch_dict_keys;
using br::internals::prefetch_str;

// How far ahead (in entries) each stage of the native search sends for what
// a later stage reads.  A fetch from memory takes about a hundred
// nanoseconds and one entry's work about thirty, so each stage runs a few
// entries behind the one that sent for its data.  Set by timing the search
// of 100,000 fresh entries when the stages were written; all of them halved
// or doubled, the header's doubled or the scan block at 16 or 256 rows timed
// no faster on this machine (medians of five alternating rounds).
struct Ahead {
    // Finding the rows: the entry's map, its key table; then, once the id is
    // read, its hash and slot, the slot's key entry, the key's text and the
    // lookup, each this many entries behind the id's read.
    static constexpr Py_ssize_t map = 12, keys = 6, hash = 4, entry = 8, key = 12, find = 16;
    // Entries that go straight to the table after the guessed row was not
    // theirs.
    static constexpr Py_ssize_t guess_after_miss = 8;
    // Reading the rows: the array's header, then (in the cache by then) the
    // shape it points to.
    static constexpr Py_ssize_t header = 24, shape = 12;
    // Rows found before they are scanned: a block's numbers stream in while
    // the next block's headers arrive.
    static constexpr size_t scan_block = 64;
};

// The caller's list of entries.  It is read in place as long as no host
// code has run since the search began reading it (nothing else can change
// it meanwhile: the GIL is held throughout), and copied by hold() just
// before the first step that may run host code, so that every later step
// sees the entries the search began with.
class Entries {
public:
    explicit Entries(nb::handle list) : list_(list), n_(PyList_GET_SIZE(list.ptr())) {}
    // Call before any step that may run host code.
    void hold() {
        if (!copy_.is_valid()) copy_ = br::owned(PyList_GetSlice(list_.ptr(), 0, n_));
    }
    Py_ssize_t size() const { return n_; }
    // The item array, unchanged since the search began.
    PyObject* const* items() const { return list_items(copy_.is_valid() ? copy_.ptr() : list_.ptr()); }
    nb::handle at(size_t i) const { return items()[i]; }

private:
    nb::handle list_;
    Py_ssize_t n_;
    nb::object copy_;
};

// The query as the native pass takes it.  Float32 rows are scanned in
// float32 (and a plain query rounded to it): the native error then matches
// the client's, hence twice the room for a native score's error.
struct NativeQuery {
    const std::vector<double>& v;
    std::vector<float> f;  // exact for a float32 query; rounded otherwise (covered by the room)
    size_t len;
    double norm;
    bool zero, special;
    double room_f32, room_f64;  // the room of a row of each kind
};

NativeQuery native_query(const std::vector<double>& qv, bool qf32) {
    double qs = 0.0;
    bool zero = true, finite = true;
    for (double x : qv) {
        qs += x * x;
        if (x != 0.0) zero = false;
        if (!std::isfinite(x)) finite = false;
    }
    zero = zero && finite;
    const double n = double(qv.size());
    return NativeQuery{qv,
                       std::vector<float>(qv.begin(), qv.end()),
                       qv.size(),
                       std::sqrt(qs),
                       zero,
                       !zero && (!finite || !(qs > 1e-30 && qs < 1e30)),
                       8.0 * (n + 2.0) * 0x1p-24 + 1e-15,
                       4.0 * (n + 2.0) * (qf32 ? 0x1p-24 : 0x1p-53) + 1e-15};
}

// The store's operations a search reaches (bridge/own.h).
br::OwnOp k_load{"_load_vectors"}, k_save{"_save_vectors"}, k_add{"add_vector"}, k_to_list{"_to_list"};
br::OwnOp k_semantic{"semantic_search"}, k_keyword{"keyword_search"};

// True when none of the operations a semantic search calls was replaced.
bool exact_self(nb::handle self) {
    return br::reached_by_all(self, k_load, k_save, k_add, k_to_list);
}

nb::object cat(std::initializer_list<nb::handle> parts) {
    nb::object out = nb::str("");
    for (nb::handle p : parts) {
        nb::object s = br::owned(PyObject_Str(p.ptr()));
        out = br::owned(PyUnicode_Concat(out.ptr(), s.ptr()));
    }
    return out;
}

void warn_length(Agent& a, nb::handle agent_id, size_t len, size_t qlen) {
    if (!a.warned.insert(len).second) return;
    notice(cat({nb::str("Skipping stored vectors of length "), nb::int_(len), nb::str(" for agent "), agent_id,
                nb::str(": the query vector has length "), nb::int_(qlen)}));
}

bool all_zero_list(nb::handle list) {
    nb::object zero = nb::int_(0);
    nb::object items = br::owned(PySequence_List(list.ptr()));
    for (nb::handle x : items) {
        int eq = PyObject_RichCompareBool(x.ptr(), zero.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (!eq) return false;
    }
    return true;
}

struct Scored {
    size_t at;         // position in the input
    nb::object entry;  // the entry there
    nb::object sim;    // the score object handed out
    double value;
};

nb::list ranked(std::vector<Scored>& hits, nb::handle top_k) {
    std::stable_sort(hits.begin(), hits.end(), [](const Scored& a, const Scored& b) {
        if (a.value != b.value) return a.value > b.value;
        return a.at < b.at;
    });
    size_t end = slice_end(top_k, hits.size());
    nb::list out;
    for (size_t i = 0; i < end; ++i)
        out.append(hit_of(hits[i].entry, "semantic_score", hits[i].sim));
    return out;
}

double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

// The plain search: one call of the store's and the client's own operations
// per entry.
nb::list semantic_plain(nb::handle self, Agent& a, nb::handle agent_id, nb::handle items, nb::handle top_k,
                        double threshold, nb::handle client, nb::handle q) {
    nb::object stored = br::check_return_dict(self.attr("_load_vectors")(agent_id));
    if (stored.is_none()) stored = nb::dict();
    Py_ssize_t qlen = PyObject_Length(q.ptr());
    if (qlen < 0) PyErr_Clear();
    nb::object create = module_global("create_vector");
    nb::object cosine = client.attr("cosine_similarity");
    nb::object thr = nb::float_(threshold);
    std::vector<Scored> hits;
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t e = 0; e < n; ++e) {
        nb::handle entry = PyList_GET_ITEM(items.ptr(), e);
        nb::object id = get_or(entry, "id", nb::none());
        if (!br::truthy(id)) continue;
        PyObject* l = PyDict_GetItemWithError(stored.ptr(), id.ptr());
        if (!l && PyErr_Occurred()) throw nb::python_error();
        nb::object vec;
        if (l && !all_zero_list(l)) {
            vec = create(nb::handle(l));
        } else {
            if (!br::truthy(attr(self, "auto_embed"))) continue;
            nb::object text = entry_text(entry);
            if (!br::truthy(text)) continue;
            nb::object r = self.attr("add_vector")(agent_id, id, text);
            if (r.is_none() || !br::truthy(r)) continue;
            vec = create(r);
        }
        if (qlen >= 0) {
            Py_ssize_t vlen = PyObject_Length(vec.ptr());
            if (vlen < 0) PyErr_Clear();
            if (vlen >= 0 && vlen != qlen) {
                warn_length(a, agent_id, size_t(vlen), size_t(qlen));
                continue;
            }
        }
        nb::object sim = cosine(q, vec);
        int ge = PyObject_RichCompareBool(sim.ptr(), thr.ptr(), Py_GE);
        if (ge < 0) throw nb::python_error();
        if (ge) hits.push_back({size_t(e), nb::borrow(entry), sim, as_double(sim)});
    }
    return ranked(hits, top_k);
}

struct Cand {
    size_t at;
    const Row* row;
    uint32_t len;
    bool known = false;  // the client's score is known exactly (0.0)
    bool exact = false;  // must be scored by the client
    double s = 0;        // the native score
    double room = 0;     // its room for error
};

// The k-th largest of the values added that are at least `floor` (minus
// infinity until there are k of them): a min-heap of the k largest, or all
// of them when k is large.
class KthLargest {
public:
    KthLargest(Py_ssize_t k, double floor) : k_(k), floor_(floor), heap_(k > 0 && k <= 4096) {}
    void add(double v) {
        if (full_) {
            // The smallest kept is at least the floor.
            if (v > vals_.front()) {
                std::pop_heap(vals_.begin(), vals_.end(), std::greater<double>());
                vals_.back() = v;
                std::push_heap(vals_.begin(), vals_.end(), std::greater<double>());
            }
            return;
        }
        if (k_ <= 0 || !(v >= floor_)) return;
        vals_.push_back(v);
        if (heap_) {
            std::push_heap(vals_.begin(), vals_.end(), std::greater<double>());
            full_ = vals_.size() == size_t(k_);
        }
    }
    // No value below this changes the answer.
    double gate() const {
        if (k_ <= 0) return std::numeric_limits<double>::infinity();
        return full_ ? vals_.front() : floor_;
    }
    double value() {
        if (k_ <= 0 || vals_.size() < size_t(k_)) return -std::numeric_limits<double>::infinity();
        if (heap_) return vals_.front();
        std::nth_element(vals_.begin(), vals_.begin() + (k_ - 1), vals_.end(), std::greater<double>());
        return vals_[size_t(k_ - 1)];
    }

private:
    Py_ssize_t k_;
    double floor_;
    bool heap_, full_ = false;
    std::vector<double> vals_;
};

struct Fresh {
    size_t at;
    nb::object id, vec;
    bool score;  // an empty list is stored but not scored
};

// Embeds the entries that have no usable stored vector and stores them with
// one save; the fresh rows become candidates.
void embed_missing(nb::handle self, Agent& a, nb::handle client, std::vector<std::pair<size_t, nb::object>>& todo,
                   const Entries& entries, std::vector<Cand>& cands, std::vector<RowPtr>& keep) {
    std::vector<Fresh> fresh;
    auto persist = [&] {
        if (fresh.empty()) return;
        std::string dir = a.dir;
        bool folder = br::report_any([&] { without_gil([&] { core::make_dirs(dir); }); }, [&](nb::python_error& e) {
            for (size_t i = 0; i < fresh.size(); ++i) notice_failure("Failed to add vector: ", e);
        });
        if (!folder) {
            fresh.clear();
            return;
        }
        br::StoreLock::Guard g(a.lock);
        bool damaged = false;
        CachedPtr c = sync_locked(self, a, damaged);
        RowsEdit edit(c);
        std::vector<RowPtr> made;
        for (Fresh& f : fresh) {
            made.push_back(make_row(a, f.id, f.vec));
            edit.put(f.id, made.back());
        }
        if (commit(self, a, std::move(edit.rows), damaged))
            for (size_t i = 0; i < fresh.size(); ++i)
                if (fresh[i].score) cands.push_back({fresh[i].at, made[i].get(), made[i]->len});
        keep.insert(keep.end(), made.begin(), made.end());
        fresh.clear();
    };
    nb::object embed = client.attr("embed");
    for (auto& [at, text] : todo) {
        nb::object id = get_or(entries.at(at), "id", nb::none());
        try {
            br::arg_str(id, "entry_id");
            br::arg_str(text, "text");
        } catch (...) {
            persist();  // what was embedded before stays stored
            throw;
        }
        br::report_any(
            [&] {
                nb::object list = to_list(embed(text));
                nb::object vec = create_vector(list);
                fresh.push_back({at, id, vec, PyList_GET_SIZE(list.ptr()) > 0});
            },
            [](nb::python_error& e) { notice_failure("Failed to add vector: ", e); });
    }
    persist();
}

// ---------------------------------------------------------------- the native search
//
// In named steps: find the rows (find_rows), read them as their vectors hold
// them now with each row's dot product and sum of squares (read_rows), pick
// the rows the client must score (pick_usual, else pick_general), and have
// the client score them (score_picked).

// An entry's stored row, or one of these.
constexpr long kNotLooked = -2;  // not looked up through the id table
constexpr long kNoRow = -1;      // no stored row
constexpr long kNoId = -3;       // an id that tests false: not looked up at all

// The "id" of the entry `entry` (borrowed; None when it has none), read
// without running host code, or null when only the host's lookup can tell
// (not an exact dict, or a dict with keys other than str).  Maps made by one
// parse share their key objects, so the key of a map's first entry is
// mostly the very "id" key of the map before (`seen`, held): then the id is
// read from that entry without a lookup.
PyObject* id_in_place(PyObject* entry, nb::object& seen) {
    static PyObject* const id_key = br::intern("id");  // kept for the process
    if (!PyDict_CheckExact(entry)) return nullptr;
    PyObject *key, *value;
    if (br::internals::dict_first_entry(entry, key, value)) {
        if (key == seen.ptr() && value) return value;
        if (key && key != seen.ptr() && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, id_key) == 0) {
            seen = nb::borrow(key);
            if (value) return value;
        }
    }
    if (!br::internals::dict_str_keys_only(entry)) return nullptr;
    // A str compared with str keys only: no host code runs.
    PyObject* id = PyDict_GetItemWithError(entry, id_key);
    if (!id && PyErr_Occurred()) throw nb::python_error();
    return id ? id : Py_None;
}

// Reads every entry's id and finds the rows of the exact str ids through the
// agent's id table, in one pass in stages, each a few places behind the one
// before, so that what a stage reads was sent for by the stage ahead of it:
// the map, then its key table; the id from the map (its object sent for);
// its hash (its slot sent for); a long id's key entry, then its text; the
// lookup.  A caller's entries mostly come in the stored rows' order (both
// keep the order the memories were made in): each id is first compared with
// the key of the row the entries before it suggest (the keys are read in row
// order), and goes through the slots only when that is not it.  Runs no host
// code: the ids are borrowed, and an entry whose id only host code can read
// or look up is left kNotLooked.
void staged_lookup(const Entries& entries, const Cached* c, std::vector<long>& found) {
    const Py_ssize_t n = entries.size();
    if (!c || !c->ids.usable) return;  // every entry left to the host's lookup
    // The ids (borrowed) and hashes of the last kRing entries: no stage
    // looks further back.
    constexpr size_t kRing = 32;
    static_assert(Ahead::find < Py_ssize_t(kRing));
    PyObject* ids[kRing] = {};
    uint64_t h[kRing] = {};
    auto slot = [](Py_ssize_t e) { return size_t(e) % kRing; };
    PyObject* const* list = entries.items();
    const size_t rows = c->ids.keys.size();
    nb::object seen;            // the "id" key of the maps read so far
    Py_ssize_t shift = 0;       // the last row found through the slots less its entry's place
    Py_ssize_t guess_from = 0;  // no guess before this entry
    using A = Ahead;
    for (Py_ssize_t e = 0; e < n + A::find; ++e) {
        if (e + A::map < n) __builtin_prefetch(list[e + A::map]);
        if (e + A::keys < n && PyDict_CheckExact(list[e + A::keys])) prefetch_dict_keys(list[e + A::keys]);
        if (e < n) {
            PyObject* id = id_in_place(list[e], seen);
            ids[slot(e)] = id;
            h[slot(e)] = 0;
            if (id && PyUnicode_CheckExact(id)) prefetch_str(id);
        }
        if (const Py_ssize_t at = e - A::hash; at >= 0 && at < n) {
            PyObject* id = ids[slot(at)];
            if (id == Py_None) {
                found[size_t(at)] = kNoId;
            } else if (id && PyUnicode_CheckExact(id)) {
                if (PyUnicode_GET_LENGTH(id) == 0) {
                    found[size_t(at)] = kNoId;
                } else if (at >= guess_from && size_t(at + shift) < rows && c->ids.holds(size_t(at + shift), id)) {
                    found[size_t(at)] = at + shift;
                } else {
                    // Not where the entries before suggest: through the
                    // slots, and no guess for the next few entries.
                    if (at >= guess_from) guess_from = at + A::guess_after_miss;
                    h[slot(at)] = IdTable::hash_str(id);
                    c->ids.prefetch(h[slot(at)]);
                }
            }
        }
        if (const Py_ssize_t at = e - A::entry; at >= 0 && at < n && h[slot(at)])
            c->ids.prefetch_entry(h[slot(at)]);
        if (const Py_ssize_t at = e - A::key; at >= 0 && at < n && h[slot(at)]) c->ids.prefetch_key(h[slot(at)]);
        if (const Py_ssize_t at = e - A::find; at >= 0 && h[slot(at)]) {
            found[size_t(at)] = c->ids.find(ids[slot(at)], h[slot(at)]);
            if (found[size_t(at)] >= 0) shift = found[size_t(at)] - at;
        }
    }
}

// Step 1, find the rows: each entry's stored row, kNoRow or kNoId.  The ids
// the table did not settle are read (all of them first) and go through the
// host's lookup in the map's index, with the entries held.
std::vector<long> find_rows(Entries& entries, const Cached* c) {
    const Py_ssize_t n = entries.size();
    std::vector<long> found(size_t(n), kNotLooked);
    staged_lookup(entries, c, found);
    std::vector<std::pair<size_t, nb::object>> left;
    for (Py_ssize_t e = 0; e < n; ++e) {
        if (found[size_t(e)] != kNotLooked) continue;
        entries.hold();
        left.emplace_back(size_t(e), get_or(entries.at(size_t(e)), "id", nb::none()));
    }
    for (auto& [e, id] : left) {
        long& row = found[e];
        row = kNoRow;
        if (!br::truthy(id)) {
            row = kNoId;
            continue;
        }
        if (c) {
            row = long(br::position_in(c->index, id));
        } else {
            // Unhashable ids fail as a lookup in the stored map would.
            if (PyObject_Hash(id.ptr()) == -1) throw nb::python_error();
        }
    }
    return found;
}

// The rows as read, in input order: each found row's reference is the index
// of its scan input when its array was read in place (kind and length its
// row's), else kOther with the index of its entry in `others`.
constexpr uint32_t kOther = 0x80000000u, kNoInput = UINT32_MAX;
struct Other {
    const Row* row;  // the row (or its copy made now)
    RowInfo k;
    uint32_t input;  // its scan input, or kNoInput (host rows)
};
struct ReadRows {
    struct Views {
        std::vector<Py_buffer> v;
        ~Views() {
            for (Py_buffer& b : v) PyBuffer_Release(&b);
        }
    } views;                     // buffers exported for this search
    std::vector<RowPtr> keep;    // rows made for this search (and, later, the rows a save replaces)
    std::vector<uint32_t> refs;  // per found row
    std::vector<Other> others;
    std::vector<shared::ScanInput> inputs;
    std::vector<uint32_t> input_at;  // per input read in place: its entry
    size_t missing = 0;              // entries with an id but no stored row
    std::vector<double> dots, sums;  // per input
};

// A row's numbers as its vector holds them now, when its array could not be
// read in place through its header: the array's buffer, or the row's copy
// of a plain vector whose list still holds the items copied.  Null when the
// vector changed otherwise or only the host computes with it.
const void* live_numbers(const Row* r, ReadRows& out) {
    if (r->buffer) {
        Py_buffer view;
        if (PyObject_GetBuffer(r->vec.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return nullptr;
        }
        const char* f = view.format ? view.format : "B";
        if (*f == '<' || *f == '=' || *f == '@') ++f;
        const char want = r->kind == Kind::F32 ? 'f' : 'd';
        const Py_ssize_t size = r->kind == Kind::F32 ? 4 : 8;
        if (view.ndim == 1 && *f == want && f[1] == '\0' && view.itemsize == size &&
            view.len == Py_ssize_t(r->len) * size) {
            out.views.v.push_back(view);
            return view.buf;
        }
        PyBuffer_Release(&view);
        return nullptr;
    }
    if (!r->items) return nullptr;
    PyObject* d = nullptr;
    if (PyObject_GetOptionalAttrString(r->vec.ptr(), "data", &d) < 0) PyErr_Clear();
    nb::object data = nb::steal(d);
    if (data.is(r->data) && r->items->same(data.ptr()))
        return r->kind == Kind::F32 ? static_cast<const void*>(r->f32()) : r->f64();
    return nullptr;
}

// Step 2, read the rows: the numbers each found row's vector holds now (a
// handed-out vector may have been changed in place).  Arrays are read from
// their live buffers; a plain vector whose list still holds the items copied
// is read from the row's copy; any other is copied again for this search.
// Each row's dot product with the query and its sum of squares (which give
// its zero and special flags and its norm as they are now) are made a block
// at a time as the rows are found, with the GIL held: no other thread can
// change an array between the look at its header and the read of its
// numbers, and the header of the next block's rows arrives while a block is
// read.  What is found is read before any host code runs (a vector's own
// operations, later).
void read_rows(Agent& a, const Cached* c, const std::vector<long>& found, const NativeQuery& q, Entries& entries,
               ReadRows& out) {
    const Py_ssize_t n = Py_ssize_t(found.size());
    out.refs.reserve(size_t(n));
    out.inputs.reserve(size_t(n));
    out.input_at.reserve(size_t(n));
    out.dots.reserve(size_t(n));
    out.sums.reserve(size_t(n));
    auto scan_found = [&] {
        const size_t from = out.dots.size(), to = out.inputs.size();
        if (from == to) return;
        out.dots.resize(to);
        out.sums.resize(to);
        shared::scan_dot_ss(q.v.data(), q.f.data(), q.len, out.inputs.data() + from, to - from,
                            out.dots.data() + from, out.sums.data() + from);
    };
    using A = Ahead;
    for (Py_ssize_t e = 0; e < n; ++e) {
        if (out.inputs.size() - out.dots.size() >= A::scan_block) scan_found();
        // The array headers some entries ahead, and their shapes.
        if (e + A::header < n && found[size_t(e + A::header)] >= 0)
            prefetch_array(c->info[size_t(found[size_t(e + A::header)])], false);
        if (e + A::shape < n && found[size_t(e + A::shape)] >= 0)
            prefetch_array(c->info[size_t(found[size_t(e + A::shape)])], true);
        const long row = found[size_t(e)];
        if (row < 0) {
            out.missing += row != kNoId;
            continue;
        }
        const RowInfo& info = c->info[size_t(row)];
        const void* live = array_live(info);
        if (live) {
            // The array as it is now, read in place.
            out.refs.push_back(uint32_t(out.inputs.size()));
            out.inputs.push_back({live, info.len, info.kind == Kind::F32});
            out.input_at.push_back(uint32_t(e));
            continue;
        }
        scan_found();
        entries.hold();  // a vector's own operations may run host code
        const Row* r = c->rows[size_t(row)].get();
        live = live_numbers(r, out);
        if (!live) {
            // Changed in another way, or only the host computes with it.
            out.keep.push_back(make_row(a, r->id, r->vec));
            r = out.keep.back().get();
            if (r->kind != Kind::Host) live = r->kind == Kind::F32 ? static_cast<const void*>(r->f32()) : r->f64();
        }
        out.refs.push_back(kOther | uint32_t(out.others.size()));
        Other o{r, info_of(*r), kNoInput};
        if (live) {
            o.k.data = live;
            o.input = uint32_t(out.inputs.size());
            out.inputs.push_back({live, r->len, r->kind == Kind::F32});
        }
        out.others.push_back(o);
    }
    scan_found();
}

// What the pick hands to the client: the candidates, and among them the
// ones the bound cannot rule out (in input order).
struct Picked {
    std::vector<Cand> cands;
    std::vector<const Cand*> zone;
};

// Step 3, the usual case: every entry with an id has its stored row, read in
// place, of the query's length, with ordinary numbers (no zeros, nothing
// near the ends of the range), and so is a candidate with a native score.
// Only the rows the client must score become candidates.  False (nothing
// picked) for any other search.
bool pick_usual(const Cached* c, const std::vector<long>& found, const ReadRows& rr, const NativeQuery& q,
                Py_ssize_t want, double t, Picked& out) {
    if (!rr.others.empty() || rr.missing != 0 || q.zero || q.special) return false;
    const size_t m = rr.inputs.size();
    std::vector<double> score(m);
    bool mixed = false;  // rows of both kinds
    for (size_t i = 0; i < m; ++i) {
        // As classify() judges a row, and its score as pick_general computes it.
        const double ss = rr.sums[i];
        score[i] = rr.dots[i] / (q.norm * std::sqrt(ss));
        if (!(rr.inputs[i].len == q.len && ss > 1e-30 && ss < 1e30 && std::isfinite(score[i]))) return false;
        mixed |= rr.inputs[i].f32 != rr.inputs[0].f32;
    }
    // Each row's room (one for all when the rows are of one kind).
    std::vector<double> rooms;
    if (mixed)
        for (const shared::ScanInput& in : rr.inputs) rooms.push_back(in.f32 ? q.room_f32 : q.room_f64);
    const double one_room = m && rr.inputs[0].f32 ? q.room_f32 : q.room_f64;
    auto room = [&](size_t i) { return mixed ? rooms[i] : one_room; };
    KthLargest bound(want, t);
    double gate = bound.gate();
    for (size_t i = 0; i < m; ++i) {
        const double l = score[i] - room(i);
        if (l >= gate) {
            bound.add(l);
            gate = bound.gate();
        }
    }
    const double L = bound.value();
    if (want == 0) return true;
    // The scores are finite: a row is within both bounds when it reaches the
    // larger (none with a NaN threshold, which no score passes either).
    const double floor = std::max(t, L);
    std::vector<size_t> picked;
    for (size_t i = 0; i < m; ++i)
        if (score[i] + room(i) >= floor) picked.push_back(i);
    out.cands.reserve(picked.size());
    for (size_t i : picked) {
        const size_t at = rr.input_at[i];
        Cand k{at, c->rows[size_t(found[at])].get(), uint32_t(q.len)};
        k.s = score[i];
        k.room = room(i);
        out.cands.push_back(k);
    }
    for (const Cand& k : out.cands) out.zone.push_back(&k);
    return true;
}

// A row's candidate from its flags and numbers.
Cand candidate_of(size_t at, const Row* row, const RowInfo& r, double dot, bool scored, const NativeQuery& q) {
    Cand k{at, row, r.len};
    if (q.zero || r.zero) {
        k.known = true;  // s = lo = hi = 0
    } else if (q.special || r.special || r.kind == Kind::Host || !scored) {
        k.exact = true;
    } else {
        k.s = dot / (q.norm * r.norm);
        k.room = r.kind == Kind::F32 ? q.room_f32 : q.room_f64;
        if (!std::isfinite(k.s)) k.exact = true;
    }
    return k;
}

// The general case's candidates of the stored rows, in input order (zero
// rows count as missing), and the entries to embed.
void stored_candidates(nb::handle self, const Entries& entries, const Cached* c, const std::vector<long>& found,
                       ReadRows& rr, const NativeQuery& q, std::vector<Cand>& cands,
                       std::vector<std::pair<size_t, nb::object>>& todo) {
    cands.reserve(rr.inputs.size());
    size_t slot = 0;
    for (size_t e = 0; e < found.size(); ++e) {
        const long row = found[e];
        if (row == kNoId) continue;
        if (row >= 0) {
            const uint32_t ref = rr.refs[slot++];
            if (!(ref & kOther)) {
                const shared::ScanInput& in = rr.inputs[ref];
                RowInfo k;
                k.data = in.data;
                k.len = in.len;
                k.kind = in.f32 ? Kind::F32 : Kind::F64;
                classify(k, rr.sums[ref]);
                if (!k.zero) {
                    cands.push_back(candidate_of(e, c->rows[size_t(row)].get(), k, rr.dots[ref], true, q));
                    continue;
                }
            } else {
                Other& o = rr.others[ref & ~kOther];
                if (o.input != kNoInput) classify(o.k, rr.sums[o.input]);
                if (!o.k.zero) {
                    const bool scored = o.input != kNoInput;
                    cands.push_back(candidate_of(e, o.row, o.k, scored ? rr.dots[o.input] : 0.0, scored, q));
                    continue;
                }
            }
        }
        if (!br::truthy(attr(self, "auto_embed"))) continue;
        nb::object text = entry_text(entries.at(e));
        if (!br::truthy(text)) continue;
        todo.emplace_back(e, text);
    }
}

// The candidates of the rows embedded during the search, from `from` on:
// scanned in one more pass.
void fresh_candidates(std::vector<Cand>& cands, size_t from, const NativeQuery& q) {
    std::vector<RowInfo> fresh;
    std::vector<shared::ScanInput> scan;
    std::vector<size_t> scan_at;
    for (size_t i = from; i < cands.size(); ++i) {
        fresh.push_back(info_of(*cands[i].row));
        const RowInfo& r = fresh.back();
        if (r.len == q.len && !(q.zero || r.zero) && !(q.special || r.special || r.kind == Kind::Host)) {
            scan.push_back({r.data, r.len, r.kind == Kind::F32});
            scan_at.push_back(i);
        }
    }
    std::vector<double> dots(scan.size()), sums(scan.size());
    if (!scan.empty())
        without_gil([&] {
            shared::scan_dot_ss(q.v.data(), q.f.data(), q.len, scan.data(), scan.size(), dots.data(), sums.data());
        });
    for (size_t i = from, j = 0; i < cands.size(); ++i) {
        const bool scored = j < scan.size() && scan_at[j] == i;
        cands[i] = candidate_of(cands[i].at, cands[i].row, fresh[i - from], scored ? dots[j] : 0.0, scored, q);
        if (scored) ++j;
    }
}

// Step 3, the general case: every found row is a candidate (a row the
// native pass cannot take is scored by the client), the entries without a
// usable stored vector are embedded and stored (with one save) when
// auto_embed is on, rows of another length are skipped with their notice,
// and the client scores only the rows whose score plus its room reaches
// both the threshold and L, the k-th largest score less its room among the
// rows certain to pass the threshold.
void pick_general(nb::handle self, Agent& a, nb::handle agent_id, Entries& entries, nb::handle client,
                  const CachedPtr& c, const std::vector<long>& found, ReadRows& rr, const NativeQuery& q,
                  Py_ssize_t want, double t, Picked& out) {
    entries.hold();
    std::vector<Cand>& cands = out.cands;
    std::vector<std::pair<size_t, nb::object>> todo;
    stored_candidates(self, entries, c.get(), found, rr, q, cands, todo);
    // The rows stay alive while a save during the search replaces the cache.
    const size_t stored = cands.size();
    if (!todo.empty()) {
        if (c) rr.keep.insert(rr.keep.end(), c->rows.begin(), c->rows.end());
        embed_missing(self, a, client, todo, entries, cands, rr.keep);
    }
    fresh_candidates(cands, stored, q);

    constexpr double kInf = std::numeric_limits<double>::infinity();
    auto lo = [](const Cand& k) { return k.known ? 0.0 : k.exact ? -kInf : k.s - k.room; };
    auto hi = [](const Cand& k) { return k.known ? 0.0 : k.exact ? kInf : k.s + k.room; };
    KthLargest bound(want, t);
    size_t kept_rows = 0;
    for (Cand& k : cands) {
        if (k.len != q.len) {
            warn_length(a, agent_id, k.len, q.len);
            continue;
        }
        cands[kept_rows++] = k;
        bound.add(lo(k));
    }
    cands.resize(kept_rows);
    const double L = bound.value();
    if (want != 0)
        for (const Cand& k : cands)
            if (!(hi(k) < t) && !(hi(k) < L)) out.zone.push_back(&k);
}

// Step 4: the client's own score of each picked row, those reaching the
// threshold ranked.
nb::list score_picked(const Entries& entries, nb::handle top_k, double t, nb::handle client, nb::handle q,
                      const Picked& picked) {
    // The picked entries, held before the client's code runs.
    std::vector<nb::object> held;
    held.reserve(picked.zone.size());
    for (const Cand* k : picked.zone) held.push_back(nb::borrow(entries.at(k->at)));
    nb::object cosine = client.attr("cosine_similarity");
    nb::object zero = nb::float_(0.0);
    std::vector<Scored> hits;
    for (size_t i = 0; i < picked.zone.size(); ++i) {
        const Cand* k = picked.zone[i];
        nb::object sim = k->known ? zero : cosine(q, k->row->vec);
        double v = as_double(sim);
        if (v >= t) hits.push_back({k->at, std::move(held[i]), sim, v});
    }
    return ranked(hits, top_k);
}

nb::list semantic_native(nb::handle self, Agent& a, nb::handle agent_id, nb::handle memories, nb::handle top_k,
                         double threshold, nb::handle client, nb::handle q, const std::vector<double>& qv,
                         bool qf32) {
    const NativeQuery nq = native_query(qv, qf32);
    Py_ssize_t want = PyNumber_AsSsize_t(top_k.ptr(), nullptr);
    if (want == -1 && PyErr_Occurred()) throw nb::python_error();
    // The entries are read once the state is loaded (which may run host code).
    CachedPtr c = ensure_loaded(self, a);
    Entries entries(memories);
    const std::vector<long> found = find_rows(entries, c.get());
    ReadRows rr;
    read_rows(a, c.get(), found, nq, entries, rr);
    Picked picked;
    if (!pick_usual(c.get(), found, rr, nq, want, threshold, picked))
        pick_general(self, a, agent_id, entries, client, c, found, rr, nq, want, threshold, picked);
    return score_picked(entries, top_k, threshold, client, q, picked);
}

}  // namespace

nb::list semantic_hits(nb::handle self, nb::handle agent_id, nb::handle query, nb::handle memories,
                       nb::handle top_k, double threshold) {
    Agent& a = agent_for(self, agent_id);
    if (PyList_GET_SIZE(memories.ptr()) == 0) return nb::list();
    nb::object client = attr(self, "embedding_client");
    nb::object q;
    if (!br::report_any([&] { q = client.attr("embed")(query); },
                        [](nb::python_error& e) { notice_failure("Failed to embed query: ", e); }))
        return nb::list();
    std::vector<double> qv;
    bool qf32 = false;
    if (exact_self(self) && native_client(client) && vector_numbers(q, qv, qf32))
        return semantic_native(self, a, agent_id, memories, top_k, threshold, client, q, qv, qf32);
    nb::object items = br::owned(PyList_GetSlice(memories.ptr(), 0, PyList_GET_SIZE(memories.ptr())));
    return semantic_plain(self, a, agent_id, items, top_k, threshold, client, q);
}

namespace {

struct Rec {
    nb::object hit;
    double s, k;
};

struct HybridHit {
    size_t rec;
    double h, s, k;  // rounded
};

double side_max(nb::handle hits, const char* key) {
    double m = 0.0;
    bool any = false;
    for (nb::handle h : hits) {
        double v = as_double(nb::object(h[key]));
        if (!any || v > m) m = v;
        any = true;
    }
    return (!any || m == 0.0) ? 1.0 : m;
}

nb::list hybrid(nb::handle self, nb::handle agent_id, nb::handle query, nb::handle memories, nb::handle top_k,
                double sw, double kw, double threshold) {
    const Py_ssize_t n = PyList_GET_SIZE(memories.ptr());
    agent_for(self, agent_id);
    if (n == 0) return nb::list();
    nb::object three = nb::int_(3), len = nb::int_(n);
    nb::object k = br::owned(PyNumber_Multiply(top_k.ptr(), three.ptr()));
    int lt = PyObject_RichCompareBool(len.ptr(), k.ptr(), Py_LT);
    if (lt < 0) throw nb::python_error();
    if (lt) k = len;

    nb::object sem, key;
    if (k_semantic.reached_by(self))
        sem = semantic_hits(self, agent_id, query, memories, k, 0.0);
    else
        sem = self.attr(k_semantic.name())("agent_id"_a = agent_id, "query"_a = query, "memories"_a = memories,
                                           "top_k"_a = k, "threshold"_a = 0.0);
    if (k_keyword.reached_by(self))
        key = keyword_hits(query, memories, k);
    else
        key = self.attr(k_keyword.name())("query"_a = query, "memories"_a = memories, "top_k"_a = k);
    const double smax = side_max(sem, "semantic_score");
    const double kmax = side_max(key, "keyword_score");

    std::vector<Rec> recs;
    nb::dict order;  // id -> position in recs, in first-added order
    for (nb::handle h : sem) {
        nb::object id = get_or(h, "id", nb::none());
        if (!br::truthy(id)) continue;
        double s = as_double(nb::object(h["semantic_score"])) / smax;
        const Py_ssize_t p = br::position_in(order, id);
        if (p >= 0)
            recs[size_t(p)] = {nb::borrow(h), s, 0.0};
        else {
            order[id] = nb::int_(recs.size());
            recs.push_back({nb::borrow(h), s, 0.0});
        }
    }
    for (nb::handle h : key) {
        nb::object id = get_or(h, "id", nb::none());
        if (!br::truthy(id)) continue;
        double kv = as_double(nb::object(h["keyword_score"])) / kmax;
        const Py_ssize_t p = br::position_in(order, id);
        if (p >= 0)
            recs[size_t(p)].k = kv;
        else {
            order[id] = nb::int_(recs.size());
            recs.push_back({nb::borrow(h), 0.0, kv});
        }
    }

    std::vector<HybridHit> hits;
    for (size_t i = 0; i < recs.size(); ++i) {
        const Rec& r = recs[i];
        double h = sw * r.s + kw * r.k;
        if (h >= threshold) hits.push_back({i, br::py_round(h, 3), br::py_round(r.s, 3), br::py_round(r.k, 3)});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const HybridHit& a, const HybridHit& b) { return a.h > b.h; });
    size_t end = slice_end(top_k, hits.size());
    nb::list out;
    for (size_t i = 0; i < end; ++i) {
        const HybridHit& hh = hits[i];
        nb::object d = hit_of(recs[hh.rec].hit, "hybrid_score", nb::float_(hh.h));
        d["semantic_score"] = nb::float_(hh.s);
        d["keyword_score"] = nb::float_(hh.k);
        out.append(d);
    }
    return out;
}

}  // namespace

void record_search_ops(nb::handle cls) {
    for (br::OwnOp* op : {&k_load, &k_save, &k_add, &k_to_list, &k_semantic, &k_keyword}) op->record(cls);
}

void bind_search(nb::class_<Yarbow>& cls) {
    cls.def(
        "semantic_search",
        [](nb::handle self, nb::handle agent_id, nb::handle query, nb::handle memories, nb::handle top_k,
           nb::handle threshold) {
            br::arg_str(agent_id, "agent_id");
            br::arg_str(query, "query");
            br::arg_list(memories, "memories");
            nb::int_ k = br::arg_int_trunc(top_k, "top_k");
            double t = br::arg_float(threshold, "threshold");
            return semantic_hits(self, agent_id, query, memories, k, t);
        },
        "agent_id"_a.none(), "query"_a.none(), "memories"_a.none(), "top_k"_a.none() = 5,
        "threshold"_a.none() = 0.0,
        nb::sig("def semantic_search(self, agent_id: str, query: str, memories: list, top_k: int = 5, "
                "threshold: float = 0.0) -> list"),
        "Rank memory entries by the cosine similarity of their stored vectors to the query's embedding.");
    cls.def(
        "hybrid_search",
        [](nb::handle self, nb::handle agent_id, nb::handle query, nb::handle memories, nb::handle top_k,
           nb::handle semantic_weight, nb::handle keyword_weight, nb::handle threshold) {
            br::arg_str(agent_id, "agent_id");
            br::arg_str(query, "query");
            br::arg_list(memories, "memories");
            nb::int_ k = br::arg_int_trunc(top_k, "top_k");
            double sw = br::arg_float(semantic_weight, "semantic_weight");
            double kw = br::arg_float(keyword_weight, "keyword_weight");
            double t = br::arg_float(threshold, "threshold");
            return hybrid(self, agent_id, query, memories, k, sw, kw, t);
        },
        "agent_id"_a.none(), "query"_a.none(), "memories"_a.none(), "top_k"_a.none() = 5,
        "semantic_weight"_a.none() = 0.6, "keyword_weight"_a.none() = 0.4, "threshold"_a.none() = 0.0,
        nb::sig("def hybrid_search(self, agent_id: str, query: str, memories: list, top_k: int = 5, "
                "semantic_weight: float = 0.6, keyword_weight: float = 0.4, threshold: float = 0.0) -> list"),
        "Rank memory entries by a weighted sum of their normalised semantic and keyword scores.");
}

}  // namespace brivane::yarbow
