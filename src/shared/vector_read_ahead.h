// A first read of an agent's coding vector file started ahead of the load
// that will use it, so that reading and scanning the file (native threads,
// no GIL) overlap with other work of the caller that holds the GIL.
//
// The coding vector store (nimbrel) publishes the table; the coding retriever
// (quembly) starts a read before it reads the agent's file contexts and ends
// it after its search.  The store's own load takes the read's result only when
// the file still has the stamp it was read with; otherwise, or when the load
// is never reached, the result is dropped.  Nothing a caller can see changes:
// no host code runs, and the load happens when and as it would have.
#pragma once

#include <cstdint>

#include "shared/module_api.h"

namespace brivane::shared {

struct VectorReadAheadApi {
    uint32_t version;
    // Starts reading the file of `agent_id` when `vectors` is the coding
    // vector store with its own load and nothing cached for that agent yet;
    // returns the read to hand to `end` (null: nothing started).  Never
    // raises.  GIL held.
    void* (*start)(PyObject* vectors, PyObject* agent_id);
    // Drops the read's result unless the load took it.  GIL held.
    void (*end)(void* read);
};

inline constexpr uint32_t kVectorReadAheadVersion = 1;
inline constexpr const char* kVectorReadAheadKey = "brivane_mcp.vector_read_ahead_api";

inline const VectorReadAheadApi* vector_read_ahead_api() {
    return find_module_api<VectorReadAheadApi>(kVectorReadAheadKey, kVectorReadAheadVersion);
}

// A read started ahead, ended when this goes out of scope.
class VectorReadAhead {
public:
    VectorReadAhead(PyObject* vectors, PyObject* agent_id) {
        if ((api_ = vector_read_ahead_api())) read_ = api_->start(vectors, agent_id);
    }
    ~VectorReadAhead() {
        if (read_) api_->end(read_);
    }
    VectorReadAhead(const VectorReadAhead&) = delete;
    VectorReadAhead& operator=(const VectorReadAhead&) = delete;

private:
    const VectorReadAheadApi* api_ = nullptr;
    void* read_ = nullptr;
};

}  // namespace brivane::shared
