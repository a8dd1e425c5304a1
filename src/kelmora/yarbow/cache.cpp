// Per-agent native state: rows, arenas, file loads and durable saves.
#include "yarbow.h"

#include "bridge/fast_path.h"
#include "bridge/own.h"

#include "bridge/args.h"
#include "bridge/errors.h"
#include "bridge/json.h"
#include "bridge/pyfmt.h"
#include "bridge/text.h"
#include "bridge/slot.h"
#include "core/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

namespace brivane::yarbow {

namespace br = brivane::bridge;

// ---------------------------------------------------------------- Arena

Arena::Arena(size_t cap_bytes) : cap(cap_bytes) {
    data = static_cast<unsigned char*>(::operator new(cap ? cap : 64, std::align_val_t(64)));
}

Arena::~Arena() { ::operator delete(data, std::align_val_t(64)); }

// ---------------------------------------------------------------- module, attributes

namespace {

PyObject* g_module_dict = nullptr;  // the defining module's globals (kept for the process)
PyObject* g_python_vector = nullptr;
PyObject* g_client_type = nullptr;
PyObject* g_create_vector = nullptr;

}  // namespace

void set_module(nb::handle m) {
    if (!g_module_dict) g_module_dict = nb::borrow(PyModule_GetDict(m.ptr())).release().ptr();
}

// The client's cosine_similarity, recorded with the client class.
static br::OwnOp k_cosine{"cosine_similarity"};

void set_embedding(nb::handle emb) {
    if (g_create_vector) return;
    // The embedding module's own types, for the fast paths only: a stand-in
    // module without them leaves those paths off (the load needs only the
    // names imported by the module body).
    auto optional = [&](const char* name) {
        PyObject* v = nullptr;
        br::check_status(PyObject_GetOptionalAttrString(emb.ptr(), name, &v));
        return v;
    };
    g_python_vector = optional("PythonVector");
    g_client_type = optional("RemoteEmbeddingClient");
    g_create_vector = optional("create_vector");
    if (g_client_type) k_cosine.record(g_client_type);
}

nb::handle python_vector_type() { return g_python_vector; }
nb::handle client_type() { return g_client_type; }
nb::handle embedding_create_vector() { return g_create_vector; }

bool native_client(nb::handle client) {
    if (!g_client_type || !k_cosine.reached_by(client)) return false;
    return module_global("create_vector").ptr() == g_create_vector;
}

nb::object module_global(const char* name) { return br::global(g_module_dict, name); }

nb::object attr(nb::handle self, const char* name) { return nb::getattr(self, name); }

// The key texts as interned str objects (their hashes kept), one per literal.
static PyObject* key_object(const char* key) {
    static std::unordered_map<const char*, PyObject*> keys;
    auto it = keys.find(key);
    if (it != keys.end()) return it->second;
    PyObject* o = PyUnicode_InternFromString(key);
    if (!o) throw nb::python_error();
    keys.emplace(key, o);
    return o;
}

// The bridge's get_or with the key's kept str (no new key object per entry).
nb::object get_or(nb::handle obj, const char* key, nb::handle dflt) {
    return br::get_or(obj, nb::handle(key_object(key)), dflt);
}

nb::object entry_text(nb::handle entry) {
    nb::object text = get_or(entry, "lossless_restatement", nb::none());
    if (br::truthy(text)) return text;
    static PyObject* empty = PyUnicode_FromString("");
    return get_or(entry, "content", empty);
}

nb::object hit_of(nb::handle entry, const char* key, nb::handle value) {
    nb::object d = br::owned(PyDict_New());
    if (PyDict_Check(entry.ptr()) ? PyDict_Update(d.ptr(), entry.ptr()) < 0
                                  : PyDict_Merge(d.ptr(), entry.ptr(), 1) < 0)
        throw nb::python_error();
    br::check_status(PyDict_SetItemString(d.ptr(), key, value.ptr()));
    return d;
}

size_t slice_end(nb::handle top_k, size_t n) {
    Py_ssize_t k = PyNumber_AsSsize_t(top_k.ptr(), nullptr);  // clamped, as slicing clamps
    if (k == -1 && PyErr_Occurred()) throw nb::python_error();
    if (k < 0) k = std::max<Py_ssize_t>(0, Py_ssize_t(n) + k);
    return std::min(size_t(k), n);
}

Yarbow& store_of(nb::handle self) {
    if (!nb::isinstance<Yarbow>(self) || !nb::inst_ready(self))
        throw nb::type_error("expected a LocalYarbow instance");
    return *nb::inst_ptr<Yarbow>(self);
}

// ---------------------------------------------------------------- notices

void notice(nb::handle text) {
    nb::str line = nb::borrow<nb::str>(nb::steal(PyUnicode_Concat(nb::str("[Yarbow] ").ptr(), text.ptr())));
    if (!line.is_valid()) throw nb::python_error();
    nb::object err = nb::module_::import_("sys").attr("stderr");
    nb::module_::import_("builtins").attr("print")(line, nb::arg("file") = err);
}

void notice(const std::string& text) {
    nb::object s = br::owned(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"));
    notice(s);
}

void notice_failure(const char* prefix, const nb::python_error& e) {
    notice(br::concat(prefix, nb::str(e.value())));
}

// ---------------------------------------------------------------- vectors

nb::object create_vector(nb::handle list) { return module_global("create_vector")(list); }

nb::object to_list(nb::handle vector) {
    nb::object r;
    if (nb::hasattr(vector, "tolist"))
        r = vector.attr("tolist")();
    else if (nb::hasattr(vector, "data"))
        r = vector.attr("data");
    else
        r = br::owned(PySequence_List(vector.ptr()));
    r = br::check_return_list(r);
    if (r.is_none()) return r;
    // A copy: the caller (and the file) never shares the list of a vector
    // that someone else holds, such as the embedding client's cache.
    nb::object copy = br::owned(PySequence_List(r.ptr()));
    return copy;
}

namespace {

// JSON of a map key, as json.dumps writes it (non-text keys converted as
// json.dumps converts them, or its error).
std::string key_json(nb::handle id) {
    if (PyUnicode_CheckExact(id.ptr())) return br::json_dumps(id);
    nb::dict d;
    d[id] = nb::none();
    std::string s = br::json_dumps(d);  // {KEY: null}
    return s.substr(1, s.size() - 1 - std::strlen(": null}"));
}

// Native numbers of a vector object: a float32 or float64 buffer, or a plain
// vector holding floats only.
struct Numbers {
    Kind kind = Kind::Host;
    size_t len = 0;
    const void* src = nullptr;   // F32 / F64 from a buffer
    std::vector<double> plain;   // F64 from a plain vector
    nb::object list;             // the plain vector's list
    bool buffer = false;         // from a buffer
};

bool read_numbers(nb::handle vec, Numbers& out, Py_buffer& view, bool& have_view) {
    have_view = false;
    if (Py_TYPE(vec.ptr()) == reinterpret_cast<PyTypeObject*>(python_vector_type().ptr())) {
        nb::object data = nb::getattr(vec, "data");
        if (!PyList_CheckExact(data.ptr())) return false;
        Py_ssize_t n = PyList_GET_SIZE(data.ptr());
        out.plain.resize(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* x = PyList_GET_ITEM(data.ptr(), i);
            if (!PyFloat_CheckExact(x)) return false;
            out.plain[size_t(i)] = PyFloat_AS_DOUBLE(x);
        }
        out.kind = Kind::F64;
        out.len = size_t(n);
        out.src = out.plain.data();
        out.list = data;
        return true;
    }
    if (!PyObject_CheckBuffer(vec.ptr())) return false;
    if (PyObject_GetBuffer(vec.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    have_view = true;
    const char* f = view.format ? view.format : "B";
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    if (view.ndim != 1 || f[1] != '\0') return false;
    if (*f == 'f' && view.itemsize == 4)
        out.kind = Kind::F32;
    else if (*f == 'd' && view.itemsize == 8)
        out.kind = Kind::F64;
    else
        return false;
    out.len = size_t(view.shape ? view.shape[0] : view.len / view.itemsize);
    out.src = view.buf;
    out.buffer = true;
    return true;
}

template <class T>
void measure(const T* p, size_t n, Row& r) {
    double s = 0.0;
    bool zero = true, finite = true;
    for (size_t i = 0; i < n; ++i) {
        double x = double(p[i]);
        if (x != 0.0) zero = false;
        if (!std::isfinite(x)) finite = false;
        s += x * x;
    }
    r.zero = zero && finite;
    r.norm = std::sqrt(s);
    // Outside this range the client's own arithmetic may lose everything to
    // underflow or overflow: such rows are always scored by the client.
    r.special = !r.zero && (!finite || !(s > 1e-30 && s < 1e30));
}

// The leading fields of an array of the array package, as its C headers lay
// them out (stable across its versions); read only for objects of exactly
// its array type, and trusted for a row only after they agreed with the
// buffer the row was copied from.
struct ArrayHead {
    PyObject_HEAD
    char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    PyObject* descr;
};

PyTypeObject* g_array_type = nullptr;  // the array package's array type, once seen

bool is_array(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (g_array_type) return t == g_array_type;
    if (std::strcmp(t->tp_name, "numpy.ndarray") != 0) return false;
    g_array_type = reinterpret_cast<PyTypeObject*>(nb::borrow(reinterpret_cast<PyObject*>(t)).release().ptr());
    return true;
}

// The array's element type object when its header describes exactly the
// buffer `view` (one dimension, `len` items of `itemsize` bytes at view.buf).
PyObject* array_descr_of(PyObject* o, const Py_buffer& view, size_t len) {
    if (!is_array(o)) return nullptr;
    const auto* h = reinterpret_cast<const ArrayHead*>(o);
    if (h->data != view.buf || h->nd != 1 || h->dimensions[0] != Py_ssize_t(len) ||
        h->strides[0] != view.itemsize || !h->descr)
        return nullptr;
    return h->descr;
}

}  // namespace

const void* array_live(const RowInfo& r) {
    if (!r.descr) return nullptr;
    const auto* h = reinterpret_cast<const ArrayHead*>(r.vec);
    const Py_ssize_t size = r.kind == Kind::F32 ? 4 : 8;
    if (Py_TYPE(r.vec) != g_array_type || h->descr != r.descr || h->nd != 1 ||
        h->dimensions[0] != Py_ssize_t(r.len) || h->strides[0] != size)
        return nullptr;
    return h->data;
}

void prefetch_array(const RowInfo& r, bool shape) {
    if (!r.descr) return;
    if (!shape) {
        // The fields read lie between the type and the element type; an
        // object need not start on a cache line.
        __builtin_prefetch(reinterpret_cast<const char*>(r.vec) + offsetof(ArrayHead, ob_base.ob_type));
        __builtin_prefetch(reinterpret_cast<const char*>(r.vec) + offsetof(ArrayHead, descr));
        return;
    }
    const auto* h = reinterpret_cast<const ArrayHead*>(r.vec);
    if (Py_TYPE(r.vec) == g_array_type && h->nd == 1) __builtin_prefetch(h->dimensions);
}

void classify(RowInfo& k, double ss) {
    bool zero = ss == 0.0;
    if (zero && k.kind == Kind::F64) {
        const double* p = static_cast<const double*>(k.data);
        for (uint32_t i = 0; zero && i < k.len; ++i) zero = p[i] == 0.0;
    }
    k.zero = zero;
    k.norm = std::sqrt(ss);
    // Non-finite numbers give a sum that is not finite; outside this range
    // the client's own arithmetic may lose everything to underflow or overflow.
    k.special = !zero && !(ss > 1e-30 && ss < 1e30);
}

bool vector_numbers(nb::handle vec, std::vector<double>& out, bool& f32) {
    Numbers num;
    Py_buffer view;
    bool have_view = false;
    bool ok = read_numbers(vec, num, view, have_view);
    if (ok) {
        out.resize(num.len);
        f32 = num.kind == Kind::F32;
        if (f32)
            for (size_t i = 0; i < num.len; ++i) out[i] = double(static_cast<const float*>(num.src)[i]);
        else
            for (size_t i = 0; i < num.len; ++i) out[i] = static_cast<const double*>(num.src)[i];
    }
    if (have_view) PyBuffer_Release(&view);
    return ok;
}

RowsEdit::RowsEdit(const CachedPtr& c)
    : rows(c ? c->rows : std::vector<RowPtr>{}),
      at(c ? nb::borrow<nb::dict>(br::owned(PyDict_Copy(c->index.ptr()))) : nb::dict()) {}

void RowsEdit::put(nb::handle id, RowPtr row) {
    const Py_ssize_t i = br::position_in(at, id);
    if (i >= 0) {
        rows[size_t(i)] = std::move(row);
    } else {
        at[id] = nb::int_(rows.size());
        rows.push_back(std::move(row));
    }
}

// Rows of plain numbers that native code scores and compares (bridge/fast_path.h).
static br::FastPath k_native{"yarbow.native_rows"};

RowPtr make_row(Agent& a, nb::handle id, nb::handle vec) {
    auto row = std::make_shared<Row>();
    row->id = nb::borrow(id);
    row->vec = nb::borrow(vec);
    row->key_json = key_json(id);

    Numbers num;
    Py_buffer view;
    bool have_view = false;
    bool native = k_native.open() && read_numbers(vec, num, view, have_view);
    struct Release {
        Py_buffer* v;
        bool* have;
        ~Release() {
            if (*have) PyBuffer_Release(v);
        }
    } release{&view, &have_view};

    if (!native) {
        // Only the host computes with these numbers.
        nb::object list = to_list(vec);
        row->kind = Kind::Host;
        row->special = true;
        row->len = uint32_t(nb::len(list));
        bool zero = true;
        nb::object z = nb::int_(0);
        for (nb::handle x : list) {
            int eq = PyObject_RichCompareBool(x.ptr(), z.ptr(), Py_EQ);
            if (eq < 0) {
                PyErr_Clear();
                eq = 0;
            }
            if (!eq) {
                zero = false;
                break;
            }
        }
        row->zero = zero;
        return row;
    }

    const size_t el = num.kind == Kind::F32 ? 4 : 8;
    const size_t bytes = (num.len * el + 63) & ~size_t(63);
    if (!a.arena || a.arena->cap - a.arena->used < bytes) {
        size_t live = a.cache ? a.cache->rows.size() * bytes : 0;
        size_t cap = std::max({bytes, size_t(1) << 20, live});
        a.arena = std::make_shared<Arena>(cap);
    }
    row->kind = num.kind;
    row->len = uint32_t(num.len);
    row->buffer = num.buffer;
    if (have_view)
        if (PyObject* d = array_descr_of(vec.ptr(), view, num.len)) row->array_descr = nb::borrow(d);
    if (num.list.is_valid()) {
        row->data = num.list;
        row->items = std::make_shared<const shared::HeldItems>(num.list.ptr());
    }
    row->arena = a.arena;
    row->off = a.arena->used;
    std::memcpy(a.arena->data + row->off, num.src, num.len * el);
    a.arena->used += bytes;
    if (num.kind == Kind::F32)
        measure(row->f32(), num.len, *row);
    else
        measure(row->f64(), num.len, *row);
    return row;
}

// Reserve room for `rows` rows of `dim` float32 numbers at once (a cold load),
// so that they lie in one block.
static void reserve_rows(Agent& a, size_t rows, size_t row_bytes) {
    size_t need = rows * ((row_bytes + 63) & ~size_t(63));
    if (need == 0) return;
    if (a.arena && a.arena->cap - a.arena->used >= need) return;
    a.arena = std::make_shared<Arena>(std::max(need, size_t(1) << 20));
}

// ---------------------------------------------------------------- id table

uint64_t IdTable::hash_of(const void* data, Py_ssize_t len, int kind) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t n = size_t(len) * size_t(kind);
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (uint64_t(n) * 0xff51afd7ed558ccdull) ^ uint64_t(kind);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    }
    if (i < n) {
        uint64_t w = 0;
        std::memcpy(&w, p + i, n - i);
        h = (h ^ w) * 0x94d049bb133111ebull;
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return h | 1;  // never 0 (0 marks an empty slot)
}

void IdTable::build(const std::vector<RowPtr>& rows) {
    usable = false;
    slots.clear();
    keys.clear();
    text.clear();
    if (rows.size() >= UINT32_MAX) return;
    for (const RowPtr& r : rows)
        if (!PyUnicode_CheckExact(r->id.ptr())) return;
    size_t cap = 16;
    while (cap < rows.size() * 2) cap <<= 1;
    slots.assign(cap, Slot{});
    mask = cap - 1;
    keys.reserve(rows.size());
    text.clear();
    for (size_t i = 0; i < rows.size(); ++i) add(i, rows[i]->id.ptr());
    usable = true;
}

void IdTable::add(size_t row, PyObject* s) {
    keys.push_back(Key{text.size(), PyUnicode_GET_LENGTH(s), int(PyUnicode_KIND(s))});
    const Key& k = keys.back();
    const size_t bytes = size_t(k.len) * size_t(k.kind);
    text.append(static_cast<const char*>(PyUnicode_DATA(s)), bytes);
    uint64_t h = hash_str(s);
    size_t at = h & mask;
    while (slots[at].hash != 0) at = (at + 1) & mask;
    Slot& sl = slots[at];
    sl.hash = h;
    sl.row = uint32_t(row);
    sl.kind = uint8_t(k.kind);
    if (bytes <= sizeof sl.text) {
        sl.bytes = uint16_t(bytes);
        std::memcpy(sl.text, PyUnicode_DATA(s), bytes);
    } else {
        sl.bytes = kLong;
    }
}

bool IdTable::extend(const IdTable& prev, const std::vector<RowPtr>& rows, size_t from) {
    if (!prev.usable || prev.keys.size() != from || rows.size() >= UINT32_MAX || rows.size() * 2 > prev.slots.size())
        return false;
    for (size_t i = from; i < rows.size(); ++i)
        if (!PyUnicode_CheckExact(rows[i]->id.ptr())) return false;
    *this = prev;
    for (size_t i = from; i < rows.size(); ++i) add(i, rows[i]->id.ptr());
    return true;
}

long IdTable::find(PyObject* s, uint64_t h) const {
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    const int kind = int(PyUnicode_KIND(s));
    for (size_t at = h & mask;; at = (at + 1) & mask) {
        const Slot& sl = slots[at];
        if (sl.hash == 0) return -1;
        if (sl.hash != h) continue;
        if (sl.bytes != kLong) {
            if (sl.kind == kind && size_t(sl.bytes) == size_t(len) * size_t(kind) &&
                std::memcmp(sl.text, data, sl.bytes) == 0)
                return long(sl.row);
            continue;
        }
        if (holds(sl.row, s)) return long(sl.row);
    }
}

// ---------------------------------------------------------------- agents

Agent& agent_for(nb::handle self, nb::handle agent_id) {
    Yarbow& y = store_of(self);
    nb::str id = br::arg_str(agent_id, "agent_id");
    nb::str safe = br::safe_id(id, "agent_id");
    std::string safe_key = br::utf8_of(safe);

    nb::object root = attr(self, "root_path");
    nb::object os = nb::module_::import_("os");
    nb::object rb = os.attr("fsencode")(os.attr("fspath")(root));
    std::string dir(PyBytes_AS_STRING(rb.ptr()), size_t(PyBytes_GET_SIZE(rb.ptr())));
    nb::object sb = os.attr("fsencode")(safe);
    dir += "/agents/";
    dir.append(PyBytes_AS_STRING(sb.ptr()), size_t(PyBytes_GET_SIZE(sb.ptr())));
    // A subclass (or a replacement) may lay the agent's files out elsewhere.
    std::string file = dir + "/vectors.json";
    shared::routed_agent_paths(agent_path_ops(), self, id, dir, file);

    auto it = y.agents.find(safe_key);
    if (it == y.agents.end()) {
        auto a = std::make_unique<Agent>();
        a->safe = safe;
        it = y.agents.emplace(safe_key, std::move(a)).first;
    }
    Agent& a = *it->second;
    if (a.dir != dir || a.file != file) {
        // A new root: what this agent knew belongs to the old one.
        a.dir = dir;
        a.file = file;
        a.lock_path = dir + "/.vectors.lock";
        a.lock.set_path(a.lock_path);
        a.cache.reset();
        a.arena.reset();
    }
    return a;
}

namespace {

nb::dict vector_cache(nb::handle self) {
    nb::object vc = attr(self, "_vector_cache");
    if (!PyDict_Check(vc.ptr())) br::raise_arg_type("_vector_cache", "dict", vc);
    return nb::borrow<nb::dict>(vc);
}

// A new cached state for the rows, with a new map and index.
CachedPtr state_of(std::vector<RowPtr> rows) {
    auto c = std::make_shared<Cached>();
    nb::dict map, index;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row& r = *rows[i];
        const Py_ssize_t prev = br::position_in(index, r.id);
        if (prev >= 0) {
            // A key given twice: the later row at the first one's place.
            size_t at = size_t(prev);
            rows[at] = rows[i];
            rows[i] = nullptr;
        } else {
            index[r.id] = nb::int_(i);
        }
        map[r.id] = r.vec;
    }
    if (PyDict_Size(index.ptr()) != Py_ssize_t(rows.size())) {
        std::vector<RowPtr> kept;
        kept.reserve(size_t(PyDict_Size(index.ptr())));
        for (RowPtr& r : rows)
            if (r) kept.push_back(std::move(r));
        rows = std::move(kept);
        index.clear();
        for (size_t i = 0; i < rows.size(); ++i) index[rows[i]->id] = nb::int_(i);
    }
    c->map = map;
    c->index = index;
    c->rows = std::move(rows);
    c->info.resize(c->rows.size());
    for (size_t i = 0; i < c->rows.size(); ++i) c->info[i] = info_of(*c->rows[i]);
    c->ids.build(c->rows);
    return c;
}

// state_of() for rows that begin with the keys of `prev`'s rows at the same
// places (as a change of a few vectors leaves them): the index, the search
// info of the rows kept and the id table are taken from `prev` and extended
// rather than made again.
CachedPtr state_after(const Cached& prev, std::vector<RowPtr> rows) {
    const size_t m = prev.rows.size();
    bool same = rows.size() >= m && prev.info.size() == m;
    for (size_t i = 0; same && i < m; ++i) {
        if (!rows[i]) return state_of(std::move(rows));
        PyObject* now = rows[i]->id.ptr();
        PyObject* was = prev.rows[i]->id.ptr();
        // A replaced vector's row holds the caller's key: an equal str will do.
        same = now == was || (PyUnicode_CheckExact(now) && PyUnicode_CheckExact(was) && PyUnicode_Compare(now, was) == 0);
    }
    if (!same) return state_of(std::move(rows));
    nb::dict index = nb::borrow<nb::dict>(br::owned(PyDict_Copy(prev.index.ptr())));
    for (size_t i = m; i < rows.size(); ++i) {
        if (br::position_in(index, rows[i]->id) >= 0) return state_of(std::move(rows));  // a key given twice
        index[rows[i]->id] = nb::int_(i);
    }
    auto c = std::make_shared<Cached>();
    nb::dict map;
    for (const RowPtr& r : rows) map[r->id] = r->vec;
    c->map = map;
    c->index = index;
    c->rows = std::move(rows);
    c->info.resize(c->rows.size());
    for (size_t i = 0; i < c->rows.size(); ++i)
        c->info[i] = i < m && c->rows[i].get() == prev.rows[i].get() ? prev.info[i] : info_of(*c->rows[i]);
    if (!c->ids.extend(prev.ids, c->rows, m)) c->ids.build(c->rows);
    return c;
}

void install(nb::handle self, Agent& a, CachedPtr c) {
    vector_cache(self)[a.safe] = c->map;
    a.cache = std::move(c);
    ++a.gen;
}

// The agent's file, with `stamp` recording it; nullopt when there is none
// (also when a folder on the way is a file).
bool read_agent_file(const std::string& path, shared::FileBlock& out, FileStamp& stamp) {
    try {
        return without_gil([&] { return shared::read_file_block_nogil(path, out, &stamp); });
    } catch (const core::OsError& e) {
        if (e.err == ENOTDIR) return false;
        throw;
    }
}

// The top level of a vector file: a map (its values are made vectors one by
// one, and create_vector raises the error a value it cannot take gives).
void check_vector_map(nb::handle v) {
    if (!PyDict_Check(v.ptr())) {
        std::string msg = "vector file does not hold a JSON object (got " + br::py_type_name(v) + ")";
        throw nb::value_error(msg.c_str());
    }
}

// True when every item of the list is a number as the file writes them.
bool plain_numbers(PyObject* list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* x = PyList_GET_ITEM(list, i);
        if (!PyFloat_CheckExact(x) && !PyLong_CheckExact(x) && !PyBool_Check(x)) return false;
    }
    return true;
}

// Parse a vector file; the rows (with their vector objects) and the map as read.
std::vector<RowPtr> parse_rows(Agent& a, std::string_view bytes, nb::object& parsed, bool keep_src) {
    nb::object v = br::json_loads_text_file(bytes);
    check_vector_map(v);
    std::vector<RowPtr> rows;
    rows.reserve(size_t(PyDict_Size(v.ptr())));
    Py_ssize_t pos = 0;
    PyObject *k, *val;
    bool reserved = false;
    while (PyDict_Next(v.ptr(), &pos, &k, &val)) {
        nb::object vec = create_vector(nb::handle(val));
        rows.push_back(make_row(a, k, vec));
        if (keep_src) rows.back()->src = nb::borrow(val);
        if (!reserved) {
            // The rest in one block, sized by the first.
            const Row& r0 = *rows.back();
            size_t el = r0.kind == Kind::F32 ? 4 : 8;
            reserve_rows(a, size_t(PyDict_Size(v.ptr())) - 1, size_t(r0.len) * el);
            reserved = true;
        }
    }
    parsed = v;
    return rows;
}

// True when a row holds `n` numbers equal to `p` (sign of zero included; any
// NaN for a NaN): what its text as read must be made of to be the row's own.
template <class T>
bool holds_numbers(const T* q, const double* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const double x = double(q[i]);
        if (!(x == p[i] && std::signbit(x) == std::signbit(p[i])) && !(std::isnan(x) && std::isnan(p[i]))) return false;
    }
    return true;
}

// Starts, on the pool's workers, the proof that the values of the file just
// read (`block`) are the texts the save writes for their numbers, while the
// rows are made of them; null when the rows are only the host's.
std::shared_ptr<shared::TextProof> start_proof(const std::shared_ptr<shared::FileBlock>& block,
                                               const FileStamp& read) {
    if (!k_native.open()) return nullptr;
    auto proof = shared::start_text_proof(block, block->view());
    if (proof) proof->stamp.copy_from(read);
    return proof;
}

// Ends that proof with what each member must also be (the row made of it)
// and gives each row its text's place in the file.  Rows only the host
// computes with are never proven.
void prove_texts(const std::shared_ptr<shared::FileBlock>& block, std::vector<RowPtr>& rows,
                 const std::shared_ptr<shared::TextProof>& proof) {
    if (!proof) return;
    struct Numbers {
        const void* data;
        Kind kind;
        uint32_t len;
    };
    std::vector<Numbers> nums;
    std::vector<std::shared_ptr<Arena>> arenas;  // held while the proof runs
    std::vector<std::string> keys;               // as the save writes them
    nums.reserve(rows.size());
    keys.reserve(rows.size());
    for (const RowPtr& r : rows) {
        keys.push_back(r->key_json);
        nums.push_back({r->kind == Kind::F32 ? static_cast<const void*>(r->f32())
                        : r->kind == Kind::F64 ? static_cast<const void*>(r->f64())
                                               : nullptr,
                        r->kind, r->len});
        if (r->arena && (arenas.empty() || arenas.back() != r->arena)) arenas.push_back(r->arena);
    }
    // The key too: a row whose key the save writes otherwise is never part
    // of the file's start that a save copies.
    auto check = [nums = std::move(nums), arenas = std::move(arenas), keys = std::move(keys)](
                     size_t i, std::string_view key, const double* p, size_t n) {
        const Numbers& x = nums[i];
        if (x.len != n || key != keys[i]) return false;
        if (x.kind == Kind::F32) return holds_numbers(static_cast<const float*>(x.data), p, n);
        if (x.kind == Kind::F64) return holds_numbers(static_cast<const double*>(x.data), p, n);
        return false;
    };
    without_gil([&] { proof->finish(rows.size(), std::move(check)); });
    if (rows.empty()) return;
    const std::string_view bytes = block->view();
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i]->read = shared::Piece{block, {}, bytes.size()};
        rows[i]->proof = proof;
        rows[i]->read_at = i;
    }
}

// Loads the agent's file and installs it as the cache.  Null when there is no
// file or it fails to load (notice written; `damaged` set).  Unlocked loads
// install only when no other cache was installed meanwhile.
CachedPtr load_file(nb::handle self, Agent& a, nb::object* parsed, bool locked, bool* damaged,
                    bool quiet = false, bool keep_src = false, FileStamp* failed_on = nullptr) {
    const uint64_t gen = a.gen;
    const std::string path = a.file;
    FileStamp probe;
    // The bytes are kept in a block of their own: the rows' texts as read
    // are pieces of it.
    auto block = std::make_shared<shared::FileBlock>();
    shared::FileBlock& bytes = *block;
    auto failed = [&](nb::python_error& e) {
        if (!quiet) notice_failure("Failed to load vectors: ", e);
        if (damaged) *damaged = true;
        if (failed_on) {
            // What the read met, or whatever is at the path now.
            if (!probe.known()) probe.note(path);
            failed_on->swap(probe);
        }
    };
    bool found = false;
    if (!br::report_ordinary([&] { found = read_agent_file(path, bytes, probe); }, failed) || !found) return nullptr;
    const std::shared_ptr<shared::TextProof> proof = start_proof(block, probe);
    nb::object map;
    std::vector<RowPtr> rows;
    if (!br::report_ordinary([&] { rows = parse_rows(a, bytes.view(), map, keep_src); }, failed)) return nullptr;
    prove_texts(block, rows, proof);
    if (!locked && a.gen != gen && a.cache) {
        // Another thread installed a newer state while this one read.
        if (parsed) *parsed = map;
        return a.cache;
    }
    auto c = state_of(std::move(rows));
    c->stamp.swap(probe);
    if (parsed) *parsed = map;
    install(self, a, std::move(c));
    return a.cache;
}

}  // namespace

bool loads_as_vectors(const std::string& bytes) {
    try {
        nb::object v = br::json_loads(bytes);
        check_vector_map(v);
        // Each value as a load makes it: a list of numbers surely, anything
        // else when create_vector takes it.
        Py_ssize_t pos = 0;
        PyObject *k, *val;
        while (PyDict_Next(v.ptr(), &pos, &k, &val))
            if (!PyList_CheckExact(val) || !plain_numbers(val)) create_vector(nb::handle(val));
        return true;
    } catch (nb::python_error&) {
        return false;
    }
}

namespace {

// True when the cached dict still holds, in order, the very keys and vector
// objects the rows were made from (a caller may set its members).
bool same_entries(const Cached& c, PyObject* map) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    size_t i = 0;
    while (PyDict_Next(map, &pos, &k, &v)) {
        // From the rows' flat table (no visit to each row).
        if (i >= c.info.size() || c.info[i].id != k || c.info[i].vec != v) return false;
        ++i;
    }
    return i == c.info.size();
}

// True when the row's vector object still holds the numbers the row copied
// (the cached vector objects are handed out and may be changed in place).
bool row_current(const Row& r) {
    if (r.kind == Kind::Host) return false;
    const size_t bytes = size_t(r.len) * (r.kind == Kind::F32 ? 4 : 8);
    const RowInfo k = info_of(r);
    if (const void* live = array_live(k)) return std::memcmp(live, k.data, bytes) == 0;  // read in place
    Numbers num;
    Py_buffer view;
    bool have_view = false;
    bool ok = read_numbers(r.vec, num, view, have_view);
    if (ok) {
        const size_t el = r.kind == Kind::F32 ? 4 : 8;
        ok = num.kind == r.kind && num.len == r.len &&
             std::memcmp(num.src, r.kind == Kind::F32 ? static_cast<const void*>(r.f32()) : r.f64(), r.len * el) == 0;
    }
    if (have_view) PyBuffer_Release(&view);
    if (PyErr_Occurred()) PyErr_Clear();
    return ok;
}

}  // namespace

CachedPtr cached(nb::handle self, Agent& a) {
    nb::dict vc = vector_cache(self);
    PyObject* cur = PyDict_GetItemWithError(vc.ptr(), a.safe.ptr());
    if (!cur) {
        if (PyErr_Occurred()) throw nb::python_error();
        a.cache.reset();
        return nullptr;
    }
    if (a.cache && a.cache->map.ptr() == cur && PyDict_Check(cur)) {
        // Compared entry by entry only when the dict may have changed.
        if (a.cache->map_seen.unchanged(cur)) return a.cache;
        if (size_t(PyDict_Size(cur)) == a.cache->rows.size() && same_entries(*a.cache, cur)) {
            a.cache->map_seen.mark(cur);
            return a.cache;
        }
    }
    // The cache holds a map this mirror was not made from: mirror it.
    if (!PyDict_Check(cur)) br::raise_arg_type("_vector_cache entry", "dict", cur);
    nb::object map = nb::borrow(cur);
    std::vector<RowPtr> rows;
    nb::object items = br::owned(PyDict_Items(map.ptr()));
    for (nb::handle item : items) rows.push_back(make_row(a, item[0], item[1]));
    auto c = state_of(std::move(rows));
    c->map = map;
    // Still the file the replaced state was read from or written to.
    if (a.cache) {
        c->stamp.swap(a.cache->stamp);
        c->failed.swap(a.cache->failed);
    }
    a.cache = std::move(c);
    ++a.gen;
    return a.cache;
}

namespace {

bool file_missing(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The cached state is of a file (one read or written, or one that failed to
// load since) that is no longer at the path.
bool moved_on(const Cached& c, const std::string& path) {
    if (c.stamp.known()) return !c.stamp.matches(path);
    return c.failed.known() && !c.failed.matches(path);
}

}  // namespace

CachedPtr cached_current(nb::handle self, Agent& a) {
    CachedPtr c = cached(self, a);
    if (!c || !moved_on(*c, a.file)) return c;
    return nullptr;
}

CachedPtr ensure_loaded(nb::handle self, Agent& a, nb::object* parsed, bool* failed, bool keep_src) {
    if (CachedPtr c = cached_current(self, a)) return c;
    CachedPtr stale = a.cache;
    bool bad = false;
    FileStamp failed_on;
    CachedPtr c = load_file(self, a, parsed, false, &bad, false, keep_src, &failed_on);
    if (failed && bad) *failed = true;
    if (c) return c;
    if (a.cache != stale) return a.cache;  // another thread installed or dropped one meanwhile
    if (!stale) return nullptr;
    if (!bad) {
        // The file is gone (another instance or process cleared the agent):
        // nothing is cached, as in a fresh instance.
        uncache(self, a);
        return nullptr;
    }
    // The file no longer loads (its notice is written): the cache goes on
    // until the file changes again, when it is read again; the next change
    // reads it too (and moves it aside).
    stale->stamp.reset();
    stale->failed.swap(failed_on);
    return stale;
}

void drop_sources(Agent& a) {
    if (!a.cache) return;
    for (const RowPtr& r : a.cache->rows) r->src = nb::object();
}

CachedPtr sync_locked(nb::handle self, Agent& a, bool& damaged, bool quiet) {
    damaged = false;
    CachedPtr c = cached(self, a);
    if (c) {
        if (c->stamp.matches(a.file)) return c;
        // A file deleted from outside: the change starts from nothing, as in
        // a fresh instance (what was cleared is never written back).
        if ((c->stamp.known() || c->failed.known()) && file_missing(a.file)) {
            uncache(self, a);
            return nullptr;
        }
    }
    if (CachedPtr fresh = load_file(self, a, nullptr, true, &damaged, quiet, true)) return fresh;
    // No file, or a damaged one (moved aside by the next save): the cache,
    // if any, is all there is.
    return cached(self, a);
}

void uncache(nb::handle self, Agent& a) {
    nb::dict vc = vector_cache(self);
    if (PyDict_DelItem(vc.ptr(), a.safe.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    }
    a.cache.reset();
    ++a.gen;
}

// ---------------------------------------------------------------- saving

namespace {

using shared::Piece;
using shared::own_piece;

// The text read for the row when its proof says it is what this save would
// make of the row (waiting for the proof while it is being made), else an
// empty piece.  Either way the row's text as read is dropped: only the first
// save after the load looks at it.
Piece proven_text(Row& r) {
    if (!r.proof) return Piece();
    std::shared_ptr<shared::TextProof> proof = std::move(r.proof);
    Piece read = std::move(r.read);
    r.proof = nullptr;
    r.read = Piece();
    proof->wait();
    if (!proof->proven(r.read_at)) return Piece();
    return Piece{std::move(read.owner), proof->texts[r.read_at], read.block};
}

// The value text of every row for one save: a row's value as given or as
// read (Row::src) when it holds one, else the kept text of its vector's
// numbers (the text read from the file once proven, or made now when
// missing).  Numbers are formatted on a few native threads without the GIL.
// Every row's src is dropped.
std::vector<Piece> texts_for(const std::vector<RowPtr>& rows) {
    struct Job {
        size_t at;
        const Row* row;
        bool from_src = false;  // the numbers are nums[begin, end)
        bool keep = false;      // the text is also the vector's own
        size_t begin = 0, end = 0;
    };
    std::vector<Piece> out(rows.size());
    std::vector<Job> jobs;
    std::vector<double> nums;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row& r = *rows[i];
        if (!r.value_json)
            if (Piece read = proven_text(r)) {
                // The value as read is that text too.
                r.src = nb::object();
                r.value_json = std::move(read);
            }
        if (r.src.is_valid()) {
            nb::object src = std::move(r.src);
            r.src = nb::object();
            PyObject* o = src.ptr();
            bool floats = PyList_CheckExact(o);
            for (Py_ssize_t j = 0; floats && j < PyList_GET_SIZE(o); ++j)
                floats = PyFloat_CheckExact(PyList_GET_ITEM(o, j));
            if (!floats) {
                out[i] = own_piece(br::json_dumps(src));
                continue;
            }
            Job job{i, &r, true};
            job.begin = nums.size();
            bool same32 = true;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(o); ++j) {
                double x = PyFloat_AS_DOUBLE(PyList_GET_ITEM(o, j));
                nums.push_back(x);
                if (!(double(float(x)) == x) && !std::isnan(x)) same32 = false;
            }
            job.end = nums.size();
            job.keep = r.kind == Kind::F64 || (r.kind == Kind::F32 && same32);
            jobs.push_back(job);
            continue;
        }
        if (r.value_json) {
            out[i] = r.value_json;
        } else if (r.kind == Kind::Host) {
            r.value_json = own_piece(br::json_dumps(to_list(r.vec)));
            out[i] = r.value_json;
        } else {
            jobs.push_back({i, &r, false, true});
        }
    }
    if (jobs.empty()) return out;
    std::vector<std::string> made(jobs.size());
    without_gil([&] {
        // Every core's share: a first save whose texts were not proven formats every row.
        constexpr size_t per_task = 32;
        shared::run_blocks(jobs.size(), per_task, shared::core_helpers(), [&](size_t begin, size_t e) {
            for (size_t i = begin; i < e; ++i) {
                const Job& j = jobs[i];
                const Row& r = *j.row;
                if (j.from_src)
                    made[i] = shared::json_float_list(nums.data() + j.begin, j.end - j.begin);
                else if (r.kind == Kind::F32)
                    made[i] = shared::json_float_list(r.f32(), r.len);
                else
                    made[i] = shared::json_float_list(r.f64(), r.len);
            }
        });
    });
    for (size_t i = 0; i < jobs.size(); ++i) {
        Piece t = own_piece(std::move(made[i]));
        out[jobs[i].at] = t;
        if (jobs[i].keep) rows[jobs[i].at]->value_json = t;
    }
    return out;
}

// How many of the first rows are written as the first members of the file
// `proof` describes, and how many of the last rows as its last members: each
// the proven text read for its place (its key included) in a file of the
// writer's own layout.  The two never share a member.
shared::SameMembers same_members(shared::TextProof& proof, const std::vector<RowPtr>& rows,
                                 const std::vector<Piece>& texts) {
    shared::SameMembers same{&proof.stamp};
    if (!proof.compact || !proof.stamp.known()) return same;
    const size_t n = rows.size(), m = proof.texts.size();
    // Row `i` written as the file's member `k`, as read (its text is that
    // member's, so it is the row made of it, key and all).
    auto as_read = [&](size_t i, size_t k) {
        return rows[i]->read_at == k && texts[i].text.data() == proof.texts[k].data() &&
               texts[i].text.size() == proof.texts[k].size() && proof.proven(k);
    };
    while (same.first < n && same.first < m && as_read(same.first, same.first)) ++same.first;
    while (same.first + same.last < std::min(n, m) && as_read(n - 1 - same.last, m - 1 - same.last)) ++same.last;
    return same;
}

// The rows' texts that are pieces of file blocks mostly no longer used move
// to texts of their own (shared::compact_pieces).
void compact_texts(const std::vector<RowPtr>& rows) {
    std::vector<Piece*> pieces;
    pieces.reserve(rows.size());
    for (const RowPtr& r : rows)
        if (r->value_json.block) pieces.push_back(&r->value_json);
    if (!pieces.empty()) shared::compact_pieces(pieces);
}

// Rows of replaced or deleted vectors stay in their arena while any row of it
// lives: when the arenas the rows hold are mostly such dead rows, the live
// rows are copied into one new arena (new Row objects: a scan may still read
// the old ones).
void compact_rows(Agent& a, std::vector<RowPtr>& rows) {
    auto row_bytes = [](const Row& r) { return (size_t(r.len) * (r.kind == Kind::F32 ? 4 : 8) + 63) & ~size_t(63); };
    size_t live = 0, held = 0;
    std::vector<const Arena*> seen;
    for (const RowPtr& r : rows) {
        if (!r->arena) continue;
        live += row_bytes(*r);
        if (std::find(seen.begin(), seen.end(), r->arena.get()) == seen.end()) {
            seen.push_back(r->arena.get());
            held += r->arena->cap;
        }
        if (seen.size() > 64) break;  // many arenas: surely worth it
    }
    if (seen.size() <= 64 && held <= 2 * live + (size_t(4) << 20)) return;
    live = 0;
    for (const RowPtr& r : rows)
        if (r->arena) live += row_bytes(*r);
    auto arena = std::make_shared<Arena>(std::max(live, size_t(1) << 20));
    for (RowPtr& r : rows) {
        if (!r->arena) continue;
        auto copy = std::make_shared<Row>(*r);
        const size_t n = row_bytes(*r);
        std::memcpy(arena->data + arena->used, r->arena->data + r->off, n);
        copy->arena = arena;
        copy->off = arena->used;
        arena->used += n;
        r = std::move(copy);
    }
    a.arena = std::move(arena);
}

}  // namespace

bool commit(nb::handle self, Agent& a, std::vector<RowPtr> rows, bool move_aside_first, bool report) {
    return br::report_ordinary([&] {
        // A vector changed in place since its row was made is written (and
        // kept) as it is now.
        for (RowPtr& r : rows)
            if (!r->src.is_valid() && !row_current(*r)) r = make_row(a, r->id, r->vec);
        compact_rows(a, rows);
        // The proof of the texts the rows' load read, when this is the first
        // save since: the file it read may give the start of this one.
        std::shared_ptr<shared::TextProof> read = rows.empty() ? nullptr : rows[0]->proof;
        std::vector<Piece> texts;
        try {
            texts = texts_for(rows);
        } catch (...) {
            for (const RowPtr& r : rows) r->src = nb::object();
            throw;
        }
        // The file's pieces point into the rows and texts kept here.
        std::vector<RowPtr> written = rows;
        std::vector<std::string_view> kv;
        kv.reserve(2 * written.size());
        for (size_t i = 0; i < written.size(); ++i) {
            kv.emplace_back(written[i]->key_json);
            kv.emplace_back(texts[i].text);
        }
        const shared::SameMembers same = read ? same_members(*read, written, texts) : shared::SameMembers{};
        auto c = a.cache ? state_after(*a.cache, std::move(rows)) : state_of(std::move(rows));
        br::HostLock held(attr(self, "_lock"));
        const std::string path = a.file;
        if (move_aside_first) without_gil([&] { core::move_aside_corrupt(path); });
        shared::write_compact_object(path, kv, nullptr, &same);
        c->stamp.capture(path);
        install(self, a, std::move(c));
        compact_texts(written);
    }, [&](nb::python_error& e) {
        if (report) notice_failure("Failed to save vectors: ", e);
    });
}

}  // namespace brivane::yarbow
