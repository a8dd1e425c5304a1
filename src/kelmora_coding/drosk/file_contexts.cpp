// File contexts: store, retrieve with the freshness check, list and delete.
//
// An agent's "file_contexts.json" is kept as its serialised records (see
// MemberCache) with each record's normalised "file_path", so a store or a hit
// parses and re-serialises one record and writes the others unchanged.
#include "store.h"

#include <optional>

#include "bridge/call.h"

#include "bridge/args.h"
#include "bridge/json.h"
#include "shared/group_commit.h"

#include <algorithm>
#include <exception>

namespace brivane::drosk {

namespace br = brivane::bridge;
using namespace nb::literals;

// ---------------------------------------------------------------- the cache

void contexts_fill(MemberCache& c, nb::handle list) {
    nb::object items = br::owned(PySequence_Tuple(list.ptr()));  // the records written and keyed
    c.items = nested_items(items, true);
    c.keys.reserve(c.items.size());
    for (nb::handle e : items) {
        std::optional<std::string> key;
        if (PyDict_CheckExact(e.ptr())) {
            PyObject* fp = PyDict_GetItemString(e.ptr(), "file_path");
            if (!fp) key = norm_key(nb::str(""));
            else if (PyUnicode_CheckExact(fp)) key = norm_key(fp);
        }
        c.keys.push_back(std::move(key));
    }
}

static std::string contexts_path(const std::string& dir) { return join_path(dir, "file_contexts.json"); }

ContextsPin contexts_sync(Store& s, const std::string& dir, nb::object* parsed) {
    ContextsPin pin = s.agent_cache(dir);
    MemberCache& c = *pin;
    if (AgentIo io = routed(s, dir); io.load) {
        // What the instance's load hands out, with an unknown stamp: the next
        // native read reads the file again.
        nb::object list = io.load_list("file_contexts");
        c.clear();
        contexts_fill(c, list);
        c.loaded = true;
        return pin;
    }
    std::string path = contexts_path(dir);
    if (c.loaded && c.stamp.matches(path)) return pin;
    shared::FileBytes text;
    FileStamp stamp;
    bool present;
    try {
        present = read_file(path, text, &stamp);
    } catch (...) {
        c.clear();
        throw;
    }
    // The same bytes written again (by another writer, or a copy put back):
    // the members stand as they are.
    if (c.loaded && present && shared::is_list_text(text.view(), c.items)) {
        c.stamp.swap(stamp);
        return pin;
    }
    c.clear();
    c.stamp.swap(stamp);
    try {
        if (present) {
            nb::object list = parse_json_bytes(text.view(), false);
            if (parsed) *parsed = list;
            if (!PyList_CheckExact(list.ptr())) {
                br::check_return_list(list);  // the list-result error for any other kind
                std::string msg = "file contexts of the agent: expected list, got " + br::py_type_name(list);
                throw nb::type_error(msg.c_str());
            }
            contexts_fill(c, list);
        }
    } catch (...) {
        c.clear();
        throw;
    }
    c.loaded = true;
    trim_kept(s);  // it may have grown
    return pin;
}

void contexts_write(Store& s, const std::string& dir, MemberCache& c) {
    if (AgentIo io = routed(s, dir); io.save) {
        nb::list list;
        for (const std::string& text : c.items) list.append(parse_record(text));
        c.stamp.reset();  // the file holds whatever the instance's save made of it
        io.save_list("file_contexts", list);
        return;
    }
    try {
        write_list(contexts_path(dir), c.items, &c.stamp);
    } catch (...) {
        c.clear();
        throw;
    }
}

nb::object parse_record(const std::string& text) { return br::json_loads(text); }

void set_context_fields(nb::handle rec, nb::handle language, nb::handle agent_id, nb::handle session_id,
                        nb::handle ts, nb::handle tokens, const std::string& hash) {
    rec["language"] = language;
    rec["agent_id"] = agent_id;
    rec["session_id"] = session_id;
    rec["last_accessed_at"] = ts;
    rec["token_estimate"] = tokens;
    rec["file_modified_at"] = ts;
    rec["content_hash"] = str_of(hash);
}

void count_access(nb::handle rec) { rec["access_count"] = add(get_or(rec, "access_count", nb::int_(0)), nb::int_(1)); }

void contexts_put(MemberCache& c, size_t at, const std::string& key, std::string text) {
    if (at == npos) {
        c.items.push_back(std::move(text));
        c.keys.push_back(key);
    } else {
        c.items[at] = std::move(text);
    }
}

// The normalised "file_path" of record i; records the fast path could not
// read go through the host, which raises what a plain lookup would.
std::string record_key(MemberCache& c, size_t i) {
    if (c.keys[i]) return *c.keys[i];
    nb::object rec = parse_record(c.items[i]);
    nb::object fp = get_or(rec, "file_path", nb::str(""));
    nb::object n = nb::module_::import_("os.path").attr("normpath")(fp);
    if (!PyUnicode_Check(n.ptr())) throw nb::type_error("file_path must be str");
    return norm_key(n);
}

size_t find_first(MemberCache& c, const std::string& key) {
    for (size_t i = 0; i < c.items.size(); ++i)
        if (record_key(c, i) == key) return i;
    return npos;
}

// ---------------------------------------------------------------- operations

// One caller's file context to store, prepared before the lock (group commit:
// whoever gets the lock stores every queued context of the same agent folder
// with one rewrite of the list and one of the symbol index).
struct PendingContext : shared::Pending {
    std::string dir, key, compact, hash;
    nb::object self, norm, file_name, chunks, language, agent_id, session_id, ts, tokens, symbols;
};

// Put a prepared context into the agent's list (in memory) and its symbols
// into the index, which is saved only with `save_index`.  Nothing changes
// when the record cannot be serialised.
static void apply_context(Store& s, MemberCache& c, PendingContext& p, bool save_index) {
    size_t at = find_first(c, p.key);
    nb::object rec = at == npos ? nb::dict() : parse_record(c.items[at]);
    rec["file_path"] = p.norm;
    rec["file_name"] = p.file_name;
    rec["compact_skeleton"] = str_of(p.compact);
    rec["chunks"] = p.chunks;
    set_context_fields(rec, p.language, p.agent_id, p.session_id, p.ts, p.tokens, p.hash);
    if (at == npos) {
        rec["id"] = br::uuid4_str();
        rec["created_at"] = p.ts;
        rec["access_count"] = 1;
    } else {
        count_access(rec);
    }
    std::string text = nest(dump_indented(rec, true));

    if (p.symbols.is_valid()) {
        if (save_index) {
            index_update(s, p.self, p.key, p.symbols);
        } else {
            index_remove(s, p.self, p.key, false);
            index_add(s, p.self, p.key, p.symbols);
        }
    }
    contexts_put(c, at, p.key, std::move(text));
}

// One context on its own: read (a damaged list fails here, before the index
// changes), apply, save the index, write the list.
static void store_alone(Store& s, PendingContext& p) {
    ensure_agent(s, p.dir);
    ContextsPin pin = contexts_sync(s, p.dir);
    MemberCache& c = *pin;
    apply_context(s, c, p, true);
    contexts_write(s, p.dir, c);
}

static nb::dict store_file_chunks(nb::handle self, nb::handle agent_id, nb::handle file_path, nb::handle chunks,
                                  nb::handle language, nb::handle session_id) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    nb::list chunk_list = br::arg_list(chunks, "chunks");
    br::arg_str(language, "language");
    br::arg_str(session_id, "session_id");

    PendingContext mine;
    mine.dir = agent_dir(s, agent_id);
    mine.key = norm_key(file_path);
    nb::str norm = key_to_str(mine.key);
    mine.norm = norm;
    mine.file_name = file_path.attr("rpartition")("/")[2];

    nb::object builder = nb::getattr(s.module, "ContextTreeBuilder")();
    nb::object skeleton = builder.attr("build")(chunks, file_path);
    mine.compact = br::json_dumps(skeleton, br::dump_compact());
    if (PyDict_Check(skeleton.ptr())) {
        PyObject* idx = PyDict_GetItemString(skeleton.ptr(), "index");
        if (idx && PyDict_Check(idx)) mine.symbols = nb::steal(PyDict_Keys(idx));
        if (PyErr_Occurred()) throw nb::python_error();
    }

    mine.ts = nb::str(timestamp_now().c_str());
    nb::object tokens = nb::int_(0);
    for (nb::handle c : chunk_list) tokens = add(tokens, get_or(c, "token_count", nb::int_(0)));
    mine.tokens = tokens;

    if (std::optional<std::string> fs = fs_encode(norm))
        if (path_exists(*fs))
            if (std::optional<std::string> h = text_hash_file(*fs)) mine.hash = *h;
    mine.self = nb::borrow(self);
    mine.chunks = nb::borrow(chunks);
    mine.language = nb::borrow(language);
    mine.agent_id = nb::borrow(agent_id);
    mine.session_id = nb::borrow(session_id);

    if (AgentIo io = routed(s, mine.dir); io.load || io.save || index_by_host(self)) {
        // Through the instance: one load and one save of this call's own.
        br::StoreLock::Guard g(*s.lock);
        store_alone(s, mine);
    } else {
        shared::Queued<PendingContext> queued(s.waiting, &mine);
        br::StoreLock::Guard g(*s.lock);
        if (!mine.done) {
            ensure_agent(s, mine.dir);
            ContextsPin pin = contexts_sync(s, mine.dir);  // a damaged list fails here, for this caller alone
            MemberCache& c = *pin;
            // From here on nothing runs host code before the batch is taken.
            shared::commit_queued(
                s.waiting, [&](const PendingContext& p) { return p.dir == mine.dir; },
                [&](std::vector<PendingContext*>& batch) {
                    // Every context into the list and the index, then one
                    // rewrite of each; a context whose record cannot be made
                    // fails alone.
                    try {
                        std::vector<PendingContext*> applied;
                        for (PendingContext* p : batch)
                            br::report_ordinary(
                                [&] {
                                    apply_context(s, c, *p, false);
                                    applied.push_back(p);
                                },
                                [&](nb::python_error& e) {
                                    p->err = std::make_exception_ptr(e);
                                    p->done = true;
                                });
                        if (!applied.empty()) {
                            bool symbols = false;
                            for (PendingContext* p : applied) symbols = symbols || p->symbols.is_valid();
                            if (symbols) index_save(s, mine.self);
                            contexts_write(s, mine.dir, c);
                        }
                        return true;
                    } catch (...) {
                        // Not written: the list is read again from the file.
                        s.agent_cache(mine.dir)->clear();
                        throw;
                    }
                },
                [&](PendingContext& p) {
                    try {
                        store_alone(s, p);
                    } catch (...) {
                        s.agent_cache(mine.dir)->clear();
                        throw;
                    }
                });
        }
    }
    shared::rethrow_own(mine);

    nb::dict out;
    out["file_path"] = norm;
    out["message"] = nb::str(("File chunks stored. Count: " + std::to_string(chunk_list.size())).c_str());
    return out;
}

static nb::dict retrieve_file_context(nb::handle self, nb::handle agent_id, nb::handle file_path) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    std::string dir = agent_dir(s, agent_id);
    std::string key = norm_key(file_path);
    nb::str norm = key_to_str(key);

    // Through a replaced load, the list its one load hands out is the one
    // saved with the access counted: the lock is held from that load to the
    // save, so no change another caller makes meanwhile is lost.
    std::optional<br::StoreLock::Guard> through_load;
    if (routed(s, dir).load) through_load.emplace(*s.lock);
    std::string text;
    {
        br::StoreLock::Guard g(*s.lock);
        ensure_agent(s, dir);
        ContextsPin pin = contexts_sync(s, dir);
        MemberCache& c = *pin;
        size_t at = find_first(c, key);
        if (at == npos) {
            nb::dict miss;
            miss["status"] = "cache_miss";
            miss["file_path"] = norm;
            miss["message"] = "File not found in coding context cache.";
            return miss;
        }
        text = c.items[at];
    }
    nb::object rec = parse_record(text);

    const char* freshness = "unknown";
    std::optional<std::string> fs = fs_encode(norm);
    if (!fs || !path_exists(*fs)) {
        freshness = "missing";
    } else if (std::optional<std::string> h = text_hash_file(*fs)) {
        nb::object stored = get_or(rec, "content_hash", nb::none());
        freshness = compare(stored, str_of(*h), Py_EQ) ? "fresh" : "stale";
    }

    // Count the access on the record as it is now; a failure here is not the caller's.
    try {
        nb::str ts(timestamp_now().c_str());
        br::StoreLock::Guard g(*s.lock);
        ensure_agent(s, dir);
        // Through a replaced load, the list it handed out above is the one saved.
        ContextsPin pin = routed(s, dir).load ? s.agent_cache(dir) : contexts_sync(s, dir);
        MemberCache& c = *pin;
        size_t at = find_first(c, key);
        if (at != npos) {
            nb::object cur = parse_record(c.items[at]);
            count_access(cur);
            cur["last_accessed_at"] = ts;
            c.items[at] = nest(dump_indented(cur, true));
            contexts_write(s, dir, c);
        }
    } catch (nb::python_error&) {
    } catch (std::exception&) {
    }

    nb::object skeleton = get_or(rec, "compact_skeleton", nb::str("{}"));
    nb::object code_flow = PyUnicode_Check(skeleton.ptr()) ? br::json_loads_str(skeleton)
                                                           : nb::module_::import_("json").attr("loads")(skeleton);
    nb::dict hit;
    hit["status"] = "cache_hit";
    hit["freshness"] = freshness;
    hit["file_path"] = norm;
    hit["code_flow"] = code_flow;
    hit["storage_mode"] = get_or(rec, "storage_mode", nb::none());
    hit["message"] = nb::str((std::string("Code Mem retrieved. Status: ") + freshness).c_str());
    return hit;
}

static nb::dict list_code_mems(nb::handle self, nb::handle agent_id, nb::handle limit, nb::handle offset) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    nb::int_ lim = br::arg_int_trunc(limit, "limit");
    nb::int_ off = br::arg_int_trunc(offset, "offset");
    std::string dir = agent_dir(s, agent_id);

    nb::object stop = add(off, lim);
    nb::object slice = owned(PySlice_New(off.ptr(), stop.ptr(), nullptr));
    Py_ssize_t start = 0, end = 0, step = 1;
    if (PySlice_Unpack(slice.ptr(), &start, &end, &step) != 0) throw nb::python_error();

    std::vector<std::string> page;
    size_t total;
    {
        br::StoreLock::Guard g(*s.lock);
        ensure_agent(s, dir);
        ContextsPin pin = contexts_sync(s, dir);
        MemberCache& c = *pin;
        total = c.items.size();
        PySlice_AdjustIndices(static_cast<Py_ssize_t>(total), &start, &end, 1);
        for (Py_ssize_t i = start; i < end; ++i) page.push_back(c.items[static_cast<size_t>(i)]);
    }
    nb::list items;
    for (const std::string& text : page) {
        nb::object rec = parse_record(text);
        nb::dict item;
        item["file_path"] = get_or(rec, "file_path", nb::none());
        item["language"] = get_or(rec, "language", nb::none());
        items.append(item);
    }
    nb::dict out;
    out["total"] = total;
    out["items"] = items;
    return out;
}

static bool delete_code_mem(nb::handle self, nb::handle agent_id, nb::handle file_path) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    std::string dir = agent_dir(s, agent_id);
    std::string key = norm_key(file_path);

    br::StoreLock::Guard g(*s.lock);
    ensure_agent(s, dir);
    ContextsPin pin = contexts_sync(s, dir);
    MemberCache& c = *pin;
    std::vector<std::string> kept;
    std::vector<std::optional<std::string>> kept_keys;
    for (size_t i = 0; i < c.items.size(); ++i) {
        std::string k = record_key(c, i);
        if (k == key) continue;
        kept.push_back(c.items[i]);
        kept_keys.push_back(c.keys[i] ? c.keys[i] : std::optional<std::string>(k));
    }
    if (kept.size() == c.items.size()) return false;
    c.items = std::move(kept);
    c.keys = std::move(kept_keys);
    contexts_write(s, dir, c);
    index_remove(s, self, key, true);
    return true;
}

void bind_file_contexts(nb::class_<Store>& cls) {
    br::def_method(cls, {"store_file_chunks -> dict", "Store a file's chunks for an agent: registry, symbol index and file context.", {"agent_id: str", "file_path: str", "chunks: list", {"language: str", "auto"}, {"session_id: str", ""}}, br::forward_handles(&store_file_chunks), br::CallStyle::builtin});
    br::def_method(cls, {"retrieve_file_context -> dict", "The agent's stored context of a file, with its freshness; a cache-miss answer when the file is not stored.", {"agent_id: str", "file_path: str"}, br::forward_handles(&retrieve_file_context), br::CallStyle::builtin});
    br::def_method(cls, {"list_code_mems -> dict", "The agent's stored files in the order each was first stored, one page of them.", {"agent_id: str", {"limit: int", 50}, {"offset: int", 0}}, br::forward_handles(&list_code_mems), br::CallStyle::builtin});
    br::def_method(cls, {"delete_code_mem -> bool", "Forget the agent's stored context of a file.", {"agent_id: str", "file_path: str"}, br::forward_handles(&delete_code_mem), br::CallStyle::builtin});
}

}  // namespace brivane::drosk
