// An agent's file-context list as the coding store keeps it between calls,
// for the coding retriever's searches.
//
// The coding store (drosk) keeps, per agent, the parse of "file_contexts.json"
// tied to the file's stamp; it publishes one table of functions in the
// interpreter's state dictionary when it loads, and the retriever (quembly)
// finds it there.  Both modules compile this header, so the table is plain
// C++ across the two shared objects.
//
// The kept list is never handed to callers: readers only read it (with the
// GIL held) and copy what they hand out.  A reader may hang data derived from
// one kept list on it (`derived`), freed with it.  When the store rebuilds an
// agent's list after a change, the derived data of the list it replaces is
// handed on to the new one (`previous`), so the reader can carry over what
// it derived from the records that did not change; it is freed once the
// reader takes it, or with the new list.  Everything here is
// released with the GIL held.  The store drops least recently used lists, and
// what hangs on them, to hold its budget for code search (drosk/store.h).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "shared/module_api.h"

namespace brivane::shared {

namespace nb = nanobind;

// Data a reader derives from one kept list.  It counts toward the store's
// budget for code search: bytes() tells the memory it holds now (it may grow
// as searches add to it); it is read with the GIL held.
struct KeptDerived {
    virtual ~KeptDerived() = default;
    virtual size_t bytes() const = 0;
};

struct KeptContexts {
    nb::list list;       // the agent's records as parsed from the file; read only
    size_t bytes = 0;    // the size of the file's text

    // The reader's derived data; swap under `mu`, which is only ever held for
    // the swap (so waiting for it never blocks on Python).
    std::shared_ptr<KeptDerived> take_derived() const {
        std::lock_guard<std::mutex> g(mu);
        return derived;
    }
    // Sets `d`, handing back what was there (to be dropped with the GIL held).
    std::shared_ptr<KeptDerived> put_derived(std::shared_ptr<KeptDerived> d) const {
        std::lock_guard<std::mutex> g(mu);
        derived.swap(d);
        return d;
    }

    // The derived data of the list this one replaced (null once taken).
    std::shared_ptr<KeptDerived> take_previous() const {
        std::lock_guard<std::mutex> g(mu);
        return std::move(previous);
    }
    // What the store hands on when it replaces `old` by this list: `old`'s
    // derived data, or what `old` was handed and nobody took.
    std::shared_ptr<KeptDerived> inherit(const KeptContexts& old) {
        std::shared_ptr<KeptDerived> d = old.take_derived();
        if (!d) d = old.take_previous();
        std::lock_guard<std::mutex> g(mu);
        previous.swap(d);
        return d;  // to be dropped with the GIL held
    }
    // Memory of what is hung on this list (derived and previous).
    size_t derived_bytes() const {
        std::shared_ptr<KeptDerived> d, p;
        {
            std::lock_guard<std::mutex> g(mu);
            d = derived;
            p = previous;
        }
        return (d ? d->bytes() : 0) + (p && p != d ? p->bytes() : 0);
    }

private:
    mutable std::mutex mu;
    mutable std::shared_ptr<KeptDerived> derived;
    mutable std::shared_ptr<KeptDerived> previous;
};

struct KeptContextsApi {
    uint32_t version;
    // The kept file-context list of `agent_id` when `store` reaches the coding
    // store's own `_load_agent_data` (bridge/own.h; the file is re-read
    // only when its stamp changed); null when the caller must go through
    // `_load_agent_data` instead (another store, a replaced load, a file that
    // fails to load or holds no list: the load then raises the error).  Has
    // the effects of `_load_agent_data` (the agent's folder is created).
    // Call with the GIL held.
    std::shared_ptr<const KeptContexts> (*contexts)(PyObject* store, PyObject* agent_id);
};

inline constexpr uint32_t kKeptContextsVersion = 2;
inline constexpr const char* kKeptContextsKey = "brivane_mcp.kept_contexts_api";

// The store's table, or null when the store's module is not loaded.
inline const KeptContextsApi* kept_contexts_api() {
    return find_module_api<KeptContextsApi>(kKeptContextsKey, kKeptContextsVersion);
}

// Publish `api` (static storage); the first module to publish keeps its table.
inline void publish_kept_contexts_api(const KeptContextsApi* api) { publish_module_api(kKeptContextsKey, api); }

}  // namespace brivane::shared
