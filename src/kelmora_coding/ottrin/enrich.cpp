// Keyword enrichment: a chunk's keywords widened with terms inferred from its
// name, content, summary and type.
//
// The working set keeps its members in order of first insertion (the chunk's
// own keywords first, then the steps in their order), so the list it yields,
// and with it the embedding text, is the same in every process.  Members
// compare by exact text.  The chunk's own keywords keep their objects; every
// inferred term is lower-cased (str.lower) and enters as a new str.
#include "ottrin.h"

#include <Python.h>

#include "bridge/args.h"
#include "shared/lang.h"
#include "bridge/text.h"

#include <optional>
#include <unordered_set>

namespace brivane::ottrin {

namespace br = brivane::bridge;

void raise_not_text(PyObject* v) {
    if (PyBytes_Check(v) || PyByteArray_Check(v) || PyObject_CheckBuffer(v))
        throw nb::type_error("cannot use a string pattern on a bytes-like object");
    std::string msg = "expected string or bytes-like object, got '" + br::py_type_name(v) + "'";
    throw nb::type_error(msg.c_str());
}

std::u32string lower(Text s) { return brivane::bridge::lower_u32(s); }

namespace {

class KeywordSet {
public:
    void add_object(nb::handle s) {
        std::u32string key = br::to_u32(s);
        if (seen_.insert(key).second) members_.push_back({std::move(key), nb::borrow(s)});
    }
    void add(std::u32string key) {
        if (seen_.count(key)) return;
        seen_.insert(key);
        members_.push_back({std::move(key), nb::object()});
    }
    void add_lower(Text s) { add(lower(s)); }
    void add_lower_if_long(Text s) {
        if (s.size() > 1) add_lower(s);
    }

    // The members that pass the final filter, as a new list.
    nb::list kept() const {
        static const std::u32string_view excluded[] = {U"self", U"cls", U"none", U"true", U"false"};
        nb::list out;
        for (const auto& [key, obj] : members_) {
            if (key.size() <= 1) continue;
            bool drop = false;
            for (auto x : excluded) drop = drop || key == x;
            if (drop) continue;
            out.append(obj.is_valid() ? obj : nb::object(br::from_u32(key)));
        }
        return out;
    }

private:
    std::unordered_set<std::u32string> seen_;
    std::vector<std::pair<std::u32string, nb::object>> members_;
};

// The text under a key when the value is not empty; nullopt when missing or
// empty (null included); a TypeError when it is neither text nor empty.
std::optional<std::u32string> text_value(nb::handle chunk, const char* key) {
    PyObject* v = dict_item(chunk, key);
    if (!v || !truthy(v)) return std::nullopt;
    if (!PyUnicode_Check(v)) raise_not_text(v);
    return br::to_u32(v);
}

std::vector<Text> split(Text s, char32_t sep) {
    std::vector<Text> out;
    size_t b = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            out.push_back(s.substr(b, i - b));
            b = i + 1;
        }
    }
    return out;
}

void add_name_terms(KeywordSet& set, Text name) {
    for (const Span& m : find_name_parts(name)) set.add_lower_if_long(m.of(name));
    if (name.find(U'_') != Text::npos)
        for (Text piece : split(name, U'_')) set.add_lower_if_long(piece);
    if (name.find(U'.') != Text::npos) {
        for (Text piece : split(name, U'.')) {
            set.add_lower(piece);
            for (const Span& m : find_piece_parts(piece)) set.add_lower_if_long(m.of(piece));
        }
    }
}

void add_content_terms(KeywordSet& set, Text t) {
    for (const Span& m : find_decorator_names(t)) set.add_lower(m.of(t));
    std::vector<Span> tables = find_tables(t, true);
    for (const Span& m : tables) set.add_lower(m.of(t));
    for (const Span& m : tables) set.add(lower(m.of(t)) + U"_table");
    for (const Span& m : find_routes(t)) {
        Text route = m.of(t);
        set.add_lower(route);
        for (Text piece : split(route, U'/'))
            if (!piece.empty()) set.add_lower(piece);
    }
    for (const Span& m : find_methods(t)) {
        Text inner = m.of(t);
        for (const Span& q : find_quoted_words(inner)) set.add_lower(q.of(inner));
    }
    for (const Span& m : find_imports(t)) {
        Text path = m.of(t);
        size_t dot = path.rfind(U'.');
        set.add_lower(dot == Text::npos ? path : path.substr(dot + 1));
    }
    for (const Span& m : find_exceptions(t)) set.add_lower(m.of(t));
    for (const auto& [obj, method] : find_calls(t)) {
        Text o = obj.of(t);
        if (o.size() > 1) {
            std::u32string low = lower(o);
            if (low != U"self" && low != U"cls") set.add(std::move(low));
        }
        set.add_lower_if_long(method.of(t));
    }
}

}  // namespace

nb::object enrich_keywords(nb::handle chunk) {
    KeywordSet set;
    if (PyObject* kw = dict_item(chunk, "keywords")) {
        nb::object it = br::owned(PyObject_GetIter(kw));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            nb::object k = nb::steal(item);
            if (!PyUnicode_Check(item)) {
                std::string msg = "keywords must be str, not " + br::py_type_name(item);
                throw nb::type_error(msg.c_str());
            }
            set.add_object(k);
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }

    std::optional<std::u32string> content = text_value(chunk, "content");
    if (PyObject* name = dict_item(chunk, "name"); name && truthy(name)) {
        if (!PyUnicode_Check(name)) raise_not_text(name);
        set.add_object(name);
        add_name_terms(set, br::to_u32(name));
    }
    if (content) add_content_terms(set, *content);
    if (std::optional<std::u32string> summary = text_value(chunk, "summary")) {
        Text s = *summary;
        for (const Span& m : find_caps(s)) set.add_lower(m.of(s));
        for (const Span& m : find_tech_terms(s)) set.add_lower(m.of(s));
    }
    if (PyObject* type = dict_item(chunk, "type"); type && truthy(type)) {
        if (!PyUnicode_Check(type)) {
            std::string msg = "chunk type must be str, not " + br::py_type_name(type);
            throw nb::type_error(msg.c_str());
        }
        set.add_lower(br::to_u32(type));
    }

    if (PyDict_SetItemString(chunk.ptr(), "keywords", set.kept().ptr()) != 0) throw nb::python_error();
    return nb::borrow(chunk);
}

}  // namespace brivane::ottrin
