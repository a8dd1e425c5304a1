// Ottrin: ingestion of one file's chunks.
//
// process_file_chunks works on shallow copies of the caller's chunk maps: it
// enriches their keywords, hashes the content of a chunk that brings no hash,
// reuses the vector the vector store holds for a hash (an empty or all-zero
// vector counts as none, so a chunk whose earlier embedding failed is embedded
// again), embeds every other chunk in one batch, stores the new vectors,
// registers the chunks and hands them to the store, whose receipt it returns.
//
// Nothing is written before every chunk has been prepared.  The batch and the
// storing of its vectors form one guarded unit: an error there is logged as
// "Batch embedding failed: ..." and the chunks are registered and stored all
// the same.  Errors of the registration and of the store reach the caller.
//
// With this package's own store and vector store, the vectors of the call go
// to the vector file in one write and the registrations to the registry in
// one write, each through the component's private bulk operation; the files
// and results are those of the one-call-per-chunk road used for other
// components.
#include "ottrin.h"

#include <Python.h>

#include "bridge/args.h"
#include "bridge/classes.h"
#include "bridge/errors.h"
#include "bridge/log.h"
#include "bridge/own.h"
#include "bridge/py.h"
#include "bridge/text.h"
#include "shared/chunk_hash.h"

#include <array>

namespace brivane::ottrin {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

// Set once, at the first load of the module; deliberately never released.
PyObject* g_module = nullptr;

// The operations of the builder and its components that ingestion calls.
br::OwnOp k_enrich{"_enrich_keywords"}, k_text{"_prepare_embedding_text"}, k_hints{"_generate_qa_hints"};
br::OwnOp k_add_raw{"add_vector_raw"}, k_load_vectors{"_load_vectors"}, k_save_vectors{"_save_vectors"};
br::OwnOp k_cache_chunk{"cache_chunk"}, k_load_chunks{"_load_chunks"}, k_save_chunks{"_save_chunks"};

// A stored vector that can be reused: not none, not empty, not all zeros.
bool reusable(nb::handle v) {
    if (v.is_none()) return false;
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        nb::object seq = br::owned(PySequence_Fast(v.ptr(), ""));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
        nb::object zero = nb::int_(0);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* x = items[i];
            if (PyFloat_CheckExact(x)) {
                if (PyFloat_AS_DOUBLE(x) != 0.0) return true;
                continue;
            }
            int eq = PyObject_RichCompareBool(x, zero.ptr(), Py_EQ);
            if (eq < 0) throw nb::python_error();
            if (!eq) return true;
        }
        return false;  // empty, or every component zero
    }
    return truthy(v.ptr());
}

void log_error(const std::string& msg) {
    // Through the module's `logger`; the message is the whole text: no
    // %-formatting applies to it.
    br::log_with(nb::handle(g_module).attr("logger"), br::LogLevel::error, msg);
}

struct Prepared {
    nb::list enriched;             // one completed copy per input chunk
    nb::list to_embed;             // the texts of the chunks that need a vector
    std::vector<size_t> indices;   // their positions in `enriched`
};

Prepared prepare(nb::handle self, nb::handle yarbow, nb::handle agent_id, nb::handle chunks) {
    Prepared out;
    // The list as it was at the call: callbacks below cannot change the walk.
    nb::object items = br::owned(PyList_GetSlice(chunks.ptr(), 0, PyList_GET_SIZE(chunks.ptr())));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    nb::object get_vector;
    for (Py_ssize_t p = 0; p < n; ++p) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), p);
        if (!PyDict_Check(item)) {
            std::string msg = "chunks must hold dicts, not " + br::py_type_name(item) + " (at position " +
                              std::to_string(p) + ")";
            throw nb::type_error(msg.c_str());
        }
        nb::object copy = br::owned(PyDict_Copy(item));
        if (!k_enrich.reached_by(self)) {
            copy = self.attr(k_enrich.name())(copy);  // the map it returns is the one that goes on
            if (!PyDict_Check(copy.ptr())) br::raise_arg_type("chunk", "dict", copy);
        } else {
            enrich_keywords(copy);
        }

        PyObject* h = dict_item(copy, "hash_id");
        if (!h || !truthy(h)) {
            PyObject* content = dict_item(copy, "content");
            // Enrichment has refused a non-empty content that is not text.
            if (content && truthy(content)) {
                std::string hex = brivane::shared::chunk_hash(br::to_u32(content));
                nb::str hs(hex.c_str(), hex.size());
                if (PyDict_SetItemString(copy.ptr(), "hash_id", hs.ptr()) != 0) throw nb::python_error();
            }
        }
        nb::object hash;
        if (PyObject* hv = dict_item(copy, "hash_id"); hv && truthy(hv)) hash = nb::borrow(hv);

        nb::object existing = nb::none();
        if (hash.is_valid()) {
            if (!get_vector.is_valid()) get_vector = yarbow.attr("get_vector");
            existing = get_vector(agent_id, hash);
        }
        if (!reusable(existing)) {
            nb::object text = br::call_own(k_text, self, [&] { return prepare_embedding_text(copy, self); }, copy);
            if (!PyUnicode_Check(text.ptr())) br::raise_arg_type("text", "str", text);
            if (PyUnicode_GET_LENGTH(text.ptr()) > 0) {
                out.to_embed.append(text);
                out.indices.push_back(size_t(p));
            }
        }
        if (hash.is_valid() && PyDict_SetItemString(copy.ptr(), "embedding_id", hash.ptr()) != 0)
            throw nb::python_error();
        br::check_status(PyDict_PopString(copy.ptr(), "vector", nullptr));
        out.enriched.append(copy);
    }
    return out;
}

// Embeds the queued texts and stores their vectors.  Any error ends the unit
// and is logged; vectors stored before it stay stored.
void embed_and_store(Ottrin& self, nb::handle agent_id, Prepared& w) {
    nb::object yarbow = self.yarbow;
    const bool bulk =
        br::reached_by_all(yarbow, k_add_raw, k_load_vectors, k_save_vectors);
    nb::list pairs;  // (hash, vector) for the bulk store
    std::string failure;
    bool failed = false;

    // Any ordinary error ends the unit; C++ errors are reported as the host's.
    auto guarded = [&](auto&& body) {
        br::report_ordinary(body, [&](nb::python_error& e) {
            failure = br::error_text(e);
            failed = true;
        });
    };

    guarded([&] {
        nb::object result = self.embedding_client.attr("embed_batch")(w.to_embed);
        nb::object it = br::owned(PyObject_GetIter(result.ptr()));
        nb::object add_raw;
        // Paired as zip(vectors, indices) pairs them: the vectors are asked first.
        for (size_t k = 0;; ++k) {
            PyObject* row_raw = PyIter_Next(it.ptr());
            if (!row_raw) {
                if (PyErr_Occurred()) throw nb::python_error();
                break;
            }
            nb::object row = nb::steal(row_raw);
            if (k >= w.indices.size()) break;
            nb::object vec = row;
            PyObject* tolist = nullptr;
            br::check_status(PyObject_GetOptionalAttrString(row.ptr(), "tolist", &tolist));
            if (tolist) {
                nb::object f = nb::steal(tolist);
                vec = f();
            }
            PyObject* h = dict_item(PyList_GET_ITEM(w.enriched.ptr(), Py_ssize_t(w.indices[k])), "hash_id");
            if (!h || !truthy(h)) continue;  // embedded, but nowhere to keep it
            if (bulk) {
                if (!PyUnicode_CheckExact(h)) br::raise_arg_type("hash_id", "str", h);
                if (!PyList_CheckExact(vec.ptr())) br::raise_arg_type("vector", "list", vec);
                pairs.append(nb::make_tuple(nb::handle(h), vec));
            } else {
                if (!add_raw.is_valid()) add_raw = yarbow.attr("add_vector_raw");
                add_raw(agent_id, nb::handle(h), vec);
            }
        }
    });
    if (bulk && nb::len(pairs) > 0) {
        bool walk_failed = failed;
        std::string walk_failure = failure;
        failed = false;
        guarded([&] { yarbow.attr("_store_vectors_bulk")(agent_id, pairs); });
        // The store of the earlier vectors comes before the error of the walk.
        if (!failed && walk_failed) failed = true, failure = walk_failure;
    }
    if (failed) log_error("Batch embedding failed: " + failure);
}

void register_chunks(nb::handle store, const nb::list& enriched) {
    nb::list with_hash;
    for (nb::handle c : enriched) {
        PyObject* h = dict_item(c, "hash_id");
        if (h && truthy(h)) with_hash.append(c);
    }
    if (nb::len(with_hash) == 0) return;
    if (br::reached_by_all(store, k_cache_chunk, k_load_chunks, k_save_chunks)) {
        store.attr("_cache_chunks")(with_hash);
        return;
    }
    nb::object cache_chunk = store.attr("cache_chunk");
    for (nb::handle c : with_hash) cache_chunk(c);
}

nb::object process_file_chunks(nb::handle self_h, nb::handle agent_id, nb::handle file_path, nb::handle chunks,
                               nb::handle language, nb::handle session_id) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    br::arg_list(chunks, "chunks");
    br::arg_str(language, "language");
    br::arg_str(session_id, "session_id");
    Ottrin& self = nb::cast<Ottrin&>(self_h);
    // The components as they are now, whatever the attributes become meanwhile.
    nb::object store = self.store;

    Prepared w = prepare(self_h, self.yarbow, agent_id, chunks);
    if (nb::len(w.to_embed) > 0) embed_and_store(self, agent_id, w);
    register_chunks(store, w.enriched);
    nb::object receipt = store.attr("store_file_chunks")("agent_id"_a = agent_id, "file_path"_a = file_path,
                                                         "chunks"_a = w.enriched, "language"_a = language,
                                                         "session_id"_a = session_id);
    return br::check_return_dict(receipt);
}

}  // namespace

void init_ingest(nb::module_& m, nb::handle store_cls, nb::handle nimbrel_cls) {
    if (g_module) return;  // a second load reuses the first one's class and logger
    g_module = nb::handle(m).inc_ref().ptr();
    for (br::OwnOp* op : {&k_add_raw, &k_load_vectors, &k_save_vectors}) op->record(nimbrel_cls);
    for (br::OwnOp* op : {&k_cache_chunk, &k_load_chunks, &k_save_chunks}) op->record(store_cls);
}

br::OwnOp& own_qa_hints() { return k_hints; }

void bind_ottrin(nb::module_& m) {
    const auto any_value = nb::for_setter(nb::arg("value").none());
    br::define_class<Ottrin>(
        m, "Ottrin", "Builds the coding memory of a file: enriches, embeds, registers and stores its chunks.",
        [&](auto& cls) {
            cls.def(
                   "__init__",
                   [](Ottrin* self, nb::handle store, nb::handle yarbow, nb::handle client) {
                       nb::object c = client.is_none() ? nb::object(yarbow.attr("embedding_client")) : nb::borrow(client);
                       new (self) Ottrin{nb::borrow(store), nb::borrow(yarbow), std::move(c)};
                   },
                   "store"_a.none(), "yarbow"_a.none(), "embedding_client"_a.none() = nb::none(),
                   nb::sig("def __init__(self, store, yarbow, embedding_client=None) -> None"),
                   "Keep the store, the vector store and the embedding client (the vector store's when none).")
                .def_rw("store", &Ottrin::store, any_value)
                .def_rw("yarbow", &Ottrin::yarbow, any_value)
                .def_rw("embedding_client", &Ottrin::embedding_client, any_value)
                .def_static(
                    "_enrich_keywords",
                    [](nb::handle chunk) { return enrich_keywords(br::arg_dict(chunk, "chunk")); },
                    "chunk"_a.none(), nb::sig("def _enrich_keywords(chunk: dict) -> dict"),
                    "Widen a chunk's keywords with terms inferred from its name, content, summary and type.")
                .def(
                    "_prepare_embedding_text",
                    [](nb::handle self, nb::handle chunk) {
                        return prepare_embedding_text(br::arg_dict(chunk, "chunk"), self);
                    },
                    "chunk"_a.none(), nb::sig("def _prepare_embedding_text(self, chunk: dict) -> str"),
                    "The text that stands for a chunk when it is embedded.")
                .def_static(
                    "_generate_qa_hints",
                    [](nb::handle chunk) { return generate_qa_hints(br::arg_dict(chunk, "chunk")); },
                    "chunk"_a.none(), nb::sig("def _generate_qa_hints(chunk: dict) -> list"),
                    "Up to five questions a developer might ask about a chunk.")
                .def("process_file_chunks", &process_file_chunks, "agent_id"_a.none(), "file_path"_a.none(),
                     "chunks"_a.none(), "language"_a.none() = "auto", "session_id"_a.none() = "",
                     nb::sig("def process_file_chunks(self, agent_id: str, file_path: str, chunks: list, "
                             "language: str = 'auto', session_id: str = '') -> dict"),
                     "Enrich, embed, register and store the chunks of one file; returns the store's receipt.");
            br::def_plain_state(
                cls, [](Ottrin& o) { return nb::make_tuple(o.store, o.yarbow, o.embedding_client); },
                [](Ottrin* p, const nb::tuple& f) { new (p) Ottrin{f[0], f[1], f[2]}; });
        },
        // The components may refer back to the builder.
        br::gc_slots<Ottrin>([](Ottrin& o, auto&& each) {
            each(o.store);
            each(o.yarbow);
            each(o.embedding_client);
        }));
    nb::handle cls = nb::type<Ottrin>();
    for (br::OwnOp* op : {&k_enrich, &k_text, &k_hints}) op->record(cls);
}

}  // namespace brivane::ottrin
