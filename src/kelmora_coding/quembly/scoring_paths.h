// The two paths of a search (scoring.h): the kept path over the coding
// store's kept list, and the host path over any objects.
#pragma once

#include <memory>

#include "scoring.h"
#include "shared/kept_contexts.h"

namespace brivane::quembly::scoring {

// ------------------------------------------------------------ host path (scoring_host.cpp)

// What the host path holds for one search.
struct HostSearch {
    TextArena arena;                      // the candidates' texts
    nb::list holders;                     // each file's chunks as read, alive for the search
    std::vector<nb::object> row_sources;  // per candidate: its vector while it waits to be copied
};

// The candidates of `contexts`, each chunk read in the host's order.
void host_candidates(nb::handle self, const QueryAnalysis& qa, nb::handle contexts, const FileFilter& filter,
                     nb::handle all_vectors, HostSearch& hs, CandidateSet& cs);
void host_match_keywords(const QueryAnalysis& qa, const HostSearch& hs, CandidateSet& cs, KeywordMatches& km);
// Vectors copied block by block with the GIL, scored and mixed without it.
void host_score(const QueryAnalysis& qa, const KeywordMatches& km, CandidateSet& cs, HostSearch& hs,
                const IdfWeights& idf);

// ------------------------------------------------------------ kept path (scoring_kept.cpp)

struct KeptSearchData;  // what is derived from a kept list's chunks, kept with it
struct KeptSearch;      // what the kept path holds for one search

// The kept data of `kc` (built when missing); null when a record or chunk has
// a shape only the host path reads (it raises where the host raises).
std::shared_ptr<KeptSearchData> kept_data_for(const shared::KeptContexts& kc);

struct KeptSearchDeleter {
    void operator()(KeptSearch* k) const;
};
using KeptSearchPtr = std::unique_ptr<KeptSearch, KeptSearchDeleter>;

// The candidates of the kept data, vectors from kept rows where the vector
// store still holds the same list with the same items.
KeptSearchPtr kept_candidates(const QueryAnalysis& qa, std::shared_ptr<KeptSearchData> data, const FileFilter& filter,
                              nb::handle all_vectors, CandidateSet& cs);
void kept_match_keywords(const QueryAnalysis& qa, const KeptSearch& ks, CandidateSet& cs, KeywordMatches& km);
// Every row is ready: dot products and the mix in one pass without the GIL.
void kept_score(const QueryAnalysis& qa, const KeywordMatches& km, CandidateSet& cs, const KeptSearch& ks,
                const IdfWeights& idf);

}  // namespace brivane::quembly::scoring
