// The builder's text patterns as scanners over code points.
//
// Classes follow the host's `re` for text: \w is an alphanumeric code point
// (str.isalnum) or "_", \s is str.isspace, \b lies between a \w and a non-\w
// code point (the ends of the text count as non-\w), [a-z] and [A-Z] are ASCII.
// Matching without regard to case compares the simple lower-case mapping of a
// code point, and the engine's extra equivalences for the letters used here:
// "i" also matches U+0131 and "s" also matches U+017F.
//
// Why each scanner's first match at a position is the engine's: in every
// pattern a repeat is followed by something its class cannot match (a "."
// after \w+, a quote after [^'"]+ or \w+, "(" after \s*, ...), so a shorter
// repeat never lets the rest succeed where the longest one failed; each
// scanner therefore takes every run whole.  The word-boundary patterns can end
// only where \b holds, and inside a run of ASCII letters it never does, so only
// the longest run can end a match there too.  Alternatives of one group never
// start with the same letter, so at most one of them can match at a position.
// The tests compare every scanner with the host's `re` on generated text.
#include "ottrin.h"

#include <Python.h>

#include "bridge/args.h"
#include "bridge/text.h"

#include <initializer_list>

namespace brivane::ottrin {

namespace br = brivane::bridge;

namespace {

constexpr size_t npos = static_cast<size_t>(-1);

// ASCII answers without a call into the host's tables (the same answers).
bool is_word(char32_t c) {
    if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c == U'_';
    return br::is_alnum(c);
}
bool is_space(char32_t c) {
    if (c < 0x80) return c == U' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
    return br::is_space(c);
}
bool is_word_or_dot(char32_t c) { return c == U'.' || is_word(c); }
bool is_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_quote(char32_t c) { return c == U'\'' || c == U'"'; }

// Cursor over one text: runs, literals, boundaries.
struct Cur {
    Text t;
    size_t n;
    explicit Cur(Text text) : t(text), n(text.size()) {}

    template <class Pred>
    size_t run(size_t p, Pred cls) const {
        while (p < n && cls(t[p])) ++p;
        return p;
    }
    size_t spaces(size_t p) const { return run(p, is_space); }
    bool at(size_t p, char32_t c) const { return p < n && t[p] == c; }
    bool lit(size_t p, std::u32string_view w) const { return p + w.size() <= n && t.substr(p, w.size()) == w; }
    bool word_at(size_t p) const { return p < n && is_word(t[p]); }
    bool boundary(size_t p) const { return word_at(p) != (p > 0 && is_word(t[p - 1])); }
};

// Position of the first `c` at or after `from`, remembered between calls made
// with growing `from`, so a scan stays linear however often it asks.
struct NextOf {
    const Cur& c;
    char32_t ch;
    size_t from_ = npos, found_ = npos;  // the answer last computed, and for which start
    size_t operator()(size_t from) {
        if (from_ != npos && from >= from_ && (found_ == npos || found_ >= from)) return found_;
        size_t p = from;
        while (p < c.n && c.t[p] != ch) ++p;
        from_ = from;
        found_ = p < c.n ? p : npos;
        return found_;
    }
};

// A code point equal to the ASCII lower-case letter (or other character) `l`
// when case is ignored.
bool ci_eq(char32_t c, char32_t l) {
    if (c == l) return true;
    if (!is_lower(l)) return false;
    if (c < 0x80) return c + 32 == l;
    char32_t lc = static_cast<char32_t>(Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c)));
    return lc == l || (l == U'i' && lc == 0x131) || (l == U's' && lc == 0x17f);
}

bool lit_ci(const Cur& c, size_t p, std::u32string_view lower_word) {
    if (p + lower_word.size() > c.n) return false;
    for (size_t k = 0; k < lower_word.size(); ++k)
        if (!ci_eq(c.t[p + k], lower_word[k])) return false;
    return true;
}

// The verb alternatives of the table patterns (the first four are the short list).
constexpr std::u32string_view kVerbs[] = {U"query", U"insert", U"update", U"delete", U"select", U"from"};

// \.(?:verbs)\s*\( at p; the position after "(" or npos.
size_t table_call(const Cur& c, size_t p, bool all_verbs) {
    if (!c.at(p, U'.')) return npos;
    size_t count = all_verbs ? 6 : 4;
    for (size_t v = 0; v < count; ++v) {
        if (!c.lit(p + 1, kVerbs[v])) continue;
        size_t q = c.spaces(p + 1 + kVerbs[v].size());
        return c.at(q, U'(') ? q + 1 : npos;
    }
    return npos;
}

// Every match of `try_at` from left to right: it returns the end of a match at
// p (filling the spans) or npos; on npos the scan moves to `skip(p)`.
template <class Out, class Try>
std::vector<Out> scan(const Cur& c, Try&& try_at) {
    std::vector<Out> out;
    size_t p = 0;
    while (p < c.n) {
        Out m{};
        size_t e = try_at(p, m);
        if (e != npos) {
            out.push_back(m);
            p = e;  // every pattern here matches at least one code point
        } else {
            ++p;
        }
    }
    return out;
}

}  // namespace

std::vector<Span> find_piece_parts(Text t) {
    Cur c(t);
    return scan<Span>(c, [&](size_t p, Span& m) -> size_t {
        if (is_lower(t[p])) m = {p, c.run(p, is_lower)};
        else if (is_upper(t[p])) m = {p, c.run(p + 1, is_lower)};
        else return npos;
        return m.e;
    });
}

// The third alternative, [A-Z]+(?=...), is reached only where [A-Z] fails, and
// there it fails too: the same scanner as a dotted piece's.
std::vector<Span> find_name_parts(Text t) { return find_piece_parts(t); }

std::vector<Span> find_decorator_names(Text t) {
    Cur c(t);
    return scan<Span>(c, [&](size_t p, Span& m) -> size_t {
        if (t[p] != U'@' || !c.word_at(p + 1)) return npos;
        m = {p + 1, c.run(p + 1, is_word_or_dot)};
        return m.e;
    });
}

std::vector<Span> find_decorators(Text t) {
    Cur c(t);
    NextOf close{c, U')'};
    return scan<Span>(c, [&](size_t p, Span& m) -> size_t {
        if (t[p] != U'@' || !c.word_at(p + 1)) return npos;
        size_t e = c.run(p + 1, is_word_or_dot);
        if (c.at(e, U'(')) {
            size_t q = close(e + 1);
            if (q != npos) e = q + 1;
        }
        m = {p, e};
        return e;
    });
}

std::vector<Span> find_tables(Text t, bool all_verbs) {
    Cur c(t);
    return scan<Span>(c, [&](size_t p, Span& m) -> size_t {
        size_t q = table_call(c, p, all_verbs);
        if (q == npos) return npos;
        q = c.spaces(q);
        if (!c.at(q, U'\'') && !c.at(q, U'"')) return npos;
        size_t e = c.run(q + 1, is_word);
        if (e == q + 1 || !(e < c.n && is_quote(t[e]))) return npos;
        m = {q + 1, e};
        return e + 1;
    });
}

bool has_table_call(Text t) {
    Cur c(t);
    for (size_t p = 0; p < c.n; ++p)
        if (table_call(c, p, false) != npos) return true;
    return false;
}

std::vector<Span> find_routes(Text t) {
    Cur c(t);
    NextOf next_q1{c, U'\''}, next_q2{c, U'"'};
    return scan<Span>(c, [&](size_t p, Span& m) -> size_t {
        if (t[p] != U'@') return npos;
        size_t q = c.run(p + 1, is_word);
        if (q == p + 1 || !c.lit(q, U".route")) return npos;
        q = c.spaces(q + 6);
        if (!c.at(q, U'(')) return npos;
        q = c.spaces(q + 1);
        if (!(q < c.n && is_quote(t[q]))) return npos;
        size_t b = q + 1;
        size_t e = std::min(next_q1(b), next_q2(b));  // npos is the largest size_t
        if (e == npos || e == b) return npos;
        m = {b, e};
        return e + 1;
    });
}

std::vector<Span> find_methods(Text t) {
    Cur c(t);
    NextOf close{c, U']'};
    return scan<Span>(c, [&](size_t p, Span& m) -> size_t {
        if (!c.lit(p, U"methods")) return npos;
        size_t q = c.spaces(p + 7);
        if (!c.at(q, U'=')) return npos;
        q = c.spaces(q + 1);
        if (!c.at(q, U'[')) return npos;
        size_t e = close(q + 1);
        if (e == npos || e == q + 1) return npos;
        m = {q + 1, e};
        return e + 1;
    });
}

std::vector<Span> find_quoted_words(Text t) {
    Cur c(t);
    return scan<Span>(c, [&](size_t p, Span& m) -> size_t {
        if (t[p] != U'\'') return npos;
        size_t e = c.run(p + 1, is_word);
        if (e == p + 1 || !c.at(e, U'\'')) return npos;
        m = {p + 1, e};
        return e + 1;
    });
}

// (?:w1|w2)\s+(CLASS+): the keyword alternatives, white space, a run.
template <class Pred>
static std::vector<Span> find_keyword_then_run(Text t, std::u32string_view w1, std::u32string_view w2, Pred cls) {
    Cur c(t);
    return scan<Span>(c, [&](size_t p, Span& m) -> size_t {
        size_t q;
        if (c.lit(p, w1)) q = p + w1.size();
        else if (c.lit(p, w2)) q = p + w2.size();
        else return npos;
        size_t b = c.spaces(q);
        if (b == q) return npos;
        size_t e = c.run(b, cls);
        if (e == b) return npos;
        m = {b, e};
        return e;
    });
}

std::vector<Span> find_imports(Text t) { return find_keyword_then_run(t, U"from", U"import", is_word_or_dot); }
std::vector<Span> find_exceptions(Text t) { return find_keyword_then_run(t, U"raise", U"except", is_word); }

std::vector<std::pair<Span, Span>> find_calls(Text t) {
    Cur c(t);
    std::vector<std::pair<Span, Span>> out;
    size_t p = 0;
    while (p < c.n) {
        if (!is_word(t[p])) {
            ++p;
            continue;
        }
        // Every start inside this run meets the same rest: try the first only.
        size_t a = c.run(p, is_word);
        if (c.at(a, U'.')) {
            size_t b = c.run(a + 1, is_word);
            if (b > a + 1) {
                size_t q = c.spaces(b);
                if (c.at(q, U'(')) {
                    out.push_back({Span{p, a}, Span{a + 1, b}});
                    p = q + 1;
                    continue;
                }
            }
        }
        p = a;
    }
    return out;
}

std::vector<Span> find_caps(Text t) {
    Cur c(t);
    return scan<Span>(c, [&](size_t p, Span& m) -> size_t {
        if (!is_upper(t[p]) || !c.boundary(p)) return npos;
        size_t e = c.run(p + 1, is_lower);
        if (e == p + 1) return npos;
        while (e + 1 < c.n && is_upper(t[e]) && is_lower(t[e + 1])) e = c.run(e + 1, is_lower);
        if (c.word_at(e)) return npos;  // \b after a letter
        m = {p, e};
        return e;
    });
}

std::vector<Span> find_words_ci(Text t, const std::vector<std::u32string_view>& words, bool first_only) {
    Cur c(t);
    std::vector<Span> out;
    size_t p = 0;
    while (p < c.n) {
        size_t e = npos;
        if (c.boundary(p)) {
            for (std::u32string_view w : words) {
                if (lit_ci(c, p, w) && c.boundary(p + w.size())) {
                    e = p + w.size();
                    break;
                }
            }
        }
        if (e == npos) {
            ++p;
            continue;
        }
        out.push_back({p, e});
        if (first_only) break;
        p = e;
    }
    return out;
}

std::vector<Span> find_tech_terms(Text t) {
    static const std::vector<std::u32string_view> terms = {U"jwt",   U"api", U"sql",   U"http", U"rest",
                                                           U"oauth", U"ttl", U"redis", U"cors"};
    return find_words_ci(t, terms, false);
}

const std::vector<Topic>& topics() {
    static const std::vector<Topic> all = {
        {{U"bcrypt", U"jwt", U"token", U"hash", U"encrypt", U"password"},
         {"How is security implemented?", "What security measures are in place?"}},
        {{U"cache", U"ttl", U"memoize", U"lru"}, {"How is caching used?", "How to improve performance?"}},
        {{U"rate", U"throttle", U"limit"}, {"How are API endpoints protected?", "What prevents too many requests?"}},
        {{U"email", U"send_email", U"smtp"}, {"How are emails sent?"}},
    };
    return all;
}

// ---------------------------------------------------------------- probe

void bind_scan_probe(nb::module_& m) {
    m.def(
        "_findall",
        [](nb::handle pattern, nb::handle text) -> nb::list {
            std::u32string pat = br::to_u32(br::arg_str(pattern, "pattern"));
            std::u32string tx = br::to_u32(br::arg_str(text, "text"));
            Text t(tx);
            nb::list out;
            auto put = [&](const std::vector<Span>& spans) {
                for (const Span& s : spans) out.append(br::from_u32(s.of(t)));
            };
            auto topic = [&](size_t i) {
                std::u32string p = U"\\b(";
                for (size_t k = 0; k < topics()[i].words.size(); ++k) {
                    if (k) p += U"|";
                    p += topics()[i].words[k];
                }
                return p + U")\\b";
            };
            if (pat == U"[a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$)") put(find_name_parts(t));
            else if (pat == U"[a-z]+|[A-Z][a-z]*") put(find_piece_parts(t));
            else if (pat == U"@(\\w+[\\.\\w]*)") put(find_decorator_names(t));
            else if (pat == U"@\\w+[\\.\\w]*(?:\\([^)]*\\))?") put(find_decorators(t));
            else if (pat == U"\\.(?:query|insert|update|delete|select|from)\\s*\\(\\s*['\\\"](\\w+)['\\\"]")
                put(find_tables(t, true));
            else if (pat == U"\\.(?:query|insert|update|delete)\\s*\\(\\s*['\\\"](\\w+)['\\\"]")
                put(find_tables(t, false));
            else if (pat == U"\\.(?:query|insert|update|delete)\\s*\\(") {
                if (has_table_call(t)) out.append(nb::bool_(true));  // searched: [True] or []
            } else if (pat == U"@\\w+\\.route\\s*\\(\\s*['\\\"]([^'\\\"]+)['\\\"]") put(find_routes(t));
            else if (pat == U"methods\\s*=\\s*\\[([^\\]]+)\\]") put(find_methods(t));
            else if (pat == U"'(\\w+)'") put(find_quoted_words(t));
            else if (pat == U"(?:from|import)\\s+([\\w.]+)") put(find_imports(t));
            else if (pat == U"(?:raise|except)\\s+(\\w+)") put(find_exceptions(t));
            else if (pat == U"(\\w+)\\.(\\w+)\\s*\\(") {
                for (auto& [a, b] : find_calls(t)) out.append(nb::make_tuple(br::from_u32(a.of(t)), br::from_u32(b.of(t))));
            } else if (pat == U"\\b([A-Z][a-z]+(?:[A-Z][a-z]+)*)\\b") put(find_caps(t));
            else if (pat == U"\\b(?:JWT|API|SQL|HTTP|REST|OAuth|TTL|Redis|CORS)\\b") put(find_tech_terms(t));
            else {
                bool found = false;
                for (size_t i = 0; i < topics().size() && !found; ++i) {
                    if (pat != topic(i)) continue;
                    put(find_words_ci(t, topics()[i].words, false));
                    found = true;
                }
                if (!found) throw nb::value_error("no scanner for this pattern");
            }
            return out;
        },
        nb::arg("pattern").none(), nb::arg("text").none(),
        "Every match of one of the builder's patterns, as re.findall gives it (for tests).");
}

}  // namespace brivane::ottrin
