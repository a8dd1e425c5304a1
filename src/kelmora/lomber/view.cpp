// The class LocalLomber: constructor, node builder, folder listings, the four
// entry converters and the permission query.
#include "lomber.h"

#include "bridge/args.h"
#include "bridge/errors.h"
#include "bridge/own.h"
#include "bridge/classes.h"
#include "bridge/names.h"
#include "bridge/py.h"
#include "bridge/pyfmt.h"

namespace brivane::lomber {

namespace br = brivane::bridge;
using namespace nb::literals;

// Checks the type before casting, so a wrong `self` gives a type error that names the type
// actually passed.
LocalLomber& lomber_of(nb::handle self) {
    if (!nb::isinstance<LocalLomber>(self))
        throw nb::type_error(("expected a LocalLomber instance, got " + br::py_type_name(self)).c_str());
    return nb::cast<LocalLomber&>(self);
}

// The outer slashes go first, so "/context/episodic/" gives the two parts "context" and "episodic"
// without empty ones at the ends.
nb::list split_path(nb::handle path) { return br::split_char(br::strip_char(path, '/'), '/'); }

// ---------------------------------------------------------------- nodes

namespace {

// Keys and fixed texts used for every node, made once.
#define LOMBER_STRS(X) \
    X(name, "name") X(path, "path") X(type, "type") X(size, "size") X(last_modified, "last_modified") \
    X(content_type, "content_type") X(id, "id") X(created_at, "created_at") X(content, "content") \
    X(lossless_restatement, "lossless_restatement") X(filename, "filename") X(size_bytes, "size_bytes") \
    X(metadata, "metadata") X(details, "details") X(file, "file") X(directory, "directory") X(json, "json") \
    X(text, "text") X(markdown, "markdown") X(unknown, "unknown") X(empty, "") X(slash, "/") X(underscore, "_") \
    X(dot_json, ".json") X(dot_txt, ".txt") X(dot_md, ".md") X(doc_, "Doc_") X(checkpoint_, "Checkpoint_") \
    X(log_, "Log_") X(colon, ":") X(dash, "-")
BRIVANE_NAME_TABLE(Strs, LOMBER_STRS);
const Strs& strs() { return br::names<Strs>(); }

// The view whose listing runs on this thread, when it replaced `_create_node`.
br::OwnOp k_create{"_create_node"};
// Null means nodes are built by create_node_here. The pointer is borrowed: it stays valid because
// it is set only while a call that received the instance is running.
thread_local PyObject* t_view = nullptr;

// Sets t_view for the length of one call and puts the earlier value back at the end. Saving it
// matters when a replaced method on one view lists another view: the outer listing must go on with
// its own.
struct ViewScope {
    PyObject* old;
    // reached_by is true when the class's own `_create_node` would be called, and then the Python
    // call for each node is skipped.
    explicit ViewScope(nb::handle self) : old(t_view) { t_view = k_create.reached_by(self) ? nullptr : self.ptr(); }
    // Runs on exceptions too, so a failed listing leaves no stale view behind on the thread.
    ~ViewScope() { t_view = old; }
    ViewScope(const ViewScope&) = delete;
    ViewScope& operator=(const ViewScope&) = delete;
};

// A replaced `_create_node` gets only name, flag and path, so its own defaults fill the rest. The
// direct call spells out the defaults of the built-in method, which is why a directory also has
// content type "file".
nb::object dir_node(nb::handle name, nb::handle path) {
    if (t_view) return nb::handle(t_view).attr(k_create.name())(name, true, path);
    return create_node_here(name, true, path, nb::int_(0), nb::none(), strs().file, nb::none());
}
nb::object dir_node(const char* name, const char* path) { return dir_node(nb::str(name), nb::str(path)); }

}  // namespace

// Chooses between the replaced method and the built-in node for the current thread. The last four
// values go by keyword, so a replacement must accept the names size, date, content_type and id.
nb::object create_node(nb::handle name, bool is_dir, nb::handle path, nb::handle size, nb::handle date,
                       nb::handle content_type, nb::handle id) {
    if (t_view)
        return nb::handle(t_view).attr(k_create.name())(name, is_dir, path, "size"_a = size, "date"_a = date,
                                                       "content_type"_a = content_type, "id"_a = id);
    return create_node_here(name, is_dir, path, size, date, content_type, id);
}

// Builds the node without looking at t_view. `_create_node` is bound to this function and not to
// create_node, so a replacement that calls the inherited method gets a node back instead of being
// called again without end.
nb::dict create_node_here(nb::handle name, bool is_dir, nb::handle path, nb::handle size, nb::handle date,
                          nb::handle content_type, nb::handle id) {
    // The checks run before the dict is made, in parameter order, so the first wrong argument is
    // the one reported.
    br::arg_str(name, "name");
    br::arg_str(path, "path");
    nb::int_ sz = br::arg_int_trunc(size, "size");
    std::optional<nb::str> d = br::arg_opt_str(date, "date");
    br::arg_str(content_type, "content_type");
    br::arg_opt_str(id, "id");
    const Strs& k = strs();
    nb::dict out;
    br::set_item(out, k.name, name);
    // Paths are stored without outer slashes, whatever the caller passed: "/logs/errors/" is kept
    // as "logs/errors".
    br::set_item(out, k.path, br::strip_char(path, '/'));
    br::set_item(out, k.type, is_dir ? k.directory : k.file);
    br::set_item(out, k.size, sz);
    // A missing and an empty date both fall back to the current time. An entry without created_at
    // therefore shows the listing time here, while its file name says "unknown".
    br::set_item(out, k.last_modified, d && PyUnicode_GET_LENGTH(d->ptr()) > 0 ? nb::object(*d) : nb::object(br::now_text()));
    br::set_item(out, k.content_type, content_type);
    br::set_item(out, k.id, id);
    return out;
}

// ---------------------------------------------------------------- converters

namespace {

// Values every converter takes from an entry.
struct Common {
    nb::str id;     // str(entry.get("id", "unknown"))
    nb::str id8;    // its first 8 characters
    nb::object date;  // entry.get("created_at"), None when absent
};

// The id is turned into text first, so a numeric id works too: 1234567890 gives id "1234567890"
// and id8 "12345678". An entry without an id gets "unknown" for both, as that has only seven
// characters.
Common common_of(nb::handle entry) {
    const Strs& k = strs();
    nb::str id = br::text_form(br::get_or(entry, k.id, k.unknown));
    Py_ssize_t n = PyUnicode_GET_LENGTH(id.ptr());
    nb::str id8 = n <= 8 ? id : nb::steal<nb::str>(br::owned(PyUnicode_Substring(id.ptr(), 0, 8)).release());
    // The date is passed on as stored, not as text; create_node_here checks it and picks the
    // fallback.
    return {id, id8, br::get_or(entry, k.created_at, nb::none())};
}

// str(entry.get("created_at", ""))[:19].replace(":", "-"), or "unknown" when empty.
nb::str stamp_of(nb::handle entry) {
    // "2024-03-05T14:07:09.123456" is cut to "2024-03-05T14:07:09" and becomes
    // "2024-03-05T14-07-09", so the stamp has whole seconds and no colons.
    const Strs& k = strs();
    nb::str text = br::text_form(br::get_or(entry, k.created_at, k.empty));
    nb::object cut = br::owned(PyUnicode_Substring(text.ptr(), 0, std::min<Py_ssize_t>(19, PyUnicode_GET_LENGTH(text.ptr()))));
    nb::object stamp = br::owned(PyUnicode_Replace(cut.ptr(), k.colon, k.dash, -1));
    if (PyUnicode_GET_LENGTH(stamp.ptr()) == 0) return nb::borrow<nb::str>(k.unknown);
    return nb::borrow<nb::str>(stamp);
}

// Joins from left to right. The first part is read without a check, so the list must not be empty.
nb::object cat(std::initializer_list<nb::handle> parts) {
    nb::object out = nb::borrow(parts.begin()[0]);
    for (auto it = parts.begin() + 1; it != parts.end(); ++it) out = br::add(out, *it);
    return out;
}

// One node per entry, in the store's order; an entry whose conversion raises
// an ordinary error is left out, anything else (an interruption) propagates.
template <class Node>
nb::list convert(nb::handle entries, nb::handle base_path, Node&& node) {
    // Shared loop of the four converters: `node` turns one entry into one node, and the result may
    // be shorter than the input.
    nb::list out;
    nb::handle slash = strs().slash;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {  // the list may change while str() runs
        // Takes its own reference, as the list may drop the entry while Python code called by the
        // conversion runs.
        nb::object entry = nb::borrow(PyList_GET_ITEM(entries.ptr(), i));
        // The append happens only after the node is complete, so a failing entry adds nothing and
        // the loop goes on with the next one.
        br::report_ordinary([&] { out.append(node(entry, base_path, slash)); }, [](nb::python_error&) {});
    }
    return out;
}

// Names look like "2024-03-05T14-07-09_ab12cd34.json". The name holds only the first eight
// characters of the id, so the full id travels in the node for finding the entry again.
nb::list memories_to_nodes(nb::handle memories, nb::handle base_path) {
    return convert(memories, base_path, [](nb::handle e, nb::handle base, nb::handle slash) {
        const Strs& k = strs();
        Common c = common_of(e);
        nb::object name = cat({stamp_of(e), k.underscore, c.id8, k.dot_json});
        nb::object content = br::get_or(e, k.content, k.empty);
        // The restatement is used when content is missing, None or empty, and the size is then
        // measured on it.
        if (!br::truthy(content)) content = br::get_or(e, k.lossless_restatement, k.empty);
        nb::int_ size(br::text_length(content));
        return create_node(name, false, cat({base, slash, name}), size, c.date, k.json, c.id);
    });
}

// Unlike the other three converters, this one takes name, size and content type from the entry
// where they are present and computes a name only when there is none.
nb::list documents_to_nodes(nb::handle documents, nb::handle base_path) {
    return convert(documents, base_path, [](nb::handle e, nb::handle base, nb::handle slash) {
        const Strs& k = strs();
        Common c = common_of(e);
        // A private object as the default tells a missing filename from every stored value, None
        // included. It is made once and kept for the life of the process.
        static PyObject* absent = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        nb::object name = br::get_or(e, k.filename, absent);
        // Only a missing key gets the made-up name, such as "Doc_ab12cd34.md"; a stored filename
        // is used as it is.
        if (name.ptr() == absent) name = cat({k.doc_, c.id8, k.dot_md});
        br::arg_str(name, "name");  // a name that is not text leaves the entry out
        // Taken from the entry without a check here; create_node_here truncates it to an integer,
        // and a value it refuses leaves the entry out.
        nb::object size = br::get_or(e, k.size_bytes, nb::int_(0));
        nb::object content_type = br::get_or(e, k.content_type, k.markdown);
        return create_node(name, false, cat({base, slash, name}), size, c.date, content_type, c.id);
    });
}

// Names look like "Checkpoint_2024-03-05T14-07-09_ab12cd34.json". The size is measured on the
// metadata, with an empty dict in its place when the key is missing.
nb::list checkpoints_to_nodes(nb::handle checkpoints, nb::handle base_path) {
    return convert(checkpoints, base_path, [](nb::handle e, nb::handle base, nb::handle slash) {
        const Strs& k = strs();
        Common c = common_of(e);
        nb::object name = cat({k.checkpoint_, stamp_of(e), k.underscore, c.id8, k.dot_json});
        nb::int_ size(br::text_length(br::get_or(e, k.metadata, nb::dict())));
        return create_node(name, false, cat({base, slash, name}), size, c.date, k.json, c.id);
    });
}

// Names look like "Log_2024-03-05T14-07-09_ab12cd34.txt", with the size measured on the details
// field.
nb::list logs_to_nodes(nb::handle logs, nb::handle base_path) {
    return convert(logs, base_path, [](nb::handle e, nb::handle base, nb::handle slash) {
        const Strs& k = strs();
        Common c = common_of(e);
        nb::object name = cat({k.log_, stamp_of(e), k.underscore, c.id8, k.dot_txt});
        nb::int_ size(br::text_length(br::get_or(e, k.details, nb::dict())));
        return create_node(name, false, cat({base, slash, name}), size, c.date, k.text, c.id);
    });
}

using Converter = nb::list (*)(nb::handle, nb::handle);

// A store listing converted; a listing that is not a list fails with the
// type error naming the converter's first argument.
// The converters reach the instance's own operation (`_memories_to_nodes`, ...)
// when it was replaced (bridge/own.h).
br::OwnOp k_memories{"_memories_to_nodes"}, k_documents{"_documents_to_nodes"};
br::OwnOp k_checkpoints{"_checkpoints_to_nodes"}, k_logs{"_logs_to_nodes"};

// A replaced converter receives the listing exactly as the store returned it, so it may accept
// other types. The list check applies only before the built-in one, which indexes the listing with
// list macros.
nb::object converted(nb::handle self, br::OwnOp& op, nb::handle listing, const char* argname, nb::handle base_path,
                     Converter conv) {
    if (!op.reached_by(self)) return self.attr(op.name())(listing, base_path);
    br::arg_list(listing, argname);
    return conv(listing, base_path);
}

// ---------------------------------------------------------------- listing

nb::list root_listing() {
    // These five names are fixed and the store is not asked. They must match the categories that
    // list_dir compares against.
    nb::list out;
    for (const char* f : {"context", "documents", "checkpoints", "logs", "agents"}) out.append(dir_node(f, f));
    return out;
}

nb::list sub_folders(const char* category, std::initializer_list<const char*> names) {
    nb::list out;
    for (const char* n : names) {
        // For a top folder the path is built from the lower-case name here and not from the
        // caller's spelling: "/Context/" still yields "context/episodic".
        std::string path = std::string(category) + "/" + n;
        out.append(dir_node(nb::str(n), nb::str(path.c_str())));
    }
    return out;
}

// Accepts any iterable of ids from the store. Unlike the converters it has no guard per item, so
// one id that is not text fails the whole listing.
nb::list list_agents(LocalLomber& v) {
    nb::object ids = v.store.attr("list_agents")();
    nb::list out;
    nb::str prefix("agents/");
    nb::object it = br::owned(PyObject_GetIter(ids.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object id = nb::steal(raw);
        br::arg_str(id, "name");
        out.append(dir_node(id, br::add(prefix, id)));
    }
    // PyIter_Next returns null both at the end and on an error, so only this check keeps a failing
    // iterator from looking like a short listing.
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// Two fixed nodes made from the name alone. The store is not asked, so a name it does not know
// gets the same answer.
nb::list agent_folder(nb::handle agent) {
    nb::str prefix("agents/");
    nb::list out;
    out.append(dir_node(nb::str("context"), cat({prefix, agent, nb::str("/context")})));
    // The name is "stats" but the path ends in "/stats.json". The size is 0 because the contents
    // are not computed for a listing.
    out.append(create_node(nb::str("stats"), false, cat({prefix, agent, nb::str("/stats.json")}), nb::int_(0),
                           nb::none(), nb::str("json"), nb::none()));
    return out;
}

// The first path part picks the category. Alone it gives fixed sub-folders or the agents; with a
// second part the store is queried and its listing goes through the matching converter.
nb::object list_dir(nb::handle self, nb::handle agent_id, nb::handle path) {
    LocalLomber& v = lomber_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(path, "path");
    // Set before the first node is made and kept until return, so that every branch below honours
    // a replaced `_create_node`.
    ViewScope scope(self);
    nb::str stripped = br::strip_char(path, '/');
    // "", "/" and "//" all mean the root.
    if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0) return root_listing();
    nb::list parts = br::split_char(stripped, '/');
    // Only the category ignores case. "Context/Episodic" matches "context", but the store is asked
    // for "Episodic" as written.
    nb::str category = nb::borrow<nb::str>(br::lower(parts[0]));
    const bool one = parts.size() == 1;
    // A null object when there is one part, so `base` may be called only after the `one` case has
    // returned.
    nb::object second = one ? nb::object() : nb::object(parts[1]);
    // Uses just the second part. Deeper parts are ignored: "context/episodic/x" lists
    // context/episodic.
    auto base = [&](const char* cat_name) { return br::add(nb::str(cat_name), second); };
    if (br::str_equals(category, "context")) {
        if (one) return sub_folders("context", {"episodic", "semantic", "procedural", "working"});
        nb::object got = v.store.attr("list_memories")(agent_id, second, "limit"_a = 100);
        return converted(self, k_memories, got, "memories", base("context/"), memories_to_nodes);
    }
    if (br::str_equals(category, "documents")) {
        if (one) return sub_folders("documents", {"knowledge", "references"});
        nb::object got = v.store.attr("list_documents")(agent_id, second, "limit"_a = 100);
        return converted(self, k_documents, got, "documents", base("documents/"), documents_to_nodes);
    }
    if (br::str_equals(category, "checkpoints")) {
        if (one) return sub_folders("checkpoints", {"snapshots", "sessions"});
        // Checkpoints are capped at 50 per listing, where the other three kinds allow 100.
        nb::object got = v.store.attr("list_checkpoints")(agent_id, second, "limit"_a = 50);
        return converted(self, k_checkpoints, got, "checkpoints", base("checkpoints/"), checkpoints_to_nodes);
    }
    if (br::str_equals(category, "logs")) {
        if (one) return sub_folders("logs", {"activity", "errors"});
        nb::object got = v.store.attr("list_logs")(agent_id, second, "limit"_a = 100);
        return converted(self, k_logs, got, "logs", base("logs/"), logs_to_nodes);
    }
    // The agent here comes from the path, not from agent_id: "agents/bob" shows bob's folder
    // whoever is asking.
    if (br::str_equals(category, "agents")) return one ? list_agents(v) : agent_folder(second);
    // An unknown category gives an empty list, not an error.
    return nb::list();
}

// ---------------------------------------------------------------- permissions

nb::object check_permission(nb::handle folder_type, nb::handle actor, nb::handle action) {
    // Answers from the shared table only; neither the instance nor its store plays a part.
    // Whatever has no table entry or no matching flag is refused with False.
    br::arg_str(actor, "actor");
    br::arg_str(action, "action");
    // The lookup needs the FolderType member as key and returns a borrowed reference. A null
    // result means either not found or a raised error, told apart below.
    PyObject* perms = PyDict_GetItemWithError(records().folder_permissions_table.ptr(), folder_type.ptr());
    if (!perms) {
        if (PyErr_Occurred()) throw nb::python_error();  // an unhashable value, as the host's lookup
        return nb::bool_(false);
    }
    // The words are compared without changing case, and an unmatched one leaves a null pointer
    // that leads to False.
    const char* who = br::str_equals(actor, "user") ? "user_" : br::str_equals(actor, "agent") ? "agent_" : nullptr;
    // Only three AccessLevel words have a flag behind them, so "append", "full" and "none" all
    // give False.
    const char* what = br::str_equals(action, "read") ? "read" : br::str_equals(action, "write") ? "write"
                     : br::str_equals(action, "delete") ? "delete" : nullptr;
    if (!who || !what) return nb::bool_(false);
    // "agent" and "write" join to "agent_write", which is True for EPISODIC and False for
    // KNOWLEDGE.
    return nb::getattr(nb::handle(perms), (std::string(who) + what).c_str());
}

}  // namespace

// ---------------------------------------------------------------- binding

void bind_view(nb::class_<LocalLomber>& cls) {
    // The none() marks let None through the binding layer, so the checks in create_node_here can
    // answer with the argument's name.
    cls.def(
        "_create_node",
        [](nb::handle, nb::handle name, nb::handle is_dir, nb::handle path, nb::handle size, nb::handle date,
           nb::handle content_type, nb::handle id) {
            bool dir = br::arg_truth(is_dir);
            return create_node_here(name, dir, path, size, date, content_type, id);
        },
        "name"_a.none(), "is_dir"_a.none(), "path"_a.none(), "size"_a.none() = 0, "date"_a.none() = nb::none(),
        "content_type"_a.none() = "file", "id"_a.none() = nb::none(),
        nb::sig("def _create_node(self, name: str, is_dir: bool, path: str, size: int = 0, date: str | None = None, "
                "content_type: str = 'file', id: str | None = None) -> dict"),
        "The node map of one file or folder.");
    cls.def("list_dir", &list_dir, "agent_id"_a.none(), "path"_a.none() = "",
            nb::sig("def list_dir(self, agent_id: str, path: str = '') -> list"),
            "The nodes of one virtual folder of the agent's memory store.");
    // `arg` and `fn` are captured by value because the bound function outlives this call; `arg`
    // points to a string literal, so it stays valid.
    auto converter = [&cls](const char* name, const char* arg, const char* sig, const char* doc, Converter fn) {
        cls.def(
            name,
            [arg, fn](nb::handle self, nb::handle entries, nb::handle base_path) {
                br::arg_list(entries, arg);
                br::arg_str(base_path, "base_path");
                // These methods can be called from Python without list_dir, so they set up the
                // thread's view themselves.
                ViewScope scope(self);
                return fn(entries, base_path);
            },
            nb::arg(arg).none(), "base_path"_a.none(), nb::sig(sig), doc);
    };
    // The method name must equal the one in k_memories, as `converted` calls a replacement by that
    // name. The same holds for the three below.
    converter("_memories_to_nodes", "memories", "def _memories_to_nodes(self, memories: list, base_path: str) -> list",
              "One file node per memory entry; entries that fail are left out.", memories_to_nodes);
    converter("_documents_to_nodes", "documents",
              "def _documents_to_nodes(self, documents: list, base_path: str) -> list",
              "One file node per document entry; entries that fail are left out.", documents_to_nodes);
    converter("_checkpoints_to_nodes", "checkpoints",
              "def _checkpoints_to_nodes(self, checkpoints: list, base_path: str) -> list",
              "One file node per checkpoint entry; entries that fail are left out.", checkpoints_to_nodes);
    converter("_logs_to_nodes", "logs", "def _logs_to_nodes(self, logs: list, base_path: str) -> list",
              "One file node per log entry; entries that fail are left out.", logs_to_nodes);
    cls.def(
        "check_permission",
        [](nb::handle, nb::handle folder_type, nb::handle actor, nb::handle action) {
            return check_permission(folder_type, actor, action);
        },
        "folder_type"_a.none(), "actor"_a.none(), "action"_a.none(),
        nb::sig("def check_permission(self, folder_type: FolderType, actor: str, action: str) -> bool"),
        "Whether `actor` ('user' or 'agent') may `action` in a folder.");
}

void bind_lomber(nb::module_& m) {
    br::define_class<LocalLomber>(m, "LocalLomber", "Folder view, file access and statistics of a memory store.",
                                  [](auto& cls) {
                                      cls.def(
                                          "__init__",
                                          [](LocalLomber* self, nb::handle store) {
                                              new (self) LocalLomber{nb::borrow(store)};
                                          },
                                          "store"_a.none(), nb::sig("def __init__(self, store) -> None"),
                                          "A view over `store`, which it keeps and never replaces.");
                                      // Listings read the store when they run, so a newly assigned
                                      // one serves the next call.
                                      cls.def_prop_rw(
                                          "store", [](LocalLomber& v) { return v.store; },
                                          [](LocalLomber& v, nb::handle s) { v.store = nb::borrow(s); },
                                          "The memory store the view reads and writes through.");
                                      // The saved state is a tuple with the store alone; the
                                      // second function reads it back by position, so both must
                                      // change together.
                                      br::def_plain_state(
                                          cls, [](LocalLomber& v) { return nb::make_tuple(v.store); },
                                          [](LocalLomber* p, const nb::tuple& f) { new (p) LocalLomber{f[0]}; });
                                      bind_view(cls);
                                      bind_files(cls);
                                  },
                                  br::gc_slots<LocalLomber>([](LocalLomber& v, auto&& each) { each(v.store); }));
    // Runs after define_class, since the lookup needs the registered type. An operation that may
    // be replaced has to be added to this list as well as declared above.
    for (br::OwnOp* op : {&k_memories, &k_documents, &k_checkpoints, &k_logs, &k_create})
        op->record(nb::type<LocalLomber>());
}

}  // namespace brivane::lomber
