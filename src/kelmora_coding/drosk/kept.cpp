// The agents' file-context lists kept parsed for the retriever (see
// shared/kept_contexts.h).
//
// A search reads an agent's whole list; parsing it is most of a search's cost.
// The store keeps, per agent, the parsed list tied to the stamp of the file it
// came from, so repeated searches read nothing while the file is unchanged.
// When the file changed (through this instance or any other writer), the list
// is rebuilt from the member cache: a record whose text is unchanged keeps its
// parse, the others are parsed again, and what the retriever derived from the
// old list is handed to the new one.
//
// Bounded: everything kept for code search in one store (the agents' member
// caches, their parsed lists and what the retriever derives from them) stays
// within kCodeSearchBudget bytes, least recently used agents dropped first;
// an agent in use (and so the one just searched) is always kept.  At most
// kMaxAgents agents are kept (a stamp holds no file open): the budget counts
// bytes, and many small agents would otherwise grow the table without bound,
// which every trim scans for the least recently used.
// A parsed list is counted by its objects' sizes, each record's once when
// it is parsed.
#include "store.h"

#include <algorithm>
#include <string_view>

#include "bridge/json.h"
#include "bridge/fast_path.h"
#include "bridge/internals.h"
#include "bridge/own.h"
#include "shared/tasks.h"

namespace brivane::drosk {

namespace br = brivane::bridge;
namespace in = brivane::bridge::internals;

namespace {

constexpr size_t kMaxAgents = 64;

// The store's `_load_agent_data`: the kept list stands for its result only
// when that operation is the class's own (bridge/own.h).
br::OwnOp k_load{"_load_agent_data"};
br::FastPath k_kept{"drosk.kept_contexts"};

// ---------------------------------------------------------------- counting

// A string's memory: the object, and its heap block with the allocator's header.
size_t string_bytes(const std::string& t) { return sizeof(std::string) + (t.capacity() > 15 ? t.capacity() + 17 : 0); }

size_t contexts_bytes(const MemberCache& c) {
    size_t b = sizeof(MemberCache) + c.items.capacity() * sizeof(std::string) +
               c.keys.capacity() * sizeof(std::optional<std::string>) + c.value_at.capacity() * sizeof(size_t) +
               c.pos.size() * 64;
    for (const std::string& t : c.items) b += string_bytes(t) - sizeof(std::string);
    for (const auto& k : c.keys)
        if (k) b += string_bytes(*k) - sizeof(std::string);
    return b;
}

// The memory of a parsed JSON value: its objects, each rounded up to the
// allocator's 16 bytes (keys of maps are shared by the parser's memo and not
// counted; None, booleans and small integers are shared by the host).
// Values nested deeper than a few hundred levels are not counted.
size_t parse_bytes(PyObject* o, int depth = 0) {
    auto round = [](size_t n) { return (n + 15) & ~size_t(15); };
    if (PyUnicode_Check(o))
        return round(in::kAsciiStrHead + 1 + static_cast<size_t>(PyUnicode_GET_LENGTH(o)) * PyUnicode_KIND(o) +
                     (PyUnicode_IS_ASCII(o) ? 0 : in::kCompactStrExtra));
    if (PyFloat_Check(o)) return round(in::kFloatSize);
    if (PyLong_Check(o)) return round(32);
    if (depth > 300) return 0;
    if (PyList_Check(o)) {
        size_t b = round(in::kListHead + 16) + round(in::list_allocated(o) * sizeof(PyObject*));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) b += parse_bytes(PyList_GET_ITEM(o, i), depth + 1);
        return b;
    }
    if (PyDict_Check(o)) {
        // The object, its table of hashes, keys and values (about 1.5 slots an entry, at least 8).
        const size_t n = static_cast<size_t>(PyDict_GET_SIZE(o));
        size_t slots = 8;
        while (slots * 2 < n * 3) slots *= 2;
        size_t b = round(in::kDictHead + 16) + round(48 + slots + slots * 2 / 3 * 3 * sizeof(PyObject*));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(o, &pos, &k, &v)) b += parse_bytes(v, depth + 1);
        return b;
    }
    return 0;
}

size_t agent_bytes(AgentKept& a, bool in_use) {
    if (!a.counted) {
        a.contexts_bytes = contexts_bytes(a.contexts);
        a.counted = !in_use;  // a use under way may still change it
    }
    size_t b = sizeof(AgentKept) + a.contexts_bytes + a.list.bytes;
    if (a.list.snap) b += a.list.snap->derived_bytes();
    return b;
}

}  // namespace

void trim_kept(Store& s) {
    std::vector<std::shared_ptr<AgentKept>> dropped;  // freed after the table is done with
    size_t total = 0;
    for (auto& [dir, a] : s.kept_agents) total += agent_bytes(*a, a.use_count() > 1);
    while (total > kCodeSearchBudget || s.kept_agents.size() > kMaxAgents) {
        auto oldest = s.kept_agents.end();
        for (auto it = s.kept_agents.begin(); it != s.kept_agents.end(); ++it)
            if (it->second.use_count() == 1 && (oldest == s.kept_agents.end() || it->second->last_use < oldest->second->last_use))
                oldest = it;
        if (oldest == s.kept_agents.end()) break;  // every one left is in use
        total -= std::min(total, agent_bytes(*oldest->second, false));
        dropped.push_back(std::move(oldest->second));
        s.kept_agents.erase(oldest);
    }
}

namespace {

// A record text's hash from its length and a few samples of it (texts are
// compared whole on a match): indexing every old record costs little however
// long the records are.
struct SampledHash {
    size_t operator()(std::string_view t) const {
        constexpr size_t piece = 64;
        if (t.size() <= 4 * piece) return std::hash<std::string_view>{}(t);
        size_t h = std::hash<size_t>{}(t.size());
        for (size_t at : {size_t(0), t.size() / 3, 2 * t.size() / 3, t.size() - piece})
            h = h * 1000003u ^ std::hash<std::string_view>{}(t.substr(at, piece));
        return h;
    }
};

// Which of the records `now` are the same as the old ones at their place,
// compared on the pool's workers.
std::vector<char> same_in_place(const std::vector<std::string>& old, const std::vector<std::string>& now) {
    std::vector<char> same(now.size(), 0);
    const size_t common = std::min(old.size(), now.size());
    constexpr size_t per_task = 8;
    shared::run_blocks(common, per_task, shared::core_helpers(), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) same[i] = old[i] == now[i];
    });
    return same;
}

// Rebuild the kept list from the member cache `c` (which matches the file), or
// from `parsed`, the file's list when it was just read and parsed, reusing
// the old records of the texts that did not change (`same_place`:
// same_in_place of the old texts and `c`'s, when there is an old list).
void rebuild(KeptEntry& k, MemberCache& c, nb::handle parsed, const std::vector<char>& same_place) {
    auto snap = std::make_shared<shared::KeptContexts>();
    std::vector<size_t> sizes;
    sizes.reserve(c.items.size());
    std::unordered_map<std::string_view, size_t, SampledHash> old_at;  // built on the first miss
    bool indexed = false;
    std::vector<std::string>& old = k.texts;
    std::vector<size_t> source(c.items.size(), npos);  // the old record each one is
    size_t bytes = 2;
    for (size_t i = 0; i < c.items.size(); ++i) {
        const std::string& text = c.items[i];
        bytes += text.size() + 2;
        nb::object rec;
        size_t at = npos;
        if (k.snap && same_place[i]) {
            at = i;
        } else if (k.snap) {
            if (!indexed) {
                for (size_t j = 0; j < old.size(); ++j) old_at.emplace(old[j], j);
                indexed = true;
            }
            auto it = old_at.find(text);
            if (it != old_at.end()) at = it->second;
        }
        source[i] = at;
        if (at != npos) {
            rec = nb::borrow(PyList_GET_ITEM(k.snap->list.ptr(), static_cast<Py_ssize_t>(at)));
            sizes.push_back(k.parse_bytes[at]);
        } else {
            if (parsed.is_valid()) rec = nb::borrow(PyList_GET_ITEM(parsed.ptr(), static_cast<Py_ssize_t>(i)));
            else rec = parse_record(text);
            sizes.push_back(parse_bytes(rec.ptr()));
        }
        snap->list.append(rec);
    }
    snap->bytes = bytes;
    // What the retriever derived from the old list goes to the new one (it
    // carries over what it derived from the records that did not change).
    if (k.snap) snap->inherit(*k.snap);
    // The texts as now: an unchanged one is moved over from the old texts
    // (once: a second record of the same text is copied), the others copied.
    old_at.clear();
    std::vector<std::string> texts(c.items.size());
    std::vector<char> moved(old.size(), 0);
    for (size_t i = 0; i < c.items.size(); ++i) {
        const size_t at = source[i];
        if (at != npos && !moved[at]) {
            texts[i] = std::move(old[at]);
            moved[at] = 1;
        } else {
            texts[i] = c.items[i];
        }
    }
    k.texts = std::move(texts);
    k.parse_bytes = std::move(sizes);
    k.bytes = sizeof(shared::KeptContexts) + in::kListHead + 16 + in::list_allocated(snap->list.ptr()) * sizeof(PyObject*);
    for (size_t b : k.parse_bytes) k.bytes += b;
    k.bytes += k.texts.capacity() * sizeof(std::string) + k.parse_bytes.capacity() * sizeof(size_t);
    for (const std::string& t : k.texts) k.bytes += string_bytes(t) - sizeof(std::string);
    k.snap = std::move(snap);
}

std::shared_ptr<const shared::KeptContexts> kept_contexts(PyObject* store, PyObject* agent_id) {
    if (!k_load.reached_by(store) || !k_kept.open()) return nullptr;
    Store& s = store_of(store);
    std::string dir = agent_dir(s, agent_id);
    br::StoreLock::Guard g(*s.lock);
    ensure_agent(s, dir);
    std::shared_ptr<AgentKept> a = s.agent(dir);  // held (and so kept) until the budget is checked
    ContextsPin pin;
    nb::object parsed;
    try {
        pin = contexts_sync(s, dir, &parsed);
    } catch (nb::python_error&) {
        return nullptr;  // `_load_agent_data` raises it (or hands out what is there)
    } catch (std::exception&) {
        return nullptr;
    }
    KeptEntry& k = a->list;
    std::string path = join_path(dir, "file_contexts.json");
    if (!(k.snap && k.stamp.matches(path))) {
        const std::vector<char> same_place =
            k.snap ? same_in_place(k.texts, pin->items) : std::vector<char>(pin->items.size(), 0);
        if (k.snap && k.texts.size() == pin->items.size() &&
            std::all_of(same_place.begin(), same_place.end(), [](char same) { return same != 0; })) {
            k.stamp.capture(path);  // rewritten with the same records: the kept list stands
        } else {
            try {
                if (parsed.is_valid() && static_cast<size_t>(PyList_GET_SIZE(parsed.ptr())) != pin->items.size())
                    parsed = nb::object();  // not the list the members were made from
                rebuild(k, *pin, parsed, same_place);
            } catch (...) {
                k.snap.reset();
                k.stamp.reset();
                k.texts.clear();
                k.parse_bytes.clear();
                k.bytes = 0;
                throw;
            }
            k.stamp.capture(path);
        }
    }
    std::shared_ptr<const shared::KeptContexts> out = k.snap;
    trim_kept(s);
    return out;
}

const shared::KeptContextsApi g_api{shared::kKeptContextsVersion, &kept_contexts};

}  // namespace

void bind_kept(nb::module_& m) {
    (void)m;
    k_load.record(nb::type<Store>());
    shared::publish_kept_contexts_api(&g_api);
}

}  // namespace brivane::drosk
