// The four checks: fill the scratch store, keyword search, hybrid search,
// vector statistics.
#include "grisby.h"

#include <string>

#include "bridge/py.h"
#include "bridge/py.h"

namespace brivane::grisby {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

// Holds only pointers. The keyword array behind the initializer_list lives as long as the table
// because kSamples is initialised in place at namespace scope; a Sample filled from a list that
// dies earlier would dangle.
struct Sample {
    const char* content;
    const char* restatement;
    std::initializer_list<const char*> keywords;
    const char* topic;
};

// The sample memories, stored in this order.
const Sample kSamples[] = {
    {"User's name is Elvary", "The user introduced themselves as Elvary", {"name", "Elvary", "introduction"},
     "personal information"},
    {"User likes Python programming", "Elvary expressed that she enjoys programming in Python",
     {"Python", "programming", "preferences"}, "technical preferences"},
    {"User's favorite color is blue", "Elvary mentioned that her favorite color is blue",
     {"color", "blue", "favorite", "preferences"}, "personal preferences"},
    {"User works at Hollivex", "Elvary works as a software engineer at Hollivex company",
     {"work", "Hollivex", "software engineer", "job"}, "employment"},
    {"User prefers dark mode", "Elvary prefers using dark mode theme in applications",
     {"dark mode", "theme", "preferences", "UI"}, "UI preferences"},
};

// The docstrings in bind_checks state how many queries and samples there are, so changing the
// length of these tables means changing that text too.
const char* const kKeywordQueries[] = {"Python programming", "What is Elvary's favorite color?",
                                       "dark mode preferences", "Where does Elvary work?"};
const char* const kHybridQueries[] = {"user's programming language preference", "personal details about the user",
                                      "what theme does the user like", "employment information"};

// A sample as the map the script keeps: "content", "lossless_restatement",
// "keywords", "topic", in this order (a new one on every call).
nb::dict sample_map(const Sample& s) {
    nb::dict d;
    d["content"] = str_of(s.content);
    d["lossless_restatement"] = str_of(s.restatement);
    nb::list keywords;
    for (const char* k : s.keywords) keywords.append(str_of(k));
    d["keywords"] = keywords;
    d["topic"] = str_of(s.topic);
    return d;
}

// The parts given to say are joined as Python strings, so a counter has to become a str first.
nb::str number(size_t i) { return str_of(std::to_string(i).c_str()); }

// Stands in for a score the hit lacks: it prints as "0.000" and counts as false when hybrid_search
// picks its line format.
nb::object zero() { return nb::int_(0); }

// hit.get("lossless_restatement", "")[:50]
nb::object restatement(nb::handle hit) { return cut(br::get_or(hit, "lossless_restatement", nb::str("")), 50); }

void query_line(nb::handle g, nb::handle query) { say(g, {str_of("\n  Query: '"), query, str_of("'")}); }

// Creates the store through whatever LocalWendrel names at call time and returns it, so that it
// can be handed to the other checks. Nothing is caught here: a failing constructor or add_memory
// ends the check with that error, and samples added before it stay in the store.
nb::object store_test_wendrel(nb::handle g) {
    banner(g, "Test 1: Memory Store with Vector Search");
    nb::object store = lookup(g, "LocalWendrel")("root_path"_a = kScratch, "enable_vectors"_a = true);
    say(g, str_of("✓ Memory store created"));
    say(g, {str_of("  Root path: "), br::text_form(store.attr("root_path"))});
    say(g, {str_of("  Vectors enabled: "), br::text_form(store.attr("enable_vectors"))});

    nb::list samples;
    // All maps are built before the first is stored, since the line below prints their number.
    for (const Sample& s : kSamples) samples.append(sample_map(s));
    say(g, {str_of("\n  Adding "), number(nb::len(samples)), str_of(" test memories...")});
    nb::object add = store.attr("add_memory");
    for (nb::handle mem : samples) {
        nb::object id = add("agent_id"_a = lookup(g, "TEST_AGENT_ID"), "content"_a = mem["content"],
                            "lossless_restatement"_a = mem["lossless_restatement"], "keywords"_a = mem["keywords"],
                            "topic"_a = mem["topic"]);
        // Only the first eight characters of the id are shown, so "abcdefghijkl" gives
        // "abcdefgh... - " and then the topic. An id that cannot be sliced raises here, after its
        // memory was added.
        say(g, {str_of("  ✓ Added: "), br::text_form(cut(id, 8)), str_of("... - "), br::text_form(mem["topic"])});
    }
    return store;
}

// Unlike the hybrid check this one catches nothing, so an error in one query also skips the
// queries after it.
void keyword_search(nb::handle g, nb::handle store) {
    banner(g, "Test 2: Keyword Search");
    for (const char* q : kKeywordQueries) {
        nb::str query = str_of(q);
        query_line(g, query);
        nb::object results = store.attr("search_memory")(lookup(g, "TEST_AGENT_ID"), query, "top_k"_a = 3);
        // Tests truth rather than length, so None is treated like an empty list.
        if (!br::truthy(results)) {
            say(g, str_of("    No results found"));
            continue;
        }
        size_t i = 0;
        for (nb::handle hit : results) {
            // The restatement is cut to 50 characters and the dots follow even when nothing was
            // cut. "Elvary works as a software engineer at Hollivex company" has 55 characters and
            // ends in "Hollivex co...".
            nb::object text = restatement(hit);
            nb::object score = br::get_or(hit, "score", zero());
            // The counter is raised before it is printed, so a first hit scored 0.5 starts with
            // "1. [0.500]".
            say(g, {str_of("    "), number(++i), str_of(". ["), fixed3(score), str_of("] "), br::text_form(text),
                    str_of("...")});
        }
    }
}

// Each query runs inside its own catch_ordinary, so a query that fails that way is reported and
// the loop goes on with the next. Lines printed for earlier hits of the failing query remain.
void hybrid_search(nb::handle g, nb::handle store) {
    banner(g, "Test 3: Hybrid Search (Semantic + Keyword)");
    for (const char* q : kHybridQueries) {
        nb::str query = str_of(q);
        query_line(g, query);
        nb::object failure = br::catch_ordinary([&] {
            nb::object results =
                store.attr("hybrid_search_memory")(lookup(g, "TEST_AGENT_ID"), query, "top_k"_a = 3);
            if (!br::truthy(results)) {
                say(g, str_of("    No results found"));
                // Leaves only the lambda, so the loop moves on to the next query.
                return;
            }
            size_t i = 0;
            for (nb::handle hit : results) {
                ++i;
                nb::object text = restatement(hit);
                nb::object hybrid = br::get_or(hit, "hybrid_score", zero());
                nb::object semantic = br::get_or(hit, "semantic_score", zero());
                nb::object keyword = br::get_or(hit, "keyword_score", zero());
                // A hybrid score that is missing, None or zero selects the fallback line. With
                // scores 0.82, 0.9 and 0.5 the first hit prints "1. [H:0.820 S:0.900 K:0.500]";
                // without a hybrid score but with score 0.4 it prints "1. [score:0.400]" and ends
                // in "(keyword fallback)".
                if (br::truthy(hybrid)) {
                    say(g, {str_of("    "), number(i), str_of(". [H:"), fixed3(hybrid), str_of(" S:"), fixed3(semantic),
                            str_of(" K:"), fixed3(keyword), str_of("] "), br::text_form(text), str_of("...")});
                } else {
                    nb::object score = br::get_or(hit, "score", zero());
                    say(g, {str_of("    "), number(i), str_of(". [score:"), fixed3(score), str_of("] "),
                            br::text_form(text), str_of("... (keyword fallback)")});
                }
            }
        });
        // The handle is valid only when an exception was caught.
        if (failure.is_valid()) {
            // Must be a named object declared before the prints: it lasts to the end of this
            // block, so an error raised while reporting gets the failure as its context.
            Handling handling(failure);
            say(g, {str_of("    Error: "), br::text_form(failure)});
            say(g, str_of("    (Hybrid search may require numpy and a working embedding API)"));
        }
    }
}

// Fetching the statistics and printing them share one catch, so a result that cannot be turned
// into text is reported like a failed call.
void vector_stats(nb::handle g, nb::handle store) {
    banner(g, "Test 4: Vector Statistics");
    nb::object failure = br::catch_ordinary([&] {
        nb::object stats = store.attr("get_vector_stats")(lookup(g, "TEST_AGENT_ID"));
        say(g, {str_of("  Vector stats: "), br::text_form(stats)});
    });
    if (failure.is_valid()) {
        Handling handling(failure);
        say(g, {str_of("  Error getting stats: "), br::text_form(failure)});
    }
}

}  // namespace

void bind_checks(nb::module_& m) {
    // Each bound function captures this reference to the module's dict and looks names up in it
    // when called, so replacing a module attribute later takes effect.
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    m.def(
        "test_wendrel_with_vectors", [g]() { return store_test_wendrel(g); },
        nb::sig("def test_wendrel_with_vectors() -> LocalWendrel"),
        "Create the scratch store with vectors enabled and add the five sample memories; the store.");
    // With .none() a None store passes argument conversion and fails only at the method lookup,
    // after the banner is printed. The same lookup in the hybrid and statistics checks happens
    // inside catch_ordinary.
    m.def(
        "test_keyword_search", [g](nb::handle store) { keyword_search(g, store); }, "store"_a.none(),
        nb::sig("def test_keyword_search(store: LocalWendrel) -> None"),
        "Print the store's keyword search results for the four keyword queries.");
    m.def(
        "test_hybrid_search", [g](nb::handle store) { hybrid_search(g, store); }, "store"_a.none(),
        nb::sig("def test_hybrid_search(store: LocalWendrel) -> None"),
        "Print the store's hybrid search results for the four hybrid queries, reporting a failure per query.");
    m.def(
        "test_vector_stats", [g](nb::handle store) { vector_stats(g, store); }, "store"_a.none(),
        nb::sig("def test_vector_stats(store: LocalWendrel) -> None"),
        "Print the store's vector statistics for the test agent.");
}

}  // namespace brivane::grisby
