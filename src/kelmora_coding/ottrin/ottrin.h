// ottrin: the coding memory builder.
//
// Files:
//   - scan.cpp:   the text patterns, as hand-written scanners over code points
//                 (the host's `re` rules: Unicode \w \s \b, ASCII [a-z] [A-Z],
//                 leftmost alternative first, non-overlapping matches);
//   - enrich.cpp: keyword enrichment of one chunk;
//   - text.cpp:   the embedding text of a chunk and its question hints;
//   - ingest.cpp: the class, its constructor and the ingestion of a file's chunks.
//
// State: an Ottrin holds its three components (store, vector store, embedding
// client) and nothing else.  It owns no file, no lock and no thread; every
// write goes through the components, each serialising its own writes.
//
// Every operation ingestion calls goes through the builder or the component
// (`_enrich_keywords`, `_prepare_embedding_text`, `add_vector_raw`,
// `cache_chunk`, ...), so a replacement on an instance, a class or in a
// subclass is honoured.  Fast paths: when the vector store's `add_vector_raw`
// or the store's `cache_chunk` is this package's own (bridge/own.h), ingestion
// uses their private bulk operations, so each file they own is written once
// per call; otherwise it makes one call per chunk.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/own.h"
#include "bridge/py.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivane::ottrin {

namespace nb = nanobind;
namespace br = brivane::bridge;

using Text = std::u32string_view;

// A match or a group: [b, e) in code points.
struct Span {
    size_t b = 0, e = 0;
    Text of(Text t) const { return t.substr(b, e - b); }
};

// ---------------------------------------------------------------- scan.cpp
// Each finder returns every non-overlapping match from left to right: the
// group's span for a pattern with one group, the whole match for none.

// [a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$)   (the third alternative never wins)
std::vector<Span> find_name_parts(Text t);
// [a-z]+|[A-Z][a-z]*
std::vector<Span> find_piece_parts(Text t);
// @(\w+[\.\w]*)
std::vector<Span> find_decorator_names(Text t);
// @\w+[\.\w]*(?:\([^)]*\))?
std::vector<Span> find_decorators(Text t);
// \.(?:query|insert|update|delete|select|from)\s*\(\s*['"](\w+)['"]
// (with `all_verbs` false: query|insert|update|delete only)
std::vector<Span> find_tables(Text t, bool all_verbs);
// \.(?:query|insert|update|delete)\s*\(   (searched)
bool has_table_call(Text t);
// @\w+\.route\s*\(\s*['"]([^'"]+)['"]
std::vector<Span> find_routes(Text t);
// methods\s*=\s*\[([^\]]+)\]
std::vector<Span> find_methods(Text t);
// '(\w+)'
std::vector<Span> find_quoted_words(Text t);
// (?:from|import)\s+([\w.]+)
std::vector<Span> find_imports(Text t);
// (?:raise|except)\s+(\w+)
std::vector<Span> find_exceptions(Text t);
// (\w+)\.(\w+)\s*\(
std::vector<std::pair<Span, Span>> find_calls(Text t);
// \b([A-Z][a-z]+(?:[A-Z][a-z]+)*)\b
std::vector<Span> find_caps(Text t);
// \b(?:JWT|API|SQL|HTTP|REST|OAuth|TTL|Redis|CORS)\b, ignoring case
std::vector<Span> find_tech_terms(Text t);
// \b(w1|w2|...)\b ignoring case, for the question topics; `words` lower case ASCII.
std::vector<Span> find_words_ci(Text t, const std::vector<std::u32string_view>& words, bool first_only);

// The question topics, in order: each a word list and its questions.
struct Topic {
    std::vector<std::u32string_view> words;
    std::vector<const char*> questions;
};
const std::vector<Topic>& topics();

// Module function `_findall(pattern, text)`: the scanner for a pattern's exact
// text, answering what re.findall would (differential tests).
void bind_scan_probe(nb::module_& m);

// ---------------------------------------------------------------- enrich.cpp

// Keyword enrichment: sets chunk["keywords"] and returns the chunk.
nb::object enrich_keywords(nb::handle chunk);

// ---------------------------------------------------------------- text.cpp

// With `self` (an Ottrin), the hints come from its `_generate_qa_hints` when
// that was replaced (bridge/own.h).
nb::str prepare_embedding_text(nb::handle chunk, nb::handle self = nb::handle());
nb::list generate_qa_hints(nb::handle chunk);

// ---------------------------------------------------------------- shared helpers

using br::dict_item;
using br::truthy;
// TypeError for a chunk value a pattern cannot scan (re.findall's message).
[[noreturn]] void raise_not_text(PyObject* v);
// Unicode lower-casing as str.lower.
std::u32string lower(Text s);

// ---------------------------------------------------------------- ingest.cpp

// The operations ingestion reaches through the builder and its components
// (recorded when the module loads; bridge/own.h decides each call).
br::OwnOp& own_qa_hints();

struct Ottrin {
    nb::object store, yarbow, embedding_client;
};

// Records the module (for its logger) and the component classes of this package.
void init_ingest(nb::module_& m, nb::handle store_cls, nb::handle nimbrel_cls);
void bind_ottrin(nb::module_& m);

}  // namespace brivane::ottrin
