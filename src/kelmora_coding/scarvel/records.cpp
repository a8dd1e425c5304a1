// Record building: numbered content, chunk hash, token count, the CodeChunk
// call; and ChunkMaker, which honours a subclass's own `_create_chunk`.
#include "scarvel.h"

#include "bridge/args.h"
#include "bridge/text.h"

#include <nanobind/stl/string.h>

#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace brivane::scarvel {

using namespace brivane::bridge;

namespace {

void append_decimal(std::u32string& out, long long v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    for (char* p = buf; p < res.ptr; ++p) out.push_back(static_cast<char32_t>(*p));
}

// The host's name of a callable in its messages: "module.Qualname()".
std::string function_str(PyObject* fn) {
    nb::str qualname("__qualname__"), modname("__module__");
    nb::object qual = attr_or_none(fn, qualname.ptr());
    if (qual.is_none()) return nb::cast<std::string>(nb::str(nb::handle(fn)));
    nb::object mod = attr_or_none(fn, modname.ptr());
    std::string q = nb::cast<std::string>(nb::str(qual));
    if (!mod.is_none() && PyUnicode_Check(mod.ptr()) && PyUnicode_CompareWithASCIIString(mod.ptr(), "builtins") != 0)
        return nb::cast<std::string>(nb::str(mod)) + "." + q + "()";
    return q + "()";
}

}  // namespace

nb::object build_chunk(nb::handle models, std::u32string_view content, nb::handle chunk_type, nb::handle name,
                       nb::handle start_line, nb::handle end_line, nb::handle language, const ExtraField* extras,
                       size_t n_extras) {
    const HostObjects& h = host();

    // 1. Numbered content, lines by the str.splitlines rule.
    std::vector<std::u32string_view> lines = split_lines(content);
    std::u32string numbered;
    size_t total = 0;
    for (auto l : lines) total += l.size() + 16;
    numbered.reserve(total);
    int overflow = 0;
    long long first = PyLong_AsLongLongAndOverflow(start_line.ptr(), &overflow);
    if (first == -1 && PyErr_Occurred()) throw nb::python_error();
    bool small = !overflow && first <= std::numeric_limits<long long>::max() - static_cast<long long>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) numbered.push_back(U' ');
        numbered.append(U"line:");
        if (small) {
            append_decimal(numbered, first + static_cast<long long>(i));
        } else {  // beyond 64 bits: the host's own int arithmetic and str()
            nb::object k = new_int(static_cast<long long>(i));
            PyObject* sum = PyNumber_Add(start_line.ptr(), k.ptr());
            if (!sum) throw nb::python_error();
            nb::object s = nb::steal(sum);
            PyObject* txt = PyObject_Str(s.ptr());
            if (!txt) throw nb::python_error();
            numbered.append(to_u32(nb::steal(txt)));
        }
        numbered.push_back(U' ');
        numbered.append(lines[i]);
    }

    // 2. Chunk hash of the raw content.
    std::string hex = chunk_hash(content);
    nb::object hash_id = nb::steal(PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size())));
    if (!hash_id.is_valid()) throw nb::python_error();

    // 3. Token count: code points of the numbered content times the ratio.
    nb::object ratio = attr(models, h.models.TOKENS_PER_CHAR_RATIO);
    size_t n_chars = numbered.size();
    nb::object tokens;
    if (PyFloat_CheckExact(ratio.ptr())) {
        double p = static_cast<double>(n_chars) * PyFloat_AS_DOUBLE(ratio.ptr());
        PyObject* r = PyLong_FromDouble(p);
        if (!r) throw nb::python_error();
        tokens = nb::steal(r);
    } else {
        nb::object n = new_int(static_cast<long long>(n_chars));
        PyObject* prod = PyNumber_Multiply(n.ptr(), ratio.ptr());
        if (!prod) throw nb::python_error();
        tokens = nb::steal(prod);
        if (!PyLong_CheckExact(tokens.ptr())) {
            PyObject* r = PyNumber_Long(tokens.ptr());
            if (!r) throw nb::python_error();
            tokens = nb::steal(r);
        }
    }
    nb::object numbered_str = from_u32(numbered);

    // 4. Extra fields may not repeat the record's own keys.
    nb::object code_chunk = attr(models, h.models.CodeChunk);
    PyObject* const own[] = {h.key.hash_id, h.key.content, h.key.type, h.key.name,
                             h.key.start_line, h.key.end_line, h.key.language, h.key.token_count};
    for (size_t i = 0; i < n_extras; ++i) {
        PyObject* key = extras[i].key;
        // The chunkers' own extra keys (these very objects) are none of them.
        if (key == h.key.signature || key == h.key.parameters || key == h.key.return_type || key == h.key.calls ||
            key == h.key.external_imports)
            continue;
        for (PyObject* k : own) {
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
    dict_set(kw, h.key.hash_id, hash_id);
    dict_set(kw, h.key.content, numbered_str);
    dict_set(kw, h.key.type, chunk_type);
    dict_set(kw, h.key.name, name);
    dict_set(kw, h.key.start_line, start_line);
    dict_set(kw, h.key.end_line, end_line);
    dict_set(kw, h.key.language, language);
    dict_set(kw, h.key.token_count, tokens);
    for (size_t i = 0; i < n_extras; ++i) dict_set(kw, extras[i].key, nb::handle(extras[i].value));
    nb::tuple no_args;
    PyObject* r = PyObject_Call(code_chunk.ptr(), no_args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// How a chunker makes its records: through its own `_create_chunk`, which a
// Python subclass may override.  When it is ours, the record is built

ChunkMaker::ChunkMaker(const Load& load, nb::handle chunker) : models_(load.models) {
    nb::object bound = attr(chunker, host().method.create_chunk);
    bool ours = attr_or_none(bound.ptr(), host().method.func).ptr() == load.create_chunk.ptr() &&
                attr_or_none(bound.ptr(), host().method.self).ptr() == chunker.ptr();
    if (!ours) overridden_ = std::move(bound);
}

nb::object ChunkMaker::make(std::u32string_view content, nb::handle content_str, nb::handle chunk_type,
                            nb::handle name, nb::handle start_line, nb::handle end_line, nb::handle language,
                            const ExtraField* extras, size_t n_extras) {
    if (!overridden_.is_valid())
        return build_chunk(models_, content, chunk_type, name, start_line, end_line, language, extras, n_extras);
    const HostObjects& h = host();
    nb::object text = content_str.is_valid() ? nb::borrow(content_str) : nb::object(from_u32(content));
    nb::dict kw;
    dict_set(kw, h.key.content, text);
    dict_set(kw, h.key.chunk_type, chunk_type);
    dict_set(kw, h.key.name, name);
    dict_set(kw, h.key.start_line, start_line);
    dict_set(kw, h.key.end_line, end_line);
    dict_set(kw, h.key.language, language);
    for (size_t i = 0; i < n_extras; ++i) dict_set(kw, extras[i].key, nb::handle(extras[i].value));
    nb::tuple no_args;
    PyObject* r = PyObject_Call(overridden_.ptr(), no_args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object create_chunk(nb::handle self, nb::handle content, nb::handle chunk_type, nb::handle name,
                        nb::handle start_line, nb::handle end_line, nb::handle language, nb::kwargs extra) {
    nb::str content_checked = arg_str(content, "content");
    nb::str type_checked = arg_str(chunk_type, "chunk_type");
    nb::str name_checked = arg_str(name, "name");
    nb::int_ start_checked = arg_int_trunc(start_line, "start_line");
    nb::int_ end_checked = arg_int_trunc(end_line, "end_line");
    nb::str language_checked = arg_str(language, "language");
    std::vector<ExtraField> extras;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(extra.ptr(), &pos, &key, &value)) extras.push_back({key, value});
    return build_chunk(load_of(self).models, to_u32(content_checked), type_checked, name_checked, start_checked,
                       end_checked, language_checked, extras.data(), extras.size());
}

}  // namespace brivane::scarvel
