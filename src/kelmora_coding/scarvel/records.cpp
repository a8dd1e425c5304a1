// Record building: numbered content, chunk hash, token count, the CodeChunk
// call; and ChunkMaker, which honours a subclass's own `_create_chunk`.
#include "scarvel.h"

#include "bridge/args.h"
#include "bridge/text.h"
#include "shared/chunk_hash.h"

#include <nanobind/stl/string.h>

#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace brivane::scarvel {


namespace {

// Lines of `s` by the str.splitlines rule (as br::split_lines), and the
// widest code point among them (the line breaks not counted).
std::vector<std::u32string_view> split_lines_widest(std::u32string_view s, char32_t& widest) {
    // The lines are views into `s`, not copies, so the caller must keep that text alive for as
    // long as it uses the result.
    std::vector<std::u32string_view> lines;
    char32_t wide = 0;
    size_t i = 0, n = s.size();
    while (i < n) {
        size_t j = i;
        for (; j < n; ++j) {
            char32_t c = s[j];
            // ASCII characters, the bulk of most source, are tested inline; br::is_linebreak is
            // called only from code point 128 up.
            bool brk = c < 128 ? (c == U'\n' || c == U'\r' || (c >= 0x0B && c <= 0x0C) || (c >= 0x1C && c <= 0x1E))
                               : br::is_linebreak(c);
            if (brk) break;
            // Reached only after the break test, so a separator such as U+2028 ending a line does
            // not widen the string built later.
            wide = c > wide ? c : wide;
        }
        // A break ends a line rather than starting a new one: "a\n" gives one line "a", "\n\n"
        // gives two empty lines, and empty text gives none.
        lines.push_back(s.substr(i, j - i));
        if (j < n) {
            // A CR directly followed by LF counts as one break, so "a\r\nb" gives two lines and
            // not an empty one between them.
            if (s[j] == U'\r' && j + 1 < n && s[j + 1] == U'\n') j += 2;
            else j += 1;
        }
        i = j;
    }
    widest = wide;
    return lines;
}

// "line:N TEXT" for each line, joined with spaces, written at `out`.
template <typename C>
void write_numbered(C* out, const std::vector<std::u32string_view>& lines, long long first) {
    // Room enough for any 64-bit value: at most 19 digits and a sign.
    char digits[24];
    // With first = 9 and the lines "ab" and "c" this writes "line:9 ab line:10 c". There is no
    // bounds check, so the buffer must have exactly the length that build_record counted.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) *out++ = ' ';
        for (char c : {'l', 'i', 'n', 'e', ':'}) *out++ = static_cast<C>(c);
        auto res = std::to_chars(digits, digits + sizeof digits, first + static_cast<long long>(i));
        // std::to_chars writes no terminating zero; res.ptr marks the end of the digits.
        for (char* p = digits; p < res.ptr; ++p) *out++ = static_cast<C>(*p);
        *out++ = ' ';
        // The narrowing loses nothing because C follows from the string kind, which was chosen to
        // hold the widest code point of these same lines.
        for (char32_t c : lines[i]) *out++ = static_cast<C>(c);
    }
}

// The host's name of a callable in its messages: "module.Qualname()".
std::string function_str(PyObject* fn) {
    nb::str qualname("__qualname__"), modname("__module__");
    // A callable without a qualified name is shown as its str() instead.
    nb::object qual = br::attr_or_none(fn, qualname.ptr());
    if (qual.is_none()) return nb::cast<std::string>(nb::str(nb::handle(fn)));
    nb::object mod = br::attr_or_none(fn, modname.ptr());
    std::string q = nb::cast<std::string>(nb::str(qual));
    // The module prefix is left out for builtins, and also when the module name is missing or not
    // a str.
    if (!mod.is_none() && PyUnicode_Check(mod.ptr()) && PyUnicode_CompareWithASCIIString(mod.ptr(), "builtins") != 0)
        return nb::cast<std::string>(nb::str(mod)) + "." + q + "()";
    return q + "()";
}

}  // namespace

namespace {

// The record of a chunk whose content has the lines `lines` (by the
// str.splitlines rule, `widest` their widest code point) and the chunk hash
// `hex`.
nb::object build_record(nb::handle models, const std::vector<std::u32string_view>& lines, char32_t widest,
                        const std::string& hex, nb::handle chunk_type, nb::handle name, nb::handle start_line,
                        nb::handle end_line, nb::handle language, const ExtraField* extras, size_t n_extras) {
    const HostObjects& h = host();

    // 1. Numbered content: written straight into a str of the narrowest kind
    //    that holds it (line numbers within 64 bits), else built from code
    //    points with the host's int arithmetic.
    int overflow = 0;
    // A result of -1 is ambiguous: it may be the real value -1, an error, or an overflow. Only a
    // pending exception is an error; an overflow sets the flag without raising and leads to the
    // slower branch below.
    long long first = PyLong_AsLongLongAndOverflow(start_line.ptr(), &overflow);
    if (first == -1 && PyErr_Occurred()) throw nb::python_error();
    // Keeping first + lines.size() within range means none of the signed additions first + i, here
    // or in write_numbered, can overflow.
    bool small = !overflow && first <= std::numeric_limits<long long>::max() - static_cast<long long>(lines.size());
    nb::object numbered_str;
    size_t n_chars = 0;
    if (small) {
        char digits[24];
        for (size_t i = 0; i < lines.size(); ++i) {
            auto res = std::to_chars(digits, digits + sizeof digits, first + static_cast<long long>(i));
            n_chars += (i ? 1 : 0) + 5 + static_cast<size_t>(res.ptr - digits) + 1 + lines[i].size();
        }
        // The labels, digits and spaces are ASCII, so the widest code point of the lines alone
        // decides the kind. A bound that is too low would truncate characters; one that is too
        // high would break CPython's rule that a str uses its narrowest form.
        PyObject* u = PyUnicode_New(static_cast<Py_ssize_t>(n_chars), widest < 128 ? 127 : widest);
        if (!u) throw nb::python_error();
        numbered_str = nb::steal(u);
        switch (PyUnicode_KIND(u)) {
        case PyUnicode_1BYTE_KIND: write_numbered(PyUnicode_1BYTE_DATA(u), lines, first); break;
        case PyUnicode_2BYTE_KIND: write_numbered(PyUnicode_2BYTE_DATA(u), lines, first); break;
        default: write_numbered(PyUnicode_4BYTE_DATA(u), lines, first); break;
        }
    } else {  // beyond 64 bits: the host's own int arithmetic and str()
        std::u32string numbered;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) numbered.push_back(U' ');
            numbered.append(U"line:");
            nb::object k = br::new_int(static_cast<long long>(i));
            nb::object s = br::owned(PyNumber_Add(start_line.ptr(), k.ptr()));
            numbered.append(br::to_u32(br::owned(PyObject_Str(s.ptr()))));
            numbered.push_back(U' ');
            numbered.append(lines[i]);
        }
        n_chars = numbered.size();
        numbered_str = br::from_u32(numbered);
    }

    // 2. Chunk hash of the raw content.
    nb::object hash_id = br::owned(PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size())));

    // 3. Token count: code points of the numbered content times the ratio.
    nb::object ratio = br::attr(models, h.models.TOKENS_PER_CHAR_RATIO);
    nb::object tokens;
    if (PyFloat_CheckExact(ratio.ptr())) {
        double p = static_cast<double>(n_chars) * PyFloat_AS_DOUBLE(ratio.ptr());
        // Truncates toward zero as int() does: 19 characters at a ratio of 0.25 give 4.75, hence 4
        // tokens. An infinite or NaN product raises.
        PyObject* r = PyLong_FromDouble(p);
        if (!r) throw nb::python_error();
        tokens = nb::steal(r);
    } else {
        // Any other kind of ratio, an int or a float subclass for instance, is multiplied by
        // Python's own rules, and the product goes through int() unless it is already a plain int.
        nb::object n = br::new_int(static_cast<long long>(n_chars));
        tokens = br::owned(PyNumber_Multiply(n.ptr(), ratio.ptr()));
        if (!PyLong_CheckExact(tokens.ptr())) {
            tokens = br::owned(PyNumber_Long(tokens.ptr()));
        }
    }

    // 4. Extra fields may not repeat the record's own keys.
    nb::object code_chunk = br::attr(models, h.models.CodeChunk);
    PyObject* const own[] = {h.key.hash_id, h.key.content, h.key.type, h.key.name,
                             h.key.start_line, h.key.end_line, h.key.language, h.key.token_count};
    // Must run before the dict is filled: setting an extra under one of these keys would silently
    // replace the record's own value instead of raising TypeError.
    for (size_t i = 0; i < n_extras; ++i) {
        PyObject* key = extras[i].key;
        // The chunkers' own extra keys (these very objects) are none of them.
        if (key == h.key.signature || key == h.key.parameters || key == h.key.return_type || key == h.key.calls ||
            key == h.key.external_imports)
            continue;
        for (PyObject* k : own) {
            // PyUnicode_Compare returns -1 both for "less than" and for failure, so only a pending
            // exception tells them apart.
            int eq = PyUnicode_Compare(extras[i].key, k);
            if (eq == -1 && PyErr_Occurred()) throw nb::python_error();
            if (eq == 0) {
                std::string msg = function_str(code_chunk.ptr()) + " got multiple values for keyword argument '" +
                                  nb::cast<std::string>(nb::str(nb::handle(k))) + "'";
                throw nb::type_error(msg.c_str());
            }
        }
    }

    // 5. CodeChunk(hash_id=..., content=..., type=..., name=..., start_line=...,
    //    end_line=..., language=..., token_count=..., **extras)
    nb::dict kw;
    br::set_item(kw, h.key.hash_id, hash_id);
    br::set_item(kw, h.key.content, numbered_str);
    br::set_item(kw, h.key.type, chunk_type);
    br::set_item(kw, h.key.name, name);
    br::set_item(kw, h.key.start_line, start_line);
    br::set_item(kw, h.key.end_line, end_line);
    br::set_item(kw, h.key.language, language);
    br::set_item(kw, h.key.token_count, tokens);
    for (size_t i = 0; i < n_extras; ++i) br::set_item(kw, extras[i].key, nb::handle(extras[i].value));
    // PyObject_Call requires a tuple of positional arguments even when there are none.
    nb::tuple no_args;
    return br::owned(PyObject_Call(code_chunk.ptr(), no_args.ptr(), kw.ptr()));
}

}  // namespace

// The hash is taken from the raw content, line breaks included, while the numbered text is made
// from the split lines, so contents differing only in their breaks number alike but are hashed
// from different text. The views in `lines` are used only during this call, while `content` is
// alive.
nb::object build_chunk(nb::handle models, std::u32string_view content, nb::handle chunk_type, nb::handle name,
                       nb::handle start_line, nb::handle end_line, nb::handle language, const ExtraField* extras,
                       size_t n_extras) {
    char32_t widest = 0;
    std::vector<std::u32string_view> lines = split_lines_widest(content, widest);
    std::string hex = shared::chunk_hash(content);
    return build_record(models, lines, widest, hex, chunk_type, name, start_line, end_line, language, extras,
                        n_extras);
}

// Gives the record that make() would give for the joined lines, without joining them. This holds
// only if no line contains a break of the str.splitlines rule, which the caller must check first,
// since the lines are not split again here.
nb::object ChunkMaker::make_lines(const std::u32string_view* lines, size_t n, nb::handle chunk_type, nb::handle name,
                                  nb::handle start_line, nb::handle end_line, nb::handle language,
                                  const ExtraField* extras, size_t n_extras) {
    // An override takes the content as one str, so here the lines do have to be joined.
    if (overridden_.is_valid())
        return make(br::join_lines(lines, n), nb::handle(), chunk_type, name, start_line, end_line, language, extras,
                    n_extras);
    char32_t widest = 0;
    std::string hex = shared::chunk_hash_lines(lines, n, widest);
    // The joined lines split again: the same lines, but a last empty one.
    std::vector<std::u32string_view> split(lines, lines + n);
    // "a" and "" join to "a\n", which splits back to just "a". Only one empty line goes: "a", "",
    // "" join to "a\n\n", which still splits to "a" and "".
    if (!split.empty() && split.back().empty()) split.pop_back();
    return build_record(models_, split, widest, hex, chunk_type, name, start_line, end_line, language, extras,
                        n_extras);
}

// How a chunker makes its records: through its own `_create_chunk`, which a
// Python subclass may override.  When it is ours, the record is built

ChunkMaker::ChunkMaker(const Load& load, nb::handle chunker) : models_(load.models) {
    // Looked up on the instance, so an override is found whether it sits on a subclass or on the
    // object itself. The lookup happens once per ChunkMaker; a later replacement does not affect
    // this one.
    nb::object bound = br::attr(chunker, host().method.create_chunk);
    // Both the underlying function and the object it is bound to must be the expected ones. A
    // callable lacking these attributes gives None, matches neither, and is treated as an
    // override.
    bool ours = br::attr_or_none(bound.ptr(), host().method.func).ptr() == load.create_chunk.ptr() &&
                br::attr_or_none(bound.ptr(), host().method.self).ptr() == chunker.ptr();
    // overridden_ stays invalid when the method is ours; make() and make_lines() take that as
    // leave to build the record directly.
    if (!ours) overridden_ = std::move(bound);
}

// `content_str` may be an invalid handle; when valid, that very object is passed to the override,
// otherwise a str is made from `content`. The direct path ignores it.
nb::object ChunkMaker::make(std::u32string_view content, nb::handle content_str, nb::handle chunk_type,
                            nb::handle name, nb::handle start_line, nb::handle end_line, nb::handle language,
                            const ExtraField* extras, size_t n_extras) {
    if (!overridden_.is_valid())
        return build_chunk(models_, content, chunk_type, name, start_line, end_line, language, extras, n_extras);
    const HostObjects& h = host();
    nb::object text = content_str.is_valid() ? nb::borrow(content_str) : nb::object(br::from_u32(content));
    nb::dict kw;
    br::set_item(kw, h.key.content, text);
    // The override receives the kind of chunk under the parameter name chunk_type, whereas the
    // record itself stores it under the key type.
    br::set_item(kw, h.key.chunk_type, chunk_type);
    br::set_item(kw, h.key.name, name);
    br::set_item(kw, h.key.start_line, start_line);
    br::set_item(kw, h.key.end_line, end_line);
    br::set_item(kw, h.key.language, language);
    for (size_t i = 0; i < n_extras; ++i) br::set_item(kw, extras[i].key, nb::handle(extras[i].value));
    nb::tuple no_args;
    return br::owned(PyObject_Call(overridden_.ptr(), no_args.ptr(), kw.ptr()));
}

// Calls build_chunk directly rather than ChunkMaker::make, so a subclass override that calls this
// base method does not end up back in itself.
nb::object create_chunk(nb::handle self, nb::handle content, nb::handle chunk_type, nb::handle name,
                        nb::handle start_line, nb::handle end_line, nb::handle language, nb::kwargs extra) {
    nb::str content_checked = br::arg_str(content, "content");
    nb::str type_checked = br::arg_str(chunk_type, "chunk_type");
    nb::str name_checked = br::arg_str(name, "name");
    nb::int_ start_checked = br::arg_int_trunc(start_line, "start_line");
    nb::int_ end_checked = br::arg_int_trunc(end_line, "end_line");
    nb::str language_checked = br::arg_str(language, "language");
    std::vector<ExtraField> extras;
    PyObject *key, *value;
    // PyDict_Next hands out borrowed references; `extra` keeps the keys and values alive until the
    // record is built.
    Py_ssize_t pos = 0;
    while (PyDict_Next(extra.ptr(), &pos, &key, &value)) extras.push_back({key, value});
    // The temporary from br::to_u32 lives until the end of this full expression, which covers the
    // views build_chunk takes into it.
    return build_chunk(load_of(self).models, br::to_u32(content_checked), type_checked, name_checked, start_checked,
                       end_checked, language_checked, extras.data(), extras.size());
}

}  // namespace brivane::scarvel
