// What the coding folder view asks of the store: store one file context from
// its text, delete a file context by its id, and the agent's counts.
//
// Both writes hold the store lock from the read of the agent's list to its
// durable rewrite (and, for a deletion, the symbol index save).
#include "store.h"

#include "bridge/args.h"
#include "bridge/json.h"
#include "bridge/text.h"

#include <set>

namespace brivane::drosk {

namespace br = brivane::bridge;
using namespace nb::literals;

// Upsert the record of the normalised path with the text, its keywords and
// summary.  The content hash is the text hash the store takes of a file on
// disk (line ends read as LF), so a file with this text on disk reads fresh;
// the token estimate is a quarter of the text's length.  An existing record
// keeps its id, creation time, chunks and flow tree.
static nb::dict store_file_context(nb::handle self, nb::handle agent_id, nb::handle file_path, nb::handle content,
                                   nb::handle language, nb::handle session_id, nb::handle keywords,
                                   nb::handle content_summary) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    br::arg_str(content, "content");
    br::arg_str(language, "language");
    br::arg_str(session_id, "session_id");
    std::optional<nb::list> kw = br::arg_opt_list(keywords, "keywords");
    br::arg_str(content_summary, "content_summary");
    std::string dir = agent_dir(s, agent_id);

    std::string key = norm_key(file_path);
    nb::str norm = key_to_str(key);
    nb::object file_name = file_path.attr("rpartition")("/")[2];
    std::string bytes = br::utf8_of(content);
    std::string hash = without_gil([&] { return text_hash_bytes(bytes); });
    nb::int_ tokens(PyUnicode_GET_LENGTH(content.ptr()) / 4);
    nb::str ts(timestamp_now().c_str());

    br::StoreLock::Guard g(*s.lock);
    ensure_agent(s, dir);
    ContextsPin pin = contexts_sync(s, dir);
    MemberCache& c = *pin;
    size_t at = find_first(c, key);
    nb::object rec = at == npos ? nb::dict() : parse_record(c.items[at]);
    if (at == npos || !PyDict_Check(rec.ptr()) || PyDict_GetItemString(rec.ptr(), "id") == nullptr)
        rec["id"] = br::uuid4_str();
    rec["file_path"] = norm;
    rec["file_name"] = file_name;
    rec["content"] = content;
    rec["keywords"] = kw ? nb::object(*kw) : nb::object(nb::list());
    rec["content_summary"] = content_summary;
    set_context_fields(rec, language, agent_id, session_id, ts, tokens, hash);
    if (at == npos) {
        rec["created_at"] = ts;
        rec["access_count"] = 1;
    } else {
        count_access(rec);
    }
    contexts_put(c, at, key, nest(dump_indented(rec, true)));
    contexts_write(s, dir, c);

    nb::dict out;
    out["context_id"] = rec["id"];
    return out;
}

// Remove every record of the agent whose "id" equals `context_id`, and take
// their paths out of the symbol index.
static nb::dict delete_context(nb::handle self, nb::handle agent_id, nb::handle context_id) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(context_id, "context_id");
    std::string dir = agent_dir(s, agent_id);
    // Records are held as the store's own JSON text, so a record with this id
    // holds this exact member text; only those records are parsed.
    std::string needle = "\"id\": " + br::json_dumps(context_id, br::dump_compact());

    br::StoreLock::Guard g(*s.lock);
    ensure_agent(s, dir);
    ContextsPin pin = contexts_sync(s, dir);
    MemberCache& c = *pin;
    std::vector<size_t> drop;
    std::set<std::string> paths;
    for (size_t i = 0; i < c.items.size(); ++i) {
        if (c.items[i].find(needle) == std::string::npos) continue;
        nb::object rec = parse_record(c.items[i]);
        if (!PyDict_CheckExact(rec.ptr())) continue;
        PyObject* id = PyDict_GetItemString(rec.ptr(), "id");
        if (!id || !PyUnicode_CheckExact(id) || PyUnicode_Compare(id, context_id.ptr()) != 0) continue;
        paths.insert(record_key(c, i));
        drop.push_back(i);
    }
    nb::dict out;
    out["deleted_count"] = drop.size();
    if (drop.empty()) return out;
    std::vector<std::string> kept;
    std::vector<std::optional<std::string>> kept_keys;
    for (size_t i = 0, d = 0; i < c.items.size(); ++i) {
        if (d < drop.size() && drop[d] == i) {
            ++d;
            continue;
        }
        kept.push_back(c.items[i]);
        kept_keys.push_back(c.keys[i]);
    }
    c.items = std::move(kept);
    c.keys = std::move(kept_keys);
    contexts_write(s, dir, c);
    for (const std::string& key : paths) index_remove(s, self, key, false);
    index_save(s, self);
    return out;
}

// The agent's counts: file contexts, coding sessions, the sum of the token
// estimates and the number of files per language ("other" without one), in
// the order the list first names each language.
static nb::dict get_stats(nb::handle self, nb::handle agent_id) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    std::string dir = agent_dir(s, agent_id);
    nb::list records = contexts_records(s, dir);
    nb::list sessions;
    {
        br::StoreLock::Guard g(*s.lock);
        sessions = sessions_load(s, dir);
    }
    nb::dict languages;
    nb::object tokens = nb::int_(0);
    for (nb::handle rec : records) {
        nb::object lang = get_or(rec, "language", nb::str("other"));
        PyObject* seen = PyDict_GetItemWithError(languages.ptr(), lang.ptr());  // borrowed
        if (!seen && PyErr_Occurred()) throw nb::python_error();
        languages[lang] = seen ? add(seen, nb::int_(1)) : nb::object(nb::int_(1));
        tokens = add(tokens, get_or(rec, "token_estimate", nb::int_(0)));
    }
    nb::dict out;
    out["agent_id"] = agent_id;
    out["file_contexts"] = records.size();
    out["coding_sessions"] = sessions.size();
    out["total_token_estimate"] = tokens;
    out["languages"] = languages;
    return out;
}

void bind_folder_view(nb::class_<Store>& cls) {
    cls.def("store_file_context", &store_file_context, "agent_id"_a.none(), "file_path"_a.none(), "content"_a.none(),
            "language"_a.none() = "text", "session_id"_a.none() = "", "keywords"_a.none() = nb::none(),
            "content_summary"_a.none() = "",
            nb::sig("def store_file_context(self, agent_id: str, file_path: str, content: str, language: str = 'text', "
                    "session_id: str = '', keywords: list | None = None, content_summary: str = '') -> dict"),
            "Store one file context from its text; returns {'context_id': its id}.");
    cls.def("delete_context", &delete_context, "agent_id"_a.none(), "context_id"_a.none(),
            nb::sig("def delete_context(self, agent_id: str, context_id: str) -> dict"),
            "Delete the agent's file context with this id; returns {'deleted_count': n}.");
    cls.def("get_stats", &get_stats, "agent_id"_a.none(), nb::sig("def get_stats(self, agent_id: str) -> dict"),
            "The agent's counts: file contexts, sessions, token estimate and files per language.");
}

}  // namespace brivane::drosk
