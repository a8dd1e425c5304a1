// The query operations: compound parts, line numbers, concept expansion and
// intent.  The patterns follow the host's `re` rules for str patterns: \w is a
// code point that str.isalnum() accepts, or "_"; \d a decimal digit of any
// script; \s what str.isspace() accepts; "." anything but "\n".  Each pattern
// is matched by a direct scan whose choices are the ones the host's
// backtracking would settle on, in time linear in the query.
#include "quembly.h"

#include <string>

#include "bridge/args.h"
#include "bridge/py.h"
#include "bridge/text.h"

namespace brivane::quembly {

namespace br = brivane::bridge;

namespace {

template <class C>
inline char32_t cp(C c) {
    if constexpr (sizeof(C) == 1) return static_cast<unsigned char>(c);
    else return static_cast<char32_t>(c);
}

// s.strip() (white space by str.isspace).
template <class C>
std::basic_string<C> strip_ws(std::basic_string<C> s) {
    size_t b = 0, e = s.size();
    while (b < e && br::is_space(cp(s[b]))) ++b;
    while (e > b && br::is_space(cp(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// token.lstrip("@").strip(string.punctuation), then the "_" pieces, the
// letter runs of "[a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$)" and the whole.
// The third alternative never wins: wherever it could start, the second
// (one capital and any lower-case letters after it) matches first.
template <class C, class Lower>
void decompose_impl(std::basic_string_view<C> tok, Lower&& lower, std::vector<std::basic_string<C>>& out) {
    size_t b = 0, e = tok.size();
    while (b < e && tok[b] == C('@')) ++b;
    while (b < e && is_punct(cp(tok[b]))) ++b;
    while (e > b && is_punct(cp(tok[e - 1]))) --e;
    if (b == e) return;
    std::basic_string_view<C> clean = tok.substr(b, e - b);
    if (clean.find(C('_')) != std::basic_string_view<C>::npos) {
        size_t i = 0;
        while (true) {
            size_t j = clean.find(C('_'), i);
            std::basic_string_view<C> piece = clean.substr(i, j == clean.npos ? clean.npos : j - i);
            std::basic_string<C> p = strip_ws(lower(piece));
            if (p.size() >= 2) out.push_back(std::move(p));
            if (j == clean.npos) break;
            i = j + 1;
        }
    }
    auto lo = [](C c) { return c >= C('a') && c <= C('z'); };
    auto up = [](C c) { return c >= C('A') && c <= C('Z'); };
    size_t i = 0, n = clean.size();
    while (i < n) {
        size_t j;
        if (lo(clean[i])) j = i + 1;
        else if (up(clean[i])) j = i + 1;
        else {
            ++i;
            continue;
        }
        while (j < n && lo(clean[j])) ++j;
        if (j - i >= 2) {
            std::basic_string<C> m(clean.substr(i, j - i));
            for (auto& c : m)
                if (up(c)) c = static_cast<C>(c + 32);
            out.push_back(std::move(m));
        }
        i = j;
    }
    out.push_back(lower(clean));
}

// Code points that the host's case-insensitive matching equates with the
// letters of "lines".
bool ci_l(char32_t c) { return c == U'l' || c == U'L'; }
bool ci_i(char32_t c) { return c == U'i' || c == U'I' || c == 0x130 || c == 0x131; }
bool ci_n(char32_t c) { return c == U'n' || c == U'N'; }
bool ci_e(char32_t c) { return c == U'e' || c == U'E'; }
bool ci_s(char32_t c) { return c == U's' || c == U'S' || c == 0x17F; }

struct Scan {
    std::u32string_view s;
    bool word_at(size_t i) const { return i < s.size() && re_word(s[i]); }
    bool boundary(size_t i) const { return (i > 0 && re_word(s[i - 1])) != word_at(i); }
    bool has(size_t i, std::u32string_view w) const { return s.size() - i >= w.size() && s.substr(i, w.size()) == w; }
    // \b before i (s[i] being a word character) and after w.
    bool word_at_bounds(size_t i, std::u32string_view w) const {
        return has(i, w) && !(i > 0 && re_word(s[i - 1])) && !word_at(i + w.size());
    }
};

nb::object int_of_digits(std::string digits) {
    size_t z = 0;
    while (z + 1 < digits.size() && digits[z] == '0') ++z;
    digits.erase(0, z);
    // Within any setting of the host's limit on integer text, converted in one go.
    constexpr size_t kBlock = 600;
    auto conv = [](const std::string& d) {
        PyObject* r = PyLong_FromString(d.c_str(), nullptr, 10);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    };
    if (digits.size() <= kBlock) return conv(digits);
    // Longer runs: blocks joined pairwise (block * 10**width + next), so the
    // value comes out exactly however long the run is.
    size_t pad = (kBlock - digits.size() % kBlock) % kBlock;
    digits.insert(0, pad, '0');
    std::vector<nb::object> parts;
    for (size_t i = 0; i < digits.size(); i += kBlock) parts.push_back(conv(digits.substr(i, kBlock)));
    nb::object scale = br::owned(PyNumber_Power(nb::int_(10).ptr(), nb::int_(kBlock).ptr(), Py_None));
    while (parts.size() > 1) {
        if (parts.size() % 2) parts.insert(parts.begin(), nb::int_(0));
        std::vector<nb::object> next;
        for (size_t i = 0; i < parts.size(); i += 2) {
            nb::object hi = br::owned(PyNumber_Multiply(parts[i].ptr(), scale.ptr()));
            nb::object v = br::owned(PyNumber_Add(hi.ptr(), parts[i + 1].ptr()));
            next.push_back(std::move(v));
        }
        parts.swap(next);
        scale = br::owned(PyNumber_Multiply(scale.ptr(), scale.ptr()));
    }
    return parts[0];
}

std::string ascii_digits(std::u32string_view s, size_t b, size_t e) {
    std::string d;
    d.reserve(e - b);
    for (size_t i = b; i < e; ++i) d.push_back(static_cast<char>('0' + Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(s[i]))));
    return d;
}

}  // namespace

void decompose_ascii(std::string_view token, std::vector<std::string>& out) {
    decompose_impl<char>(
        token,
        [](std::string_view p) {
            std::string r(p);
            for (auto& c : r) c = br::ascii_lower(c);
            return r;
        },
        out);
}

void decompose_u32(std::u32string_view token, std::vector<std::u32string>& out) {
    decompose_impl<char32_t>(token, [](std::u32string_view p) { return br::lower_u32(p); }, out);
}

void decompose_str(nb::handle token, std::vector<std::string>& out) {
    PyObject* o = token.ptr();
    if (PyUnicode_IS_ASCII(o)) {
        decompose_ascii(br::ascii_text(o), out);
        return;
    }
    std::vector<std::u32string> parts;
    decompose_u32(br::to_u32(token), parts);
    for (const auto& p : parts) {
        std::string w;
        for (char32_t c : p) append_wtf8(w, c);
        out.push_back(std::move(w));
    }
}

nb::list extract_line_numbers(std::u32string_view s) {
    nb::list out;
    Scan sc{s};
    const size_t n = s.size();
    // \blines?\s*:?\s*(\d+), ignoring case.
    size_t i = 0;
    while (i < n) {
        if (n - i >= 4 && ci_l(s[i]) && ci_i(s[i + 1]) && ci_n(s[i + 2]) && ci_e(s[i + 3]) && sc.boundary(i)) {
            size_t ds = 0, de = 0;
            auto tail = [&](size_t k) {
                while (k < n && re_space(s[k])) ++k;
                if (k < n && s[k] == U':') ++k;
                while (k < n && re_space(s[k])) ++k;
                if (k >= n || !re_digit(s[k])) return false;
                ds = k;
                while (k < n && re_digit(s[k])) ++k;
                de = k;
                return true;
            };
            size_t j = i + 4;
            if ((j < n && ci_s(s[j]) && tail(j + 1)) || tail(j)) {
                out.append(int_of_digits(ascii_digits(s, ds, de)));
                i = de;
                continue;
            }
        }
        ++i;
    }
    // \b(\d{3,})\b, kept below 50000.
    i = 0;
    while (i < n) {
        if (re_digit(s[i]) && sc.boundary(i)) {
            size_t j = i;
            while (j < n && re_digit(s[j])) ++j;
            if (j - i >= 3 && !sc.word_at(j)) {
                std::string d = ascii_digits(s, i, j);
                size_t z = 0;
                while (z + 1 < d.size() && d[z] == '0') ++z;
                if (d.size() - z <= 5) {
                    long v = std::stol(d.substr(z));
                    if (v < 50000) out.append(nb::int_(v));
                }
            }
            i = j;
            continue;
        }
        ++i;
    }
    return out;
}

const char* detect_intent(std::u32string_view q) {
    Scan sc{q};
    const size_t n = q.size();
    // \bline\s*\d+
    for (size_t i = 0; i + 4 <= n; ++i) {
        if (!sc.has(i, U"line") || (i > 0 && re_word(q[i - 1]))) continue;
        size_t k = i + 4;
        while (k < n && re_space(q[k])) ++k;
        if (k < n && re_digit(q[k])) return "line";
    }
    // \b(all|every|list|show me|overview)\b
    static const std::u32string_view broad[] = {U"all", U"every", U"list", U"show me", U"overview"};
    for (size_t i = 0; i < n; ++i)
        for (auto w : broad)
            if (sc.word_at_bounds(i, w)) return "broad";
    // \b(how is|where is|which.*use|interact|call)\b
    static const std::u32string_view usage[] = {U"how is", U"where is", U"interact", U"call"};
    for (size_t i = 0; i < n; ++i)
        for (auto w : usage)
            if (sc.word_at_bounds(i, w)) return "usage";
    // which.*use: a "which" at a word start, then, on the same line (no "\n"
    // in between), a "use" at or after its end that ends a word.
    size_t which_end = std::u32string_view::npos;
    for (size_t r = 0; r < n; ++r) {
        if (q[r] == U'\n') {
            which_end = std::u32string_view::npos;
            continue;
        }
        if (which_end != std::u32string_view::npos && which_end <= r && sc.has(r, U"use") && !sc.word_at(r + 3))
            return "usage";
        if (which_end == std::u32string_view::npos && sc.has(r, U"which") && !(r > 0 && re_word(q[r - 1])))
            which_end = r + 5;
    }
    // More than two words that are not stop words.
    size_t count = 0, i = 0;
    while (i < n) {
        while (i < n && re_space(q[i])) ++i;
        if (i >= n) break;
        size_t j = i;
        while (j < n && !re_space(q[j])) ++j;
        if (!is_stop_word_u32(q.substr(i, j - i))) ++count;
        i = j;
    }
    return count > 2 ? "concept" : "symbol";
}

void bind_query_ops(nb::class_<Retriever>& cls) {
    cls.def_static(
        "_decompose_compound",
        [](nb::handle token) {
            br::arg_str(token, "token");
            std::vector<std::u32string> parts;
            decompose_u32(br::to_u32(token), parts);
            nb::object s = nb::steal(PySet_New(nullptr));
            for (const auto& p : parts)
                if (PySet_Add(s.ptr(), br::from_u32(p).ptr()) != 0) throw nb::python_error();
            return s;
        },
        nb::arg("token").none(), nb::sig("def _decompose_compound(token: str) -> set"),
        "Split an identifier into its lower-cased word parts.");
    cls.def_static(
        "_extract_line_numbers",
        [](nb::handle query) {
            br::arg_str(query, "query");
            return extract_line_numbers(br::to_u32(query));
        },
        nb::arg("query").none(), nb::sig("def _extract_line_numbers(query: str) -> list"),
        "Line numbers named in a query.");
    cls.def(
        "_expand_concepts",
        [](nb::pointer_and_handle<Retriever> self, nb::handle keywords) {
            if (!PySet_CheckExact(keywords.ptr())) br::raise_arg_type("keywords", "set", keywords);
            nb::object expanded = br::owned(PySet_New(keywords.ptr()));
            nb::object maps[2] = {nb::getattr(self.h, "CONCEPT_MAP"), nb::getattr(self.h, "SYNONYM_MAP")};
            nb::object update = expanded.attr("update");
            // Iterate over a snapshot of the argument (a set is not changed here).
            nb::object items = br::owned(PySequence_List(keywords.ptr()));
            for (nb::handle kw : nb::borrow<nb::list>(items)) {
                for (nb::object& map : maps) {
                    int has = PySequence_Contains(map.ptr(), kw.ptr());
                    if (has < 0) throw nb::python_error();
                    if (has) update(map[kw]);
                }
            }
            return expanded;
        },
        nb::arg("keywords").none(), nb::sig("def _expand_concepts(self, keywords: set) -> set"),
        "Widen a keyword set by the concept and synonym maps, one level deep.");
    cls.def_static(
        "_detect_query_intent",
        [](nb::handle query) {
            br::arg_str(query, "query");
            return nb::str(detect_intent(br::to_u32(br::lower(query))));
        },
        nb::arg("query").none(), nb::sig("def _detect_query_intent(query: str) -> str"),
        "Classify a query as line, broad, usage, concept or symbol.");
}

}  // namespace brivane::quembly
