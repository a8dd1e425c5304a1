// embed, embed_batch and the cosine similarities of RemoteEmbeddingClient.
//
// embed: the key is computed outside the lock; the lookup, and the insertion
// with its save at every hundredth entry, run under `lock`; the request runs
// outside it (and without the GIL, see client.cpp).  The zero vector of a
// failed call is returned but never cached, so the text is asked for again.
//
// embed_batch runs embed on native threads of the module's pool
// (shared/tasks.h) and on the calling thread: each holds the GIL except while
// its request is on the wire, results keep the input order, and every one has
// finished before the call returns or raises.
#include "embedding.h"

#include "bridge/args.h"
#include "bridge/call.h"
#include "shared/tasks.h"

#include <atomic>
#include <exception>

namespace brivane::embedding {

namespace {

// Never more native threads than this for one batch, whatever was asked for.
constexpr int64_t kMaxBatchThreads = 64;

// v == 0, as the host compares them.
bool equals_zero(nb::handle v) { return br::compare(v, nb::int_(0), Py_EQ); }

}  // namespace

EmbeddingClient* client_of(nb::handle h, const char* method) {
    if (!nb::isinstance<EmbeddingClient>(h) || !nb::inst_ready(h)) {
        std::string msg = std::string("descriptor '") + method +
                          "' requires a 'RemoteEmbeddingClient' object but received a '" + br::py_type_name(h) + "'";
        throw nb::type_error(msg.c_str());
    }
    return nb::inst_ptr<EmbeddingClient>(h);
}

nb::object EmbeddingClient::embed(nb::handle self, nb::handle text) {
    nb::str t = br::arg_str(text, "text");
    if (!cache_embeddings_) {
        bool failed = false;
        return api(self, t, failed);
    }
    ClientOps& o = ops();
    nb::object key = br::call_own(o.get_cache_key, self, [&] { return cache_key(t); }, t);
    {
        br::HostLock guard(lock_);
        PyObject* hit = PyDict_GetItemWithError(cache_.ptr(), key.ptr());  // borrowed
        if (hit) return nb::borrow(hit);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    bool failed = false;
    nb::object v = api(self, t, failed);
    if (failed) return v;  // not cached: the next call asks the service again
    {
        br::HostLock guard(lock_);
        br::check_status(PyDict_SetItem(cache_.ptr(), key.ptr(), v.ptr()));
        unsaved_ = true;
        Py_ssize_t n = PyDict_Size(cache_.ptr());
        if (n > 0 && n % 100 == 0) save_cache_of(self);
    }
    return v;
}

nb::object EmbeddingClient::embed_batch(nb::handle self, nb::handle texts, nb::handle max_workers) {
    nb::list items = br::arg_list(texts, "texts");
    nb::int_ workers_arg = br::arg_int_trunc(max_workers, "max_workers");
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    if (n == 0) return nb::list();

    print_notice("Batch embedding " + std::to_string(n) + " texts with " + text_of(workers_arg) + " workers...");
    int overflow = 0;
    long long asked = PyLong_AsLongLongAndOverflow(workers_arg.ptr(), &overflow);
    if (asked == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0 || (overflow == 0 && asked < 1)) throw nb::value_error("max_workers must be greater than 0");
    int64_t threads = overflow > 0 ? kMaxBatchThreads : std::min<int64_t>(asked, kMaxBatchThreads);
    threads = std::min<int64_t>(threads, n);

    // The texts as they were at the call; the caller may change the list meanwhile.
    nb::object snapshot = owned(PyList_GetSlice(items.ptr(), 0, n));
    // The client's own embed, or its replacement (instance, class or subclass).
    const bool exact = ops().embed.reached_by(self);
    nb::object bound = exact ? nb::object() : nb::object(self.attr("embed"));

    // Shared by the workers; every access happens with the GIL held, which
    // orders them (no C++ lock is ever waited on with the GIL held).
    std::vector<nb::object> results(static_cast<size_t>(n));
    std::exception_ptr error;
    Py_ssize_t error_at = n;
    std::atomic<Py_ssize_t> next{0};
    std::atomic<Py_ssize_t> limit{n};  // texts from here on are not started

    auto work = [&] {
        nb::gil_scoped_acquire gil;
        for (;;) {
            Py_ssize_t i = next.fetch_add(1);
            if (i >= limit.load()) break;
            nb::handle text = PyList_GET_ITEM(snapshot.ptr(), i);
            try {
                results[size_t(i)] = exact ? embed(self, text) : bound(text);
            } catch (...) {
                if (i < error_at) {
                    error = std::current_exception();
                    error_at = i;
                }
                Py_ssize_t cur = limit.load();
                while (i + 1 < cur && !limit.compare_exchange_weak(cur, i + 1)) {
                }
            }
        }
    };

    {
        // Each task is one worker's loop; a task that gets no thread of its
        // own runs on this one, so the texts are embedded whatever the
        // process can start.
        nb::gil_scoped_release nogil;
        shared::run_tasks(size_t(threads), size_t(threads) - 1, [&](size_t) { work(); });
    }
    if (error) std::rethrow_exception(error);

    nb::list out;
    for (nb::object& r : results) out.append(r);
    return client_form().stack(out);
}

nb::object EmbeddingClient::cosine_similarity(nb::handle vec1, nb::handle vec2) {
    VectorForm f = client_form();
    nb::object norm1 = f.norm(vec1);
    nb::object norm2 = f.norm(vec2);
    if (equals_zero(norm1) || equals_zero(norm2)) return nb::float_(0.0);
    nb::object dot = f.dot(vec1, vec2);
    nb::object denom = owned(PyNumber_Multiply(norm1.ptr(), norm2.ptr()));
    nb::object r = owned(PyNumber_TrueDivide(dot.ptr(), denom.ptr()));
    return owned(PyNumber_Float(r.ptr()));
}

nb::object EmbeddingClient::batch_cosine_similarity(nb::handle self, nb::handle query_vec, nb::handle doc_vecs) {
    nb::list docs = br::arg_list(doc_vecs, "doc_vecs");
    nb::list out;
    if (PyList_GET_SIZE(docs.ptr()) == 0) return out;
    nb::object docs_now = owned(PyList_GetSlice(docs.ptr(), 0, PyList_GET_SIZE(docs.ptr())));
    if (equals_zero(client_form().norm(query_vec))) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(docs_now.ptr()); ++i) out.append(nb::float_(0.0));
        return out;
    }
    br::OwnOp& cosine = ops().cosine_similarity;
    for (nb::handle d : docs_now)
        out.append(br::call_own(cosine, self, [&] { return cosine_similarity(query_vec, d); }, query_vec, d));
    return out;
}

void bind_embed(nb::handle cls) {
    br::def_method(cls, {"embed", "Get embedding for text.", {"text: str"}, [](const nb::handle* a) {
        return client_of(a[0], "embed")->embed(a[0], a[1]);
    }, br::CallStyle::builtin});
    br::def_method(cls, {"embed_batch -> list", "Get embeddings for multiple texts in parallel.", {"texts: list[str]", {"max_workers: int", 10}}, [](const nb::handle* a) {
                          return client_of(a[0], "embed_batch")->embed_batch(a[0], a[1], a[2]);
                      }, br::CallStyle::builtin});
    br::def_method(cls, {"cosine_similarity -> float", "Calculate cosine similarity between two vectors.", {"vec1", "vec2"}, [](const nb::handle* a) {
                          client_of(a[0], "cosine_similarity");
                          return EmbeddingClient::cosine_similarity(a[1], a[2]);
                      }, br::CallStyle::builtin});
    br::def_method(cls, {"batch_cosine_similarity -> list[float]", "Calculate cosine similarity between a query and multiple documents.", {"query_vec", "doc_vecs: list"}, [](const nb::handle* a) {
                          return client_of(a[0], "batch_cosine_similarity")->batch_cosine_similarity(a[0], a[1], a[2]);
                      }, br::CallStyle::builtin});
}

}  // namespace brivane::embedding
