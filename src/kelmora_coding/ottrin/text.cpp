// The text that stands for a chunk when it is embedded, and the questions a
// developer might ask about it.
//
// Lines are built as code points and joined by "\n".  Names listed "in no
// particular order" (tables, exceptions, table questions) are listed in order
// of first appearance, so an unchanged chunk gives the same text everywhere.
#include "ottrin.h"

#include <Python.h>

#include "bridge/args.h"
#include "bridge/text.h"

#include <cstring>
#include <optional>
#include <unordered_set>

namespace brivane::ottrin {

namespace br = brivane::bridge;

namespace {

// Limits only the excerpt line; the scanners in prepare_embedding_text still read the whole
// content, so a table named past this point is listed.
constexpr size_t kExcerpt = 600;  // code points of content in the text
// Applies to the hints built in qa_hints; a list returned by a replaced `_generate_qa_hints` is
// not cut.
constexpr size_t kMaxHints = 5;

// Widens byte by byte, one code point each, so it is right only for ASCII literals such as the
// topic questions.
std::u32string u32(const char* ascii) { return std::u32string(ascii, ascii + std::strlen(ascii)); }

// Takes a value of any type through str(), so line numbers may be ints.
std::u32string str_of(PyObject* v) {
    nb::object s = br::owned(PyObject_Str(v));
    return br::to_u32(s);
}

// A text value that a step concatenates or scans: missing or empty gives
// nullopt; a non-empty value that is not text is a TypeError.
std::optional<std::u32string> text_or_empty(nb::handle chunk, const char* key, bool scanned) {
    PyObject* v = dict_item(chunk, key);
    // Truth is tested before type, so 0 or an empty list counts as empty, while 5 is a TypeError.
    if (!v || !truthy(v)) return std::nullopt;
    if (!PyUnicode_Check(v)) {
        if (scanned) raise_not_text(v);
        std::string msg = std::string("chunk ") + key + " must be str, not " + br::py_type_name(v);
        throw nb::type_error(msg.c_str());
    }
    return br::to_u32(v);
}

// The name where a line is built from it: missing counts as empty text, any
// other value that is not text is a TypeError.
std::u32string name_text(nb::handle chunk) {
    // Stricter than text_or_empty: a false value that is not text, such as 0, raises here too.
    PyObject* v = dict_item(chunk, "name");
    if (!v) return {};
    if (!PyUnicode_Check(v)) {
        std::string msg = "chunk name must be str, not " + br::py_type_name(v);
        throw nb::type_error(msg.c_str());
    }
    return br::to_u32(v);
}

std::u32string strip(Text s) {
    size_t b = 0, e = s.size();
    while (b < e && br::is_space(s[b])) ++b;
    while (e > b && br::is_space(s[e - 1])) --e;
    return std::u32string(s.substr(b, e - b));
}

// The distinct texts of `spans`, in order of first appearance.
std::vector<Text> distinct(Text t, const std::vector<Span>& spans) {
    // The results, like the keys of `seen`, are views into `t`, so the text behind it must outlive
    // them. Spans reading users, orders, users give users, orders.
    std::vector<Text> out;
    std::unordered_set<std::u32string_view> seen;
    for (const Span& s : spans)
        if (seen.insert(s.of(t)).second) out.push_back(s.of(t));
    return out;
}

std::u32string join(const std::vector<Text>& parts, Text sep) {
    std::u32string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Repeats are kept, unlike in distinct: a decorator used twice is listed twice.
std::vector<Text> texts(Text t, const std::vector<Span>& spans) {
    std::vector<Text> out;
    out.reserve(spans.size());
    for (const Span& s : spans) out.push_back(s.of(t));
    return out;
}

bool contains(Text hay, Text needle) { return hay.find(needle) != Text::npos; }

// The order of the steps is the priority of the questions, since the list is cut from the end. A
// method with a dotted name gives three and one table two more, which fills the five and leaves no
// room for topics or the summary.
std::vector<std::u32string> qa_hints(nb::handle chunk) {
    std::vector<std::u32string> hints;
    PyObject* type = dict_item(chunk, "type");
    // A type that is not text matches no word and raises nothing; the chunk then gets no questions
    // from its name.
    auto type_is = [&](const char* word) {
        return type && PyUnicode_Check(type) && PyUnicode_CompareWithASCIIString(type, word) == 0;
    };
    if (type_is("class")) {
        std::u32string name = name_text(chunk);
        hints.push_back(U"What does the " + name + U" class do?");
        hints.push_back(U"How does " + name + U" work?");
    } else if (type_is("function") || type_is("method")) {
        std::u32string name = name_text(chunk);
        // For "Store.save" the base is "save" and the third question asks how Store handles save.
        // A name without a dot is used whole and gives two questions.
        size_t last = name.rfind(U'.');
        std::u32string base = last == std::u32string::npos ? name : name.substr(last + 1);
        hints.push_back(U"What does " + base + U" do?");
        hints.push_back(U"How does " + base + U" work?");
        if (last != std::u32string::npos)
            hints.push_back(U"How does " + name.substr(0, name.find(U'.')) + U" handle " + base + U"?");
    }

    if (std::optional<std::u32string> content = text_or_empty(chunk, "content", true)) {
        Text t = *content;
        // A cheap test first: find_tables can match only where a table call does, so skipping it
        // loses nothing. Both use the four short verbs, so a table seen only in .select("users")
        // gets no question, though the "Database tables" line lists it.
        if (has_table_call(t)) {
            for (Text table : distinct(t, find_tables(t, false))) {
                hints.push_back(U"Which functions interact with the " + std::u32string(table) + U" table?");
                hints.push_back(U"How is the " + std::u32string(table) + U" table used?");
            }
        }
        // One match is enough, so a topic adds its questions once however many of its words occur.
        for (const Topic& topic : topics())
            if (!find_words_ci(t, topic.words, true).empty())
                for (const char* q : topic.questions) hints.push_back(u32(q));
    }

    if (std::optional<std::u32string> summary = text_or_empty(chunk, "summary", false)) {
        // These are plain substring tests on lower-cased text, so "Migrations" counts as
        // "migration".
        std::u32string low = lower(*summary);
        if (contains(low, U"reset") && contains(low, U"password"))
            hints.push_back(U"What happens when a user forgets their password?");
        if (contains(low, U"migration")) hints.push_back(U"How are database schema changes managed?");
        if (contains(low, U"refresh") && contains(low, U"token")) hints.push_back(U"What happens when a token expires?");
    }

    if (hints.size() > kMaxHints) hints.resize(kMaxHints);
    return hints;
}

}  // namespace

nb::list generate_qa_hints(nb::handle chunk) {
    nb::list out;
    for (const std::u32string& h : qa_hints(chunk)) out.append(br::from_u32(h));
    return out;
}

// Each step appends its line only when it has something to say, and the order of the steps is the
// order of the lines; a chunk with none of these values gives an empty string. Keywords are read
// as they stand in the chunk, so enrichment has to run first for them to appear.
nb::str prepare_embedding_text(nb::handle chunk, nb::handle self) {
    std::vector<std::u32string> lines;

    PyObject* name = dict_item(chunk, "name");
    PyObject* type = dict_item(chunk, "type");
    if ((name && truthy(name)) || (type && truthy(type))) {
        std::u32string n = name_text(chunk);
        // A null type leaves the header to the name alone.
        std::u32string ty = (type && type != Py_None) ? str_of(type) : std::u32string();
        // Stripping removes the space left over when the type or the name is empty.
        lines.push_back(strip(ty + U" " + n));
        // Splits at the last dot whatever the type is: "Store.save" adds "Method save of class
        // Store".
        size_t dot = n.rfind(U'.');
        if (dot != std::u32string::npos)
            lines.push_back(U"Method " + n.substr(dot + 1) + U" of class " + n.substr(0, dot));
    }

    if (std::optional<std::u32string> summary = text_or_empty(chunk, "summary", false))
        lines.push_back(std::move(*summary));

    if (std::optional<std::u32string> content = text_or_empty(chunk, "content", true)) {
        Text t = *content;
        lines.push_back(std::u32string(t.substr(0, kExcerpt)));
        if (auto d = find_decorators(t); !d.empty()) lines.push_back(U"Decorators: " + join(texts(t, d), U", "));
        // The text between the brackets is kept as written, so methods=['GET', 'POST'] keeps its
        // quotes.
        if (auto m = find_methods(t); !m.empty()) lines.push_back(U"HTTP methods: " + join(texts(t, m), U", "));
        if (auto tb = distinct(t, find_tables(t, true)); !tb.empty())
            lines.push_back(U"Database tables: " + join(tb, U", "));
        if (auto ex = distinct(t, find_exceptions(t)); !ex.empty())
            lines.push_back(U"Exceptions: " + join(ex, U", "));
    }

    std::vector<std::u32string> hints;
    // Without a builder, or when its hint method is this package's own, the hints are computed
    // directly, with no Python list in between.
    if (self.is_valid() && !own_qa_hints().reached_by(self)) {
        // The question hints the instance's `_generate_qa_hints` gives, joined as str.join would.
        nb::object got = self.attr(own_qa_hints().name())(chunk);
        if (truthy(got.ptr())) {
            nb::object it = br::owned(PyObject_GetIter(got.ptr()));
            size_t i = 0;
            while (PyObject* item = PyIter_Next(it.ptr())) {
                nb::object h = nb::steal(item);
                if (!PyUnicode_Check(item)) {
                    std::string msg = "sequence item " + std::to_string(i) + ": expected str instance, " +
                                      br::py_type_name(item) + " found";
                    throw nb::type_error(msg.c_str());
                }
                hints.push_back(br::to_u32(item));
                ++i;
            }
            // PyIter_Next returns null both at the end and on an error; only this check tells them
            // apart.
            if (PyErr_Occurred()) throw nb::python_error();
            if (hints.empty()) hints.emplace_back();  // a true value that yields nothing: the line, empty
        }
    } else {
        hints = qa_hints(chunk);
    }
    if (!hints.empty()) {
        std::vector<Text> views(hints.begin(), hints.end());
        lines.push_back(U"Related questions: " + join(views, U" | "));
    }

    // Any iterable will do, and a plain string is taken one character at a time.
    if (PyObject* kw = dict_item(chunk, "keywords"); kw && truthy(kw)) {
        std::u32string line = U"Keywords: ";
        nb::object it = br::owned(PyObject_GetIter(kw));
        bool first = true;
        while (PyObject* item = PyIter_Next(it.ptr())) {
            nb::object k = nb::steal(item);
            if (!PyUnicode_Check(item)) {
                std::string msg = "keywords must be str, not " + br::py_type_name(item);
                throw nb::type_error(msg.c_str());
            }
            if (!first) line += U", ";
            line += br::to_u32(item);
            first = false;
        }
        if (PyErr_Occurred()) throw nb::python_error();
        lines.push_back(std::move(line));
    }

    PyObject* start = dict_item(chunk, "start_line");
    PyObject* end = dict_item(chunk, "end_line");
    // One true value is enough for the line, and a missing partner prints as 0: start 12 without
    // an end gives "Lines: 12-0".
    if ((start && truthy(start)) || (end && truthy(end))) {
        std::u32string s = start ? str_of(start) : U"0";
        std::u32string e = end ? str_of(end) : U"0";
        lines.push_back(U"Lines: " + s + U"-" + e);
    }

    // The views point into `lines`, which must not change until join has copied them.
    std::vector<Text> views(lines.begin(), lines.end());
    return br::from_u32(join(views, U"\n"));
}

}  // namespace brivane::ottrin
