// Maintenance: invalidating file contexts (one file, or every changed or
// missing file), dropping contexts not accessed for a number of days, and
// listing and deleting agent folders.
//
// Each operation that rewrites an agent's list holds the store lock from its
// read to its rewrite, so a store or hit running at the same time is never
// undone by it.
#include "store.h"

#include "bridge/call.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "bridge/args.h"
#include "bridge/errors.h"
#include "core/fileio.h"

namespace brivane::drosk {

namespace br = brivane::bridge;
using namespace nb::literals;

// Append the truthy "hash_id" of each chunk of `rec` to `out`, in order.
// Fails on the first chunk that is not a map, keeping what was appended.
static void collect_hashes(nb::handle rec, nb::list& out) {
    for (nb::handle chunk : record_chunks(rec)) {
        // A chunk without a "hash_id" reads as None here, which is falsy, so it adds nothing
        // rather than failing.
        nb::object h = get_or(chunk, "hash_id", nb::none());
        if (br::arg_truth(h)) out.append(h);
    }
}

// ---------------------------------------------------------------- invalidation

static nb::dict invalidate_with_vectors(nb::handle self, nb::handle agent_id, nb::handle file_path) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    std::string dir = agent_dir(s, agent_id);
    std::string key = norm_key(file_path);

    nb::dict out;
    nb::list hashes;
    br::StoreLock::Guard g(*s.lock);
    ensure_agent(s, dir);
    ContextsPin pin = contexts_sync(s, dir);
    MemberCache& c = *pin;
    size_t at = find_first(c, key);
    // A file that is not listed is a normal answer: nothing is rewritten, and the result carries
    // no "file_path" entry.
    if (at == npos) {
        out["removed"] = false;
        out["hash_ids"] = hashes;
        return out;
    }
    // Read before the erase, because the hashes exist only in the record's text. An error raised
    // here leaves the list as it was.
    collect_hashes(parse_record(c.items[at]), hashes);
    // The list first: should its rewrite fail, the index still lists the file.
    c.items.erase(c.items.begin() + static_cast<std::ptrdiff_t>(at));
    // items and keys run in parallel, entry i of one describing entry i of the other, so both must
    // lose the same position.
    c.keys.erase(c.keys.begin() + static_cast<std::ptrdiff_t>(at));
    contexts_write(s, dir, c);
    index_remove(s, self, key, true);
    out["removed"] = true;
    out["hash_ids"] = hashes;
    out["file_path"] = key_to_str(key);
    return out;
}

// Works in three passes under one lock: gather the paths, check them against the disk in a single
// call, then rebuild the list without the stale ones. The chunk hashes are collected in the second
// loop, while the parsed records are at hand.
static nb::dict invalidate_stale(nb::handle self, nb::handle agent_id) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    std::string dir = agent_dir(s, agent_id);

    br::StoreLock::Guard g(*s.lock);
    ensure_agent(s, dir);
    ContextsPin pin = contexts_sync(s, dir);
    MemberCache& c = *pin;
    const size_t n = c.items.size();
    std::vector<nb::object> records;
    records.reserve(n);
    std::vector<std::optional<std::string>> paths;
    // Maps a record's position to its place in paths, since records without a usable path are not
    // checked. If only the middle one of three lacks a path, paths holds two entries and check_at
    // is {0, npos, 1}.
    std::vector<size_t> check_at(n, npos);
    for (size_t i = 0; i < n; ++i) {
        records.push_back(parse_record(c.items[i]));
        nb::object fp = get_or(records[i], "file_path", nb::str(""));
        if (PyUnicode_Check(fp.ptr()) && PyUnicode_GET_LENGTH(fp.ptr()) > 0) {
            check_at[i] = paths.size();
            paths.push_back(fs_encode(key_to_str(norm_key(fp))));
        }
    }
    std::vector<FileCheck> checks = check_files(paths);

    nb::list hashes, files;
    std::set<std::string> stale_keys;
    for (size_t i = 0; i < n; ++i) {
        if (check_at[i] == npos) continue;  // no path: never stale
        const FileCheck& fc = checks[check_at[i]];
        nb::handle rec = records[i];
        bool stale = fc.state == FileState::Missing;
        if (fc.state == FileState::Hashed) {
            nb::object stored = get_or(rec, "content_hash", nb::none());
            // A stored hash that is absent or not text counts as a mismatch, so such a record is
            // forgotten although its file exists.
            stale = !(PyUnicode_Check(stored.ptr()) &&
                      PyUnicode_CompareWithASCIIString(stored.ptr(), fc.hex.c_str()) == 0);
        }
        if (!stale) continue;  // fresh, or unreadable (a folder, no permission): kept
        nb::object fp = get_or(rec, "file_path", nb::str(""));
        // The caller gets the path as it was stored, while the set holds the normalised key.
        // Records for "./a.py" and "a.py" would give two entries in files but one key.
        files.append(fp);
        stale_keys.insert(norm_key(fp));
        // A damaged chunk list ends this record's hashes, not the operation.
        br::report_ordinary([&] { collect_hashes(rec, hashes); }, [](nb::python_error&) {});
    }

    nb::dict out;
    out["invalidated"] = files.size();
    out["hash_ids"] = hashes;
    out["files"] = files;
    // With nothing stale, neither the list nor the index is rewritten.
    if (files.size() == 0) return out;

    std::vector<std::string> kept;
    std::vector<std::optional<std::string>> kept_keys;
    for (size_t i = 0; i < n; ++i) {
        std::string k = record_key(c, i);
        if (stale_keys.count(k)) continue;
        // Copied, not moved: record_key may still read the cache, and an error in this loop must
        // leave the cached list whole.
        kept.push_back(c.items[i]);
        kept_keys.emplace_back(std::move(k));
    }
    c.items = std::move(kept);
    c.keys = std::move(kept_keys);
    contexts_write(s, dir, c);
    // One rewrite of the index for all the paths.
    for (const std::string& k : stale_keys) index_remove(s, self, k, false);
    index_save(s, self);
    return out;
}

// ---------------------------------------------------------------- stale cleanup

static nb::dict cleanup_stale_contexts(nb::handle self, nb::handle agent_id, nb::handle days_threshold) {
    Store& s = store_of(self);
    nb::object given;
    if (!days_threshold.is_none()) given = br::arg_int_trunc(days_threshold, "days_threshold");
    br::arg_str(agent_id, "agent_id");
    std::string dir = agent_dir(s, agent_id);

    nb::object threshold;
    // Zero is falsy, so a threshold of 0 means the configured one, just as None does. A negative
    // number is used as given: -1 puts the cutoff a day ahead.
    if (given.is_valid() && br::arg_truth(given)) {
        threshold = given;
    } else {
        nb::object config = nb::getattr(self, "_config");
        threshold = get_or(config, "stale_days_threshold", nb::getattr(s.module, "STALE_DAYS_THRESHOLD"));
    }
    // The host's date arithmetic: fractional days, overflow and the
    // timestamp form are all its own.
    nb::object dt = nb::module_::import_("datetime");
    // Local time without an offset. The cutoff is compared with the stored stamps as text, so both
    // need the same ISO form for text order to be time order.
    nb::object now = dt.attr("datetime").attr("now")();
    nb::object span = dt.attr("timedelta")("days"_a = threshold);
    nb::object then = br::owned(PyNumber_Subtract(now.ptr(), span.ptr()));
    // With a threshold of 30, a call on 31 March at 10:00 gives a cutoff of 1 March at 10:00, and
    // a record last seen on 28 February is dropped.
    nb::object cutoff = then.attr("isoformat")();

    // Taken only once the cutoff is known, so a threshold the date arithmetic rejects raises
    // before the lock is held or the list is read.
    br::StoreLock::Guard g(*s.lock);
    ensure_agent(s, dir);
    ContextsPin pin = contexts_sync(s, dir);
    MemberCache& c = *pin;
    const size_t n = c.items.size();
    std::vector<std::string> kept;
    std::vector<std::optional<std::string>> kept_keys;
    nb::str empty("");
    for (size_t i = 0; i < n; ++i) {
        nb::object seen = get_or(parse_record(c.items[i]), "last_accessed_at", empty);
        // A stamp equal to the cutoff is kept.
        if (!compare(seen, cutoff, Py_GE)) continue;
        kept.push_back(c.items[i]);
        // The key is copied as it stands, even if unset, because nothing here looks records up by
        // path.
        kept_keys.push_back(c.keys[i]);
    }
    // Counted before the move below, which gives the vector's contents away.
    size_t remaining = kept.size();
    if (remaining < n) {
        c.items = std::move(kept);
        c.keys = std::move(kept_keys);
        contexts_write(s, dir, c);
    }
    nb::dict out;
    out["status"] = "ok";
    out["removed_count"] = n - remaining;
    out["remaining_count"] = remaining;
    // The threshold actually applied, which tells a caller who passed None or 0 what was used.
    out["threshold_days"] = threshold;
    return out;
}

// ---------------------------------------------------------------- agents

static nb::list list_agents(nb::handle self) {
    Store& s = store_of(self);
    // The folder walk handles only C++ data, so it can run without the GIL. The Python strings are
    // made afterwards, with the GIL held again.
    std::vector<std::string> names = without_gil([&] {
        std::vector<std::string> found;
        struct stat st;
        // If the agents folder cannot be examined, for instance because it does not exist yet, the
        // answer is an empty list, not an error.
        if (::stat(s.agents.c_str(), &st) != 0) return found;
        DIR* d = ::opendir(s.agents.c_str());
        if (!d) {
            int e = errno;
            throw core::OsError(e, s.agents, std::strerror(e));
        }
        int fd = ::dirfd(d);
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared before each call because fstatat may have set it for an entry that was merely
        // skipped.
        errno = 0;
        while (struct dirent* ent = ::readdir(d)) {
            const char* name = ent->d_name;
            // Flags of 0 make fstatat follow links, so a link to a folder is listed as an agent
            // too.
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
                ::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode))
                found.emplace_back(name);
            errno = 0;
        }
        // Saved before closedir, which may change errno.
        int e = errno;
        ::closedir(d);
        if (e != 0) throw core::OsError(e, s.agents, std::strerror(e));
        return found;
    });
    nb::list out;
    for (const std::string& name : names) out.append(fs_decode(name));
    return out;
}

// Remove a folder and everything below it, without following links and
// without native recursion (a stack of folders still to empty).
static void remove_tree(const std::string& root) {
    struct stat st;
    // lstat, so that a link is seen as itself and refused below instead of being taken for the
    // folder it points to.
    if (::lstat(root.c_str(), &st) != 0) {
        int e = errno;
        throw core::OsError(e, root, std::strerror(e));
    }
    if (S_ISLNK(st.st_mode)) throw core::OsError(ELOOP, root, "Cannot call rmtree on a symbolic link");
    if (!S_ISDIR(st.st_mode)) throw core::OsError(ENOTDIR, root, std::strerror(ENOTDIR));

    // The top of the stack is the folder being emptied. For a root holding file f and folder a,
    // the first pass unlinks f and pushes a, the second empties and removes a, and the third finds
    // the root empty and removes it.
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        // A copy, not a reference: the push_back below may reallocate the stack while dir is still
        // in use.
        std::string dir = stack.back();
        // O_NOFOLLOW makes the open fail if the folder has been replaced by a link since it was
        // pushed.
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dfd < 0) {
            int e = errno;
            throw core::OsError(e, dir, std::strerror(e));
        }
        // On success the stream owns dfd and closedir closes it, so dfd is closed by hand only
        // when this call fails.
        DIR* d = ::fdopendir(dfd);
        if (!d) {
            int e = errno;
            ::close(dfd);
            throw core::OsError(e, dir, std::strerror(e));
        }
        bool pushed = false;
        errno = 0;
        while (struct dirent* ent = ::readdir(d)) {
            const char* name = ent->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
                errno = 0;
                continue;
            }
            struct stat es;
            // Without following links, a link to a folder takes the unlink branch: the link goes
            // and its target stays. An entry that has already vanished (ENOENT) counts as removed.
            if (::fstatat(dfd, name, &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(es.st_mode)) {
                stack.push_back(join_path(dir, name));
                pushed = true;
            } else if (::unlinkat(dfd, name, 0) != 0 && errno != ENOENT) {
                int e = errno;
                ::closedir(d);
                throw core::OsError(e, join_path(dir, name), std::strerror(e));
            }
            errno = 0;
        }
        int e = errno;
        ::closedir(d);
        if (e != 0) throw core::OsError(e, dir, std::strerror(e));
        if (pushed) continue;  // empty the sub-folders first, then come back
        if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
            int e2 = errno;
            throw core::OsError(e2, dir, std::strerror(e2));
        }
        stack.pop_back();
    }
}

// Returns false when the agent has no folder, true once it is gone. A removal that fails partway
// raises and is not undone; a later call carries on with what is left.
static bool delete_agent_data(nb::handle self, nb::handle agent_id) {
    Store& s = store_of(self);
    // The empty id is refused here: its folder would be the agents folder itself.
    std::string dir = agent_dir(s, agent_id);
    br::StoreLock::Guard g(*s.lock);
    s.kept_agents.erase(dir);  // a use still under way keeps its own
    // The GIL is released for the disk work, but the store lock stays held until the function
    // returns.
    return without_gil([&] {
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0) return false;
        remove_tree(dir);
        return true;
    });
}

void bind_maintenance(nb::class_<Store>& cls) {
    br::def_method(cls, {"invalidate_with_vectors -> dict", "Forget a file's context and report the chunk hashes whose vectors go with it.", {"agent_id: str", "file_path: str"}, br::forward_handles(&invalidate_with_vectors), br::CallStyle::builtin});
    br::def_method(cls, {"invalidate_stale -> dict", "Forget the agent's files whose content changed or vanished.", {"agent_id: str"}, br::forward_handles(&invalidate_stale), br::CallStyle::builtin});
    br::def_method(cls, {"cleanup_stale_contexts -> dict", "Forget the agent's files not accessed within the threshold in days.", {"agent_id: str", {"days_threshold: int | None", nb::none()}}, br::forward_handles(&cleanup_stale_contexts), br::CallStyle::builtin});
    br::def_method(cls, {"list_agents -> list[str]", "The ids of the agents with stored data.", {}, br::forward_handles(&list_agents), br::CallStyle::builtin});
    br::def_method(cls, {"delete_agent_data -> bool", "Delete everything stored for an agent.", {"agent_id: str"}, br::forward_handles(&delete_agent_data), br::CallStyle::builtin});
}

}  // namespace brivane::drosk
