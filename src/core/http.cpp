/*
 * Sends an HTTP GET or POST through libcurl and follows redirects itself, so that every hop goes
 * through the same checks on scheme, downgrade and credentials before anything is sent. `perform`
 * parses the URL, checks it, hands one hop to `perform_once`, then edits its own copy of the
 * request for the next hop; a single deadline covers them all. Within a hop, the libcurl callbacks
 * fill a shared `Transfer`, and the flags they leave there tell `perform_once` why libcurl
 * stopped. Outcomes other than a usable response leave as an `Error` carrying a `Failure` kind.
 * The URL helpers also serve callers that need to split a URL, recognise a loopback host or mask a
 * URL for display.
 */
#include "core/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

namespace brivane::core::http {

namespace {

// Folds only ASCII A-Z and leaves other bytes alone, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

// libcurl's global set-up must come before its transfers; `call_once` makes concurrent first
// callers wait until it has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one libcurl URL handle. Pass it by reference: a copy would free the same handle twice.
// `get` returns an empty string for an absent part as well as for an error, and frees the string
// libcurl allocated once it has been copied.
struct UrlHandle {
    CURLU* u = curl_url();
    ~UrlHandle() { curl_url_cleanup(u); }
    std::string get(CURLUPart part, unsigned flags = 0) const {
        char* s = nullptr;
        if (curl_url_get(u, part, &s, flags) != CURLUE_OK || !s) return {};
        std::string r(s);
        curl_free(s);
        return r;
    }
};

// Scheme and host are lowercased so that callers can compare them with `==`. An empty host is not
// rejected here; `perform` checks for it.
std::optional<UrlParts> parts_of(const UrlHandle& h) {
    UrlParts p;
    p.scheme = lower(h.get(CURLUPART_SCHEME));
    p.host = lower(h.get(CURLUPART_HOST));
    if (p.scheme.empty()) return std::nullopt;
    p.user = h.get(CURLUPART_USER);
    p.password = h.get(CURLUPART_PASSWORD);
    p.port = h.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    p.path = h.get(CURLUPART_PATH);
    p.query = h.get(CURLUPART_QUERY);
    return p;
}

// The absolute URL that `location` names, relative to `base`.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    // The library reads C strings: a NUL would silently cut the text short.
    if (base.find('\0') != std::string::npos || location.find('\0') != std::string::npos) return std::nullopt;
    UrlHandle h;
    if (curl_url_set(h.u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(h.u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    std::string r = h.get(CURLUPART_URL);
    if (r.empty()) return std::nullopt;
    return r;
}

bool has_header(const std::vector<Header>& hs, std::string_view name) {
    return std::any_of(hs.begin(), hs.end(), [&](const Header& h) { return iequals(h.name, name); });
}

// One transfer's state, filled by the callbacks.
struct Transfer {
    Response resp;
    // The largest body accepted, in bytes; `perform_once` sets it from the request before the
    // transfer starts.
    std::size_t max_reply = 0;
    bool too_large = false;
    bool skipped_body = false;  // non-2xx: the body is not read
    // Idle time-out.
    std::chrono::steady_clock::duration idle_limit{};
    std::chrono::steady_clock::time_point last_activity;
    // Bytes received plus bytes sent as of the last progress call; a different total counts as
    // activity.
    curl_off_t moved = 0;
    // Set just before `on_progress` aborts, so that `perform_once` reports the abort as a
    // time-out.
    bool idle = false;
};

// libcurl calls this regularly, also while nothing moves, which is what lets it notice silence. A
// changed byte total restarts the idle clock; a non-zero return makes the transfer end with
// `CURLE_ABORTED_BY_CALLBACK`.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    if (dlnow + ulnow != t->moved) {
        t->moved = dlnow + ulnow;
        t->last_activity = now;
        return 0;
    }
    if (now - t->last_activity >= t->idle_limit) {
        t->idle = true;
        return 1;  // abort
    }
    return 0;
}

bool success(long status) { return status >= 200 && status < 300; }

// Receives one header line per call, status lines included. It must return the full length even
// for lines it ignores, since libcurl takes any other value as a write error.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after a 1xx, or the only one): start afresh.
        t->resp.headers.clear();
        t->resp.reason.clear();
        size_t sp = line.find(' ');
        // `HTTP/1.1 404 Not Found` gives status 404 and reason "Not Found"; `HTTP/2 200` has no
        // second space, so the reason stays empty. A non-digit in the code gives status 0.
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            size_t sp2 = rest.find(' ');
            std::string_view code = rest.substr(0, sp2);
            long v = 0;
            for (char c : code) {
                if (c < '0' || c > '9') { v = 0; break; }
                v = v * 10 + (c - '0');
            }
            t->resp.status = v;
            if (sp2 != std::string_view::npos) t->resp.reason = std::string(rest.substr(sp2 + 1));
        }
        return size * n;
    }
    size_t colon = line.find(':');
    // Skips the blank line that ends the headers and any line without a name before the colon.
    // Repeated headers are kept as separate entries in arrival order.
    if (colon != std::string_view::npos && colon > 0) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->resp.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * n;
}

// Relies on `on_header` having set the status, as headers come before the body. Both refusals make
// libcurl return `CURLE_WRITE_ERROR`, so the flag set first is what tells a deliberately skipped
// body from an oversized one.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (!success(t->resp.status)) {
        t->skipped_body = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // A body of exactly `max_reply` bytes is accepted: with a limit of 10 and 6 bytes held, a
    // chunk of 4 is appended and a chunk of 5 is refused whole.
    if (t->resp.body.size() + len > t->max_reply) {
        t->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->resp.body.append(data, len);
    return len;
}

// Bad URLs and failures in lookup, connecting, TLS or sending become `Connect`; the rest, receive
// errors among them, become `Protocol`. `perform_once` deals with time-outs and its own callbacks'
// aborts before calling this.
Failure classify(CURLcode rc) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return Failure::Connect;
        default:
            return Failure::Protocol;
    }
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

using Clock = std::chrono::steady_clock;

// Performs one hop without following redirects. A non-2xx reply is returned as a normal response
// with an empty body; throwing is kept for transfers that failed or were refused.
Response perform_once(const Request& req, Clock::time_point deadline) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw Error(Failure::Connect, "cannot create an HTTP transfer");
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.max_reply = req.max_reply;

    std::unique_ptr<curl_slist, SlistDeleter> hlist;
    auto add = [&](const std::string& line) {
        // On failure the append returns null and leaves the old list intact, still owned by
        // `hlist`. On success the returned head includes the old nodes, so `hlist` must release
        // its pointer before taking the new one, or `reset` would free the list just extended.
        curl_slist* n = curl_slist_append(hlist.get(), line.c_str());
        if (!n) throw Error(Failure::Connect, "out of memory building headers");
        hlist.release();
        hlist.reset(n);
    };
    // libcurl reads `Name:` with nothing after it as an order to drop that header; `Name;` is its
    // form for sending a header with an empty value.
    for (const Header& h : req.headers)
        add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    // Headers the library would add on its own and we do not want.
    if (!has_header(req.headers, "Accept")) add("Accept:");
    // Without this, libcurl may add `Expect: 100-continue` to a larger POST and pause for an
    // interim reply before sending the body.
    if (!has_header(req.headers, "Expect")) add("Expect:");

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects go back to `perform`, which has to check the target before the next request
    // leaves.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which matters in a multi-threaded process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // An empty string turns proxies off, including those named in environment variables.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
    if (!req.ca_path.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, req.ca_path.c_str());
    // The whole request (every redirect hop included) ends by `deadline`,
    // however slowly the bytes keep coming.
    long left_ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // The cast drops fractions of a millisecond, so this can be 0 just before the deadline. It
    // must not reach libcurl, where a time-out of 0 means no limit.
    if (left_ms <= 0) throw Error(Failure::Timeout, "timed out");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, req.timeout_s);
    // "Each wait for data": timeout_s seconds without a byte moving ends the transfer.
    t.idle_limit = std::chrono::seconds(req.timeout_s);
    t.last_activity = std::chrono::steady_clock::now();
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hlist.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (req.method == "POST") {
        // The body stays in `req` for the whole transfer; the library does not copy it.
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The explicit size lets the body contain NUL bytes. A missing body is sent as an empty
        // string of length 0, because a null pointer would make libcurl ask a read callback for
        // the data.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body ? req.body->size() : 0));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
    } else if (req.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        throw Error(Failure::Refused, "unsupported HTTP method " + req.method);
    }

    CURLcode rc = curl_easy_perform(c);
    // A write error caused by skipping a non-2xx body counts as success: status and headers are
    // already complete.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.skipped_body)) {
        if (!t.skipped_body) {
            long code = 0;
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
            if (code) t.resp.status = code;
        }
        t.resp.url = req.url;
        // `t.resp` is a member, not a whole local, so without the move the body would be copied.
        return std::move(t.resp);
    }
    if (rc == CURLE_WRITE_ERROR && t.too_large)
        throw Error(Failure::TooLarge,
                    "reply larger than " + std::to_string(req.max_reply) + " bytes");
    if (rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && t.idle)) {
        // Splits time-outs by whether this hop issued any request bytes: none means `Connect`,
        // otherwise `Timeout`, where the server may already have acted on the request.
        long sent = 0;
        curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
        throw Error(sent > 0 ? Failure::Timeout : Failure::Connect, "timed out");
    }
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    throw Error(classify(rc), msg);
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Unknown schemes still parse, so `perform` can refuse them by name instead of reporting an
// invalid URL.
std::optional<UrlParts> parse_url(const std::string& url) {
    // A NUL would cut the URL short where the library reads it: no such URL.
    if (url.find('\0') != std::string::npos) return std::nullopt;
    UrlHandle h;
    if (!h.u) return std::nullopt;
    if (curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return parts_of(h);
}

// Judges the text alone, with no name lookup, so another name that resolves to loopback gives
// false. One trailing dot and IPv6 brackets are removed first: `localhost.` and `[::1]` both
// match.
bool is_loopback_host(std::string_view host) {
    std::string h = lower(host);
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h == "localhost") return true;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in_addr a4{};
    if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
    return false;
}

std::string mask_url(std::string_view url) {
    std::string out;
    size_t start = 0;
    size_t sch = url.find("://");
    if (sch != std::string_view::npos) start = sch + 3;
    size_t auth_end = url.find_first_of("/?#", start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    std::string_view authority = url.substr(start, auth_end - start);
    // The last `@` is the one that counts, so a password containing `@` is hidden whole.
    size_t at = authority.rfind('@');
    out.append(url.substr(0, start));
    if (at != std::string_view::npos) {
        out += "***@";
        out.append(authority.substr(at + 1));
    } else {
        out.append(authority);
    }
    size_t q = url.find('?', auth_end);
    size_t frag = url.find('#', auth_end);
    // A `?` after the `#` belongs to the fragment, so there is no query to mask.
    if (q == std::string_view::npos || (frag != std::string_view::npos && frag < q)) {
        out.append(url.substr(auth_end));
        return out;
    }
    out.append(url.substr(auth_end, q + 1 - auth_end));
    size_t qend = frag == std::string_view::npos ? url.size() : frag;
    std::string_view query = url.substr(q + 1, qend - q - 1);
    size_t pos = 0;
    bool first = true;
    // `<=` gives an empty last item its turn, so the trailing `&` in `a=1&` is kept. The loop ends
    // because `pos` moves to one past the query's size after the last item.
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view item = query.substr(pos, amp - pos);
        if (!first) out += '&';
        first = false;
        size_t eq = item.find('=');
        if (eq != std::string_view::npos) {
            out.append(item.substr(0, eq));
            out += "=***";
        } else if (!item.empty()) {
            out += "***";
        }
        pos = amp + 1;
    }
    out.append(url.substr(qend));
    return out;
}

Response perform(const Request& req) {
    global_init();
    if (req.timeout_s <= 0) throw Error(Failure::Connect, "timed out");
    // One overall deadline for the request: `timeout_s` from now.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(req.timeout_s);
    // Redirects change the URL, method, headers and body of this copy only; the caller's request
    // stays as it was.
    Request cur = req;
    bool was_https = false;
    for (int hops = 0;; ++hops) {
        auto parts = parse_url(cur.url);
        if (!parts) throw Error(Failure::Connect, "invalid URL");
        if (parts->scheme != "http" && parts->scheme != "https")
            throw Error(Failure::Refused, "unsupported URL scheme '" + parts->scheme + "'");
        if (parts->host.empty()) throw Error(Failure::Connect, "invalid URL");
        // Once one hop has used https, every later hop must too, even if the chain began on plain
        // http.
        if (parts->scheme == "https") {
            was_https = true;
        } else if (was_https) {
            throw Error(Failure::Refused, "refused a redirect from https to plain http");
        }
        // Checked again for each hop before sending, since a redirect can lead to a new host or
        // carry user info in its URL.
        bool credentials = has_header(cur.headers, "Authorization") || !parts->user.empty() ||
                           !parts->password.empty();
        if (credentials && parts->scheme == "http" && !is_loopback_host(parts->host))
            throw Error(Failure::Refused,
                        "refusing to send credentials over plain http to a host other than loopback");

        Response r = perform_once(cur, deadline);
        if (!is_redirect(r.status)) return r;
        // If `Location` is repeated, the last one wins. A redirect status without it is returned
        // to the caller as an ordinary response.
        const Header* loc = nullptr;
        for (const Header& h : r.headers)
            if (iequals(h.name, "Location")) loc = &h;
        if (!loc) return r;
        // With `max_redirects` of 2, the redirects at hops 0 and 1 are followed and a third
        // throws; with 0, the first one throws.
        if (hops >= cur.max_redirects) throw Error(Failure::Refused, "too many redirects");
        auto next = resolve(cur.url, loc->value);
        if (!next) throw Error(Failure::Connect, "invalid redirect location");
        auto nparts = parse_url(*next);
        if (!nparts) throw Error(Failure::Connect, "invalid redirect location");
        // A change of scheme, host or port drops `Authorization` for the rest of the chain; it is
        // not restored if a later hop returns to the first origin.
        if (nparts->scheme != parts->scheme || nparts->host != parts->host || nparts->port != parts->port) {
            std::erase_if(cur.headers, [](const Header& h) { return iequals(h.name, "Authorization"); });
        }
        // After 301, 302 or 303 a POST continues as a GET without a body, so its `Content-Length`
        // must go too. 307 and 308 repeat the same method and body.
        if (r.status != 307 && r.status != 308 && cur.method == "POST") {
            cur.method = "GET";
            cur.body.reset();
            std::erase_if(cur.headers, [](const Header& h) { return iequals(h.name, "Content-Length"); });
        }
        cur.url = *next;
    }
}

}  // namespace brivane::core::http
