// File access and statistics of LocalLomber: read_file, write_file,
// delete_file, get_stats.
#include "lomber.h"

#include "bridge/args.h"
#include "bridge/json.h"
#include "bridge/pyfmt.h"
#include "bridge/py.h"

#include <ctime>

namespace brivane::lomber {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

// The id text of a file segment: after its last "_", before the first "." of that.
nb::str id_text_of(nb::handle segment) { return br::before_first(br::after_last(segment, '_'), '.'); }

// The first path part picks the store's lookup method and the third gives the id:
// context/episodic/x_ab12cd34.json asks get_memory_by_id for ab12cd34. The second part, the
// folder, is not checked. A short path, an unknown category and a missing record all give None.
nb::object read_file(nb::handle self, nb::handle agent_id, nb::handle virtual_path) {
    LocalLomber& v = lomber_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(virtual_path, "virtual_path");
    nb::list parts = split_path(virtual_path);
    if (parts.size() < 3) return nb::none();
    nb::str category = nb::borrow<nb::str>(br::lower(parts[0]));
    nb::str id = id_text_of(parts[2]);
    const char* lookup = br::str_equals(category, "context")       ? "get_memory_by_id"
                         : br::str_equals(category, "documents")   ? "get_document_by_id"
                         : br::str_equals(category, "checkpoints") ? "get_checkpoint_by_id"
                         : br::str_equals(category, "logs")        ? "get_log_by_id"
                                                           : nullptr;
    if (!lookup) return nb::none();
    nb::object rec = v.store.attr(lookup)(agent_id, id);
    if (!br::truthy(rec)) return nb::none();
    nb::dict out;
    if (br::str_equals(category, "context") || br::str_equals(category, "checkpoints")) {
        // Whole records: values JSON cannot hold are written as their text;
        // memories with sorted keys, checkpoints in the record's own order.
        br::DumpOptions opt = br::dump_indent2();
        opt.default_str = true;
        opt.sort_keys = br::str_equals(category, "context");
        out["content"] = br::json_dumps_str(rec, opt);
        // The whole record went into content, so its metadata appears there as well as under this
        // key.
        out["metadata"] = br::get_or(rec, "metadata", nb::dict());
        out["type"] = "json";
    } else if (br::str_equals(category, "documents")) {
        out["content"] = br::get_or(rec, "content", nb::str(""));
        out["metadata"] = br::get_or(rec, "metadata", nb::dict());
        out["type"] = br::get_or(rec, "content_type", nb::str("markdown"));
    } else {
        nb::str empty("");
        // Builds a small text: created_at T and action access give the first line "T - access",
        // then come a blank line, "Details:" and the details as indented JSON.
        nb::object text = br::add(br::text_form(br::get_or(rec, "created_at", empty)), nb::str(" - "));
        text = br::add(text, br::text_form(br::get_or(rec, "action", empty)));
        text = br::add(text, nb::str("\n\nDetails:\n"));
        // Values JSON cannot hold are written as their text, as in whole records.
        br::DumpOptions opt = br::dump_indent2();
        opt.default_str = true;
        text = br::add(text, br::json_dumps_str(br::get_or(rec, "details", nb::dict()), opt));
        out["content"] = text;
        out["metadata"] = nb::dict();
        out["type"] = "text";
    }
    return out;
}

// "%Y%m%d_%H%M%S" of the local time now.
nb::str local_stamp() { return br::str_of(br::local_time_text("%Y%m%d_%H%M%S")); }

// Only memories and documents can be added; checkpoints and logs can be read and deleted through
// this view but give None here. The argument tests run before the path is looked at, so a wrong
// type raises even where the path would give None.
nb::object write_file(nb::handle self, nb::handle agent_id, nb::handle virtual_path, nb::handle content,
                      nb::handle metadata) {
    LocalLomber& v = lomber_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(virtual_path, "virtual_path");
    br::arg_str(content, "content");
    std::optional<nb::dict> given = br::arg_opt_dict(metadata, "metadata");
    nb::list parts = split_path(virtual_path);
    // Two parts are enough here, as the id comes from the store; read_file and delete_file need a
    // third to find one.
    if (parts.size() < 2) return nb::none();
    // None and an empty dict both become a new empty dict, so the store receives a dict in either
    // case.
    nb::dict meta = given && given->size() > 0 ? *given : nb::dict();
    nb::str category = nb::borrow<nb::str>(br::lower(parts[0]));
    nb::object r;
    if (br::str_equals(category, "context")) {
        // The second part becomes the memory type with its case unchanged, and any file name after
        // it is ignored.
        r = v.store.attr("add_memory")("agent_id"_a = agent_id, "content"_a = content, "memory_type"_a = parts[1],
                                       "metadata"_a = meta);
    } else if (br::str_equals(category, "documents")) {
        // With documents/knowledge/a.md the name is a.md; with documents/knowledge it is made from
        // the local time, so two such writes in the same second get the same name.
        nb::object filename = parts.size() >= 3
                                  ? nb::object(parts[2])
                                  : br::add(br::add(nb::str("doc_"), local_stamp()), nb::str(".md"));
        r = v.store.attr("add_document")("agent_id"_a = agent_id, "filename"_a = filename, "content"_a = content,
                                         "folder"_a = parts[1], "metadata"_a = meta);
    } else {
        return nb::none();
    }
    return br::check_return_str(r);
}

// Works like read_file: category to store method, file name to id. For a path of three parts the
// last one is the segment read_file takes. A short path or an unknown category gives False without
// a store call.
nb::object delete_file(nb::handle self, nb::handle agent_id, nb::handle virtual_path) {
    LocalLomber& v = lomber_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(virtual_path, "virtual_path");
    nb::list parts = split_path(virtual_path);
    size_t n = parts.size();
    if (n < 3) return nb::bool_(false);
    nb::str category = nb::borrow<nb::str>(br::lower(parts[0]));
    const char* op = br::str_equals(category, "context")       ? "delete_memory"
                     : br::str_equals(category, "documents")   ? "delete_document"
                     : br::str_equals(category, "checkpoints") ? "delete_checkpoint"
                     : br::str_equals(category, "logs")        ? "delete_log"
                                                       : nullptr;
    if (!op) return nb::bool_(false);
    return v.store.attr(op)(agent_id, id_text_of(parts[n - 1]));
}

nb::object get_stats(nb::handle self, nb::handle agent_id) {
    LocalLomber& v = lomber_of(self);
    br::arg_str(agent_id, "agent_id");
    // The word lists are views of arrays that live as long as the groups array, since it is
    // initialised directly from the braces; a Group copied out of this function would be left with
    // dangling words.
    struct Group {
        const char* key;
        const char* count;
        std::initializer_list<const char*> words;
    };
    // Order matters: the totals below take inner[0] as context and inner[1] as documents, and
    // inner has room for four groups. A new group must go after these two, and inner must grow
    // with it.
    const Group groups[] = {
        {"context", "count_memories", {"episodic", "semantic", "procedural", "working"}},
        {"documents", "count_documents", {"knowledge", "references"}},
        {"checkpoints", "count_checkpoints", {"snapshots", "sessions"}},
        {"logs", "count_logs", {"activity", "errors"}},
    };
    nb::dict out;
    out["agent_id"] = agent_id;
    nb::dict inner[4];
    int gi = 0;
    for (const Group& g : groups) {
        nb::object fn = v.store.attr(g.count);
        nb::dict counts;
        for (const char* w : g.words) {
            nb::str word(w);
            // One store call per folder, ten in all for this table, made one after the other.
            counts[word] = fn(agent_id, word);
        }
        out[g.key] = counts;
        // Holds the same dict that went into out, so the totals are summed from these counts
        // without asking the store again.
        inner[gi++] = counts;
    }
    // Totals keep their place at the end: entered as 0, then summed in order.
    out["total_memories"] = 0;
    out["total_documents"] = 0;
    // Adds the counts one by one, starting from 0: context counts of 3, 2, 0 and 1 give 6.
    auto total = [](const nb::dict& counts) {
        nb::object sum = nb::int_(0);
        for (auto [k, value] : counts) sum = br::add(sum, value);
        return sum;
    };
    out["total_memories"] = total(inner[0]);
    out["total_documents"] = total(inner[1]);
    return out;
}

}  // namespace

void bind_files(nb::class_<LocalLomber>& cls) {
    cls.def("read_file", &read_file, "agent_id"_a.none(), "virtual_path"_a.none(),
            nb::sig("def read_file(self, agent_id: str, virtual_path: str) -> dict | None"),
            "The content of one memory, document, checkpoint or log file, or None.");
    cls.def("write_file", &write_file, "agent_id"_a.none(), "virtual_path"_a.none(), "content"_a.none(),
            "metadata"_a.none() = nb::none(),
            nb::sig("def write_file(self, agent_id: str, virtual_path: str, content: str, "
                    "metadata: dict | None = None) -> str | None"),
            "Add a memory or document at a virtual path; its id, or None.");
    cls.def("delete_file", &delete_file, "agent_id"_a.none(), "virtual_path"_a.none(),
            nb::sig("def delete_file(self, agent_id: str, virtual_path: str) -> bool"),
            "Delete the entry a virtual path names; the store's answer, or False.");
    cls.def("get_stats", &get_stats, "agent_id"_a.none(),
            nb::sig("def get_stats(self, agent_id: str) -> dict"),
            "The agent's entry counts per folder, with memory and document totals.");
}

}  // namespace brivane::lomber
