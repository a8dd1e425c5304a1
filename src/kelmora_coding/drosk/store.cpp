// Store layout: construction, configuration, agent folders and agent lists.
#include "store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "bridge/own.h"
#include "bridge/py.h"
#include "bridge/args.h"
#include "bridge/call.h"
#include "bridge/classes.h"
#include "bridge/json.h"
#include "bridge/pyfmt.h"
#include "bridge/text.h"
#include "core/fileio.h"

namespace brivane::drosk {

namespace br = brivane::bridge;
using namespace nb::literals;

Store& store_of(nb::handle self) { return nb::cast<Store&>(self); }

// Finds the folder's entry or adds an empty one, and gives it the next clock value, so a larger
// last_use means a more recent use: with kept_clock at 7 the entry gets 8. Trimming runs only
// after an entry was added. The caller holds `lock`, which guards kept_agents, and the returned
// pointer keeps the entry alive even if it later leaves the map.
std::shared_ptr<AgentKept> Store::agent(const std::string& agent_dir) {
    auto it = kept_agents.find(agent_dir);
    const bool fresh = it == kept_agents.end();
    std::shared_ptr<AgentKept> a = fresh ? kept_agents.emplace(agent_dir, std::make_shared<AgentKept>()).first->second
                                         : it->second;
    a->last_use = ++kept_clock;
    a->counted = false;  // the caller may change it
    if (fresh) trim_kept(*this);  // `a` is held, so kept
    return a;
}

std::string timestamp_now() { return br::iso_timestamp_now(); }

namespace {

// The store's own layout steps, reached through the instance when replaced
// (bridge/own.h); recorded with the class.
struct LayoutOps {
    br::OwnOp agent_path{"_get_agent_path"}, ensure_dirs{"_ensure_dirs"}, load_config{"_load_config"};
    br::OwnOp save_config{"_save_config"}, load_global_index{"_load_global_index"};
};
// Built at the first call and kept for the process; bind_class records the class's own methods in
// it, and the calls made later through agent_dir, init_store and load_config use the same object.
LayoutOps& layout_ops() {
    static LayoutOps o;
    return o;
}

// The folder of an agent as this class lays it out.
std::string own_agent_dir(Store& s, nb::handle agent_id);

}  // namespace

// Returns the agent's folder as a byte path, without creating it. The class's own layout is used
// when the store has no Python object to ask or its `_get_agent_path` was not replaced.
std::string agent_dir(Store& s, nb::handle agent_id) {
    br::OwnOp& op = layout_ops().agent_path;
    nb::object self = nb::find(s);
    if (!self.is_valid() || op.reached_by(self)) return own_agent_dir(s, agent_id);
    // A replaced `_get_agent_path` decides where the agent's files live.
    nb::object path = self.attr(op.name())(agent_id);
    // PyOS_FSPath lets a replacement return a str, bytes or any os.PathLike object.
    std::optional<std::string> dir = fs_encode(br::owned(PyOS_FSPath(path.ptr())));
    if (!dir) throw nb::value_error("the agent path cannot name a folder");
    // Noted under the folder the replacement chose, because routed() later looks the id up by
    // exactly this string.
    note_agent(s, *dir, agent_id);
    return *dir;
}

namespace {

// The folder is the agents path plus the id in its file-name form. The id is noted here as well,
// since agent_dir returns this result directly when the layout is not replaced.
std::string own_agent_dir(Store& s, nb::handle agent_id) {
    br::arg_str(agent_id, "agent_id");
    nb::str safe = br::safe_id(agent_id, "agent_id");  // ValueError for ""
    std::optional<std::string> name = fs_encode(safe);
    if (!name) throw nb::value_error("agent_id cannot name a folder");
    std::string dir = join_path(s.agents, *name);
    note_agent(s, dir, agent_id);
    return dir;
}

}  // namespace

// The data type becomes a file name, so only ASCII letters, digits and '_' pass: "file_contexts"
// is accepted, while "", "a/b", "a.b" and "é" raise ValueError. The c < 128 test comes first, so
// is_alnum only sees ASCII.
static void check_data_type(nb::handle data_type) {
    br::arg_str(data_type, "data_type");
    std::u32string t = br::to_u32(data_type);
    bool ok = !t.empty();
    for (char32_t c : t)
        if (!(c == U'_' || (c < 128 && br::is_alnum(c)))) ok = false;
    if (!ok) {
        std::string msg = "data_type must be made of ASCII letters, digits and '_', got " +
                          std::string(nb::repr(data_type).c_str());
        throw nb::value_error(msg.c_str());
    }
}

// Expects a data_type that already went through check_data_type, as the load and save below do:
// borrow does not check the type, and the text goes into the path as it is. "settings" gives
// "<dir>/settings.json".
std::string data_file(Store& s, const std::string& dir, nb::handle data_type) {
    (void)s;
    return join_path(dir, std::string(nb::borrow<nb::str>(data_type).c_str()) + ".json");
}

// Makes one level only, so the parent must exist. A folder that is already there counts as
// success, which also covers another process making it at the same moment.
static void make_dir(const std::string& path) {
    without_gil([&] {
        if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
            // Kept at once, since building the error may run calls that change errno.
            int e = errno;
            throw core::OsError(e, path, std::strerror(e));
        }
    });
}

// Makes the folder and whichever of its three files is missing; files that exist are left alone,
// so it can run before every load and save. The lock must be held, or two writers could both find
// a file missing and one would overwrite what the other had stored since.
void ensure_agent(Store& s, const std::string& dir) {
    make_dir(dir);
    nb::dict settings;
    settings["created_at"] = nb::str(timestamp_now().c_str());
    static const char* const names[] = {"file_contexts.json", "coding_sessions.json", "settings.json"};
    for (const char* name : names) {
        std::string path = join_path(dir, name);
        if (path_exists(path)) continue;
        // Only file_contexts.json starts with 'f'. Its file begins again as an empty list, so
        // members cached from an earlier file must go too.
        if (name[0] == 'f') s.agent_cache(dir)->clear();
        // Only settings.json starts with 's' and gets the object with created_at;
        // file_contexts.json and coding_sessions.json start as empty lists.
        write_file(path, name[0] == 's' ? dump_indented(settings, false) : std::string("[]"));
    }
}

// ---------------------------------------------------------------- construction

static void ensure_dirs(Store& s) {
    // Makes the root with its parents, which the two single-level calls below rely on.
    without_gil([&] { core::make_dirs(s.root); });
    make_dir(s.agents);
    make_dir(s.index);
    // Taken only now because the lock file lies in the index folder made just above. The test for
    // chunks.json and its creation then happen under one lock.
    br::StoreLock::Guard g(*s.lock);
    if (!path_exists(s.chunks)) {
        s.registry.clear();
        write_file(s.chunks, "{}", &s.registry.stamp);
        // The empty registry counts as loaded without reading it back, but only if the file on
        // disk is still the one just written.
        s.registry.loaded = s.registry.stamp.matches(s.chunks);
    }
}

// Temporary files of rewrites cut short whose writer process is gone: the
// root's own files, the index folder and every agent folder.  A live writer's
// file is kept.
static void remove_stale_temps(Store& s) {
    without_gil([&] {
        core::remove_stale_temp_files(s.root, 0, {"chunks.json", "config.json"});
        core::remove_stale_temp_files(s.index);
        core::remove_stale_temp_files(s.agents, 1);
    });
}

// Writes whatever `_config` the instance holds now, so the attribute must be set before this runs.
static void save_config(Store& s, nb::handle self) {
    write_file(s.config, dump_indented(nb::getattr(self, "_config"), false));
}

// An existing file is taken as it stands, with no defaults merged in; only a missing one leads to
// a new configuration, which is saved at once. The lock is recursive, so steps called from here
// may take it again.
static void load_config(Store& s, nb::handle self) {
    br::StoreLock::Guard g(*s.lock);
    shared::FileBytes text;
    if (read_file(s.config, text)) {
        nb::setattr(self, "_config", parse_json_bytes(text.view(), false));
        return;
    }
    nb::dict cfg;
    cfg["version"] = "1.0.0";
    cfg["created_at"] = nb::str(timestamp_now().c_str());
    // Read from the module at this moment, so a value changed there before the store is made goes
    // into the new configuration.
    cfg["stale_days_threshold"] = nb::getattr(s.module, "STALE_DAYS_THRESHOLD");
    cfg["module"] = "kelmora_coding";
    // Set before saving, because save_config reads it back from the instance.
    nb::setattr(self, "_config", cfg);
    br::call_own(layout_ops().save_config, self, [&] { save_config(s, self); });
}

nb::object load_global_index(Store& s, FileStamp* stamp);  // registry.cpp

struct StoreLockHandle {
    std::shared_ptr<br::StoreLock> lock;
};

// The root made absolute against the working folder.  "." components (and
// repeated slashes) vanish; ".." components and links are kept as written,
// since "a/b/.." names another folder than "a" when b is a link.  "" is the
// working folder itself.  Two leading slashes stay, as POSIX reserves them.
static nb::object absolute_root(nb::handle root_path) {
    nb::str given = nb::borrow<nb::str>(root_path);
    nb::str slash("/");
    nb::object path = given;
    // Direction -1 tests the start of the string: a path without a leading slash is relative. With
    // "/w" as working folder, "./x" is joined to "/w/./x" and ends as "/w/x".
    if (!PyUnicode_Tailmatch(given.ptr(), slash.ptr(), 0, 1, -1)) {
        nb::object cwd = nb::module_::import_("os").attr("getcwd")();
        path = nb::module_::import_("os.path").attr("join")(cwd, given);
    }
    nb::object parts = br::owned(PyUnicode_Split(path.ptr(), slash.ptr(), -1));
    nb::list kept;
    for (nb::handle c : parts) {
        if (PyUnicode_GET_LENGTH(c.ptr()) == 0 || PyUnicode_CompareWithASCIIString(c.ptr(), ".") == 0) continue;
        kept.append(c);
    }
    // "//x" keeps two slashes, while "/x" and "///x" get one. For "/" no part is kept, so the
    // result is the lead alone.
    nb::str lead("/");
    if (PyUnicode_Tailmatch(path.ptr(), nb::str("//").ptr(), 0, 2, -1) &&
        !PyUnicode_Tailmatch(path.ptr(), nb::str("///").ptr(), 0, 3, -1))
        lead = nb::str("//");
    nb::object body = br::owned(PyUnicode_Join(slash.ptr(), kept.ptr()));
    return br::owned(PyUnicode_Concat(lead.ptr(), body.ptr()));
}

// Works in the object's own memory. The paths are joined before the Store exists, so a failure up
// to there leaves nothing to undo; after that the catch block has to take the Store down again.
static void init_store(nb::pointer_and_handle<Store> ph, nb::handle root_path) {
    br::arg_str(root_path, "root_path");
    nb::object ospath = nb::module_::import_("os.path");
    nb::object root = absolute_root(root_path);
    nb::object join = ospath.attr("join");
    nb::object agents = join(root, "agents"), index = join(root, "index");
    nb::object chunks = join(root, "chunks.json"), config = join(root, "config.json");
    nb::object global_index = join(index, "global_index.json");
    auto enc = [](nb::handle p) {
        std::optional<std::string> b = fs_encode(p);
        if (!b) throw nb::value_error("root_path cannot name a folder");
        return *b;
    };

    Store* s = new (ph.p) Store();
    try {
        s->root = enc(root);
        s->agents = enc(agents);
        s->index = enc(index);
        s->chunks = enc(chunks);
        s->config = enc(config);
        s->global_index = enc(global_index);
        s->lock_file = join_path(s->index, ".lock");
        // Must come before the first Guard, which ensure_dirs takes.
        s->lock->set_path(s->lock_file);
        // This module (the one that defined the class), whatever module a
        // subclass of it comes from.
        nb::object name = nb::type<Store>().attr("__module__");
        s->module = nb::module_::import_("sys").attr("modules")[name];

        nb::handle self = ph.h;
        nb::setattr(self, "root_path", root);
        nb::setattr(self, "agents_path", agents);
        nb::setattr(self, "index_path", index);
        nb::setattr(self, "chunks_path", chunks);
        nb::setattr(self, "config_path", config);
        nb::setattr(self, "_lock", nb::cast(StoreLockHandle{s->lock}, nb::rv_policy::move));
        // Ready now, so that the layout steps run through the object (a
        // subclass's or a replaced step runs).
        nb::inst_set_state(self, true, true);
        // The order matters: the folders must exist before the configuration is read or written
        // and before the index is loaded.
        LayoutOps& o = layout_ops();
        br::call_own(o.ensure_dirs, self, [&] { ensure_dirs(*s); });
        remove_stale_temps(*s);
        // Set after `_ensure_dirs`, so a replaced `_ensure_dirs` does not find it on the instance
        // yet, while `_load_config` and `_load_global_index` do.
        nb::setattr(self, "global_index_path", global_index);
        br::call_own(o.load_config, self, [&] { load_config(*s, self); });
        // Held from reading the index until both references to it are set.
        br::StoreLock::Guard g(*s->lock);
        nb::object gi = br::call_own(o.load_global_index, self, [&] { return load_global_index(*s, &s->index_stamp); });
        // The same object as `_global_index`, not a copy, so it marks which dict was last loaded.
        s->index_synced = gi;
        nb::setattr(self, "_global_index", gi);
    } catch (...) {
        // Marked as not constructed before the destructor runs here, so nanobind does not destroy
        // the Store a second time when the Python object goes.
        nb::inst_set_state(ph.h, false, false);
        s->~Store();
        throw;
    }
}

// ---------------------------------------------------------------- agent lists

static nb::object load_agent_data(nb::handle self, nb::handle agent_id, nb::handle data_type) {
    Store& s = store_of(self);
    OwnAgentIo own;
    std::string dir = agent_dir(s, agent_id);
    check_data_type(data_type);
    br::StoreLock::Guard g(*s.lock);
    ensure_agent(s, dir);
    shared::FileBytes text;
    // A data type that has no file yet reads as a new empty list, and no file is made for it. The
    // lists of contexts and sessions were created by ensure_agent if they were missing.
    if (!read_file(data_file(s, dir, data_type), text)) return nb::list();
    return br::check_return_list(parse_json_bytes(text.view(), false));
}

static void save_agent_data(nb::handle self, nb::handle agent_id, nb::handle data_type, nb::handle data) {
    Store& s = store_of(self);
    // While this is held, routed() reports no replacement, so contexts_write below goes to the
    // file. Otherwise a replacement that calls this method would be called again from inside it.
    OwnAgentIo own;
    std::string dir = agent_dir(s, agent_id);
    check_data_type(data_type);
    // The arguments are all checked before the lock is taken and before any file is touched.
    nb::list list = br::arg_list(data, "data");
    br::StoreLock::Guard g(*s.lock);
    ensure_agent(s, dir);
    std::string path = data_file(s, dir, data_type);
    // File contexts have a member cache that must match the file, so they are stored through it;
    // every other type is written straight from the list.
    if (std::string(nb::borrow<nb::str>(data_type).c_str()) == "file_contexts") {
        ContextsPin pin = s.agent_cache(dir);  // held while the values' text forms run host code
        MemberCache& c = *pin;
        guard_overwrite(s.module, path, c.stamp);
        // Filled apart from the cache, so an element that cannot be serialised raises while the
        // cached members are still the old ones.
        MemberCache fresh;
        contexts_fill(fresh, list);
        c.clear();
        c.items = std::move(fresh.items);
        c.keys = std::move(fresh.keys);
        c.loaded = true;
        contexts_write(s, dir, c);
        return;
    }
    std::vector<std::string> items;
    items.reserve(list.size());
    for (nb::handle e : list) items.push_back(nest(dump_indented(e, true)));
    // No stamp is kept for these types, so the guard gets an empty one.
    FileStamp unknown;
    guard_overwrite(s.module, path, unknown);
    write_list(path, items);
}

// ---------------------------------------------------------------- binding

void bind_store(nb::class_<Store>& cls) {
    // none() lets None through to init_store, where arg_str checks it like any other wrong type.
    cls.def("__init__", &init_store, "root_path"_a.none() = "./.kelmora_coding");
    br::set_constructor_signature(cls, {{"root_path: str", "./.kelmora_coding"}});
    // A copy shares the store's lock (its `_lock` is the original's, as a
    // Python copy's would be) and keeps its own caches, read from the files
    // again at first use.
    br::def_plain_state(
        cls,
        [](Store& s) {
            // Handed over as bytes because file-system paths need not be valid UTF-8. The order
            // must match the assignments in the function below.
            nb::tuple paths = nb::make_tuple(nb::bytes(s.root.data(), s.root.size()),
                                             nb::bytes(s.agents.data(), s.agents.size()),
                                             nb::bytes(s.index.data(), s.index.size()),
                                             nb::bytes(s.chunks.data(), s.chunks.size()),
                                             nb::bytes(s.config.data(), s.config.size()),
                                             nb::bytes(s.global_index.data(), s.global_index.size()));
            return nb::make_tuple(paths, nb::cast(StoreLockHandle{s.lock}, nb::rv_policy::move), s.module);
        },
        [](Store* p, const nb::tuple& f) {
            nb::tuple paths = nb::cast<nb::tuple>(f[0]);
            std::string std_paths[6];
            // The paths and the lock are taken out of the state before the Store is built, so a
            // bad one is refused while there is nothing to destroy.
            if (nb::len(paths) != 6) throw nb::type_error("the state of a store holds six paths");
            for (size_t i = 0; i < 6; ++i) {
                nb::bytes b = nb::cast<nb::bytes>(paths[i]);
                std_paths[i].assign(b.c_str(), b.size());
            }
            std::shared_ptr<br::StoreLock> lock = nb::cast<StoreLockHandle&>(f[1]).lock;
            Store* s = new (p) Store();
            s->root = std::move(std_paths[0]);
            s->agents = std::move(std_paths[1]);
            s->index = std::move(std_paths[2]);
            s->chunks = std::move(std_paths[3]);
            s->config = std::move(std_paths[4]);
            s->global_index = std::move(std_paths[5]);
            s->lock_file = join_path(s->index, ".lock");
            // Replaces the fresh lock the Store was built with. The shared one already has its
            // lock file's path from the original's construction, so set_path is not called.
            s->lock = std::move(lock);
            s->module = f[2];
        });
    // The bound layout methods run the store's own code directly rather than through call_own, so
    // an override can call the base method without being called again.
    cls.def("_ensure_dirs", [](nb::handle self) { ensure_dirs(store_of(self)); });
    cls.def("_load_config", [](nb::handle self) { load_config(store_of(self), self); });
    cls.def("_save_config", [](nb::handle self) { save_config(store_of(self), self); });
    cls.def("_get_agent_path", [](nb::handle self, nb::handle agent_id) {
        // Uses own_agent_dir, not agent_dir, which would call a replaced `_get_agent_path` again.
        return fs_decode(own_agent_dir(store_of(self), agent_id));
    }, "agent_id"_a.none());
    cls.def("_ensure_agent", [](nb::handle self, nb::handle agent_id) {
        Store& s = store_of(self);
        // Goes through agent_dir, so the folder made is the one a replaced `_get_agent_path`
        // names.
        std::string dir = agent_dir(s, agent_id);
        br::StoreLock::Guard g(*s.lock);
        ensure_agent(s, dir);
    }, "agent_id"_a.none());
    cls.def("_load_agent_data", &load_agent_data, "agent_id"_a.none(), "data_type"_a.none());
    cls.def("_save_agent_data", &save_agent_data, "agent_id"_a.none(), "data_type"_a.none(), "data"_a.none());
}

// `_lock`: the store's lock as a Python object (acquire/release, context manager).
void bind_lock_handle(nb::module_& m) {
    br::define_class<StoreLockHandle>(m, "_StoreLock", "The store's lock: a thread lock with a file lock.", [](auto& cls) {
        cls.def("__init__", [](StoreLockHandle* h, nb::handle store) {
               // Shares the store's lock rather than making a new one, so the handle and the
               // store's own operations exclude each other, and the lock outlives the store if the
               // handle does.
               new (h) StoreLockHandle{store_of(store).lock};
           }, "store"_a.none())
            .def("acquire", [](StoreLockHandle& h) { h.lock->acquire(); return true; })
            .def("release", [](StoreLockHandle& h) { h.lock->release(); })
            .def("__enter__", [](StoreLockHandle& h) { h.lock->acquire(); return true; })
            .def("__exit__", [](StoreLockHandle& h, nb::args) { h.lock->release(); return false; });
    });
}

void bind_imports(nb::module_& m) {
    // The chunking and flow-tree modules, relative to the package this module
    // was loaded under; this load fails when either does.  The store hands out
    // the flow tree's own builder class, so it is the host's object, imported.
    br::import_sibling(m, "scarvel");
    nb::object fennock = br::import_sibling(m, "fennock");
    m.attr("ContextTreeBuilder") = br::import_name(fennock, "ContextTreeBuilder");
    m.attr("STALE_DAYS_THRESHOLD") = 30;
}

void bind_class(nb::module_& m) {
    br::define_class<Store>(m, "CodingContextStore", "The coding context store of one storage root.", [](auto& cls) {
        bind_store(cls);
        bind_registry(cls);
        bind_file_contexts(cls);
        bind_reports(cls);
        bind_queries(cls);
        bind_maintenance(cls);
        bind_folder_view(cls);
        bind_bulk(cls);
    }, nb::dynamic_attr(), br::gc_slots<Store>([](Store& s, auto&& each) {
        // These Python references are held in C++ members, where the garbage collector cannot see
        // them unless they are reported; a cycle through the module or the index dict could then
        // never be freed.
        each(s.module);
        each(s.index_synced);
    }));
    // Recording comes after the class is defined, when the methods to be recorded exist on it.
    record_agent_io(nb::type<Store>());
    LayoutOps& o = layout_ops();
    for (br::OwnOp* op : {&o.agent_path, &o.ensure_dirs, &o.load_config, &o.save_config, &o.load_global_index})
        op->record(nb::type<Store>());
    record_registry_ops(nb::type<Store>());
}

}  // namespace brivane::drosk
