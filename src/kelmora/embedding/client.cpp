/*
 * Turns a text into a vector by asking a remote HTTP service, and defines the host class that
 * wraps this. A call runs from api through call_api_impl to gradio (a POST, then polling for an
 * event) or to rest (one POST); the reply then passes a parse step and finalize_embedding, which
 * checks it, normalises it and adopts its length as the dimension. Ordinary failures inside
 * call_api_impl end as a notice and a zero vector, with a flag beside it so that the result is not
 * cached. Steps are reached through the instance, so a subclass's override takes part. bind_client
 * must run before a client is made, as it sets g_home and fills the table behind ops.
 */
#include "embedding.h"

#include "bridge/own_outcome.h"

#include "bridge/args.h"
#include "bridge/call.h"
#include "bridge/classes.h"
#include "bridge/errors.h"
#include "bridge/json.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace brivane::embedding {

namespace http = core::http;

namespace {

using br::arg_dict;
using br::arg_int64_trunc;
using br::arg_list;
using br::arg_opt_str;
using br::arg_str;
using br::arg_truth;

// A round that brings no result sleeps 100 ms, so 30 rounds add about 3 seconds of waiting to the
// time the requests take themselves.
constexpr int kMaxPolls = 30;
// Inclusive limit of finalize_embedding: 65536 numbers pass, 65537 are refused before a vector is
// built from them.
constexpr std::size_t kMaxVectorLength = 65536;
constexpr int64_t kDefaultDimension = 768;

// Globals of the module that first defined the class: the client's vectors
// take their form from its HAS_NUMPY.
PyObject* g_home = nullptr;

// Needs g_home, which bind_client sets; the form is made anew from the module's globals at each
// call and not stored in the client.
VectorForm form() { return VectorForm(nb::handle(g_home)); }

using http::StatusError;

nb::object str_obj(nb::handle o) { return owned(PyObject_Str(o.ptr())); }

// os.environ.get(name): None or str.
nb::object env_get(const char* name) {
    // Goes through the host's mapping, not getenv, so an os.environ replaced by host code is the
    // one that is read.
    nb::object environ = nb::module_::import_("os").attr("environ");
    return environ.attr("get")(name);
}
bool set_and_not_empty(const nb::object& v) {
    // The type test comes before the length macro, which may be applied to a str only.
    return !v.is_none() && PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0;
}

bool is_number(nb::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// A non-empty list whose first element is a number.
bool numeric_list(nb::handle v) {
    return PyList_Check(v.ptr()) && PyList_GET_SIZE(v.ptr()) > 0 && is_number(PyList_GET_ITEM(v.ptr(), 0));
}

// The user information of a URL as written ("user:password"), or "".
std::string raw_userinfo(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    // The search runs backwards from the end of the authority, so an "@" in the path or query is
    // not mistaken for user information, and an "@" inside the password stays part of it. The test
    // for 0 keeps end - 1 from wrapping around on an empty authority.
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) return {};
    return url.substr(start, at - start);
}

// Header map (str -> str) to wire headers; names and values are checked so
// that nothing can be smuggled into the request.
std::vector<http::Header> wire_headers(nb::handle headers) {
    std::vector<http::Header> out;
    PyObject* d = headers.ptr();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (!PyUnicode_Check(k) || !PyUnicode_Check(v)) throw nb::type_error("header names and values must be str");
        std::string name = utf8_of(k);
        bool ok = !name.empty();
        // A name must be visible ASCII without a colon: a space, a control character or ":" would
        // end the name early on the wire, and a byte from 0x7f up is refused as well.
        for (unsigned char c : name)
            if (c <= 0x20 || c >= 0x7f || c == ':') ok = false;
        if (!ok) throw nb::value_error(("Invalid header name '" + name + "'").c_str());
        // The value as Latin-1 bytes, as HTTP/1.1 carries it.
        nb::object enc = owned(PyUnicode_AsLatin1String(v));
        std::string value(PyBytes_AS_STRING(enc.ptr()), size_t(PyBytes_GET_SIZE(enc.ptr())));
        // CR or LF would end the header line and start another one, and NUL could cut the value
        // short. The conversion above has already raised for a character beyond Latin-1, such as
        // U+0142.
        for (unsigned char c : value)
            if (c == '\r' || c == '\n' || c == 0)
                throw nb::value_error(("Invalid value for header '" + name + "'").c_str());
        out.push_back({std::move(name), std::move(value)});
    }
    return out;
}

// Reply bytes -> str, strictly (the host's UnicodeDecodeError otherwise).
nb::object decode(const std::string& body) {
    return owned(PyUnicode_DecodeUTF8(body.data(), Py_ssize_t(body.size()), "strict"));
}

// The event id as it goes into the poll URL: str or int, of letters, digits,
// ".", "_" and "-" only, and not only dots.
std::string event_id_text(nb::handle id) {
    std::string s;
    // The id becomes a path segment, so a str and an int are both reduced to text and then
    // checked. bool is shut out by name because it is a subclass of int and would otherwise be
    // polled as "True".
    if (PyUnicode_Check(id.ptr())) {
        s = utf8_of(id);
    } else if (PyLong_Check(id.ptr()) && !PyBool_Check(id.ptr())) {
        s = utf8_of(str_obj(id));
    } else {
        throw nb::value_error("invalid event id in the service's reply");
    }
    bool ok = !s.empty(), dots_only = true;
    // A "/", "?" or "%" would change which URL is polled, and an id of "." or ".." would be read
    // as a relative path step. "a1-b.2" passes; "..", "" and "a/b" do not.
    for (unsigned char c : s) {
        bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        if (!good) ok = false;
        if (c != '.') dots_only = false;
    }
    if (!ok || dots_only) throw nb::value_error("invalid event id in the service's reply");
    return s;
}

// A reply that parses but is no embedding: a vector must be one flat row of
// finite numbers.  NaN or an infinity (also a number like 1e999 beyond the
// float range) would poison every similarity it enters, and a nested row
// (numpy makes a 2-D array of [[1.0, 2.0]]) is no vector of the service's
// dimension.  Both are failed calls.
void check_flat_finite(nb::handle v) {
    static PyObject* ndim = PyUnicode_InternFromString("ndim");
    static PyObject* tolist = PyUnicode_InternFromString("tolist");
    if (!ndim || !tolist) throw nb::python_error();
    PyObject* nd = nullptr;
    // An object without ndim gives success with nd left null, so the check of the dimensions is
    // skipped and the loop over the elements has to find nested rows.
    br::check_status(PyObject_GetOptionalAttr(v.ptr(), ndim, &nd));
    if (nd) {
        nb::object dims = nb::steal(nd);
        long n = PyLong_AsLong(dims.ptr());
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        if (n != 1) throw nb::value_error("the service returned an embedding that is not one flat list of numbers");
    }
    // The built vector is read back, not the list the service sent: in a float32 vector a number
    // such as 1e39 has turned into an infinity, which a look at the original list would miss.
    nb::object items = owned(PyObject_CallMethodNoArgs(v.ptr(), tolist));
    if (!PyList_Check(items.ptr())) return;
    // Integers need no test of their own, since an int cannot be NaN or infinite.
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(items.ptr(), i);
        if (PyList_Check(x) || PyTuple_Check(x) || PyDict_Check(x))
            throw nb::value_error("the service returned an embedding that is not one flat list of numbers");
        if (PyFloat_Check(x) && !std::isfinite(PyFloat_AS_DOUBLE(x)))
            throw nb::value_error("the service returned an embedding holding NaN or an infinite number");
    }
}

// The notice for a host error that ended a service call: the host's HTTP
// errors (raised by a protocol step called through the object) are sorted
// as the native ones are.
std::string host_failure_notice(nb::python_error& e) {
    nb::object err = nb::module_::import_("urllib.error");
    // HTTPError is a subclass of URLError, so it has to be tested first; the other way round its
    // status code would never reach the notice.
    if (e.matches(err.attr("HTTPError")))
        return "API HTTP error " + utf8_of(str_obj(e.value().attr("code"))) + ": " +
               utf8_of(str_obj(e.value().attr("reason")));
    if (e.matches(err.attr("URLError"))) return "API URL error: " + utf8_of(str_obj(e.value().attr("reason")));
    return "API request failed: " + utf8_of(str_obj(e.value()));
}

}  // namespace

VectorForm client_form() { return form(); }

// is_gradio_ is worked out from api_url_, because c.api_url has been moved from by then. Members
// are initialised in the order the class declares them, so api_url_ must stay declared ahead of
// is_gradio_.
EmbeddingClient::EmbeddingClient(Config c)
    : api_url_(std::move(c.api_url)),
      api_key_(std::move(c.api_key)),
      model_name_(std::move(c.model_name)),
      dimension_(c.dimension),
      timeout_(c.timeout),
      cache_embeddings_(c.cache_embeddings),
      is_gradio_(api_url_.find("gradio_api") != std::string::npos || api_url_.find("/call/") != std::string::npos),
      cache_(nb::dict()),
      cache_path_(std::move(c.cache_path)),
      ca_file_(std::move(c.ca_file)),
      ca_path_(std::move(c.ca_path)) {
    // The cache is loaded by the constructor's caller (bind_client), through
    // the object, before the notices.
    if (!cache_path_.is_none()) cache_dir_ = br::fs_encode_path(cache_path_);
    lock_ = nb::module_::import_("threading").attr("Lock")();
    // The key is remembered as a secret from the start, so that notice can blank it out even in an
    // error text that quotes the request.
    if (api_key_.is_valid() && PyUnicode_Check(api_key_.ptr()) && PyUnicode_GET_LENGTH(api_key_.ptr()) > 0)
        secrets_.push_back(utf8_of(api_key_));
    add_url_secrets(api_url_);
    // Registered as the last step: if an earlier one throws, the destructor does not run, and the
    // list used at exit would be left with a pointer to a client that was never finished.
    if (!cache_dir_.empty()) track_client(this);
}

// Field order is the contract with restore, which reads by index: a new field has to be added in
// both, together with the count of 14. Native strings travel as bytes, so they need not be valid
// UTF-8, while the cache and the lock are handed over as the objects themselves. A TLS context
// that was not yet made is given as None.
nb::tuple EmbeddingClient::state() const {
    auto bytes = [](const std::string& s) { return nb::bytes(s.data(), s.size()); };
    nb::list secrets;
    for (const std::string& s : secrets_) secrets.append(bytes(s));
    return nb::make_tuple(bytes(api_url_), api_key_, model_name_, dimension_.load(), timeout_, cache_embeddings_,
                          is_gradio_, cache_, cache_path_, lock_, ssl_context_.is_valid() ? ssl_context_ : nb::none(),
                          bytes(ca_file_), bytes(ca_path_), secrets);
}

void EmbeddingClient::restore(EmbeddingClient* place, const nb::tuple& f) {
    // All fields are checked and converted into locals first, so a malformed state fails while
    // there is still no client at place.
    if (nb::len(f) != 14) throw nb::type_error("the state of an embedding client holds 14 fields");
    auto text = [](nb::handle h) {
        nb::bytes b = nb::cast<nb::bytes>(h);
        return std::string(b.c_str(), b.size());
    };
    Config c;
    c.api_url = text(f[0]);
    c.api_key = f[1];
    c.model_name = f[2];
    c.dimension = nb::cast<int64_t>(f[3]);
    c.timeout = nb::cast<int64_t>(f[4]);
    c.cache_embeddings = nb::cast<bool>(f[5]);
    bool is_gradio = nb::cast<bool>(f[6]);
    if (!PyDict_Check(f[7].ptr())) throw nb::type_error("_cache must be a dict");
    c.cache_path = f[8];
    c.ca_file = text(f[11]);
    c.ca_path = text(f[12]);
    std::vector<std::string> secrets;
    for (nb::handle s : nb::cast<nb::list>(f[13])) secrets.push_back(text(s));
    // Nothing below throws once the client exists (it may be tracked for the
    // save at exit).
    EmbeddingClient* e = new (place) EmbeddingClient(std::move(c));
    // The constructor has derived this from the URL, but the flag can also be set by hand through
    // _is_gradio, so the saved value wins.
    e->is_gradio_ = is_gradio;
    e->cache_ = f[7];
    e->lock_ = f[9];
    if (!f[10].is_none()) e->ssl_context_ = f[10];
    // Replaces what the constructor gathered from the current key and URL: the saved list can also
    // hold earlier keys and passwords that still have to be masked.
    e->secrets_ = std::move(secrets);
}

void EmbeddingClient::add_url_secrets(const std::string& url) {
    std::string ui = raw_userinfo(url);
    if (ui.empty()) return;
    // The whole user information goes in before the password alone, as scrub replaces in list
    // order. For "bob:hunter2" the text becomes "***"; with the password first it would become
    // "bob:***" and the name would stay visible.
    secrets_.push_back(ui);
    size_t colon = ui.find(':');
    // The password is listed separately because an error text may quote it without the user name.
    // "bob:" has no password, so nothing is added for it.
    if (colon != std::string::npos && colon + 1 < ui.size()) secrets_.push_back(ui.substr(colon + 1));
}

// Secrets of the old URL stay in the list, so a late notice about an earlier request is still
// masked. is_gradio_ is not worked out again here; it keeps its value until _is_gradio is set.
void EmbeddingClient::set_api_url(nb::handle v) {
    nb::str u = arg_str(v, "api_url");
    std::string text = br::utf8_of(u);
    add_url_secrets(text);
    api_url_ = std::move(text);
}

void EmbeddingClient::set_api_key(nb::handle v) {
    auto key = arg_opt_str(v, "api_key");
    // Checked before anything is stored, so a refused key leaves both the old key and the list of
    // secrets as they were.
    if (key && br::has_control(*key)) throw nb::value_error("api_key must not contain control characters");
    if (key && PyUnicode_GET_LENGTH(key->ptr()) > 0) secrets_.push_back(utf8_of(*key));
    api_key_ = nb::borrow(v);
}

void EmbeddingClient::set_cache(nb::handle v) {
    // The cache code works on this object with PyDict calls, so another kind of mapping is
    // refused. The dict is kept by reference: later changes by its owner show in the client.
    if (!PyDict_Check(v.ptr())) throw nb::type_error(("_cache must be a dict, not " + br::py_type_name(v)).c_str());
    cache_ = nb::borrow(v);
}

void EmbeddingClient::set_cache_path(nb::handle v) {
    // The path is converted first, so a value that cannot be converted raises before the folder or
    // the tracking changes. None gives the empty string, which stands for no folder.
    std::string dir = v.is_none() ? std::string() : br::fs_encode_path(v);
    // The list used at exit changes only when the client goes from no folder to a folder or back.
    // Moving from one folder to another must not add the client a second time. The new path is
    // stored but its cache file is not loaded here.
    if (dir.empty() != cache_dir_.empty()) {
        if (dir.empty()) untrack_client(this);
        else track_client(this);
    }
    cache_dir_ = std::move(dir);
    cache_path_ = nb::borrow(v);
}

nb::object EmbeddingClient::ssl_context() {
    // Made at the first request for it and then kept, so building a client does not pay for
    // loading the trust store.
    if (!ssl_context_.is_valid()) ssl_context_ = nb::module_::import_("ssl").attr("create_default_context")();
    return ssl_context_;
}

EmbeddingClient::~EmbeddingClient() {
    // The list used at exit holds bare pointers, so a client that is in it has to leave before its
    // memory goes away.
    if (!cache_dir_.empty()) untrack_client(this);
}

std::string EmbeddingClient::scrub(std::string s) const {
    for (const std::string& secret : secrets_) {
        // Masking a secret of one or two bytes would star out ordinary letters all over the
        // message.
        if (secret.size() < 3) continue;
        size_t p = 0;
        while ((p = s.find(secret, p)) != std::string::npos) {
            s.replace(p, secret.size(), "***");
            // Continues after the inserted "***", so the replacement is not searched again; a
            // secret made of asterisks would otherwise keep the loop running for ever.
            p += 3;
        }
    }
    return s;
}

// Prints the text as given. Messages that may quote a URL, a key or a server's answer go through
// EmbeddingClient::notice, which scrubs them first.
void print_notice(const std::string& msg) {
    std::string line = "[Embedding] " + msg;
    // Texts from the wire may be anything: never fail on their bytes.
    nb::object text = owned(PyUnicode_DecodeUTF8(line.data(), Py_ssize_t(line.size()), "replace"));
    // sys.stderr is looked up for each notice, so a stream that the host has redirected since then
    // receives it.
    nb::object err = nb::module_::import_("sys").attr("stderr");
    nb::module_::import_("builtins").attr("print")(text, nb::arg("file") = err);
}

void EmbeddingClient::notice(const std::string& msg) const { print_notice(scrub(msg)); }

// One request and its reply, for both kinds of API. A status outside 200 to 299 leaves as a
// StatusError, so callers see successful bodies only; transport errors come straight from
// http::perform.
http::Response EmbeddingClient::send(const std::string& method, const std::string& url,
                                     const std::vector<http::Header>& headers, const std::string* body) {
    http::Request rq;
    rq.method = method;
    rq.url = url;
    rq.headers = headers;
    if (body) rq.body = *body;
    // Clamped before the cast, so that it also fits where long has 32 bits: 5000000000 seconds
    // becomes 2147483647 instead of wrapping.
    rq.timeout_s = timeout_ > 0x7fffffff ? 0x7fffffffL : long(timeout_);
    rq.ca_file = ca_file_;
    rq.ca_path = ca_path_;
    http::Response r;
    {
        // Other host threads run while the network is waited for. This works because the request
        // holds C++ copies by now; no host object may be touched inside this block.
        nb::gil_scoped_release nogil;
        r = http::perform(rq);
    }
    if (r.status < 200 || r.status >= 300) throw StatusError(r.status, r.reason, r.url);
    return r;
}

// Posts the text, then polls the event named in the reply until a vector, an error or the end of
// the rounds. The parameter failed is set only when polling ends without a vector; an error
// reported by the service is thrown instead.
nb::object EmbeddingClient::gradio(nb::handle self, nb::handle text, const std::vector<http::Header>& headers,
                                   bool& failed) {
    nb::dict payload;
    nb::list items;
    items.append(text);
    payload["data"] = items;
    std::string body = br::json_dumps(payload);
    http::Response r = send("POST", api_url_, headers, &body);
    nb::object value = br::json_loads_str(decode(r.body));

    // A service may answer at once without an event. Such a reply is treated like a REST answer
    // and is not polled.
    if (!PyDict_Check(value.ptr()) || !PyDict_Contains(value.ptr(), nb::str("event_id").ptr()))
        return finalize_of(self, parse_response_of(self, value));

    // Fixed before the first poll: for an api_url ending in "/call/embed" and the event id "a1" it
    // is ".../call/embed/a1". A change of api_url by another thread does not redirect polls
    // already under way.
    std::string poll_url = api_url_ + "/" + event_id_text(value[nb::str("event_id")]);
    nb::str event_prefix("event:"), data_prefix("data:"), complete("complete"), error("error"), lf("\n");
    for (int attempt = 0; attempt < kMaxPolls; ++attempt) {
        http::Response pr = send("GET", poll_url, headers, nullptr);
        nb::object reply = decode(pr.body);
        // Split at LF only; the strip of each line below removes the CR of a CRLF ending. The body
        // "event: complete", then "data: [[0.1, 0.2]]" gives two lines, and the second one yields
        // the vector [0.1, 0.2].
        nb::object lines = reply.attr("strip")().attr("split")(lf);
        // This failed belongs to a single reply and hides the parameter of the same name until the
        // end of the round.
        bool completed = false, failed = false;
        std::string error_detail;
        nb::object embedding = nb::none();
        for (nb::handle raw : lines) {
            nb::object line = raw.attr("strip")();
            if (nb::cast<bool>(line.attr("startswith")(event_prefix))) {
                // 6 is the length of "event:", as 5 is that of "data:" below; the strip takes the
                // optional blank after the colon.
                nb::object name = owned(PySequence_GetSlice(line.ptr(), 6, PY_SSIZE_T_MAX)).attr("strip")();
                if (name.equal(complete)) completed = true;
                if (name.equal(error)) failed = true;
            } else if (nb::cast<bool>(line.attr("startswith")(data_prefix))) {
                nb::object payload_text = owned(PySequence_GetSlice(line.ptr(), 5, PY_SSIZE_T_MAX)).attr("strip")();
                if (PyUnicode_GET_LENGTH(payload_text.ptr()) == 0) continue;
                // Only data that follows an error event counts as its detail, and the first such
                // line is kept. The text is taken before parsing, so a detail that is not JSON is
                // not lost.
                if (failed && error_detail.empty()) error_detail = utf8_of(payload_text);
                nb::object parsed;
                try {
                    parsed = br::json_loads_str(payload_text);
                } catch (nb::python_error& e) {
                    // Other errors, such as a KeyboardInterrupt, must not be swallowed as a bad
                    // line.
                    if (e.matches(PyExc_ValueError)) continue;  // not JSON: skip the line
                    throw;
                }
                // Other JSON values, such as null, carry no vector and are passed over. If several
                // data lines hold one, the last wins.
                if (PyList_Check(parsed.ptr()) && PyList_GET_SIZE(parsed.ptr()) > 0) {
                    nb::object found = parse_gradio_of(self, parsed);
                    if (!found.is_none() && PyObject_Length(found.ptr()) > 0) embedding = found;
                }
            }
        }
        // Tested ahead of the vector, so a reply that holds both an error event and numbers counts
        // as failed.
        if (failed) {
            // The service gave up on this event: no point in polling on.
            std::string msg = "Gradio API reported an error";
            if (!error_detail.empty() && error_detail != "null") {
                // The cut is by bytes and may split a UTF-8 character; print_notice then shows a
                // replacement character for the broken end.
                if (error_detail.size() > 200) error_detail = error_detail.substr(0, 200) + "...";
                msg += ": " + error_detail;
            }
            throw std::runtime_error(msg);
        }
        if (!embedding.is_none()) return finalize_of(self, embedding);
        // A finished event brings no more data, so polling on would be useless. The break leads to
        // the same notice and zero vector as running out of rounds.
        if (completed) break;
        // Holds to the end of the round, so other host threads can run during the sleep, and the
        // GIL is back before the next round touches host objects.
        nb::gil_scoped_release nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    notice("Gradio API timeout waiting for result");
    failed = true;
    return form().zeros(nb::int_(dimension()));
}

// Has no failed flag, unlike gradio: it either returns a finished vector or throws.
nb::object EmbeddingClient::rest(nb::handle self, nb::handle text, const std::vector<http::Header>& headers) {
    nb::dict payload, options;
    payload["inputs"] = text;
    options["wait_for_model"] = nb::bool_(true);
    payload["options"] = options;
    std::string body = br::json_dumps(payload);
    http::Response r = send("POST", api_url_, headers, &body);
    nb::object value = br::json_loads_str(decode(r.body));
    return finalize_of(self, parse_response_of(self, value));
}

// This and the next two functions are how the client calls its own steps. They pass through the
// ops table, with the lambda as the direct route, so that a replacement on the subclass or the
// instance is honoured.
nb::object EmbeddingClient::parse_gradio_of(nb::handle self, nb::handle data) {
    return br::call_own(ops().parse_gradio_result, self, [&] { return parse_gradio_result(data); }, data);
}

nb::object EmbeddingClient::parse_response_of(nb::handle self, nb::handle data) {
    return br::call_own(ops().parse_response, self, [&] { return parse_response(data); }, data);
}

nb::object EmbeddingClient::finalize_of(nb::handle self, nb::handle embedding_list) {
    return br::call_own(ops().finalize_embedding, self, [&] { return finalize_embedding(embedding_list); },
                        embedding_list);
}

// The own `_call_api` reached through the instance tells `embed` whether the
// request failed (its zero vector is then not cached), as the direct call does.
struct CallStep;
using CallWatch = br::OwnOutcome<CallStep>;
// The same for the own `_call_gradio_api` (a poll that timed out answers a zero vector).
struct GradioStep;
using GradioWatch = br::OwnOutcome<GradioStep>;

// Entry for the host's _call_api. The host gets only the vector, so the outcome is recorded on the
// side for a CallWatch that api may have opened around this call.
nb::object EmbeddingClient::call_api(nb::handle self, nb::handle text) {
    bool failed = false;
    nb::object v = call_api_impl(self, text, failed);
    CallWatch::record(!failed);
    return v;
}

nb::object EmbeddingClient::api(nb::handle self, nb::handle text, bool& failed) {
    failed = false;
    // When the instance still reaches the own method, the flag is passed directly and the round
    // trip through the host is spared.
    if (ops().call_api.reached_by(self)) return call_api_impl(self, text, failed);
    // Must exist before the call, because the own _call_api records its outcome while the call
    // runs.
    CallWatch w;
    nb::object v = self.attr(ops().call_api.name())(text);
    failed = w.failed();
    return v;
}

// Turns ordinary failures into a notice and a zero vector of the current dimension, so the caller
// has a vector of the usual length either way; failed tells the two cases apart. Errors that are
// not ordinary, such as KeyboardInterrupt, still propagate, and so does a text that is not a str,
// which is checked outside the guarded part.
nb::object EmbeddingClient::call_api_impl(nb::handle self, nb::handle text, bool& failed) {
    failed = false;
    nb::str t = arg_str(text, "text");
    nb::dict hmap;
    hmap["Content-Type"] = nb::str("application/json");
    // A key of None or "" sends no Authorization header at all, rather than a bare "Bearer ".
    if (arg_truth(api_key_))
        hmap["Authorization"] = owned(PyUnicode_Concat(nb::str("Bearer ").ptr(), api_key_.ptr()));
    nb::object out;
    br::report_ordinary(
        [&] {
            try {
                br::OwnOp& op = is_gradio_ ? ops().call_gradio_api : ops().call_rest_api;
                // A replaced step is called through the instance and gets the header dict itself.
                // The check by wire_headers is needed only for the native route below, which sends
                // the headers itself.
                if (!op.reached_by(self)) {
                    GradioWatch w;
                    out = self.attr(op.name())(t, hmap);
                    failed = w.failed();
                    return;
                }
                std::vector<http::Header> headers = wire_headers(hmap);
                out = is_gradio_ ? gradio(self, t, headers, failed) : rest(self, t, headers);
            } catch (const StatusError& e) {
                notice("API HTTP error " + std::to_string(e.code) + ": " + e.reason);
            } catch (const http::Error& e) {
                if (e.kind == http::Failure::Connect || e.kind == http::Failure::Refused)
                    notice(std::string("API URL error: ") + e.what());
                else
                    notice(std::string("API request failed: ") + e.what());
            } catch (nb::python_error&) {
                // python_error is itself a std::exception, so without this clause the next one
                // would catch it and report even a KeyboardInterrupt as a failed request.
                throw;
            } catch (const std::exception& e) {
                notice(std::string("API request failed: ") + e.what());
            }
        },
        [&](nb::python_error& e) { notice(host_failure_notice(e)); });
    // A result does not rule out failure: a Gradio timeout delivers its zero vector here with
    // failed already true.
    if (out.is_valid()) return out;
    failed = true;
    return form().zeros(nb::int_(dimension()));
}

// Unlike _call_api, this lets request failures reach the host as exceptions. A poll that ran out
// returns a zero vector, so its outcome is recorded for the GradioWatch in call_api_impl.
nb::object EmbeddingClient::call_gradio_api(nb::handle self, nb::handle text, nb::handle headers) {
    arg_str(text, "text");
    arg_dict(headers, "headers");
    bool failed = false;
    nb::object v = gradio(self, text, wire_headers(headers), failed);  // request failures: the bridge's table
    GradioWatch::record(!failed);
    return v;
}

nb::object EmbeddingClient::call_rest_api(nb::handle self, nb::handle text, nb::handle headers) {
    arg_str(text, "text");
    arg_dict(headers, "headers");
    return rest(self, text, wire_headers(headers));  // request failures: the bridge's table
}

// Turns the parsed list into a vector of length 1 and adopts its size as the dimension. Example:
// [3, 4] has the norm 5 and becomes [0.6, 0.8]; a dimension of 768 then changes to 2.
nb::object EmbeddingClient::finalize_embedding(nb::handle embedding_list) {
    nb::list l = arg_list(embedding_list, "embedding_list");
    size_t n = size_t(PyList_GET_SIZE(l.ptr()));
    // An empty answer is no embedding: it must not reset the dimension.
    if (n == 0) throw nb::value_error("the service returned an empty embedding");
    if (n > kMaxVectorLength)
        throw nb::value_error(("the service returned an embedding of " + std::to_string(n) +
                               " numbers, more than " + std::to_string(kMaxVectorLength))
                                  .c_str());
    VectorForm f = form();
    nb::object v = f.create(l);
    // Comes before the norm, since one NaN or infinity there would spread to every element through
    // the division.
    check_flat_finite(v);
    nb::object norm = f.norm(v);
    nb::object zero = nb::int_(0);
    int gt = PyObject_RichCompareBool(norm.ptr(), zero.ptr(), Py_GT);
    if (gt < 0) throw nb::python_error();
    // A vector of zeros has the norm 0 and is returned undivided, which avoids the division by
    // zero.
    if (gt) v = owned(PyNumber_TrueDivide(v.ptr(), norm.ptr()));
    Py_ssize_t len = PyObject_Length(v.ptr());
    if (len < 0) throw nb::python_error();
    {
        // Held just for the update of the dimension, after the host calls on the vector are done.
        // Call this function without holding lock_, as a threading.Lock cannot be taken twice by
        // one thread.
        br::HostLock guard(lock_);
        if (int64_t(len) != dimension_.load()) dimension_.store(int64_t(len));
    }
    return v;
}

// Finds the vector in the list of a data line, or gives None so that gradio looks further. [0.1,
// 0.2] is returned whole, [[0.1, 0.2]] gives its first row, and [{"embedding": [0.1, 0.2]}] gives
// the list under that key.
nb::object EmbeddingClient::parse_gradio_result(nb::handle data) {
    if (!PyList_Check(data.ptr()) || PyList_GET_SIZE(data.ptr()) == 0) return nb::none();
    nb::handle first = PyList_GET_ITEM(data.ptr(), 0);
    if (is_number(first)) return nb::borrow(data);
    if (PyDict_Check(first.ptr())) {
        static const char* keys[] = {"dense_embedding", "embedding", "vector", "embeddings", "data"};
        // The known keys are tried in this order before any other, whatever the order in the
        // reply. A key whose value is not a list of numbers does not end the search.
        for (const char* k : keys) {
            PyObject* v = nullptr;
            int r = PyDict_GetItemStringRef(first.ptr(), k, &v);
            if (r < 0) throw nb::python_error();
            nb::object vo = nb::steal(v);
            if (r > 0 && numeric_list(vo)) return vo;
        }
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        // Falls back to the first list of numbers under any key, in the dict's insertion order.
        while (PyDict_Next(first.ptr(), &pos, &k, &v))
            if (numeric_list(v)) return nb::borrow(v);
        return nb::none();
    }
    if (numeric_list(first)) return nb::borrow(first);
    return nb::none();
}

// Finds the vector in a reply that came without an event. It returns [0.1, 0.2] as it is and the
// first row of [[0.1, 0.2], [0.3, 0.4]]. Unlike parse_gradio_result it raises when nothing fits,
// because no later line could still bring the vector.
nb::object EmbeddingClient::parse_response(nb::handle data) {
    PyObject* d = data.ptr();
    if (PyList_Check(d) && PyList_GET_SIZE(d) > 0) {
        PyObject* first = PyList_GET_ITEM(d, 0);
        if (is_number(first)) return nb::borrow(data);
        if (PyList_Check(first)) return nb::borrow(first);
    }
    if (PyDict_Check(d)) {
        auto found = [](nb::object v) -> nb::object {
            // None passes (the finaliser refuses it); other non-lists fail here.
            if (v.is_none() || PyList_Check(v.ptr())) return v;
            throw nb::type_error(("Expected list, got " + br::py_type_name(v)).c_str());
        };
        auto get = [](PyObject* m, const char* key, nb::object& out) {
            PyObject* v = nullptr;
            // The result is 1 with a new reference, 0 with null for a missing key, or -1 with an
            // error set; out owns the reference, so it is released on every path.
            int r = PyDict_GetItemStringRef(m, key, &v);
            if (r < 0) throw nb::python_error();
            out = nb::steal(v);
            return r > 0;
        };
        nb::object items;
        // The nested form {"data": [{"embedding": [...]}]} goes first. If its first entry has
        // neither key, the top level of the reply is still searched.
        if (get(d, "data", items) && PyList_Check(items.ptr()) && PyList_GET_SIZE(items.ptr()) > 0) {
            PyObject* first = PyList_GET_ITEM(items.ptr(), 0);
            if (PyDict_Check(first)) {
                nb::object v;
                if (get(first, "embedding", v)) return found(v);
                if (get(first, "dense_embedding", v)) return found(v);
            }
        }
        nb::object v;
        if (get(d, "embedding", v)) return found(v);
        if (get(d, "dense_embedding", v)) return found(v);
    }
    nb::object type_text = str_obj(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(d))));
    throw nb::value_error(("Unknown embedding response format: " + utf8_of(type_text)).c_str());
}

namespace {

// Settles the arguments, the environment and the class constants into one Config before a client
// exists. The arguments are converted first, so one of a wrong type is reported whatever the
// environment holds.
EmbeddingClient::Config resolve_config(nb::handle api_url, nb::handle api_key, nb::handle model_name,
                                       nb::handle dimension, nb::handle timeout, nb::handle cache_embeddings,
                                       nb::handle cache_path) {
    auto url_arg = arg_opt_str(api_url, "api_url");
    auto key_arg = arg_opt_str(api_key, "api_key");
    nb::str model = arg_str(model_name, "model_name");
    int64_t dim_arg = dimension.is_none() ? 0 : arg_int64_trunc(dimension, "dimension");
    int64_t timeout_v = arg_int64_trunc(timeout, "timeout");
    bool cache_on = arg_truth(cache_embeddings);
    auto path_arg = arg_opt_str(cache_path, "cache_path");

    // The constants are read from the base class at each construction: changing them there affects
    // later clients, while a subclass's own constants are not consulted.
    nb::handle cls = nb::type<EmbeddingClient>();
    EmbeddingClient::Config c;

    // The endpoint: argument, then the variables in order, then the class constant.
    if (url_arg && PyUnicode_GET_LENGTH(url_arg->ptr()) > 0) {
        c.api_url = utf8_of(*url_arg);
    } else {
        nb::object chosen;
        for (const char* var : {"REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "BRIVANE_API_URL"}) {
            nb::object v = env_get(var);
            if (set_and_not_empty(v)) {
                chosen = v;
                break;
            }
        }
        if (!chosen.is_valid()) chosen = str_obj(cls.attr("DEFAULT_API_URL"));
        c.api_url = utf8_of(chosen);
    }

    // The key: argument, EMBEDDING_API_KEY, BRIVANE_API_KEY, then HF_TOKEN as it is.
    if (key_arg && PyUnicode_GET_LENGTH(key_arg->ptr()) > 0) {
        c.api_key = *key_arg;
    } else {
        nb::object v = env_get("EMBEDDING_API_KEY");
        if (!set_and_not_empty(v)) v = env_get("BRIVANE_API_KEY");
        if (!set_and_not_empty(v)) v = env_get("HF_TOKEN");
        // May still be None or "", as the last variable is taken unchecked; the client then sends
        // no Authorization header. That is also why the control character test below asks for a
        // str first.
        c.api_key = v;
    }
    if (PyUnicode_Check(c.api_key.ptr()) && br::has_control(c.api_key))
        throw nb::value_error("api_key must not contain control characters");

    // The model, the dimension, the timeout and caching.
    c.model_name = model;
    nb::object dim_var = env_get("REMOTE_EMBEDDING_DIMENSION");
    // An argument of 0 counts as not given, like None: both fall through to the variable and then
    // to the class constant.
    if (dim_arg != 0) {
        c.dimension = dim_arg;
    } else if (set_and_not_empty(dim_var)) {
        // Parsed as the host's int() does in base 10: "1024" gives 1024, and "abc" raises
        // ValueError, so the client is not made.
        nb::object n = owned(PyLong_FromUnicodeObject(dim_var.ptr(), 10));
        c.dimension = arg_int64_trunc(n, "dimension");
    } else {
        c.dimension = arg_int64_trunc(cls.attr("DEFAULT_DIMENSION"), "DEFAULT_DIMENSION");
    }
    c.timeout = timeout_v;
    c.cache_embeddings = cache_on;

    // The cache folder.
    if (path_arg && PyUnicode_GET_LENGTH(path_arg->ptr()) > 0)
        c.cache_path = nb::module_::import_("pathlib").attr("Path")(*path_arg);
    else
        c.cache_path = nb::none();

    // The trust store: the platform default, with OpenSSL's own overrides.
    nb::object ca_file = env_get("SSL_CERT_FILE"), ca_dir = env_get("SSL_CERT_DIR");
    // Left empty when the variable is unset or empty; send passes both paths on with each request.
    if (set_and_not_empty(ca_file)) c.ca_file = utf8_of(ca_file);
    if (set_and_not_empty(ca_dir)) c.ca_path = utf8_of(ca_dir);
    return c;
}

}  // namespace

void bind_client(nb::module_& m) {
    br::define_class<EmbeddingClient>(m, "RemoteEmbeddingClient", "Client for the remote embedding service, with a cache of its answers.", [&m](auto& cls) {
    // Has to be set before a client can build a vector, since form reads the module's globals
    // through this pointer.
    g_home = PyModule_GetDict(m.ptr());
    Py_INCREF(g_home);  // kept for the life of the process, like the class itself

    cls.attr("DEFAULT_API_URL") = nb::str(BRIVANE_DEFAULT_API_URL);
    cls.attr("DEFAULT_DIMENSION") = nb::int_(kDefaultDimension);
    cls.def(
           "__init__",
           [](EmbeddingClient* self, nb::handle api_url, nb::handle api_key, nb::handle model_name,
              nb::handle dimension, nb::handle timeout, nb::handle cache_embeddings, nb::handle cache_path) {
               EmbeddingClient::Config c =
                   resolve_config(api_url, api_key, model_name, dimension, timeout, cache_embeddings, cache_path);
               // Everything that can be refused in the arguments has been refused by now, so a bad
               // argument never leaves a half-built object.
               new (self) EmbeddingClient(std::move(c));
               // Ready now, so that the cache is loaded through the object (a
               // subclass's or a replaced `_load_cache` runs); a failure from
               // here on destroys the client like any other.
               nb::handle h = nb::find(self);
               nb::inst_set_state(h, true, true);
               // The direct call takes no lock, unlike the bound _load_cache: the constructor has
               // not returned the object to its caller yet.
               if (!self->cache_path().is_none()) {
                   if (ops().load_cache.reached_by(h)) self->load_cache();
                   else h.attr(ops().load_cache.name())();
               }
               self->notice(std::string("Using ") + (self->is_gradio() ? "Gradio" : "REST") +
                            " API: " + http::mask_url(self->api_url()));
               self->notice("Dimension: " + std::to_string(self->dimension()));
           },
           nb::arg("api_url").none() = nb::none(), nb::arg("api_key").none() = nb::none(),
           nb::arg("model_name").none() = "dense-embedding", nb::arg("dimension").none() = nb::none(),
           nb::arg("timeout").none() = 60, nb::arg("cache_embeddings").none() = true, nb::arg("cache_path").none() = nb::none())
        .def_prop_rw(
            "api_url",
            [](EmbeddingClient& c) {
                const std::string& u = c.api_url();
                // Lets a URL that holds a lone surrogate be read back; strict decoding would raise
                // in the getter.
                return owned(PyUnicode_DecodeUTF8(u.data(), Py_ssize_t(u.size()), "surrogatepass"));
            },
            [](EmbeddingClient& c, nb::handle v) { c.set_api_url(v); }, nb::arg("value").none())
        .def_prop_rw(
            "api_key", [](EmbeddingClient& c) { return c.api_key(); },
            [](EmbeddingClient& c, nb::handle v) { c.set_api_key(v); }, nb::arg("value").none())
        .def_prop_rw(
            "model_name", [](EmbeddingClient& c) { return c.model_name(); },
            [](EmbeddingClient& c, nb::handle v) { c.set_model_name(v); }, nb::arg("value").none())
        .def_prop_rw(
            "dimension", [](EmbeddingClient& c) { return c.dimension(); },
            [](EmbeddingClient& c, nb::handle v) { c.set_dimension(arg_int64_trunc(v, "dimension")); },
            nb::arg("value").none())
        .def_prop_rw(
            "timeout", [](EmbeddingClient& c) { return c.timeout(); },
            [](EmbeddingClient& c, nb::handle v) { c.set_timeout(arg_int64_trunc(v, "timeout")); },
            nb::arg("value").none())
        .def_prop_rw(
            "cache_embeddings", [](EmbeddingClient& c) { return c.cache_embeddings(); },
            [](EmbeddingClient& c, nb::handle v) { c.set_cache_embeddings(arg_truth(v)); }, nb::arg("value").none())
        .def_prop_rw(
            "_is_gradio", [](EmbeddingClient& c) { return c.is_gradio(); },
            [](EmbeddingClient& c, nb::handle v) { c.set_is_gradio(arg_truth(v)); }, nb::arg("value").none())
        .def_prop_rw(
            "_cache", [](EmbeddingClient& c) { return c.cache(); },
            [](EmbeddingClient& c, nb::handle v) { c.set_cache(v); }, nb::arg("value").none())
        .def_prop_rw(
            "_cache_path", [](EmbeddingClient& c) { return c.cache_path(); },
            [](EmbeddingClient& c, nb::handle v) { c.set_cache_path(v); }, nb::arg("value").none())
        .def_prop_rw(
            "lock", [](EmbeddingClient& c) { return c.lock(); },
            [](EmbeddingClient& c, nb::handle v) { c.set_lock(v); }, nb::arg("value").none())
        .def_prop_rw(
            "ssl_context", [](EmbeddingClient& c) { return c.ssl_context(); },
            [](EmbeddingClient& c, nb::handle v) { c.set_ssl_context(v); }, nb::arg("value").none())
        .def("_call_api",
             [](nb::pointer_and_handle<EmbeddingClient> self, nb::handle text) { return self.p->call_api(self.h, text); },
             nb::arg("text").none())
        .def("_call_gradio_api",
             [](nb::pointer_and_handle<EmbeddingClient> self, nb::handle text, nb::handle headers) {
                 // The handle goes along with the pointer because the parse and finalise steps are
                 // looked up through the instance.
                 return self.p->call_gradio_api(self.h, text, headers);
             },
             nb::arg("text").none(), nb::arg("headers").none())
        .def("_call_rest_api",
             [](nb::pointer_and_handle<EmbeddingClient> self, nb::handle text, nb::handle headers) {
                 return self.p->call_rest_api(self.h, text, headers);
             },
             nb::arg("text").none(), nb::arg("headers").none())
        .def("_finalize_embedding", &EmbeddingClient::finalize_embedding, nb::arg("embedding_list").none())
        .def("_parse_gradio_result",
             [](EmbeddingClient&, nb::handle data) { return EmbeddingClient::parse_gradio_result(data); },
             nb::arg("data").none())
        .def("_parse_response",
             [](EmbeddingClient&, nb::handle data) { return EmbeddingClient::parse_response(data); },
             nb::arg("data").none());
    // Repeats the parameter names and defaults of __init__ above for display, so a change to one
    // has to be made in the other.
    br::set_constructor_signature(cls, {{"api_url: str | None", nb::none()}, {"api_key: str | None", nb::none()},
                                            {"model_name: str", "dense-embedding"}, {"dimension: int | None", nb::none()},
                                            {"timeout: float", 60}, {"cache_embeddings: bool", true}, {"cache_path: str | None", nb::none()}});
    br::def_plain_state(
        cls, [](EmbeddingClient& c) { return c.state(); },
        [](EmbeddingClient* p, const nb::tuple& f) { EmbeddingClient::restore(p, f); });
    bind_cache(cls);
    bind_embed(cls);
    }, br::gc_slots<EmbeddingClient>([](EmbeddingClient& c, auto&& each) { c.each_object(each); }));
    nb::handle cls = nb::type<EmbeddingClient>();
    ClientOps& o = ops();
    // Recorded after the class is complete, including the methods that bind_cache and bind_embed
    // add. The dispatch in api, call_api_impl and the _of functions relies on these entries, so a
    // new step called that way must be listed here too.
    for (br::OwnOp* op : {&o.embed, &o.embed_batch, &o.get_cache_key, &o.load_cache, &o.save_cache, &o.call_api,
                          &o.call_gradio_api, &o.call_rest_api, &o.finalize_embedding, &o.parse_gradio_result,
                          &o.parse_response, &o.cosine_similarity})
        op->record(cls);
}

// One table for the whole process, made at the first call; its entries are filled at the end of
// bind_client.
ClientOps& ops() {
    static ClientOps o;
    return o;
}

}  // namespace brivane::embedding
