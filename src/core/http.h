// A small HTTP client over libcurl: one request, read whole, connection closed.
//
// Policy, the same for every caller:
//  - only http and https URLs; TLS verifies the peer certificate and the host
//    name against the platform's trusted authorities;
//  - HTTP/1.1, no proxy, no connection reuse, no headers of our own beyond
//    what HTTP needs (Host, Content-Length);
//  - redirects (301, 302, 303, 307, 308) are followed by hand, at most
//    `max_redirects` of them: 301/302/303 turn a POST into a bodiless GET,
//    307/308 repeat the request; a redirect to another origin drops the
//    "Authorization" header, and once a hop was https a redirect to plain http
//    is refused;
//  - credentials (an "Authorization" header, or user information in the URL)
//    are never sent over plain http to a host other than loopback;
//  - a reply body larger than `max_reply` bytes aborts the request;
//  - `timeout_s` bounds connecting, each wait for data, and the whole request
//    (all of its redirect hops), so a peer trickling bytes cannot hold it longer.
//
// Pure C++: call it without the GIL.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brivane::core::http {

inline constexpr std::size_t kMaxReplyBytes = std::size_t(16) << 20;

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";        // "GET" or "POST"
    std::string url;
    std::vector<Header> headers;       // sent in this order, unchanged
    std::optional<std::string> body;   // the POST body
    long timeout_s = 60;               // connecting, each wait for data, and the whole
                                       // request from start to last byte (redirects included)
    std::size_t max_reply = kMaxReplyBytes;
    int max_redirects = 10;
    std::string ca_file;               // empty: the library's default trust store
    std::string ca_path;
};

struct Response {
    long status = 0;
    std::string reason;                // the reason phrase of the status line
    std::vector<Header> headers;
    std::string body;                  // read only for a 2xx status
    std::string url;                   // the URL that answered (after redirects)
};

enum class Failure {
    Connect,   // could not reach the endpoint: name, connection, TLS, connect time-out, bad URL
    Refused,   // refused by the policy above (scheme, downgrade, credentials, redirect loop)
    Timeout,   // no data within the time-out once the request was under way
    TooLarge,  // reply body beyond max_reply
    Protocol,  // the reply broke off or is not HTTP
};

struct Error : std::runtime_error {
    Failure kind;
    Error(Failure k, const std::string& what) : std::runtime_error(what), kind(k) {}
};

// A final status that is not a success (2xx), for callers that treat it as a
// failure; the bridge maps it to the host's HTTPError.
struct StatusError : std::runtime_error {
    long code;
    std::string reason;
    std::string url;
    StatusError(long c, std::string why, std::string where)
        : std::runtime_error("HTTP Error " + std::to_string(c) + ": " + why),
          code(c), reason(std::move(why)), url(std::move(where)) {}
};

// Performs the request and follows redirects.  Any final status is returned
// (judging it is the caller's business); failures to get one throw Error.
Response perform(const Request& req);

// URL parts as the transfer library reads them (lower-case scheme and host,
// port filled in from the scheme when absent); nullopt for a URL holding a NUL.
struct UrlParts {
    std::string scheme, user, password, host, port, path, query;
};
std::optional<UrlParts> parse_url(const std::string& url);

// localhost, 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view host);

// The URL with user information replaced by "***" and every query value by
// "***" (a query item without "=" is masked whole); safe to show.
std::string mask_url(std::string_view url);

}  // namespace brivane::core::http
