// The embedding cache of RemoteEmbeddingClient: the key, the file
// "embedding_cache.json" in the cache folder, save and clear, and the save of
// unsaved entries at interpreter exit.
//
// File format: one JSON object from cache keys to arrays of numbers, written
// exactly as the host's json.dumps writes it (", " and ": " separators, no
// newline); float32 elements are widened to double and written with repr, so
// every element reads back to the same value.
//
// Every rewrite goes through a temporary file, fsync and rename.  A file that
// failed to load is moved aside (NAME.corrupt-TIMESTAMP) before a save or a
// clear would replace or delete it; a FIFO or device in its place is never
// moved (a save replaces it, a clear leaves it).
#include "embedding.h"

#include "bridge/args.h"
#include "bridge/call.h"
#include "bridge/errors.h"
#include "bridge/json.h"
#include "core/fileio.h"
#include "shared/store_files.h"

#include "core/sha256.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace brivane::embedding {

namespace {

constexpr const char* kCacheFile = "/embedding_cache.json";

// A folder path holding a NUL names no file: the system calls would read it
// only up to the NUL, which is another path.  Such a folder never exists,
// and writing to it fails as the host's file functions fail.
bool names_no_file(const std::string& dir) { return dir.find('\0') != std::string::npos; }

// Runs `body`; an ordinary failure (a C++ one as the table of bridge/errors.h
// makes it) becomes the notice PREFIX + its message and false.  Anything that
// is not an ordinary error (KeyboardInterrupt, ...) propagates.
template <typename F>
bool reporting(const char* prefix, F&& body) {
    return br::report_ordinary(std::forward<F>(body),
                                   [&](nb::python_error& e) { print_notice(prefix + br::error_text(e)); });
}

// tolist(), or a list of the elements for a value without one.
nb::object as_list(nb::handle v) {
    static PyObject* tolist = PyUnicode_InternFromString("tolist");
    if (!tolist) throw nb::python_error();
    int has = PyObject_HasAttrWithError(v.ptr(), tolist);
    if (has < 0) throw nb::python_error();
    if (has) return owned(PyObject_CallMethodNoArgs(v.ptr(), tolist));
    return owned(PySequence_List(v.ptr()));
}

// Clients with a cache folder.  The GIL guards the list: it is touched only
// by construction, destruction and the exit hook, all with the GIL held.
std::vector<EmbeddingClient*>& tracked() {
    static auto* v = new std::vector<EmbeddingClient*>();  // never destroyed: used at exit
    return *v;
}

}  // namespace

nb::str EmbeddingClient::cache_key(nb::handle text) {
    nb::str t = br::arg_str(text, "text");
    std::string utf8 = br::utf8_of(t);
    unsigned char md[32];
    core::sha256_digest(utf8, md);
    static const char digits[] = "0123456789abcdef";
    char hex[16];
    for (int i = 0; i < 8; ++i) {
        hex[2 * i] = digits[md[i] >> 4];
        hex[2 * i + 1] = digits[md[i] & 15];
    }
    return nb::borrow<nb::str>(br::owned(PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, hex, 16)));
}

void EmbeddingClient::load_cache() {
    if (cache_dir_.empty() || names_no_file(cache_dir_)) return;
    const std::string file = cache_dir_ + kCacheFile;
    shared::FileBytes bytes;
    bool have = false;
    bool folder = false;
    std::exception_ptr failure;
    {
        nb::gil_scoped_release nogil;
        try {
            struct stat st;
            folder = ::stat(cache_dir_.c_str(), &st) == 0;
            if (folder) {
                // Leftovers of saves cut short whose writer process is gone.
                core::remove_stale_temp_files(cache_dir_, 0, {kCacheFile + 1});
                // A FIFO or device in the file's place fails here like an unreadable file.
                have = shared::read_file_nogil(file, bytes);
            }
        } catch (const core::OsError& e) {
            // A cache folder that is a plain file holds no cache file.
            if (e.err == ENOTDIR) return;
            failure = std::current_exception();
        } catch (const std::exception&) {
            // Nothing about the file may stop the client from being made.
            failure = std::current_exception();
        }
    }
    if (failure) {
        load_failed_ = true;
        reporting("Failed to load cache: ", [&] { std::rethrow_exception(failure); });
        return;
    }
    if (!have) return;  // no folder, or no file in it: nothing to load, no notice

    bool ok = reporting("Failed to load cache: ", [&] {
        nb::object data = br::json_loads(bytes.view());
        if (!PyDict_Check(data.ptr())) {
            std::string msg = "'" + br::py_type_name(data) + "' object has no attribute 'items'";
            PyErr_SetString(PyExc_AttributeError, msg.c_str());
            throw nb::python_error();
        }
        // Build the new map whole; it replaces the old one only when every value converted.
        VectorForm f = client_form();
        nb::dict fresh;
        nb::object items = owned(PyDict_Items(data.ptr()));
        for (nb::handle kv : items) {
            nb::handle k = PyTuple_GET_ITEM(kv.ptr(), 0), v = PyTuple_GET_ITEM(kv.ptr(), 1);
            fresh[k] = f.create(v);
        }
        cache_ = std::move(fresh);
        print_notice("Loaded " + std::to_string(PyDict_Size(cache_.ptr())) + " cached embeddings");
    });
    if (!ok) load_failed_ = true;
}

void EmbeddingClient::save_cache_locked() {
    if (cache_dir_.empty()) return;
    const std::string file = cache_dir_ + kCacheFile;
    reporting("Failed to save cache: ", [&] {
        if (names_no_file(cache_dir_)) throw nb::value_error("embedded null byte");
        {
            nb::gil_scoped_release nogil;
            core::make_dirs(cache_dir_);
        }
        nb::dict serial;
        nb::object items = owned(PyDict_Items(cache_.ptr()));
        for (nb::handle kv : items)
            serial[nb::handle(PyTuple_GET_ITEM(kv.ptr(), 0))] = as_list(PyTuple_GET_ITEM(kv.ptr(), 1));
        // Written from the JSON writer's kept block: no buffer of the file's size per save.
        br::json_dumps_with(serial, br::dump_compact(), [&](std::string_view data) {
            bool aside = load_failed_;
            {
                nb::gil_scoped_release nogil;
                if (aside) core::move_aside_corrupt(file);
            }
            load_failed_ = false;
            {
                nb::gil_scoped_release nogil;
                core::write_file_durable(file, data);
            }
        });
        unsaved_ = false;
    });
}

void EmbeddingClient::save_cache_of(nb::handle self) {
    br::call_own(ops().save_cache, self, [&] { save_cache_locked(); });
}

void EmbeddingClient::save_cache(nb::handle self) {
    br::HostLock guard(lock_);
    save_cache_of(self);
}

void EmbeddingClient::save_unsaved() {
    br::HostLock guard(lock_);
    if (unsaved_) save_cache_locked();
}

void EmbeddingClient::clear_cache() {
    br::HostLock guard(lock_);
    if (PyDict_Check(cache_.ptr())) {
        PyDict_Clear(cache_.ptr());
    } else {
        cache_ = nb::dict();
    }
    unsaved_ = false;
    if (cache_dir_.empty() || names_no_file(cache_dir_)) return;
    const std::string file = cache_dir_ + kCacheFile;
    bool aside = load_failed_;
    {
        nb::gil_scoped_release nogil;
        if (aside) {
            core::move_aside_corrupt(file);  // a file that did not load is kept, not deleted
        } else if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
            int e = errno;
            throw core::OsError(e, file, "unlink");
        }
    }
    load_failed_ = false;
}

void track_client(EmbeddingClient* c) { tracked().push_back(c); }

void untrack_client(EmbeddingClient* c) {
    auto& v = tracked();
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
}

void save_all_clients() {
    // A save releases the GIL, so clients may come and go meanwhile: each is
    // looked up again, and held by a reference while it is saved.
    std::vector<EmbeddingClient*> snapshot = tracked();
    for (EmbeddingClient* c : snapshot) {
        auto& live = tracked();
        if (std::find(live.begin(), live.end(), c) == live.end()) continue;
        nb::object hold = nb::find(*c);
        if (!hold.is_valid() || c->dropped() || c->lock().is_none()) continue;
        br::report_ordinary([&] { c->save_unsaved(); },
                            [](nb::python_error& e) { e.discard_as_unraisable("saving the embedding cache at exit"); });
    }
}

void bind_cache(nb::handle cls) {
    br::def_method(cls, {"_load_cache", "Load embedding cache from disk.", {}, [](const nb::handle* a) {
        EmbeddingClient* c = client_of(a[0], "_load_cache");
        br::HostLock guard(c->lock());
        c->load_cache();
        return nb::none();
    }, br::CallStyle::builtin});
    br::def_method(cls, {"_save_cache", "Save embedding cache to disk.", {}, [](const nb::handle* a) {
        client_of(a[0], "_save_cache")->save_cache_locked();
        return nb::none();
    }, br::CallStyle::builtin});
    br::def_method(cls, {"_get_cache_key", "Generate cache key for text.", {"text"}, [](const nb::handle* a) -> nb::object {
                          client_of(a[0], "_get_cache_key");
                          return EmbeddingClient::cache_key(a[1]);
                      }, br::CallStyle::builtin});
    br::def_method(cls, {"save_cache -> None", "Manually save the embedding cache.", {}, [](const nb::handle* a) {
        client_of(a[0], "save_cache")->save_cache(a[0]);
        return nb::none();
    }, br::CallStyle::builtin});
    br::def_method(cls, {"clear_cache -> None", "Clear the embedding cache.", {}, [](const nb::handle* a) {
        client_of(a[0], "clear_cache")->clear_cache();
        return nb::none();
    }, br::CallStyle::builtin});
}

}  // namespace brivane::embedding
