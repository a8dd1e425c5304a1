// Private bulk registration in the chunk registry, for the memory builder.
//
// `_cache_chunks(chunks)` registers many chunks as `cache_chunk` would one by
// one, in order, but in one span of the store's lock and with one durable
// rewrite of "chunks.json" (none when nothing is new): a chunk without a hash
// is ignored, a hash registered already (before, or earlier in the same list)
// keeps its first registration, and a new entry holds every key of the chunk
// except "vector".  An element that is not a dict, or a value the registry
// cannot hold, raises as `cache_chunk` would, after the registrations before
// it have been written.
#include "store.h"

#include "bridge/args.h"

namespace brivane::drosk {

namespace br = brivane::bridge;
using namespace nb::literals;

static void cache_chunks(nb::handle self, nb::handle chunks) {
    Store& s = store_of(self);
    nb::list given = br::arg_list(chunks, "chunks");
    // The list as it was at the call; the walk below runs host code.
    nb::object items = br::owned(PyList_GetSlice(given.ptr(), 0, PyList_GET_SIZE(given.ptr())));
    if (registry_by_host(self)) {  // the registry's load or save was replaced: one registration each
        for (nb::handle item : nb::borrow<nb::list>(items)) self.attr("cache_chunk")(item);
        return;
    }

    br::StoreLock::Guard g(*s.lock);
    MemberCache& c = registry_sync(s);
    size_t added = 0;
    try {
        for (nb::handle item : nb::borrow<nb::list>(items)) {
            nb::dict chunk = br::arg_dict(item, "chunk_data");
            PyObject* h = PyDict_GetItemString(chunk.ptr(), "hash_id");  // borrowed
            if (!h || !br::arg_truth(h)) continue;
            std::string key = encode_key(nb::handle(h));
            if (c.pos.count(key)) continue;  // the first registration stays
            add_member(c, std::move(key), registry_entry(chunk));
            ++added;
        }
    } catch (...) {
        if (added) registry_write(s);
        throw;
    }
    if (added) registry_write(s);
}

void bind_bulk(nb::class_<Store>& cls) {
    cls.def("_cache_chunks", &cache_chunks, "chunks"_a.none(),
            nb::sig("def _cache_chunks(self, chunks: list) -> None"),
            "Register many chunks by hash with one rewrite of the registry; a hash keeps its first registration.");
}

}  // namespace brivane::drosk
