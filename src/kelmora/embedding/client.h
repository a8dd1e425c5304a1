// RemoteEmbeddingClient: configuration and the calls to the remote service.
//
// Configuration is fixed at construction; only `dimension` (adopted from the
// service's answers) and `_cache` change later.  Requests run with the GIL
// released; replies are parsed with it held.
//
// Locks: `lock` is a host lock (threading.Lock), taken through the host so
// that waiting releases the GIL; it is innermost and never held across a
// request.  It guards `_cache` and the cache's bookkeeping below (every
// lookup, insertion, save and clear), and the change of `dimension`.  The
// module lock of the shared client (shared.cpp) may be held while it is
// taken, never the other way round.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/http.h"

namespace brivane::embedding {

namespace nb = nanobind;
namespace br = brivane::bridge;

class EmbeddingClient {
public:
    // Settings resolved from arguments, environment variables and class constants.
    struct Config {
        std::string api_url;
        nb::object api_key;    // str or None
        nb::object model_name;
        int64_t dimension = 0;
        int64_t timeout = 60;
        bool cache_embeddings = true;
        nb::object cache_path;  // pathlib.Path or None
        std::string ca_file, ca_path;
    };
    explicit EmbeddingClient(Config cfg);
    ~EmbeddingClient();
    EmbeddingClient(const EmbeddingClient&) = delete;
    EmbeddingClient& operator=(const EmbeddingClient&) = delete;

    // Python-facing members.  Every field can be set, as on a plain object;
    // the setters check the kind the client's own code needs.
    const std::string& api_url() const { return api_url_; }
    void set_api_url(nb::handle v);
    nb::object api_key() const { return api_key_; }
    void set_api_key(nb::handle v);
    nb::object model_name() const { return model_name_; }
    void set_model_name(nb::handle v) { model_name_ = nb::borrow(v); }
    int64_t dimension() const { return dimension_.load(); }
    void set_dimension(int64_t d) { dimension_.store(d); }
    int64_t timeout() const { return timeout_; }
    void set_timeout(int64_t t) { timeout_ = t; }
    bool cache_embeddings() const { return cache_embeddings_; }
    void set_cache_embeddings(bool on) { cache_embeddings_ = on; }
    bool is_gradio() const { return is_gradio_; }
    void set_is_gradio(bool on) { is_gradio_ = on; }
    nb::object cache() const { return cache_; }
    void set_cache(nb::handle v);
    nb::object cache_path() const { return cache_path_; }
    void set_cache_path(nb::handle v);
    nb::object lock() const { return lock_; }
    void set_lock(nb::handle v) { lock_ = nb::borrow(v); }
    // The TLS settings of the requests: the platform's default trust store,
    // with certificate and host-name checks (made on first read).
    nb::object ssl_context();
    void set_ssl_context(nb::handle v) { ssl_context_ = nb::borrow(v); }

    // The service calls.  `self` is the Python object of this client: each
    // step calls the next through it, so a replaced step is the one that runs
    // (bridge/own.h).  call_api never raises for a failed request or reply:
    // it prints a notice and returns a zero vector of the current dimension.
    nb::object call_api(nb::handle self, nb::handle text);
    // Both protocols raise the host's errors (urllib.error.HTTPError /
    // URLError, TimeoutError, ...) when called directly.
    nb::object call_gradio_api(nb::handle self, nb::handle text, nb::handle headers);
    nb::object call_rest_api(nb::handle self, nb::handle text, nb::handle headers);
    nb::object finalize_embedding(nb::handle embedding_list);
    static nb::object parse_gradio_result(nb::handle data);
    static nb::object parse_response(nb::handle data);

    // The cache (cache.cpp).  cache_key: the first 16 hex digits of the
    // SHA-256 of the text's UTF-8 bytes.
    static nb::str cache_key(nb::handle text);
    // Reads "embedding_cache.json"; never raises for a bad file (a notice instead).
    void load_cache();
    // Writes the whole cache; the caller holds `lock` (or alone owns the
    // client).  Never raises for a failed write (a notice instead).
    void save_cache_locked();
    // `_save_cache` of `self` (its own or a replacement); the caller holds `lock`.
    void save_cache_of(nb::handle self);
    void save_cache(nb::handle self);   // with `lock`
    void clear_cache();  // with `lock`; a failure to delete the file propagates
    // Saves the entries added since the last save, if any (with `lock`).
    void save_unsaved();
    // A client dropped from the shared slot is not saved at exit.
    void mark_dropped() { dropped_ = true; }
    bool dropped() const { return dropped_; }
    bool has_cache_dir() const { return !cache_dir_.empty(); }

    // Embedding (embed.cpp).
    nb::object embed(nb::handle self, nb::handle text);
    nb::object embed_batch(nb::handle self, nb::handle texts, nb::handle max_workers);
    static nb::object cosine_similarity(nb::handle vec1, nb::handle vec2);
    static nb::object batch_cosine_similarity(nb::handle self, nb::handle query_vec, nb::handle doc_vecs);

    // Prints "[Embedding] " + msg to the host's sys.stderr, credentials masked.
    void notice(const std::string& msg) const;

    // A copy's state (the fields a Python copy would share: the cache dict and
    // the lock among them) and the client made from it, with its own cache
    // bookkeeping.  `restore` checks the state before it constructs.
    nb::tuple state() const;
    static void restore(EmbeddingClient* place, const nb::tuple& f);

    // The object fields, for the cyclic collector (br::gc_slots).
    template <class F>
    void each_object(F&& each) {
        each(api_key_);
        each(model_name_);
        each(cache_);
        each(cache_path_);
        each(lock_);
        each(ssl_context_);
    }

private:
    // `_call_api` of `self`; `failed` tells a zero vector of a failed call
    // from an answer (always false when a replacement answered).
    nb::object api(nb::handle self, nb::handle text, bool& failed);
    nb::object call_api_impl(nb::handle self, nb::handle text, bool& failed);
    // Internal forms: throw C++ errors (StatusError, http::Error) for the
    // request failures, host errors for the rest.
    nb::object gradio(nb::handle self, nb::handle text, const std::vector<core::http::Header>& headers, bool& failed);
    nb::object rest(nb::handle self, nb::handle text, const std::vector<core::http::Header>& headers);
    // The parse and finalize steps of `self`.
    nb::object parse_gradio_of(nb::handle self, nb::handle data);
    nb::object parse_response_of(nb::handle self, nb::handle data);
    nb::object finalize_of(nb::handle self, nb::handle embedding_list);
    void add_url_secrets(const std::string& url);
    core::http::Response send(const std::string& method, const std::string& url,
                              const std::vector<core::http::Header>& headers, const std::string* body);
    std::string scrub(std::string s) const;

    std::string api_url_;
    nb::object api_key_;
    nb::object model_name_;
    std::atomic<int64_t> dimension_;
    int64_t timeout_;
    bool cache_embeddings_;
    bool is_gradio_;
    nb::object cache_;
    nb::object cache_path_;
    nb::object lock_;
    nb::object ssl_context_;  // null until first read
    std::string ca_file_, ca_path_;
    std::vector<std::string> secrets_;  // texts never shown in a notice

    // Cache bookkeeping, guarded by `lock` (and the GIL).
    std::string cache_dir_;     // the folder as file-system bytes; empty: memory only
    bool unsaved_ = false;      // entries added since the last save
    bool load_failed_ = false;  // the file on disk failed to load: moved aside before it is replaced
    bool dropped_ = false;
};

// The client behind `h`, the self of the call-layer method `method`; the
// host's TypeError for descriptors when `h` is not a ready client.
EmbeddingClient* client_of(nb::handle h, const char* method);

// Prints "[Embedding] " + msg as one line to the host's sys.stderr.
void print_notice(const std::string& msg);

// Clients with a cache folder, for the save at interpreter exit.  Touched
// only with the GIL held.
void track_client(EmbeddingClient* c);
void untrack_client(EmbeddingClient* c);
// Saves the unsaved entries of every live client with a cache folder that
// was not dropped from the shared slot.
void save_all_clients();

}  // namespace brivane::embedding
