// quembly: the coding retriever.
//
// Files:
//   module.cpp     the module body: sibling imports, logger, vocabulary sets, the class
//   retriever.cpp  the class Quembly, its constructor and attributes
//   tables.cpp     the fixed vocabulary: stop words, broad signals, concept and synonym maps
//   text.cpp       text forms shared by the areas: generalised UTF-8, the host's
//                  lower-casing, the host's float sum, log-line escaping
//   query.cpp      the query operations (compound parts, line numbers, expansion,
//                  intent); the host's `re` semantics on code points, in linear time
//   scoring.cpp    hybrid chunk scoring (_hybrid_search_chunks, _get_chunk_text_bag);
//                  scoring.h lists its units: the shared core (scoring_core.cpp),
//                  the kept path (scoring_kept.cpp) and the host path (scoring_host.cpp)
//   search.cpp     the search request (search)
//
// State: a Quembly keeps `store`, `yarbow` and `embedding_client` in its
// instance dictionary and nothing else.  Process-wide: the module object that
// first defined the class (its `logger` is the one searches write to) and the
// original function objects of the operations a subclass may replace.  What a
// search derives from each chunk alone (scoring_kept.cpp: KeptSearchData) hangs on the
// coding store's kept file-context list (shared/kept_contexts.h) and is freed
// with it.
//
// GIL and locks: a search reads the file contexts (or the kept list), the
// chunks and the vector store's map with the GIL held, and scans and scores
// with it released.  The one lock, a KeptSearchData's `rows_mu`, is held only to
// copy or swap pointers and is waited for with the GIL released.  The vector
// store changes its map only with the GIL held, so a read under the GIL never
// sees half a change.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/own.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"

namespace brivane::quembly {

namespace nb = nanobind;

// The C++ side of a Quembly instance: empty (attributes live in __dict__).
struct Retriever {};

// ---------------------------------------------------------------- text.cpp

// Generalised UTF-8 (core/utf8.h): UTF-8 in which lone surrogates are written
// like any other BMP code point.  It is self-synchronising, so a byte
// substring test is a code-point substring test and byte equality is text
// equality.
using core::append_wtf8;
// The code points of an exact str as generalised UTF-8.
std::string wtf8_of(nb::handle str);
void wtf8_append_of(std::string& out, nb::handle str);
// Code points in generalised UTF-8 bytes.
size_t cp_count(std::string_view s);
// The host's str.lower() of an exact str, appended as generalised UTF-8
// (ASCII texts are lower-cased here, others by the host; needs the GIL).
void append_lower_of(std::string& out, nb::handle str);

// The 32 characters of string.punctuation.
inline bool is_punct(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}
// The `re` module's \w, \d and \s for str patterns.
bool re_word(char32_t c);
bool re_digit(char32_t c);
bool re_space(char32_t c);

// The host's sum() over floats (starting from the int 0): Neumaier's
// compensated sum, the compensation added at the end when it is finite.
struct HostSum {
    double f = 0.0, c = 0.0;
    bool any = false;
    void add(double x) {
        if (!any) {
            f = 0.0 + x;  // int 0 + float
            any = true;
            return;
        }
        double t = f + x;
        if (std::fabs(f) >= std::fabs(x)) c += (f - t) + x;
        else c += (x - t) + f;
        f = t;
    }
    // The total; `any` false means the host's int 0.
    double value() const {
        if (c != 0.0 && std::isfinite(c)) return f + c;
        return f;
    }
};

// Text for a log line: control characters (C0, DEL, C1, line and paragraph
// separators) written as escapes, everything else unchanged.
nb::str escape_controls(nb::handle text);

// ---------------------------------------------------------------- tables.cpp

bool is_stop_word(std::string_view utf8);
bool is_stop_word_u32(std::u32string_view w);
bool is_broad_signal(std::string_view utf8);
nb::object make_stop_words();
nb::object make_broad_signals();
nb::dict make_concept_map();
nb::dict make_synonym_map();

// ---------------------------------------------------------------- query.cpp

// `_decompose_compound` on code units of type C.  The char form is for ASCII
// tokens only (it lower-cases by ASCII rules); the char32_t form lower-cases
// through lower_u32 and may call the host.  Parts are appended, repeats kept.
void decompose_ascii(std::string_view token, std::vector<std::string>& out);
void decompose_u32(std::u32string_view token, std::vector<std::u32string>& out);
// `_decompose_compound` of a str as generalised UTF-8 parts (GIL held).
void decompose_str(nb::handle token, std::vector<std::string>& out);
nb::list extract_line_numbers(std::u32string_view query);
const char* detect_intent(std::u32string_view lowered);

// ---------------------------------------------------------------- bindings

void bind_retriever(nb::module_& m);
void bind_query_ops(nb::class_<Retriever>& cls);
void bind_search(nb::class_<Retriever>& cls);
void bind_scoring(nb::class_<Retriever>& cls);

// The module whose `logger` searches write to (set when the class is defined).
nb::handle home_module();
void set_home_module(nb::handle m);
// The class's own `_decompose_compound` and `_get_chunk_text_bag`, to tell
// when an instance, its class or a subclass replaces one (bridge/own.h).
bridge::OwnOp& own_decompose();
bridge::OwnOp& own_text_bag();

}  // namespace brivane::quembly
