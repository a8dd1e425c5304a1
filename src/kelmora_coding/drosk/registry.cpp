// The root-wide chunk registry ("chunks.json") and global symbol index
// ("index/global_index.json").
//
// The registry is kept as its serialised members (see MemberCache): a lookup
// parses one member, a registration appends one and rewrites the file from the
// members, and the file is re-read only when another writer changed it.
//
// The symbol index lives in the instance attribute `_global_index`, which
// other code may read and replace.  Before each change under the lock the
// file is re-read into that dict when another writer changed it since this
// instance last read or wrote it, so instances and processes on one root keep
// each other's symbols.  A dict put there from outside is taken as it is.
#include "store.h"

#include "bridge/fast_path.h"
#include "bridge/own.h"

#include "bridge/call.h"

#include "bridge/args.h"
#include "bridge/json.h"

#include <optional>

namespace brivane::drosk {

namespace br = brivane::bridge;
using namespace nb::literals;

[[noreturn]] static void raise_not_dict(nb::handle v, const char* what) {
    std::string msg = std::string(what) + ": expected dict, got " + br::py_type_name(v);
    throw nb::type_error(msg.c_str());
}

// How json.dumps writes `k` as an object key (TypeError for keys it refuses).
std::string encode_key(nb::handle k) {
    if (PyUnicode_Check(k.ptr())) return br::json_dumps(k);
    nb::dict one;
    one[k] = nb::none();
    std::string s = br::json_dumps(one);  // {KEY: null}
    return s.substr(1, s.size() - 1 - 7);
}

void add_member(MemberCache& c, std::string key, nb::handle value) {
    std::string item = key;
    item += ": ";
    size_t at = item.size();
    item += nest(dump_indented(value, false));
    c.pos[key] = c.items.size();
    c.value_at.push_back(at);
    c.items.push_back(std::move(item));
}

static void fill_object(MemberCache& c, nb::handle dict) {
    PyObject *k, *v;
    Py_ssize_t i = 0;
    while (PyDict_Next(dict.ptr(), &i, &k, &v)) add_member(c, encode_key(k), v);
}

// ---------------------------------------------------------------- registry

MemberCache& registry_sync(Store& s) {
    MemberCache& c = s.registry;
    if (c.loaded && c.stamp.matches(s.chunks)) return c;
    c.clear();
    shared::FileBytes text;
    if (read_file(s.chunks, text, &c.stamp)) {
        nb::object reg = parse_json_bytes(text.view(), true);
        if (!reg.is_valid()) {
            move_aside(s.module, s.chunks, "not valid JSON");
            c.stamp.set_missing();
        } else {
            if (!PyDict_Check(reg.ptr())) {
                c.clear();
                br::check_return_dict(reg);             // the map-result error, as _load_chunks gives
                raise_not_dict(reg, "chunk registry");  // null
            }
            fill_object(c, reg);
        }
    }
    c.loaded = true;
    return c;
}

void registry_write(Store& s) {
    MemberCache& c = s.registry;
    try {
        write_object(s.chunks, c.items, &c.stamp);
    } catch (...) {
        c.clear();
        throw;
    }
}

static nb::object load_chunks(nb::handle self) {
    Store& s = store_of(self);
    br::StoreLock::Guard g(*s.lock);
    shared::FileBytes text;
    if (!read_file(s.chunks, text)) return nb::dict();
    nb::object reg = parse_json_bytes(text.view(), true);
    if (!reg.is_valid()) {
        move_aside(s.module, s.chunks, "not valid JSON");
        return nb::dict();
    }
    return br::check_return_dict(reg);
}

static void save_chunks(nb::handle self, nb::handle chunks) {
    Store& s = store_of(self);
    nb::dict d = br::arg_dict(chunks, "chunks");
    MemberCache fresh;
    fill_object(fresh, d);  // serialise first: a refused value leaves the file alone
    br::StoreLock::Guard g(*s.lock);
    guard_overwrite(s.module, s.chunks, s.registry.stamp);
    MemberCache& c = s.registry;
    c.clear();
    c.items = std::move(fresh.items);
    c.pos = std::move(fresh.pos);
    c.value_at = std::move(fresh.value_at);
    c.loaded = true;
    registry_write(s);
}

// The registry's load and save as the class defines them: a lookup or a
// registration goes through the instance when either was replaced (bridge/own.h).
static br::OwnOp k_load_chunks{"_load_chunks"}, k_save_chunks{"_save_chunks"};

bool registry_by_host(nb::handle self) {
    return !(br::reached_by_all(self, k_load_chunks, k_save_chunks));
}

static nb::object get_cached_chunk(nb::handle self, nb::handle hash_id) {
    Store& s = store_of(self);
    br::arg_str(hash_id, "hash_id");
    if (!k_load_chunks.reached_by(self))  // declared a map or None, whichever load handed it out
        return br::check_return_dict(
            get_or(br::check_return_dict(self.attr(k_load_chunks.name())()), hash_id, nb::none()));
    std::string key = encode_key(hash_id);
    std::string member;
    size_t at = 0;
    {
        br::StoreLock::Guard g(*s.lock);
        MemberCache& c = registry_sync(s);
        auto it = c.pos.find(key);
        if (it == c.pos.end()) return nb::none();
        member = c.items[it->second];
        at = c.value_at[it->second];
    }
    nb::object v = br::json_loads(std::string_view(member).substr(at));
    return br::check_return_dict(v);
}

static void cache_chunk(nb::handle self, nb::handle chunk_data) {
    Store& s = store_of(self);
    nb::dict chunk = br::arg_dict(chunk_data, "chunk_data");
    PyObject* h = PyDict_GetItemString(chunk.ptr(), "hash_id");  // borrowed
    if (!h || !br::arg_truth(h)) return;
    nb::object hash = nb::borrow(h);
    std::string key = encode_key(hash);

    br::StoreLock::Guard g(*s.lock);
    if (registry_by_host(self)) {
        nb::object reg = br::check_return_dict(self.attr(k_load_chunks.name())());
        if (contains(reg, hash)) return;
        reg[hash] = registry_entry(chunk);
        self.attr(k_save_chunks.name())(reg);
        return;
    }
    MemberCache& c = registry_sync(s);
    if (c.pos.count(key)) return;  // the first registration stays
    add_member(c, key, registry_entry(chunk));
    registry_write(s);
}

nb::dict registry_entry(nb::handle chunk) {
    nb::dict entry;
    PyObject *k, *v;
    Py_ssize_t i = 0;
    while (PyDict_Next(chunk.ptr(), &i, &k, &v)) {
        if (PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, "vector") == 0) continue;
        entry[k] = nb::handle(v);
    }
    return entry;
}

// ---------------------------------------------------------------- symbol index

nb::object load_global_index(Store& s, FileStamp* stamp) {
    shared::FileBytes text;
    if (!read_file(s.global_index, text, stamp)) return nb::dict();
    nb::object gi = parse_json_bytes(text.view(), true);
    if (!gi.is_valid()) {
        move_aside(s.module, s.global_index, "not valid JSON");
        if (stamp) stamp->set_missing();
        return nb::dict();
    }
    return br::check_return_dict(gi);
}

nb::dict index_current(Store& s, nb::handle self) {
    nb::object cur = nb::getattr(self, "_global_index");
    if (!cur.is(s.index_synced)) {
        s.index_synced = cur;  // replaced from outside: taken as it is
        s.index_dirty = false;
    } else if (!s.index_dirty && !s.index_stamp.matches(s.global_index)) {
        nb::object fresh = load_global_index(s, &s.index_stamp);
        if (PyDict_Check(cur.ptr()) && PyDict_Check(fresh.ptr())) {
            PyDict_Clear(cur.ptr());
            if (PyDict_Update(cur.ptr(), fresh.ptr()) != 0) throw nb::python_error();
        } else {
            nb::setattr(self, "_global_index", fresh);
            s.index_synced = fresh;
            cur = fresh;
        }
    }
    if (!PyDict_Check(cur.ptr())) raise_not_dict(cur, "_global_index");
    return nb::borrow<nb::dict>(cur);
}

// True when `m` was made from exactly this key and list (same objects, same str elements).
static bool same_member(const Store::IndexMember& m, PyObject* k, PyObject* v) {
    return m.key.is_valid() && m.key.ptr() == k && m.list.ptr() == v && m.paths.same(v);
}

// An index member's text kept for the next save (bridge/fast_path.h).
static br::FastPath k_index_text{"drosk.index_text"};

// The index file written from its members: a symbol whose paths did not change
// keeps its serialised text, so a save serialises only what changed.
static void index_write_members(Store& s, nb::handle dict) {
    // The pairs as they are now (serialising a value of a subclass may run host code).
    std::vector<std::pair<nb::object, nb::object>> pairs;
    pairs.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict.ptr())));
    {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict.ptr(), &pos, &k, &v)) pairs.emplace_back(nb::borrow(k), nb::borrow(v));
    }
    // The old member of a key: the next one in file order when the order held
    // (symbols are added at the end), else through a table made on first need.
    std::vector<Store::IndexMember>& old_meta = s.index_meta;
    std::vector<bool> taken(old_meta.size(), false);
    std::unordered_map<PyObject*, size_t> old_at;
    bool table_made = false;
    size_t next_old = 0;
    auto old_member = [&](PyObject* k) -> std::optional<size_t> {
        if (next_old < old_meta.size() && !taken[next_old] && old_meta[next_old].key.ptr() == k) return next_old++;
        if (!table_made) {
            old_at.reserve(old_meta.size());
            for (size_t i = 0; i < old_meta.size(); ++i)
                if (old_meta[i].key.is_valid() && !taken[i]) old_at.emplace(old_meta[i].key.ptr(), i);
            table_made = true;
        }
        auto it = old_at.find(k);
        if (it == old_at.end()) return std::nullopt;
        size_t i = it->second;
        old_at.erase(it);
        if (taken[i]) return std::nullopt;
        next_old = i + 1;  // the order holds again from here
        return i;
    };
    std::vector<std::string> members;
    std::vector<Store::IndexMember> meta;
    members.reserve(pairs.size());
    meta.reserve(pairs.size());
    for (auto& [key, value] : pairs) {
        PyObject* k = key.ptr();
        PyObject* v = value.ptr();
        if (std::optional<size_t> at = old_member(k)) {
            taken[*at] = true;
            if (same_member(old_meta[*at], k, v)) {
                members.push_back(std::move(s.index_members[*at]));
                meta.push_back(std::move(old_meta[*at]));
                continue;
            }
        }
        std::string member = encode_key(k);
        member += ": ";
        member += nest(dump_indented(v, false));
        members.push_back(std::move(member));
        Store::IndexMember m;
        bool plain = k_index_text.open() && PyUnicode_CheckExact(k) && PyList_CheckExact(v);
        for (Py_ssize_t j = 0; plain && j < PyList_GET_SIZE(v); ++j)
            plain = PyUnicode_CheckExact(PyList_GET_ITEM(v, j));
        if (plain) {
            m.key = key;
            m.list = value;
            m.paths = shared::HeldItems(v);
        }
        meta.push_back(std::move(m));
    }
    s.index_members.clear();
    s.index_meta.clear();
    guard_overwrite(s.module, s.global_index, s.index_stamp);
    write_object(s.global_index, members, &s.index_stamp);
    s.index_members = std::move(members);
    s.index_meta = std::move(meta);
}

// The symbol index's update, removal and save as the class defines them: each
// goes through the instance when replaced (bridge/own.h); the class's own
// operations run the *_here forms, which call the others the same way.
static br::OwnOp k_update_index{"_update_global_index"}, k_remove_index{"_remove_from_global_index"},
    k_save_index{"_save_global_index"};

bool index_by_host(nb::handle self) {
    return !(br::reached_by_all(self, k_update_index, k_remove_index, k_save_index));
}

static void index_save_here(Store& s, nb::handle self);
static void index_remove_here(Store& s, nb::handle self, const std::string& key, bool save);
static void index_update_here(Store& s, nb::handle self, const std::string& key, nb::handle symbols);

void index_save(Store& s, nb::handle self) {
    if (!k_save_index.reached_by(self)) {
        self.attr(k_save_index.name())();
        return;
    }
    index_save_here(s, self);
}

void index_remove(Store& s, nb::handle self, const std::string& key, bool save) {
    if (!k_remove_index.reached_by(self)) {
        self.attr(k_remove_index.name())(key_to_str(key), "save"_a = save);
        return;
    }
    index_remove_here(s, self, key, save);
}

void index_update(Store& s, nb::handle self, const std::string& key, nb::handle symbols) {
    if (!k_update_index.reached_by(self)) {
        self.attr(k_update_index.name())(key_to_str(key), symbols);
        return;
    }
    index_update_here(s, self, key, symbols);
}

static void index_save_here(Store& s, nb::handle self) {
    nb::object cur = nb::getattr(self, "_global_index");
    if (PyDict_CheckExact(cur.ptr())) {
        index_write_members(s, cur);
    } else {
        std::string text = dump_indented(cur, false);
        guard_overwrite(s.module, s.global_index, s.index_stamp);
        write_file(s.global_index, text, &s.index_stamp);
    }
    s.index_synced = cur;
    s.index_dirty = false;
}

static void index_remove_here(Store& s, nb::handle self, const std::string& key, bool save) {
    nb::dict d = index_current(s, self);
    nb::str path = key_to_str(key);
    std::vector<nb::object> emptied;
    PyObject *sym, *paths;
    Py_ssize_t i = 0;
    while (PyDict_Next(d.ptr(), &i, &sym, &paths)) {
        if (PyList_CheckExact(paths)) {
            Py_ssize_t n = PyList_GET_SIZE(paths);
            for (Py_ssize_t j = 0; j < n; ++j) {
                if (!br::equals(PyList_GET_ITEM(paths, j), path)) continue;
                if (PySequence_DelItem(paths, j) != 0) throw nb::python_error();
                if (PyList_GET_SIZE(paths) == 0) emptied.push_back(nb::borrow(sym));
                break;
            }
        } else {
            if (!contains(paths, path)) continue;
            nb::handle(paths).attr("remove")(path);
            if (PyObject_Length(paths) == 0) emptied.push_back(nb::borrow(sym));
        }
    }
    for (auto& sym_obj : emptied)
        if (PyDict_DelItem(d.ptr(), sym_obj.ptr()) != 0) throw nb::python_error();
    if (save) index_save(s, self);
    else s.index_dirty = true;
}

static void index_update_here(Store& s, nb::handle self, const std::string& key, nb::handle symbols) {
    index_remove(s, self, key, false);
    index_add(s, self, key, symbols);
    index_save(s, self);
}

void index_add(Store& s, nb::handle self, const std::string& key, nb::handle symbols) {
    nb::dict d = index_current(s, self);
    nb::str path = key_to_str(key);
    nb::object it = br::owned(PyObject_GetIter(symbols.ptr()));
    while (PyObject* sym = PyIter_Next(it.ptr())) {
        nb::object sym_obj = nb::steal(sym);
        PyObject* paths = PyDict_GetItemWithError(d.ptr(), sym);  // borrowed
        if (!paths) {
            if (PyErr_Occurred()) throw nb::python_error();
            nb::list fresh;
            fresh.append(path);
            d[sym_obj] = fresh;
            continue;
        }
        if (contains(paths, path)) continue;
        if (PyList_CheckExact(paths)) {
            if (PyList_Append(paths, path.ptr()) != 0) throw nb::python_error();
        } else {
            nb::handle(paths).attr("append")(path);
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// ---------------------------------------------------------------- binding

void record_registry_ops(nb::handle cls) {
    for (br::OwnOp* op : {&k_load_chunks, &k_save_chunks, &k_update_index, &k_remove_index, &k_save_index})
        op->record(cls);
}

void bind_registry(nb::class_<Store>& cls) {
    cls.def("_load_chunks", &load_chunks);
    cls.def("_save_chunks", &save_chunks, "chunks"_a.none());
    cls.def("_load_global_index", [](nb::handle self) {
        Store& s = store_of(self);
        br::StoreLock::Guard g(*s.lock);
        return load_global_index(s, nullptr);
    });
    cls.def("_save_global_index", [](nb::handle self) {
        Store& s = store_of(self);
        br::StoreLock::Guard g(*s.lock);
        index_save_here(s, self);
    });
    cls.def("_update_global_index", [](nb::handle self, nb::handle file_path, nb::handle symbols) {
        Store& s = store_of(self);
        br::arg_str(file_path, "file_path");
        br::arg_list(symbols, "symbols");
        std::string key = norm_key(file_path);
        br::StoreLock::Guard g(*s.lock);
        index_update_here(s, self, key, symbols);
    }, "file_path"_a.none(), "symbols"_a.none());
    cls.def("_remove_from_global_index", [](nb::handle self, nb::handle file_path, nb::handle save) {
        Store& s = store_of(self);
        br::arg_str(file_path, "file_path");
        bool do_save = br::arg_truth(save);
        std::string key = norm_key(file_path);
        br::StoreLock::Guard g(*s.lock);
        index_remove_here(s, self, key, do_save);
    }, "file_path"_a.none(), "save"_a.none() = true);
    br::def_method(cls, {"get_cached_chunk -> dict | None", "A chunk of the registry by its hash, or None.", {"hash_id: str"}, br::forward_handles(&get_cached_chunk), br::CallStyle::builtin});
    br::def_method(cls, {"cache_chunk -> None", "Add a chunk to the registry.", {"chunk_data: dict"}, br::forward_handles(&cache_chunk), br::CallStyle::builtin});
}

}  // namespace brivane::drosk
