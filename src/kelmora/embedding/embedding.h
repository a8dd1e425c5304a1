// embedding: vectors, the remote embedding client with its cache and
// batches, and the shared client of the process.
//
// Files:
//   module.cpp    the module definition: host facilities, HAS_NUMPY / np, then bind_* below
//   vectors.cpp   the five vector functions (create_vector, ...); PythonVector and
//                 the vector forms are shared/vectors.h
//   client.h/.cpp RemoteEmbeddingClient: configuration, the two remote protocols
//   cache.cpp     the embedding cache ("embedding_cache.json") and its operations
//   embed.cpp     embed, embed_batch (native threads, GIL released), similarities
//   shared.cpp    the shared client (get_embedding_client, ...) and the save at exit
//
// State: the client's configuration is fixed at construction; `dimension`
// and `_cache` change later.  The shared client lives in the module's
// globals (`_embedding_client_singleton`), so a module loaded under a second
// name has its own.  The client class takes its vector form from the globals
// of the module that first defined it.
//
// Locks (outermost first): the module lock of the shared client
// (`_embedding_client_lock`), then a client's `lock`.  Both are host locks
// (threading.Lock), waited for through the host so that the GIL is released;
// neither is held across a request.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/own.h"

#include <string>

#include "bridge/py.h"
#include "bridge/slot.h"
#include "client.h"
#include "shared/vectors.h"

namespace brivane::embedding {

namespace nb = nanobind;
namespace br = brivane::bridge;

using br::owned;
using br::text_of;
using br::utf8_of;
using shared::VectorForm;

// The vector form of the module that defined the client class.
VectorForm client_form();

// Registration, one function per file.
void bind_vectors(nb::module_& m);        // vectors.cpp
void bind_client(nb::module_& m);         // client.cpp: RemoteEmbeddingClient (calls the two below)
void bind_cache(nb::handle cls);          // cache.cpp
void bind_embed(nb::handle cls);          // embed.cpp
// The client's operations as the class defines them, for the calls the
// client makes through an object (recorded once the class is defined,
// bridge/own.h).
struct ClientOps {
    br::OwnOp embed{"embed"};
    br::OwnOp embed_batch{"embed_batch"};
    br::OwnOp get_cache_key{"_get_cache_key"};
    br::OwnOp load_cache{"_load_cache"};
    br::OwnOp save_cache{"_save_cache"};
    br::OwnOp call_api{"_call_api"};
    br::OwnOp call_gradio_api{"_call_gradio_api"};
    br::OwnOp call_rest_api{"_call_rest_api"};
    br::OwnOp finalize_embedding{"_finalize_embedding"};
    br::OwnOp parse_gradio_result{"_parse_gradio_result"};
    br::OwnOp parse_response{"_parse_response"};
    br::OwnOp cosine_similarity{"cosine_similarity"};
};
ClientOps& ops();
void bind_shared_client(nb::module_& m);  // shared.cpp

}  // namespace brivane::embedding
