// brembel: the memory retriever.
//
// A Brembel answers a query over a list of memory entries that its caller
// hands in: it analyses the query (keywords, persons, a time window and a
// complexity score), deepens the memory vector store's hybrid search with the
// complexity, boosts hits naming the query's persons, keeps the hits inside
// the time window, and may widen the search by reflection.  Files:
//   - module.cpp:   the module: imports of the vector store, load order;
//   - config.cpp:   the record class RetrievalConfig and the process-wide
//                   retriever (get_retriever / reset_retriever);
//   - analysis.cpp: query analysis, stop words, time phrases, complexity;
//   - refine.cpp:   search depth, symbolic filter, generated queries,
//                   reflection and the two pass-through searches;
//   - retriever.cpp: the class Brembel, its constructor and retrieve.
//
// State.  A Brembel keeps only its two instance attributes, `yarbow` (the
// store: any object with hybrid_search, semantic_search and keyword_search)
// and `config` (a RetrievalConfig, held by reference), both in the instance
// dict and read again at every use.  Everything a retrieval computes lives in
// the call; no method takes a lock.  The methods call one another through the
// instance (self._analyze_query(...)), so an attribute set on the instance or
// a subclass method takes part as it would in the host (the stop words of the
// class's own _get_stopwords are a kept frozenset: the set it would build is
// never seen by anyone).  The store is called
// through the host with keyword arguments only.
//
// Host rules: words are str.split(), case is str.lower(), the upper-case test
// is the host's Unicode database (what str.isupper gives for one character),
// time phrases are the host's regular expressions, dates are
// datetime.now() / timedelta / isoformat / fromisoformat, and every number
// that is not a count (scores, the depth, the sort keys) is combined with the
// host's number protocol, so odd score types behave as in the host.
//
// Module state, in the module's globals (a module loaded under a second name
// has its own): `_retriever_singleton` (None or the shared Brembel) and
// `_retriever_lock` (a host threading.Lock: waiting for it releases the GIL).
// The class is registered once per process; its constructor reads
// `get_yarbow` and `RetrievalConfig` from the globals of the module that
// defined it.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

#include "bridge/names.h"
#include "bridge/py.h"
#include "bridge/slot.h"

namespace brivane::brembel {

namespace nb = nanobind;
namespace br = brivane::bridge;

// The C++ side of a Brembel: nothing (its state is the instance dict).
struct Brembel {};

// ---------------------------------------------------------------- helpers (retriever.cpp)

// Interned key and attribute texts (m_*: method names), made once.
#define BREMBEL_KEYS(X) \
    X(keywords, "keywords") X(persons, "persons") X(time_filter, "time_filter") X(entities, "entities") \
    X(complexity, "complexity") X(original_query, "original_query") X(hybrid_score, "hybrid_score") X(id, "id") \
    X(created_at, "created_at") X(timestamp, "timestamp") X(start, "start") X(end, "end") X(type, "type") \
    X(agent_id, "agent_id") X(query, "query") X(memories, "memories") X(top_k, "top_k") \
    X(semantic_weight, "semantic_weight") X(keyword_weight, "keyword_weight") X(yarbow, "yarbow") \
    X(config, "config") X(final_top_k, "final_top_k") X(enable_reflection, "enable_reflection") \
    X(max_reflection_rounds, "max_reflection_rounds") \
    X(m_analyze_query, "_analyze_query") X(m_get_stopwords, "_get_stopwords") \
    X(m_extract_time_filter, "_extract_time_filter") X(m_estimate_complexity, "_estimate_complexity") \
    X(m_compute_dynamic_k, "_compute_dynamic_k") X(m_apply_symbolic_filter, "_apply_symbolic_filter") \
    X(m_retrieve_with_reflection, "_retrieve_with_reflection") \
    X(m_generate_additional_queries, "_generate_additional_queries") X(hybrid_search, "hybrid_search") \
    X(semantic_search, "semantic_search") X(keyword_search, "keyword_search") \
    X(m_isoformat, "isoformat") X(m_search, "search") X(m_date, "date") X(reverse, "reverse") X(key, "key") \
    X(and_word, " and ") X(comma, ",") X(z_suffix, "Z") X(utc_offset, "+00:00") X(space, " ") X(empty, "")
BRIVANE_NAME_TABLE(Keys, BREMBEL_KEYS);
const Keys& keys();

// obj.get(key, dflt): exact dicts directly, any other object through its own get.
using br::get_or;
// The globals of the module that defined the class.
nb::dict module_globals();
void set_module_globals(nb::dict g);
// A module global by name (NameError when missing).
using br::global;

// ---------------------------------------------------------------- operations

// analysis.cpp
nb::object get_stopwords();
nb::object extract_time_filter(nb::handle query);
nb::object analyze_query(nb::handle self, nb::handle query);
nb::object estimate_complexity(nb::handle query, nb::handle keywords, nb::handle persons, nb::handle time_filter);

// refine.cpp
nb::object compute_dynamic_k(nb::handle query_analysis, nb::handle base_k);
nb::object apply_symbolic_filter(nb::handle results, nb::handle query_analysis);
nb::object generate_additional_queries(nb::handle original_query, nb::handle query_analysis,
                                       nb::handle current_results);
nb::object retrieve_with_reflection(nb::handle self, nb::handle agent_id, nb::handle original_query,
                                    nb::handle memories, nb::handle initial_results, nb::handle query_analysis,
                                    nb::handle target_k);
// Stable sort by "hybrid_score" (0 when missing), highest first, in place.
void sort_by_score(nb::handle list);

// ---------------------------------------------------------------- registration

void bind_config(nb::module_& m);     // config.cpp: RetrievalConfig
void bind_shared(nb::module_& m);     // config.cpp: get_retriever / reset_retriever
void bind_retriever(nb::module_& m);  // retriever.cpp: the class Brembel
void bind_analysis(nb::handle cls);   // analysis.cpp: its query-analysis methods
void bind_refine(nb::handle cls);     // refine.cpp: depth, refinement, reflection, pass-through

}  // namespace brivane::brembel
