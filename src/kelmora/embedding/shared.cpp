// The shared client of the process and the module functions around it.
//
// The slot `_embedding_client_singleton` and the lock `_embedding_client_lock`
// (a host threading.Lock: waiting for it releases the GIL) live in the module's
// globals, so a module loaded under a second name has its own.  The fast path
// reads the slot without the lock; a read or write of a module global is
// atomic under the GIL.
//
// Lock order: the module lock is outside the client's own lock (taken while
// a reset saves the dropped client); the client's constructor never takes the
// module lock.
#include "embedding.h"

#include "bridge/args.h"
#include "bridge/call.h"
#include "bridge/slot.h"

namespace brivane::embedding {

namespace {

constexpr const char* kSlot = "_embedding_client_singleton";
constexpr const char* kLock = "_embedding_client_lock";

nb::object get_client(const br::ModuleSlot& slot, nb::handle cache_path) {
    return slot.get_or_create([&] {
        // The class as the module names it now.
        return br::global(slot.globals(), "RemoteEmbeddingClient")(nb::arg("cache_path") = cache_path);
    });
}

// The client given, else the module's `get_embedding_client()` as the module
// names it now.
nb::object client_or_shared(const br::ModuleSlot& slot, nb::handle given) {
    if (given.is_valid() && !given.is_none()) return nb::borrow(given);
    return br::global(slot.globals(), "get_embedding_client")();
}

// Calls obj.NAME(arg); the client's own operation directly.
nb::object call_op(nb::handle client, const char* name, nb::handle arg) {
    const bool is_embed = name[5] == '\0';  // "embed"
    if ((is_embed ? ops().embed : ops().embed_batch).reached_by(client) && nb::inst_ready(client)) {
        EmbeddingClient* c = nb::inst_ptr<EmbeddingClient>(client);
        if (is_embed) return c->embed(client, arg);
        nb::object ten = nb::int_(10);
        return c->embed_batch(client, arg, ten);
    }
    return client.attr(name)(arg);
}

}  // namespace

void bind_shared_client(nb::module_& m) {
    br::ModuleSlot slot(m, kSlot, kLock);

    br::def_function(m, {"get_embedding_client -> RemoteEmbeddingClient", "Get the shared embedding client, creating it on first use (cache_path is only used on first "
               "creation).", {br::optional_param("cache_path: str | None")}, [slot](const nb::handle* a) {
                   nb::handle path = a[0].is_valid() ? a[0] : nb::none();
                   br::arg_opt_str(path, "cache_path");
                   return get_client(slot, path);
               }, br::CallStyle::builtin});
    br::def_function(m, {"reset_embedding_client -> None", "Reset the shared embedding client.", {}, [slot](const nb::handle*) {
                   br::HostLock held(slot.lock());
                   nb::object old = slot.current();
                   slot.set(nb::none());
                   // The dropped client's unsaved entries are written now, before
                   // a new client could load the file; it is not saved at exit.
                   if (nb::isinstance<EmbeddingClient>(old) && nb::inst_ready(old)) {
                       EmbeddingClient* c = nb::inst_ptr<EmbeddingClient>(old);
                       c->mark_dropped();
                       if (!c->lock().is_none()) c->save_unsaved();
                   }
                   return nb::none();
               }, br::CallStyle::builtin});
    br::def_function(m, {"get_embedding", "Get the embedding of one text, through the given or the shared client.", {"text: str", br::optional_param("client: RemoteEmbeddingClient | None")}, [slot](const nb::handle* a) {
                   br::arg_str(a[0], "text");
                   return call_op(client_or_shared(slot, a[1]), "embed", a[0]);
               }, br::CallStyle::builtin});
    br::def_function(m, {"get_embeddings -> list", "Get the embeddings of several texts, through the given or the shared client.", {"texts: list[str]", br::optional_param("client: RemoteEmbeddingClient | None")}, [slot](const nb::handle* a) {
                   br::arg_list(a[0], "texts");
                   return call_op(client_or_shared(slot, a[1]), "embed_batch", a[0]);
               }, br::CallStyle::builtin});

    // Unsaved cache entries of live clients are written when the interpreter
    // exits; one hook for the process, however often the module is loaded.
    static bool hooked = false;
    if (!hooked) {
        nb::object hook = nb::cpp_function([] { save_all_clients(); }, nb::name("_save_embedding_caches"));
        nb::module_::import_("atexit").attr("register")(hook);
        hooked = true;
    }
}

}  // namespace brivane::embedding
