// The agents' file-context lists kept parsed for the retriever (see
// shared/kept_contexts.h).
//
// A search reads an agent's whole list; parsing it is most of a search's cost.
// The store keeps, per agent, the parsed list tied to the stamp of the file it
// came from, so repeated searches read nothing while the file is unchanged.
// When the file changed (through this instance or any other writer), the list
// is rebuilt from the member cache: a record whose text is unchanged keeps its
// parse, the others are parsed again.
//
// Bounded: the lists of the most recently searched agents, up to kBudget bytes
// of file text in all (the agent just searched is always kept), and at most
// kMaxAgents of them (each pins one open file through its stamp).
#include "store.h"

#include <string_view>

#include "bridge/json.h"
#include "bridge/own.h"

namespace brivane::drosk {

namespace br = brivane::bridge;

namespace {

constexpr size_t kBudget = size_t(256) << 20;
constexpr size_t kMaxAgents = 16;

// The store's `_load_agent_data`: the kept list stands for its result only
// when that operation is the class's own (bridge/own.h).
br::OwnOp k_load{"_load_agent_data"};

void evict(Store& s, const std::string& keep) {
    while (true) {
        size_t total = 0;
        for (auto& [dir, e] : s.kept)
            if (e->snap) total += e->snap->bytes;
        if (total <= kBudget && s.kept.size() <= kMaxAgents) return;
        auto oldest = s.kept.end();
        for (auto it = s.kept.begin(); it != s.kept.end(); ++it)
            if (it->first != keep && (oldest == s.kept.end() || it->second->last_use < oldest->second->last_use))
                oldest = it;
        if (oldest == s.kept.end()) return;
        s.kept.erase(oldest);
    }
}

// Rebuild the kept list from the member cache `c` (which matches the file), or
// from `parsed`, the file's list when it was just read and parsed.
void rebuild(KeptEntry& k, MemberCache& c, nb::handle parsed) {
    auto snap = std::make_shared<shared::KeptContexts>();
    std::unordered_map<std::string_view, size_t> old_at;  // built on the first miss
    bool indexed = false;
    const std::vector<std::string>& old = k.texts;
    size_t bytes = 2;
    for (size_t i = 0; i < c.items.size(); ++i) {
        const std::string& text = c.items[i];
        bytes += text.size() + 2;
        nb::object rec;
        size_t at = npos;
        if (k.snap && i < old.size() && old[i] == text) {
            at = i;
        } else if (k.snap) {
            if (!indexed) {
                for (size_t j = 0; j < old.size(); ++j) old_at.emplace(old[j], j);
                indexed = true;
            }
            auto it = old_at.find(text);
            if (it != old_at.end()) at = it->second;
        }
        if (at != npos) rec = nb::borrow(PyList_GET_ITEM(k.snap->list.ptr(), static_cast<Py_ssize_t>(at)));
        else if (parsed.is_valid()) rec = nb::borrow(PyList_GET_ITEM(parsed.ptr(), static_cast<Py_ssize_t>(i)));
        else rec = parse_record(text);
        snap->list.append(rec);
    }
    snap->bytes = bytes;
    k.texts = c.items;
    k.snap = std::move(snap);
}

std::shared_ptr<const shared::KeptContexts> kept_contexts(PyObject* store, PyObject* agent_id) {
    if (!k_load.reached_by(store)) return nullptr;
    Store& s = store_of(store);
    std::string dir = agent_dir(s, agent_id);
    br::StoreLock::Guard g(*s.lock);
    ensure_agent(s, dir);
    MemberCache* c = nullptr;
    nb::object parsed;
    try {
        c = &contexts_sync(s, dir, &parsed);
    } catch (nb::python_error&) {
        return nullptr;  // `_load_agent_data` raises it (or hands out what is there)
    } catch (std::exception&) {
        return nullptr;
    }
    std::unique_ptr<KeptEntry>& slot = s.kept[dir];
    if (!slot) slot = std::make_unique<KeptEntry>();
    KeptEntry& k = *slot;
    k.last_use = ++s.kept_clock;
    std::string path = join_path(dir, "file_contexts.json");
    if (!(k.snap && k.stamp.matches(path))) {
        try {
            if (parsed.is_valid() && static_cast<size_t>(PyList_GET_SIZE(parsed.ptr())) != c->items.size())
                parsed = nb::object();  // not the list the members were made from
            rebuild(k, *c, parsed);
        } catch (...) {
            s.kept.erase(dir);
            throw;
        }
        k.stamp.capture(path);
    }
    std::shared_ptr<const shared::KeptContexts> out = k.snap;
    evict(s, dir);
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
