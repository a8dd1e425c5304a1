// Incremental update and invalidation: delta_update, invalidate_cache.
//
// Vectors are keyed by chunk hash and shared by every file of an agent that
// holds the same chunk.  So whenever records go, the store is written first,
// and only then are the vectors of the hashes that no remaining record of the
// agent still carries deleted; "vectors_cleaned" counts the hashes handed to
// the vector store.
#include "pelvane.h"

#include "bridge/args.h"
#include "bridge/call.h"
#include "bridge/errors.h"
#include "bridge/py.h"
#include "bridge/text.h"
#include "shared/chunk_hash.h"

namespace brivane::pelvane {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {


nb::object normpath(nb::handle path) { return nb::module_::import_("os.path").attr("normpath")(path); }

// Goes to the store at each call and keeps nothing here. carried_hashes depends on this to see the
// records as they are after a write.
nb::object load_contexts(nb::handle self, nb::handle agent_id) {
    return nb::getattr(self, "store").attr("_load_agent_data")(agent_id, "file_contexts");
}

// The first record whose normalised "file_path" equals `norm`, or None.
nb::object find_record(nb::handle contexts, nb::handle norm) {
    nb::str empty("");
    nb::object it = br::owned(PyObject_GetIter(contexts.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        nb::object rec = nb::steal(p);
        nb::object key = normpath(get_or(rec, "file_path", empty));
        int eq = PyObject_RichCompareBool(key.ptr(), norm.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return rec;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::none();
}

// Each non-empty "hash_id" of the record's chunks, in order (repeats kept).
void collect_hashes(nb::handle rec, nb::list& out) {
    // Appends to the caller's list without clearing it, so calls for several records add up in one
    // list.
    nb::object chunks = get_or(rec, "chunks", nb::list());
    nb::object it = br::owned(PyObject_GetIter(chunks.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        nb::object chunk = nb::steal(p);
        nb::object h = get_or(chunk, "hash_id", nb::none());
        if (br::truthy(h)) out.append(h);
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// Every hash still carried by one of the agent's records, as a set.
nb::object carried_hashes(nb::handle self, nb::handle agent_id) {
    // Must run after the store has been changed. Read earlier, the records being dropped would
    // still carry their hashes, and none of those vectors would be deleted.
    nb::object contexts = load_contexts(self, agent_id);
    nb::list all;
    if (!contexts.is_none()) {
        nb::object it = br::owned(PyObject_GetIter(contexts.ptr()));
        while (PyObject* p = PyIter_Next(it.ptr())) collect_hashes(nb::steal(p), all);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return br::owned(PySet_New(all.ptr()));
}

// Hands the hashes no remaining record carries to the vector store; returns
// how many were handed over.
Py_ssize_t delete_unshared(nb::handle self, nb::handle agent_id, nb::handle hash_ids) {
    // With nothing to delete, the agent's records are not loaded at all.
    if (!br::truthy(hash_ids)) return 0;
    nb::object carried = carried_hashes(self, agent_id);
    nb::list handed;
    nb::object it = br::owned(PyObject_GetIter(hash_ids.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        nb::object h = nb::steal(p);
        int in = PySet_Contains(carried.ptr(), h.ptr());
        if (in < 0) throw nb::python_error();
        // For hashes h1 and h2, where another file's record still carries h2, only h1 is handed
        // over and the result is 1. Repeats in the input are not merged, so a hash listed twice
        // counts twice.
        if (!in) handed.append(h);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // An empty list does not reach the vector store.
    if (PyList_GET_SIZE(handed.ptr()) == 0) return 0;
    nb::getattr(self, "yarbow").attr("delete_vectors")(agent_id, handed);
    return PyList_GET_SIZE(handed.ptr());
}

// Compares the hashes of the stored record with those of a fresh chunking, lets the builder store
// the new chunks, then drops vectors nobody carries any more. The comparison is by distinct hash,
// so moving a chunk within the file changes no count.
nb::object delta_update(const nb::handle* a) {
    nb::handle self = a[0], agent_id = a[1], file_path = a[2];
    if (!nb::isinstance<Pelvane>(self)) throw nb::type_error("descriptor 'delta_update' requires a 'Pelvane' object");
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    nb::object norm = normpath(file_path);
    // Devices, pipes and sockets are answered as not found too, so the chunker is not started on
    // them.
    if (presence_of(norm) != Presence::present)
        return error_map(br::owned(PyUnicode_Concat(nb::str("File not found: ").ptr(), norm.ptr())));

    // The old hashes, distinct, in order of first occurrence.
    nb::object record = find_record(load_contexts(self, agent_id), norm);
    // The old hashes are taken before process_file_chunks runs, because they are needed to tell
    // what the new version no longer has. A file without a record leaves this list empty, so all
    // its hashes count as added.
    nb::list old_list;
    if (br::truthy(record)) collect_hashes(record, old_list);
    // A dict with None values serves as a set that keeps insertion order, which fixes the order of
    // the removed hashes.
    nb::dict old_set;
    for (nb::handle h : old_list) old_set[h] = nb::none();

    // Both imports stand outside the guarded body below, so a failing import raises to the caller
    // instead of becoming a "Chunking failed" map.
    nb::object detect_language = import_sibling("scarvel", "detect_language");
    nb::object scarvel_cls = import_sibling("scarvel", "Scarvel");
    nb::object language;
    nb::list chunks;
    // The path can stop being a regular file between the check above and the read. NotRegular is
    // caught inside the body so that this case gives "File not found" rather than a chunking
    // error.
    bool regular = true;
    std::optional<nb::dict> failed = error_map_of("Chunking failed: ", [&] {
        try {
            language = detect_language(norm);
            chunks = chunk_locally(scarvel_cls, language, norm);
        } catch (NotRegular&) {
            regular = false;
        }
    });
    // Up to this point the method has not written to the store or the vectors, so returning here
    // leaves the old record in place.
    if (failed) return *failed;
    if (!regular) return error_map(br::owned(PyUnicode_Concat(nb::str("File not found: ").ptr(), norm.ptr())));

    // The new hashes, filled in where a chunk with content has none.
    nb::dict new_set;
    for (nb::handle chunk : chunks) {
        if (!br::truthy(get_or(chunk, "hash_id", nb::none()))) {
            nb::object content = get_or(chunk, "content", nb::none());
            if (br::truthy(content)) {
                std::string hex = brivane::shared::chunk_hash(br::to_u32(content));
                // The hash is written into the chunk itself, so the builder receives it along with
                // the chunk.
                set_item(chunk, "hash_id", nb::str(hex.data(), hex.size()));
            }
        }
        // Read again because it may have just been filled in. A chunk with neither hash nor
        // content stays out of the comparison but still counts in total_chunks.
        nb::object h = get_or(chunk, "hash_id", nb::none());
        if (br::truthy(h)) new_set[h] = nb::none();
    }
    Py_ssize_t added = 0, unchanged = 0;
    nb::list removed;
    // With old hashes a, b, c and new hashes b, c, d this gives one added (d) and two unchanged;
    // the loop after it puts a in removed.
    for (auto [h, _] : new_set) {
        int in = PyDict_Contains(old_set.ptr(), h.ptr());
        if (in < 0) throw nb::python_error();
        in ? ++unchanged : ++added;
    }
    for (auto [h, _] : old_set) {
        int in = PyDict_Contains(new_set.ptr(), h.ptr());
        if (in < 0) throw nb::python_error();
        if (!in) removed.append(h);
    }

    // The builder gets the whole chunk list, not just the added chunks; the comparison above
    // serves the counts and the deletion. This call must come before delete_unshared, which reads
    // the records again to see what is still carried.
    nb::getattr(self, "builder").attr("process_file_chunks")("agent_id"_a = agent_id, "file_path"_a = norm,
                                                             "chunks"_a = chunks, "language"_a = language);
    // The number handed over is not reported. chunks_removed counts the hashes that left this
    // file, including those whose vectors stay because another file carries them.
    delete_unshared(self, agent_id, removed);

    nb::dict out;
    out["status"] = "delta_applied";
    out["file_path"] = norm;
    out["chunks_added"] = nb::int_(added);
    out["chunks_removed"] = nb::int_(PyList_GET_SIZE(removed.ptr()));
    out["chunks_unchanged"] = nb::int_(unchanged);
    // Counts chunks, not distinct hashes: two identical chunks add two here but one to the added
    // or unchanged count.
    out["total_chunks"] = nb::int_(PyList_GET_SIZE(chunks.ptr()));
    return out;
}

Py_ssize_t length_of(nb::handle v) {
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// Each scope follows the same order: the store drops its records first, then delete_unshared works
// out which hashes are free. A scope that matches no branch falls through to the error map at the
// end.
nb::object invalidate_cache(const nb::handle* a) {
    nb::handle self = a[0], agent_id = a[1], file_path = a[2], scope = a[3];
    if (!nb::isinstance<Pelvane>(self))
        throw nb::type_error("descriptor 'invalidate_cache' requires a 'Pelvane' object");
    br::arg_str(agent_id, "agent_id");
    br::arg_opt_str(file_path, "file_path");
    br::arg_str(scope, "scope");
    nb::object store = nb::getattr(self, "store");
    nb::list no_hashes;

    // The path is required for this scope; without one the branch is skipped.
    if (PyUnicode_CompareWithASCIIString(scope.ptr(), "file") == 0 && br::truthy(file_path)) {
        nb::object ans = store.attr("invalidate_with_vectors")(agent_id, file_path);
        bool removed = br::truthy(get_or(ans, "removed", nb::none()));
        nb::object hashes = get_or(ans, "hash_ids", no_hashes);
        // When the store reports nothing removed, no vectors are touched and the count is 0, even
        // if the answer lists hashes.
        Py_ssize_t cleaned = removed ? delete_unshared(self, agent_id, hashes) : 0;
        nb::dict out;
        out["status"] = removed ? "invalidated" : "not_found";
        out["scope"] = "file";
        out["file_path"] = file_path;
        out["vectors_cleaned"] = nb::int_(cleaned);
        return out;
    }
    if (PyUnicode_CompareWithASCIIString(scope.ptr(), "stale") == 0) {
        nb::object ans = store.attr("invalidate_stale")(agent_id);
        Py_ssize_t cleaned = delete_unshared(self, agent_id, get_or(ans, "hash_ids", no_hashes));
        nb::dict out;
        out["status"] = "invalidated";
        out["scope"] = "stale";
        // The store's own values are passed on as they are, with None for a key it did not give.
        out["invalidated"] = get_or(ans, "invalidated", nb::none());
        out["files"] = get_or(ans, "files", nb::none());
        out["vectors_cleaned"] = nb::int_(cleaned);
        return out;
    }
    if (PyUnicode_CompareWithASCIIString(scope.ptr(), "all") == 0) {
        nb::object contexts = load_contexts(self, agent_id);
        // Hashes, paths and the record count are all gathered before the save below, since
        // afterwards the records that hold them are gone from the store.
        nb::list hashes, paths;
        nb::str empty("");
        nb::object it = br::owned(PyObject_GetIter(contexts.ptr()));
        while (PyObject* p = PyIter_Next(it.ptr())) {
            nb::object rec = nb::steal(p);
            collect_hashes(rec, hashes);
            paths.append(get_or(rec, "file_path", empty));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        Py_ssize_t count = length_of(contexts);
        // Saving an empty list drops all of the agent's records at once, so the later check finds
        // no hash still carried and hands over all those gathered.
        store.attr("_save_agent_data")(agent_id, "file_contexts", nb::list());
        // The symbol index is keyed by path: the agent's paths leave it, then it is saved once.
        for (nb::handle path : paths) store.attr("_remove_from_global_index")(path, "save"_a = false);
        store.attr("_save_global_index")();
        // Two files that both carry h1, one of them also h2, give the list h1, h2, h1:
        // vectors_cleaned is then 3, while invalidated is 2.
        Py_ssize_t cleaned = delete_unshared(self, agent_id, hashes);
        nb::dict out;
        out["status"] = "invalidated";
        out["scope"] = "all";
        out["invalidated"] = nb::int_(count);
        out["vectors_cleaned"] = nb::int_(cleaned);
        return out;
    }
    nb::object msg =
        br::owned(PyUnicode_FromFormat("Invalid scope '%U'. Use 'file', 'stale', or 'all'.", scope.ptr()));
    // An unknown scope is answered with an error map and not an exception, and nothing has been
    // changed by then.
    return error_map(msg);
}

}  // namespace

void bind_update(Methods& m) {
    // bind_pelvane places methods by this name, in the order listed in facade.cpp, so a rename has
    // to be made there too.
    m.emplace_back("delta_update", [](Cls& cls) {
        br::def_method(cls, {"delta_update -> dict",
                             "Incrementally re-index a file, only processing changed chunks.\n"
                             "Compares old vs new chunks by hash_id, skips unchanged, removes stale.",
                             {"agent_id: str", "file_path: str"}, &delta_update});
    });
    m.emplace_back("invalidate_cache", [](Cls& cls) {
        // These parameters become a[1] to a[3] in invalidate_cache, in this order.
        br::def_method(cls, {"invalidate_cache -> dict",
                             "Explicitly invalidate cache entries. scope: 'file', 'stale', or 'all'.",
                             {"agent_id: str", {"file_path: str | None", nb::none()}, {"scope: str", "file"}},
                             &invalidate_cache});
    });
}

}  // namespace brivane::pelvane
