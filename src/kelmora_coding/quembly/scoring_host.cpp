// The host path of a search: the file contexts as `_load_agent_data` returns
// them (any objects), every chunk read in the order the host reads it, so a
// bad chunk fails with the host's error at the same point; vectors copied
// block by block with the GIL held and scored without it.
#include "scoring_paths.h"

#include "bridge/args.h"
#include "bridge/py.h"

namespace brivane::quembly::scoring {

namespace br = brivane::bridge;
using br::get_or;

namespace {

// Words matched through the query's term tables, parts decomposed as needed.
struct HostMatcher final : WordMatcher {
    const QueryTerms& terms;
    const TextArena& arena;
    explicit HostMatcher(const QueryTerms& t, const TextArena& a) : terms(t), arena(a) {}

    template <class F>
    void parts_of(const TokenText& t, std::string_view src, std::vector<std::string>& scratch, F&& each) const {
        if (t.parts_given) {
            for (uint32_t p = 0; p < t.n_parts; ++p) each(arena.view(arena.parts[t.parts_at + p]));
            return;
        }
        scratch.clear();
        decompose_ascii(src, scratch);
        for (const auto& p : scratch) each(std::string_view(p));
    }

    void match(size_t, const Candidate& c, WordMasks& m) const override {
        for (uint32_t k = c.keywords_at; k < c.keywords_at + c.n_keywords; ++k) {
            const TokenText& t = arena.keywords[k];
            uint32_t i = terms.find(arena.view(t.lower));
            set_bit(m.bag, i);
            set_bit(m.text, i);
            parts_of(t, arena.view(t.stored), *m.scratch, [&](std::string_view p) { set_bit(m.text, terms.find(p)); });
        }
        if (!terms.word_index.empty()) {
            word_runs(c.view(c.summary), [&](std::string_view w) { set_bit(m.summary, terms.find_word(w)); });
            word_runs(c.view(c.content), [&](std::string_view w) { set_bit(m.content, terms.find_word(w)); });
        }
        std::string_view name = c.view(c.name.lower);
        m.name_term = terms.find(name);
        parts_of(c.name, name, *m.scratch, [&](std::string_view p) { m.name_parts->push_back(terms.find(p)); });
    }
};

}  // namespace

void host_candidates(nb::handle self, const QueryAnalysis& qa, nb::handle contexts, const FileFilter& filter,
                     nb::handle all_vectors, HostSearch& hs, CandidateSet& cs) {
    const Keys& K = keys();
    TextArena& arena = hs.arena;
    nb::handle empty_list = empty_sequence();
    for_each_item(contexts, [&](nb::handle ctx) {
        nb::object fp = get_or(ctx, K.file_path, K.empty);
        if (filter.any() && !filter.passes(fp)) return;
        uint32_t file = static_cast<uint32_t>(nb::len(cs.files));
        cs.files.append(fp);
        // The chunks as they are now, kept alive for the whole search.
        nb::object chunks = get_or(ctx, K.chunks, empty_list);
        nb::object held = br::owned(PySequence_List(chunks.ptr()));
        hs.holders.append(held);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
            Candidate c;
            c.chunk = PyList_GET_ITEM(held.ptr(), i);
            c.file = file;
            cs.list.push_back(c);
        }
    });
    const size_t n = cs.list.size();
    hs.row_sources.resize(n);

    // The text bag of every chunk, in the host's order (keywords, summary,
    // content, name per chunk).
    nb::object bag_fn = self.attr("_get_chunk_text_bag");
    const bool decompose_replaced = !own_decompose().reached_by(self);
    // With a replaced bag or decomposition the bag comes from the host's call.
    const bool bag_by_call = !own_text_bag().reached_by(self) || decompose_replaced;
    for (Candidate& c : cs.list) {
        nb::handle chunk(c.chunk);
        if (bag_by_call) {
            nb::object bag = bag_fn(chunk);
            c.bag_given = true;
            c.bag_at = static_cast<uint32_t>(arena.bag_terms.size());
            // Membership of each original keyword in the returned bag.
            size_t t = 0;
            for_each_item(qa.original_keywords, [&](nb::handle term) {
                int in = PySequence_Contains(bag.ptr(), term.ptr());
                if (in < 0) throw nb::python_error();
                if (in) arena.bag_terms.push_back(static_cast<uint32_t>(t));
                ++t;
            });
            c.n_bag = static_cast<uint32_t>(arena.bag_terms.size()) - c.bag_at;
            continue;
        }
        if (!PyDict_CheckExact(chunk.ptr())) br::raise_arg_type("chunk", "dict", chunk);
        extract_texts(arena, c, chunk, true, true);
    }

    // The scoring loop, as far as it reads the chunk: the vector lookup, the
    // texts, the keywords' parts, the type and the lines.
    for (size_t ci = 0; ci < n; ++ci) {
        Candidate& c = cs.list[ci];
        nb::handle chunk(c.chunk);
        // The vector, under the hash or else the embedding id.
        nb::object key = get_or(chunk, K.hash_id, Py_None);
        int kt = PyObject_IsTrue(key.ptr());
        if (kt < 0) throw nb::python_error();
        if (!kt) {
            key = get_or(chunk, K.embedding_id, Py_None);
            kt = PyObject_IsTrue(key.ptr());
            if (kt < 0) throw nb::python_error();
        }
        if (kt) classify_vector(qa, get_or(all_vectors, key.ptr(), Py_None), c, hs.row_sources[ci]);
        // The chunk's words, when the bag came from the host's call.
        if (c.bag_given) extract_texts(arena, c, chunk, !decompose_replaced, false);
        nb::object ctype = get_or(chunk, K.type, K.empty);
        bool type_is_str;
        c.type = lower_any(arena, ctype, type_is_str);
        c.type_is_str = type_is_str;
        if (decompose_replaced) {
            nb::object name_low = br::lower(get_or(chunk, K.name, K.empty));
            arena.give_parts_of(c.name, qa.decompose(name_low));
            size_t k = c.keywords_at;
            for_each_item(get_or(chunk, K.keywords, empty_list), [&](nb::handle kw) {
                if (k < c.keywords_at + c.n_keywords) arena.give_parts_of(arena.keywords[k++], qa.decompose(kw));
            });
        } else {
            if (c.name_refused) br::raise_arg_type("token", "str", br::lower(get_or(chunk, K.name, K.empty)));
            if (c.keyword_refused) {
                for_each_item(get_or(chunk, K.keywords, empty_list), [&](nb::handle kw) {
                    if (!PyUnicode_CheckExact(kw.ptr())) br::raise_arg_type("token", "str", kw);
                });
            }
        }
        // The lines.
        if (qa.has_lines) {
            nb::object start = get_or(chunk, K.start_line, nb::int_(0));
            nb::object end = get_or(chunk, K.end_line, nb::int_(0));
            int o1 = 0, o2 = 0;
            long long s = PyLong_Check(start.ptr()) ? PyLong_AsLongLongAndOverflow(start.ptr(), &o1) : 0;
            long long e = PyLong_Check(end.ptr()) ? PyLong_AsLongLongAndOverflow(end.ptr(), &o2) : 0;
            if (PyErr_Occurred()) throw nb::python_error();
            if (qa.lines_native && PyLong_Check(start.ptr()) && PyLong_Check(end.ptr()) && !o1 && !o2) {
                c.start = s;
                c.end = e;
            } else {
                c.line_boost_given = true;
                c.line_boost = host_line_boost(start, end, qa.line_numbers);
            }
        }
    }
    // The arena no longer grows: the candidates' texts are read from it.
    for (Candidate& c : cs.list) c.texts = arena.text.data();
    cs.bag_terms = &arena.bag_terms;
}

void host_match_keywords(const QueryAnalysis& qa, const HostSearch& hs, CandidateSet& cs, KeywordMatches& km) {
    match_keywords(qa, cs, HostMatcher(qa.terms, hs.arena), km);
}

void host_score(const QueryAnalysis& qa, const KeywordMatches& km, CandidateSet& cs, HostSearch& hs,
                const IdfWeights& idf) {
    const size_t n = cs.list.size();
    constexpr size_t kBlock = 256;
    std::vector<double> buf, one;
    std::vector<size_t> offs(kBlock), lens(kBlock);
    std::vector<double> dots(kBlock), mags(kBlock);
    for (size_t b = 0; b < n; b += kBlock) {
        size_t e = std::min(n, b + kBlock);
        buf.clear();
        for (size_t ci = b; ci < e; ++ci) {
            Candidate& c = cs.list[ci];
            offs[ci - b] = buf.size();
            lens[ci - b] = 0;
            if (c.vector != VectorScore::row) continue;
            if (float_list(hs.row_sources[ci], one)) {
                buf.insert(buf.end(), one.begin(), one.end());
                lens[ci - b] = one.size();
            } else {
                c.vector = VectorScore::given;
                c.vector_score = host_cosine(qa.query_vector, hs.row_sources[ci]);
            }
            hs.row_sources[ci] = nb::object();
        }
        without_gil([&] {
            for (size_t ci = b; ci < e; ++ci) {
                if (cs.list[ci].vector != VectorScore::row) continue;
                const double* row = buf.data() + offs[ci - b];
                mags[ci - b] = magnitude(row, lens[ci - b]);
                dots[ci - b] = dot_product(qa.vector.data(), row, std::min(qa.vector.size(), lens[ci - b]));
            }
            mix(qa, km, cs, b, e, idf, dots.data(), mags.data());
        });
    }
}

}  // namespace brivane::quembly::scoring
