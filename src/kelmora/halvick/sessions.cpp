// The session record, the shared instance, the class Halvick with its
// constructor and the three session operations; the helpers every operation
// of the module uses.
//
// get_halvick keeps the instance in the module slot `_halvick` (bridge/slot.h):
// it reads the slot without the lock first when no root is given; every
// creation or replacement happens under `_halvick_lock`.  A root replaces the shared instance only
// when its absolute form differs from the one the instance was made on: the
// same root keeps the instance and its sessions.  Lock order: the lock is
// held while a new instance makes its memory store; nothing takes it the
// other way round.
#include "halvick.h"

#include "bridge/args.h"
#include "bridge/classes.h"
#include "bridge/py.h"
#include "bridge/pyfmt.h"
#include "bridge/records.h"
#include "bridge/slot.h"

#include <sys/random.h>

#include <cerrno>
#include <ctime>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

namespace brivane::halvick {

namespace br = brivane::bridge;
using namespace nb::literals;

// ---------------------------------------------------------------- helpers

nb::int_ length(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    return nb::int_(n);
}

nb::str local_time(const char* format) { return br::str_of(br::local_time_text(format)); }

namespace {

// The globals of the module that defined the classes; set once, kept for the
// life of the process.
PyObject* g_module_globals = nullptr;
// The record class SessionContext, made by the first load and re-exported.
PyObject* g_session_class = nullptr;

using br::global;

// ---------------------------------------------------------------- SessionContext

// SessionContext.to_dict: the fields, the number of loaded memories and the
// last five queries.
nb::object session_to_dict(nb::handle self) {
    nb::dict out;
    // A dict keeps insertion order, so the order of these statements is the order in which a
    // reader of the map sees the keys.
    for (PyObject* f : {keys().agent_id, keys().session_id, keys().started_at, keys().last_activity})
        br::set_item(out, f, br::attr(self, f));
    br::set_item(out, keys().working_memory_count, length(br::attr(self, keys().working_memory)));
    nb::object queries = br::attr(self, keys().recent_queries);
    // Works as queries[-5:]: seven queries give the last five, and three queries give all three.
    br::set_item(out, keys().recent_queries, br::slice(queries, nb::int_(-5), nb::none()));
    br::set_item(out, keys().conversation_summary, br::attr(self, keys().conversation_summary));
    br::set_item(out, keys().key_points, br::attr(self, keys().key_points));
    return out;
}

// Each field is a name, a type, then a default value or a callable that makes one. Times and lists
// use the callable, so that every record gets its own creation time and its own lists; one shared
// list would let one agent's entries show up in another's record.
nb::object make_session_class(nb::handle module_name) {
    PyObject* str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    PyObject* list_t = reinterpret_cast<PyObject*>(&PyList_Type);
    PyObject* list_f = list_t;
    nb::object now = nb::cpp_function([] { return br::now_text(); }, nb::name("_now"));
    nb::str empty("");
    nb::dict ns;
    ns["__doc__"] = nb::str("Current session state.");
    ns["to_dict"] = br::as_method(nb::cpp_function(&session_to_dict, nb::name("to_dict"), nb::arg("self"),
                                                   nb::sig("def to_dict(self) -> dict"),
                                                   "The session as a map, with the last five queries."));
    // agent_id and session_id have neither default nor factory and stand first; session_start
    // relies on this order, as it passes just these two by position.
    return br::make_record_class("SessionContext",
                                 {{"agent_id", str_t},
                                  {"session_id", str_t},
                                  {"started_at", str_t, nullptr, now.ptr()},
                                  {"last_activity", str_t, nullptr, now.ptr()},
                                  {"working_memory", list_t, nullptr, list_f},
                                  {"recent_queries", list_t, nullptr, list_f},
                                  {"conversation_summary", str_t, empty.ptr()},
                                  {"key_points", list_t, nullptr, list_f}},
                                 ns, module_name);
}

// ---------------------------------------------------------------- Halvick

Halvick& halvick_of(nb::handle self) {
    // Tested before the cast, so that a foreign object ends in a TypeError naming its type.
    if (!nb::isinstance<Halvick>(self))
        throw nb::type_error(("expected a Halvick instance, got " + br::py_type_name(self)).c_str());
    return nb::cast<Halvick&>(self);
}

// os.path.abspath works on the text and the current directory and does not follow symbolic links.
// In /work, the roots data and ./data/ both become /work/data, while a link to that folder counts
// as a different root.
nb::object abspath(nb::handle path) { return nb::module_::import_("os.path").attr("abspath")(path); }

// The type test comes first, so a wrong root_path raises before anything is built. The C++ part
// holds just the absolute root; the store, the folder view and the sessions are Python attributes
// of the instance.
void init(nb::pointer_and_handle<Halvick> ph, nb::handle root_path) {
    br::arg_str(root_path, "root_path");
    new (ph.p) Halvick{abspath(root_path)};
    nb::handle g(g_module_globals);
    // The class is looked up by name in the module's globals at each construction, so a
    // replacement bound to that name is the one used. The store gets root_path as given, not the
    // absolute form.
    nb::object store = global(g, "LocalWendrel")(root_path);
    nb::setattr(ph.h, "store", store);
    nb::setattr(ph.h, "fs", global(g, "LocalLomber")(store));
    nb::setattr(ph.h, "_sessions", nb::dict());
}

// Starting again for an agent that already has a session replaces its record with one under a new
// id, without a checkpoint for the old one. An exception from the store leaves the new record
// registered.
nb::object session_start(nb::handle self, nb::handle agent_id, nb::handle auto_pull_context) {
    br::arg_str(agent_id, "agent_id");
    const bool pull = br::arg_truth(auto_pull_context);
    nb::str session_id = br::uuid4_str();
    // The record is registered before the store is asked anything.
    nb::object rec = nb::handle(g_session_class)(agent_id, session_id);
    br::check_status(PyObject_SetItem(br::attr(self, keys()._sessions).ptr(), agent_id.ptr(), rec.ptr()));
    nb::object store = store_of(self);
    store.attr("_ensure_agent")(agent_id);
    nb::object loaded = nb::list();
    if (pull) {
        // Ten memories are asked for and the first five kept: eight returned give a context_loaded
        // of 5, three returned give 3.
        nb::object got = br::call_with(store.attr("list_memories"), {agent_id}, {{keys().limit, nb::int_(10)}});
        loaded = br::slice(got, nb::none(), nb::int_(5));
        nb::setattr(rec, "working_memory", loaded);
    }
    // Logged last, so a start that fails while loading memories does not reach this entry.
    store.attr("_log_activity")(agent_id, "access", "session_start", "session", session_id, "system", "system");
    nb::dict out;
    br::set_item(out, keys().status, keys().status_ok);
    br::set_item(out, keys().session_id, session_id);
    br::set_item(out, keys().agent_id, agent_id);
    br::set_item(out, keys().context_loaded, length(loaded));
    br::set_item(out, keys().message, br::add(nb::str("Session started for agent "), agent_id));
    return out;
}

bool non_empty(const std::optional<nb::str>& s) { return s && PyUnicode_GET_LENGTH(s->ptr()) > 0; }
bool non_empty(const std::optional<nb::list>& l) { return l && PyList_GET_SIZE(l->ptr()) > 0; }

// All arguments are tested before the sessions or the store are touched. An agent without a
// session is no error: the answer has the ok status and checkpoint_created false, even when a
// summary is given.
nb::object session_end(nb::handle self, nb::handle agent_id, nb::handle conversation_summary, nb::handle key_points) {
    br::arg_str(agent_id, "agent_id");
    std::optional<nb::str> summary = br::arg_opt_str(conversation_summary, "conversation_summary");
    std::optional<nb::list> points = br::arg_opt_list(key_points, "key_points");
    nb::object sessions = br::attr(self, keys()._sessions);
    nb::object rec = br::get_or(sessions, agent_id, nb::none());
    // A checkpoint needs both a session and something to keep. An empty summary with key points
    // ["a"] makes one with an empty description; with both empty the session just ends.
    const bool created = !rec.is_none() && (non_empty(summary) || non_empty(points));
    if (created) {
        nb::object name = br::add(nb::str("Session_"), local_time("%Y%m%d_%H%M%S"));
        nb::dict metadata;
        br::set_item(metadata, keys().key_points, non_empty(points) ? nb::object(*points) : nb::object(nb::list()));
        br::set_item(metadata, keys().session_id, br::attr(rec, keys().session_id));
        // The checkpoint is stored before the record is removed: if the store raises, the session
        // is still there and session_end can be called again.
        br::call_with(store_of(self).attr("create_checkpoint"), {},
             {{keys().agent_id, agent_id},
              {keys().name, name},
              {keys().checkpoint_type, nb::str("session")},
              {keys().description, non_empty(summary) ? nb::object(*summary) : nb::object(nb::str(""))},
              {keys().metadata, metadata}});
    }
    // Deleting a key that is not there would raise KeyError, so an agent without a session skips
    // this step.
    if (br::contains(sessions, agent_id)) br::check_status(PyObject_DelItem(sessions.ptr(), agent_id.ptr()));
    nb::dict out;
    br::set_item(out, keys().status, keys().status_ok);
    br::set_item(out, keys().message, br::add(nb::str("Session ended for agent "), agent_id));
    br::set_item(out, keys().checkpoint_created, nb::bool_(created));
    return out;
}

// This does not look at _sessions, so it works for an agent with no session and leaves a running
// one open. Unlike in session_end, the summary must be a str, though it may be empty, and the
// store's checkpoint id is passed back.
nb::object conversation_checkpoint(nb::handle self, nb::handle agent_id, nb::handle conversation_summary,
                                   nb::handle key_points) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(conversation_summary, "conversation_summary");
    std::optional<nb::list> points = br::arg_opt_list(key_points, "key_points");
    // Time of day only: 14:25:30 gives Checkpoint_142530, and the same name comes up at that time
    // on another day, so it is no unique key.
    nb::object name = br::add(nb::str("Checkpoint_"), local_time("%H%M%S"));
    nb::dict metadata;
    br::set_item(metadata, keys().key_points, non_empty(points) ? nb::object(*points) : nb::object(nb::list()));
    nb::object id = br::call_with(store_of(self).attr("create_checkpoint"), {},
                         {{keys().agent_id, agent_id},
                          {keys().name, name},
                          {keys().checkpoint_type, nb::str("session")},
                          {keys().description, conversation_summary},
                          {keys().metadata, metadata}});
    nb::dict out;
    br::set_item(out, keys().status, keys().status_ok);
    br::set_item(out, keys().checkpoint_id, id);
    return out;
}

void bind_class(nb::class_<Halvick>& cls) {
    // The state tuple has one item, abs_root; restoring builds the C++ part straight from it, so
    // the path is not made absolute a second time.
    br::def_plain_state(
        cls, [](Halvick& h) { return nb::make_tuple(h.abs_root); },
        [](Halvick* p, const nb::tuple& f) { new (p) Halvick{f[0]}; });
    cls.def("__init__", &init, "root_path"_a.none() = "./.kelmora_data",
            nb::sig("def __init__(self, root_path: str = './.kelmora_data') -> None"),
            "A context manager over a memory store on `root_path` and a folder view of it.");
    cls.def("session_start", &session_start, "agent_id"_a.none(), "auto_pull_context"_a.none() = true,
            nb::sig("def session_start(self, agent_id: str, auto_pull_context: bool = True) -> dict"),
            "Start a session for the agent, loading up to five recent memories.");
    cls.def("session_end", &session_end, "agent_id"_a.none(), "conversation_summary"_a.none() = nb::none(),
            "key_points"_a.none() = nb::none(),
            nb::sig("def session_end(self, agent_id: str, conversation_summary: str | None = None, "
                    "key_points: list | None = None) -> dict"),
            "End the agent's session, with a checkpoint when a summary or key points are given.");
    cls.def("conversation_checkpoint", &conversation_checkpoint, "agent_id"_a.none(),
            "conversation_summary"_a.none(), "key_points"_a.none() = nb::none(),
            nb::sig("def conversation_checkpoint(self, agent_id: str, conversation_summary: str, "
                    "key_points: list | None = None) -> dict"),
            "Store a checkpoint of the conversation so far.");
    bind_memory(cls);
    bind_heuristics(cls);
}

}  // namespace

// ---------------------------------------------------------------- registration

void bind_sessions(nb::module_& m) {
    nb::dict g = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
    // Made by the first load only; a later load re-exports the same class, so records from either
    // pass the same isinstance test. release() leaves the global owning its reference.
    if (!g_session_class) g_session_class = make_session_class(m.attr("__name__")).release().ptr();
    m.attr("SessionContext") = nb::handle(g_session_class);
    // dynamic_attr gives instances a __dict__; without it the setattr calls in init would fail.
    br::define_class<Halvick>(
        m, "Halvick", "Context manager of an agent's memories: sessions, checkpoints, memory operations and hints.",
        [&](nb::class_<Halvick>& cls) {
            // Set before bind_class, so init finds the globals as soon as an instance can be made.
            g_module_globals = nb::object(g).release().ptr();
            bind_class(cls);
        },
        nb::dynamic_attr());

    br::ModuleSlot slot(m, "_halvick", "_halvick_lock");
    m.def(
        "get_halvick",
        [g, slot](nb::handle root_path) -> nb::object {
            // None and an empty string both mean that no root is given: they accept whatever
            // instance there is and lead to the default root only when there is none.
            std::optional<nb::str> root = br::arg_opt_str(root_path, "root_path");
            const bool given = non_empty(root);
            if (!given) {
                nb::object cur = slot.current();
                if (!cur.is_none()) return cur;
            }
            br::HostLock held(slot.lock());
            // Read again, since another thread may have filled the slot between the first read and
            // taking the lock; without this, two first callers would each make an instance and the
            // second would displace the first.
            nb::object cur = slot.current();
            if (!given && !cur.is_none()) return cur;
            // Only a Halvick has an abs_root to compare; with a root given, an empty slot or
            // anything else in it is replaced.
            if (given && nb::isinstance<Halvick>(cur)) {
                // The same absolute root keeps the instance and its sessions.
                nb::object abs = abspath(*root);
                if (br::compare(halvick_of(cur).abs_root, abs, Py_EQ)) return cur;
            }
            // The new instance is complete before the slot changes, so a constructor that raises
            // leaves the old one in place. A replacement starts with no sessions.
            nb::object made = global(g, "Halvick")(given ? nb::object(*root) : nb::object(nb::str("./.kelmora_data")));
            slot.set(made);
            return made;
        },
        "root_path"_a.none() = nb::none(), nb::sig("def get_halvick(root_path: str | None = None) -> Halvick"),
        "The shared context manager; a different root makes a new one.");
}

}  // namespace brivane::halvick
