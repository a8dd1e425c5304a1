// The retriever's fixed vocabulary.
#include "quembly.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <utility>

#include "bridge/py.h"

namespace brivane::quembly {

namespace br = brivane::bridge;

namespace {

// Entries must be lower-case ASCII of at most 10 characters, the longest now being "describe" with
// 8. `is_stop_word` turns longer words away before the lookup, so a longer entry would show up in
// the Python set of `make_stop_words` and still not be found natively.
const char* const kStopWords[] = {
    "is",    "the",   "a",     "an",    "and",      "or",    "in",      "on",    "with",  "how",   "what",
    "where", "to",    "for",   "of",    "can",      "you",   "explain", "from",  "pull",  "context",
    "only",  "which", "does",  "do",    "that",     "this",  "it",      "but",   "not",   "at",    "by",
    "are",   "be",    "been",  "has",   "have",     "was",   "were",    "show",  "me",    "all",   "about",
    "tell",  "describe", "give", "find", "list",    "get",   "there",   "when",  "if",    "then",  "so",
    "also",  "my",    "i",     "we",    "us",       "our",   "your",    "its",   "any",   "some",  "each",
    "every", "just",  "need",  "want",  "like",     "use",   "used",    "using", "would", "could",
    "should", "will", "shall", "may",   "might",    "must"};

// "all", "every", "list" and "show" are stop words too. A test for broadness therefore has to see
// the words before stop words are dropped, as `search` does by splitting the whole lower-cased
// query.
const char* const kBroadSignals[] = {"all",      "every",    "list",       "show",      "related",
                                     "overview", "relevant", "associated", "connected", "involved"};

using Row = std::pair<const char*, std::initializer_list<const char*>>;

// Each row maps a query word to related code terms. Terms are not expanded further here: "auth"
// lists "oauth" and "jwt" by itself and does not inherit the row of "authentication". Keys must
// stay distinct, because `make_map` assigns row by row and a later row with the same key would
// replace the earlier one.
const std::initializer_list<Row> kConceptMap = {
    {"security", {"hash", "sha256", "token", "authentication", "password", "secret", "login", "secure",
                  "permissions", "credentials", "hashed_key", "bcrypt", "jwt", "rate_limit", "throttle",
                  "validation", "oauth", "encrypt", "decrypt", "ssl", "tls", "certificate", "verify", "authorize",
                  "authorisation", "authorization"}},
    {"auth", {"login", "authentication", "password", "token", "session", "oauth", "credentials",
              "sign_in_with_password", "jwt", "bcrypt", "verify"}},
    {"authentication", {"login", "password", "oauth", "token", "session", "credentials", "sign_in_with_password",
                        "flask-login", "jwt", "bcrypt"}},
    {"authorization", {"oauth", "permissions", "token", "rls", "role", "login_required"}},
    {"infrastructure", {"flask", "gevent", "socketio", "server", "render", "daemon", "blueprint", "initialization",
                        "monkey_patch", "keep-alive"}},
    {"devops", {"render", "daemon", "ping", "keep-alive", "server", "health", "timer", "background", "thread"}},
    {"deployment", {"render", "server", "keep-alive", "daemon", "health", "ping"}},
    {"database", {"supabase", "table", "query", "insert", "upsert", "select", "rls", "profiles", "client",
                  "migration", "schema", "sql", "engine", "rollback", "sqlalchemy"}},
    {"persistence", {"supabase", "database", "table", "insert", "store", "save", "json"}},
    {"storage", {"supabase", "database", "json", "file", "upload", "save", "memory", "rag", "cache", "redis"}},
    {"schema", {"migration", "table", "column", "alter", "create", "drop", "rollback", "version_control", "up_sql",
                "down_sql"}},
    {"cache", {"memoize", "memoization", "ttl", "decorator", "redis", "lru", "caching", "in_memory", "performance",
               "cache_result"}},
    {"performance", {"cache", "memoize", "ttl", "optimize", "speed", "latency", "profiling", "benchmark", "async",
                     "concurrent"}},
    {"memoization", {"cache", "memoize", "decorator", "ttl", "lru", "caching", "cache_result", "performance",
                     "in_memory"}},
    {"onboarding", {"register", "signup", "login", "profile", "dashboard", "welcome"}},
    {"experience", {"user", "page", "template", "render", "form", "dashboard", "explore"}},
    {"validation", {"validate", "regex", "email", "password", "check", "form", "username_unique", "whitelist",
                    "extension_validation", "pattern", "format"}},
    {"sanitization", {"strip", "lower", "clean", "validate", "escape", "html_escape", "regex"}},
    {"api", {"endpoint", "route", "json", "post", "get", "request", "response", "api_key", "rest", "rate_limit",
             "throttle", "middleware"}},
    {"rest", {"endpoint", "route", "json", "post", "get", "request", "response"}},
    {"json", {"jsonify", "json", "response", "api", "parse", "data"}},
    {"response", {"return", "jsonify", "render_template", "redirect", "flash"}},
    {"redirect", {"redirect", "url_for", "flash", "agent_detail", "login_google"}},
    {"rate_limit", {"throttle", "ratelimiter", "redis", "middleware", "sliding_window", "max_requests", "client_ip",
                    "api"}},
    {"throttle", {"rate_limit", "ratelimiter", "redis", "middleware", "api"}},
};

// Same shape as the concept map, for everyday verbs and adjectives. Nothing here reduces a word to
// its stem, so inflected forms have rows of their own: "expire" and "expires" carry the same
// terms, and a change to one usually belongs in the other. No key occurs in both maps.
const std::initializer_list<Row> kSynonymMap = {
    {"forget", {"reset", "forgot", "recover", "lost"}},
    {"forgot", {"reset", "forget", "recover", "lost"}},
    {"protect", {"security", "rate_limit", "throttle", "guard", "defend"}},
    {"overwhelm", {"rate_limit", "throttle", "ddos", "overload", "flood"}},
    {"expire", {"expiry", "ttl", "refresh", "timeout", "renew"}},
    {"expires", {"expiry", "ttl", "refresh", "timeout", "renew"}},
    {"renew", {"refresh", "expiry", "extend", "token"}},
    {"version", {"migration", "version_control", "rollback", "schema"}},
    {"versioned", {"migration", "version_control", "rollback", "schema"}},
    {"memoize", {"cache", "caching", "memoization", "decorator", "ttl"}},
    {"optimize", {"performance", "cache", "speed", "efficient"}},
    {"manage", {"manager", "handler", "controller", "orchestrator"}},
    {"managed", {"manager", "handler", "controller", "orchestrator"}},
    {"interact", {"query", "insert", "update", "delete", "call", "invoke"}},
    {"change", {"update", "modify", "alter", "migration", "edit"}},
    {"changes", {"update", "modify", "alter", "migration", "edit"}},
    {"expensive", {"performance", "cache", "optimize", "slow", "heavy"}},
};

// Built on the first call and then shared; C++ makes the initialisation of a local static
// thread-safe. The views point into string literals, which live as long as the program, so no text
// is copied.
const std::unordered_set<std::string_view>& stop_set() {
    static const std::unordered_set<std::string_view> s(std::begin(kStopWords), std::end(kStopWords));
    return s;
}
// Built and shared in the same way as the stop set, from the broad signals.
const std::unordered_set<std::string_view>& broad_set() {
    static const std::unordered_set<std::string_view> s(std::begin(kBroadSignals), std::end(kBroadSignals));
    return s;
}

// Makes a new Python set from a range of C strings. Repeated words collapse into one, and a failed
// insert raises the Python error.
template <class It>
nb::object make_set(It b, It e) {
    nb::object s = br::owned(PySet_New(nullptr));
    for (; b != e; ++b)
        if (PySet_Add(s.ptr(), nb::str(*b).ptr()) != 0) throw nb::python_error();
    return s;
}

// One dict entry per row, the value being a set of its own, so changing the set of one key leaves
// the others as they were.
nb::dict make_map(const std::initializer_list<Row>& rows) {
    nb::dict d;
    for (const Row& r : rows) d[r.first] = make_set(r.second.begin(), r.second.end());
    return d;
}

}  // namespace

// The length test spares long words the hashing. The lookup is exact, so callers pass lower-case
// words: "the" is found, "The" is not.
bool is_stop_word(std::string_view w) { return w.size() <= 10 && stop_set().count(w) != 0; }

// The same test for a word held as code points. The length is checked first, so at most 10
// characters are copied into the narrow string.
bool is_stop_word_u32(std::u32string_view w) {
    if (w.size() > 10) return false;
    std::string a;
    for (char32_t c : w) {
        // The table is pure ASCII, so one character outside it settles the answer, and the
        // narrowing cast below cannot lose bits.
        if (c >= 0x80) return false;
        a.push_back(static_cast<char>(c));
    }
    return is_stop_word(a);
}

// No length limit here: "associated" has 10 letters, and a longer signal could be added without
// touching this test.
bool is_broad_signal(std::string_view w) { return broad_set().count(w) != 0; }

// Python gets a fresh set on each call. Changing it does not affect `is_stop_word`, which reads
// the native set.
nb::object make_stop_words() { return make_set(std::begin(kStopWords), std::end(kStopWords)); }
nb::object make_broad_signals() { return make_set(std::begin(kBroadSignals), std::end(kBroadSignals)); }
// Like the sets, the maps are built anew on each call, so two callers do not share one dict.
nb::dict make_concept_map() { return make_map(kConceptMap); }
nb::dict make_synonym_map() { return make_map(kSynonymMap); }

}  // namespace brivane::quembly
