// Session activity and the agent reports: token savings, usage and the
// detailed cache statistics.
//
// Totals follow the host's arithmetic on the stored values (an integer 0 plus
// whatever the records hold, in the order the report walks them), so a float
// anywhere makes the total a float and a value that is not a number fails the
// report as Python's `+` would.  Percentages and averages are rounded as the
// host's round().
#include "store.h"

#include "bridge/call.h"

#include "bridge/args.h"
#include "bridge/pyfmt.h"

namespace brivane::drosk {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

// round(x, ndigits) as the host computes it.
nb::object round_to(nb::handle x, int ndigits) {
    // Only an exact float takes the native rounding. Integers, float subclasses and other number
    // types go to Python's round(), so an integer total stays an integer.
    if (PyFloat_CheckExact(x.ptr())) return nb::float_(br::py_round(PyFloat_AS_DOUBLE(x.ptr()), ndigits));
    return nb::module_::import_("builtins").attr("round")(x, ndigits);
}

// part / (part + rest) * 100 rounded to 2 places; the integer 0 when the
// denominator is not above 0.
nb::object percent(nb::handle part, nb::handle rest) {
    // With part 3 and rest 1 the total is 4, the quotient 0.75 and the result 75.0; part 1 and
    // rest 2 give 33.33. A total of 0 returns before the division, which would otherwise raise
    // ZeroDivisionError.
    nb::object total = add(part, rest);
    if (!compare(total, nb::int_(0), Py_GT)) return nb::int_(0);
    nb::object q = owned(PyNumber_TrueDivide(part.ptr(), total.ptr()));
    return round_to(owned(PyNumber_Multiply(q.ptr(), nb::int_(100).ptr())), 2);
}

// Sum of rec.get(key, 0) over the records, in order.
nb::object sum_of(nb::handle records, const char* key) {
    // Starting from the integer 0 means no records give 0, not 0.0. Stored values 2 and 0.5 add up
    // to the float 2.5.
    nb::object total = nb::int_(0);
    for (nb::handle r : records) total = add(total, get_or(r, key, nb::int_(0)));
    return total;
}

// Positions 0..n-1 ordered by keys[i], largest first, ties in list order:
// the host's own stable sort, so mixed numbers compare as they do there.
nb::list order_desc(const nb::list& keys) {
    // Keys [5, 9, 5] give [1, 0, 2]: sorted() keeps equal keys in their original order even with
    // reverse=True. Callers use the result as indexes into the list the keys were collected from,
    // so both must have the same length and order.
    nb::object builtins = nb::module_::import_("builtins");
    return nb::borrow<nb::list>(builtins.attr("sorted")(builtins.attr("range")(keys.size()),
                                                        "key"_a = keys.attr("__getitem__"), "reverse"_a = true));
}

// The last path component (os.path.basename on this host); TypeError for a
// value that is not text, as there.
nb::object basename(nb::handle path) {
    // The call is made for the exception Python itself raises on such a value. The throw after it
    // covers types os.path.basename accepts, such as bytes.
    if (!PyUnicode_Check(path.ptr())) {
        nb::module_::import_("os.path").attr("basename")(path);
        throw nb::type_error("file_path must be str");
    }
    // "src/a.py" gives "a.py". Without a slash the whole text is the third part, and a path ending
    // in a slash gives an empty name.
    return path.attr("rpartition")("/")[2];
}

std::string sessions_file(const std::string& dir) { return join_path(dir, "coding_sessions.json"); }

// Load and save are routed separately, so either one can go through the host while the other uses
// the file directly. The caller holds the store lock from the load through this save.
void sessions_save(Store& s, const std::string& dir, const nb::list& list) {
    if (AgentIo io = routed(s, dir); io.save) return io.save_list("coding_sessions", list);
    write_list(sessions_file(dir), nested_items(list, true));
}

// For reports that only read. record_session_activity calls sessions_load directly instead,
// because its lock must also cover the change and the save.
nb::list sessions_records(Store& s, const std::string& dir) {
    br::StoreLock::Guard g(*s.lock);
    return sessions_load(s, dir);
}

}  // namespace

// ---------------------------------------------------------------- shared

nb::list contexts_records(Store& s, const std::string& dir) {
    // Only the serialised texts are copied under the lock; parsing happens after it is released,
    // so a large cache does not hold up writers. Each call builds new record objects, so changing
    // one does not alter the cached text.
    std::vector<std::string> items;
    {
        br::StoreLock::Guard g(*s.lock);
        ensure_agent(s, dir);
        items = contexts_sync(s, dir)->items;
    }
    nb::list out;
    for (const std::string& text : items) out.append(parse_record(text));
    return out;
}

// Call with the store lock held. A file that cannot be read as present yields an empty list, which
// is how an agent's first session starts.
nb::list sessions_load(Store& s, const std::string& dir) {
    ensure_agent(s, dir);
    if (AgentIo io = routed(s, dir); io.load) return nb::borrow<nb::list>(io.load_list("coding_sessions"));
    shared::FileBytes text;
    if (!read_file(sessions_file(dir), text)) return nb::list();
    nb::object v = parse_json_bytes(text.view(), false);
    // Callers index, append to and slice the result as a real list, so any other JSON value has to
    // end in an exception here. The second throw catches whatever the first check lets through.
    if (!PyList_CheckExact(v.ptr())) {
        br::check_return_list(v);  // the list-result error for any other kind
        std::string msg = "coding sessions of the agent: expected list, got " + br::py_type_name(v);
        throw nb::type_error(msg.c_str());
    }
    return nb::borrow<nb::list>(v);
}

// A missing or null "chunks" gives an empty vector, and any iterable is accepted. The returned
// objects are owned, so they stay valid if the record is later changed.
std::vector<nb::object> record_chunks(nb::handle rec) {
    std::vector<nb::object> out;
    nb::object chunks = get_or(rec, "chunks", nb::none());
    if (chunks.is_none()) return out;
    nb::object it = owned(PyObject_GetIter(chunks.ptr()));
    while (PyObject* c = PyIter_Next(it.ptr())) out.push_back(nb::steal(c));
    // PyIter_Next returns null both at the end and on failure; only the pending exception tells a
    // complete result from a cut-off one.
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// ---------------------------------------------------------------- sessions

static void bump(nb::handle rec, const char* key, nb::handle by) {
    // The sum must be stored back because Python numbers are immutable: 120 plus 30 makes a new
    // 150. A record without the key raises KeyError, which ends the action before anything is
    // saved.
    nb::object cur = rec[key];
    rec[key] = owned(PyNumber_InPlaceAdd(cur.ptr(), by.ptr()));
}

// The list is changed in place, so nothing is stored back. A path is listed once however often it
// is used, while the token counters grow on each call.
static void note_path(nb::handle rec, const char* key, nb::handle path) {
    nb::object paths = rec[key];
    if (!contains(paths, path)) paths.attr("append")(path);
}

// Finds or creates the session's record, applies the action to it and saves the whole list.
// Arguments are checked before the lock is taken, and an exception before the save leaves the
// stored sessions as they were.
static void record_session_activity(nb::handle self, nb::handle agent_id, nb::handle session_id, nb::handle action,
                                    nb::handle file_path, nb::handle tokens) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(session_id, "session_id");
    br::arg_str(action, "action");
    br::arg_str(file_path, "file_path");
    nb::int_ tok = br::arg_int_trunc(tokens, "tokens");
    std::string dir = agent_dir(s, agent_id);
    nb::str norm = key_to_str(norm_key(file_path));

    // The whole read-modify-write holds the lock, so concurrent actions on
    // one agent all count.
    br::StoreLock::Guard g(*s.lock);
    nb::list sessions = sessions_load(s, dir);
    nb::object rec;
    // The first record with an equal id wins. `rec` refers to the dict inside `sessions`, not a
    // copy, so the changes below are saved with the list.
    for (nb::handle r : sessions) {
        if (compare(get_or(r, "session_id", nb::none()), session_id, Py_EQ)) {
            rec = nb::borrow(r);
            break;
        }
    }
    // The new record needs every list and counter that note_path and bump read, since neither
    // supplies a default. It goes at the end, which keeps the list in order of creation.
    if (!rec.is_valid()) {
        nb::dict fresh;
        fresh["session_id"] = session_id;
        fresh["agent_id"] = agent_id;
        fresh["files_stored"] = nb::list();
        fresh["files_retrieved"] = nb::list();
        fresh["tokens_stored"] = 0;
        fresh["tokens_retrieved"] = 0;
        fresh["cache_hits"] = 0;
        fresh["cache_misses"] = 0;
        fresh["started_at"] = nb::str(timestamp_now().c_str());
        fresh["ended_at"] = "";
        sessions.append(fresh);
        rec = fresh;
    }
    // An action other than these three changes no counter, yet a new session is still added and
    // the list still saved. A "miss" counts only itself: its path and tokens are not recorded.
    if (PyUnicode_CompareWithASCIIString(action.ptr(), "store") == 0) {
        note_path(rec, "files_stored", norm);
        bump(rec, "tokens_stored", tok);
    } else if (PyUnicode_CompareWithASCIIString(action.ptr(), "retrieve") == 0) {
        note_path(rec, "files_retrieved", norm);
        bump(rec, "tokens_retrieved", tok);
        bump(rec, "cache_hits", nb::int_(1));
    } else if (PyUnicode_CompareWithASCIIString(action.ptr(), "miss") == 0) {
        bump(rec, "cache_misses", nb::int_(1));
    }
    size_t n = sessions.size();
    // Keeps the last 100 by position, not by latest activity: with 101 records the slice is 1 to
    // 101 and the first is dropped.
    if (n > 100) sessions = nb::borrow<nb::list>(owned(PyList_GetSlice(sessions.ptr(), Py_ssize_t(n - 100), Py_ssize_t(n))));
    sessions_save(s, dir, sessions);
}

static nb::dict get_token_savings_report(nb::handle self, nb::handle agent_id) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    std::string dir = agent_dir(s, agent_id);
    // Sessions and contexts are read under separate locks, so a write in between can show up in
    // one and not in the other.
    nb::list sessions = sessions_records(s, dir);
    nb::list contexts = contexts_records(s, dir);

    nb::object stored = sum_of(sessions, "tokens_stored");
    nb::object retrieved = sum_of(sessions, "tokens_retrieved");
    nb::object hits = sum_of(sessions, "cache_hits");
    nb::object misses = sum_of(sessions, "cache_misses");
    nb::object value = sum_of(contexts, "token_estimate");

    nb::dict out;
    out["total_tokens_stored"] = stored;
    out["total_tokens_retrieved_from_cache"] = retrieved;
    // The savings are by definition the tokens served from the cache, so both keys carry the same
    // value.
    out["estimated_token_savings"] = retrieved;
    out["total_cache_hits"] = hits;
    out["total_cache_misses"] = misses;
    out["hit_rate"] = percent(hits, misses);
    out["current_cache_token_value"] = value;
    out["files_in_cache"] = contexts.size();
    out["sessions_tracked"] = sessions.size();
    return out;
}

// ---------------------------------------------------------------- detailed statistics

static nb::dict get_detailed_cache_stats(nb::handle self, nb::handle agent_id) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    std::string dir = agent_dir(s, agent_id);
    // Works in two passes so that all files are checked in one batch: the first gathers paths and
    // chunk counts, the second joins the check results to the records and builds the rows.
    nb::list records = contexts_records(s, dir);
    nb::list sessions = sessions_records(s, dir);

    // First pass: the paths to check and the chunk counts.
    const size_t n = records.size();
    std::vector<std::optional<std::string>> paths;
    // Maps a record to its slot in `paths`, with npos for a record that has no path. Three records
    // of which the second has an empty path give {0, npos, 1} and two paths.
    std::vector<size_t> check_at(n, npos);
    std::vector<size_t> chunk_counts(n, 0);
    size_t total_chunks = 0;
    for (size_t i = 0; i < n; ++i) {
        nb::handle rec = records[i];
        nb::object fp = get_or(rec, "file_path", nb::str(""));
        if (br::arg_truth(fp)) {
            if (!PyUnicode_Check(fp.ptr())) {
                nb::module_::import_("os.path").attr("normpath")(fp);  // the host's error
                throw nb::type_error("file_path must be str");
            }
            check_at[i] = paths.size();
            paths.push_back(fs_encode(key_to_str(norm_key(fp))));
        }
        // Missing and null both count as 0 chunks here, whereas get_usage_report fails on null.
        nb::object chunks = get_or(rec, "chunks", nb::none());
        if (!chunks.is_none()) {
            Py_ssize_t len = PyObject_Length(chunks.ptr());
            if (len < 0) throw nb::python_error();
            chunk_counts[i] = static_cast<size_t>(len);
        }
        total_chunks += chunk_counts[i];
    }

    std::vector<FileCheck> checks = check_files(paths);

    // The position is the link between `kind`, `counts` and these names: 0 fresh, 1 stale, 2
    // missing, 3 unknown. Reordering them means changing the assignments and the recommendation
    // tests below as well.
    static const char* const kinds[] = {"fresh", "stale", "missing", "unknown"};
    size_t counts[4] = {0, 0, 0, 0};
    nb::list rows, token_keys;
    for (size_t i = 0; i < n; ++i) {
        nb::handle rec = records[i];
        // Stays unknown when the record has no path or the check ended in neither Missing nor
        // Hashed.
        int kind = 3;
        if (check_at[i] != npos) {
            const FileCheck& fc = checks[check_at[i]];
            if (fc.state == FileState::Missing) {
                kind = 2;
            } else if (fc.state == FileState::Hashed) {
                nb::object stored = get_or(rec, "content_hash", nb::none());
                // A stored hash that is absent or not text counts as different, so a file that
                // could be hashed is then reported as stale.
                bool same = PyUnicode_Check(stored.ptr()) &&
                            PyUnicode_CompareWithASCIIString(stored.ptr(), fc.hex.c_str()) == 0;
                kind = same ? 0 : 1;
            }
        }
        ++counts[kind];
        nb::object fp = get_or(rec, "file_path", nb::str(""));
        nb::dict row;
        row["file"] = br::arg_truth(fp) ? basename(fp) : nb::object(nb::str("unknown"));
        row["file_path"] = fp;
        row["chunks"] = chunk_counts[i];
        row["tokens"] = get_or(rec, "token_estimate", nb::int_(0));
        row["language"] = get_or(rec, "language", nb::str("unknown"));
        row["freshness"] = kinds[kind];
        row["last_accessed"] = get_or(rec, "last_accessed_at", nb::str(""));
        row["access_count"] = get_or(rec, "access_count", nb::int_(0));
        // Appended in step with `rows`, so a position from order_desc picks the matching row.
        token_keys.append(row["tokens"]);
        rows.append(row);
    }

    nb::list per_file;
    nb::object tokens_total = nb::int_(0);
    // Token values 10, 40 and 25 give the order 1, 2, 0. The total is added up in that order
    // because float sums can depend on it.
    for (nb::handle at : order_desc(token_keys)) {
        nb::object row = rows[nb::cast<size_t>(at)];
        per_file.append(row);
        tokens_total = add(tokens_total, row["tokens"]);  // in the rows' final order
    }
    nb::object hits = sum_of(sessions, "cache_hits");
    nb::object misses = sum_of(sessions, "cache_misses");

    nb::list recs;
    if (counts[1] > 0)
        recs.append(nb::str((std::to_string(counts[1]) + " file(s) are stale \u2014 consider running delta_update").c_str()));
    if (counts[2] > 0)
        recs.append(nb::str((std::to_string(counts[2]) + " file(s) missing from disk \u2014 consider remove_index").c_str()));
    // An empty cache gets no such hint, since there is nothing that could have been hit.
    if (compare(hits, nb::int_(0), Py_EQ) && n > 0)
        recs.append(nb::str("No cache hits recorded yet \u2014 use summarize_context instead of view_file"));

    nb::dict overview;
    overview["total_files"] = n;
    overview["total_chunks"] = total_chunks;
    overview["total_tokens_cached"] = tokens_total;
    overview["cache_hit_rate"] = percent(hits, misses);
    overview["sessions_tracked"] = sessions.size();
    nb::dict freshness;
    // All four names appear even when their count is 0, and together they add up to total_files.
    for (int k = 0; k < 4; ++k) freshness[kinds[k]] = counts[k];

    nb::dict out;
    out["overview"] = overview;
    out["freshness"] = freshness;
    out["per_file"] = per_file;
    out["recommendations"] = recs;
    return out;
}

// ---------------------------------------------------------------- usage report

static nb::dict get_usage_report(nb::handle self, nb::handle agent_id) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    std::string dir = agent_dir(s, agent_id);
    nb::list records = contexts_records(s, dir);
    nb::list sessions = sessions_records(s, dir);

    nb::list access_keys;
    for (nb::handle r : records) access_keys.append(get_or(r, "access_count", nb::int_(0)));
    nb::list order = order_desc(access_keys);
    nb::list top;
    // At most ten files, most accessed first; files with equal counts keep their record order.
    for (size_t k = 0; k < order.size() && k < 10; ++k) {
        nb::handle rec = records[nb::cast<size_t>(order[k])];
        nb::object fp = get_or(rec, "file_path", nb::str(""));
        nb::dict item;
        // There is no "unknown" fallback as in the detailed statistics: a missing or empty path
        // gives an empty name.
        item["file"] = basename(fp);
        item["file_path"] = fp;
        item["access_count"] = get_or(rec, "access_count", nb::int_(0));
        item["tokens"] = get_or(rec, "token_estimate", nb::int_(0));
        item["language"] = get_or(rec, "language", nb::str("unknown"));
        top.append(item);
    }

    nb::dict languages;
    size_t total_chunks = 0;
    for (nb::handle rec : records) {
        nb::object lang = get_or(rec, "language", nb::str("unknown"));
        // A null result means either a language not seen yet or a failed lookup, for example an
        // unhashable value, so the pending exception decides.
        PyObject* seen = PyDict_GetItemWithError(languages.ptr(), lang.ptr());  // borrowed
        if (!seen && PyErr_Occurred()) throw nb::python_error();
        languages[lang] = seen ? add(seen, nb::int_(1)) : nb::object(nb::int_(1));
        // A missing "chunks" is an empty list; a present value without a
        // length (null included) fails the report.
        Py_ssize_t len = PyObject_Length(get_or(rec, "chunks", nb::list()).ptr());
        if (len < 0) throw nb::python_error();
        total_chunks += static_cast<size_t>(len);
    }
    const size_t n = records.size();
    nb::object avg = nb::int_(0);
    if (n > 0) {
        // 10 chunks in 3 files give 3.3. Without files the average stays the integer 0 and the
        // division is never reached.
        nb::object q = owned(PyNumber_TrueDivide(nb::int_(total_chunks).ptr(), nb::int_(n).ptr()));
        avg = round_to(q, 1);
    }

    nb::dict sess;
    sess["total"] = sessions.size();
    sess["total_tokens_stored"] = sum_of(sessions, "tokens_stored");
    sess["total_tokens_retrieved"] = sum_of(sessions, "tokens_retrieved");
    sess["total_cache_hits"] = sum_of(sessions, "cache_hits");
    sess["total_cache_misses"] = sum_of(sessions, "cache_misses");
    nb::dict activity;
    activity["total_files_indexed"] = n;
    activity["total_chunks"] = total_chunks;
    activity["avg_chunks_per_file"] = avg;
    activity["language_distribution"] = languages;

    nb::dict out;
    out["sessions"] = sess;
    out["most_accessed_files"] = top;
    out["indexing_activity"] = activity;
    // Summed in record order, while the detailed statistics add in descending token order, so
    // float estimates may differ in the last digits between the two reports.
    out["total_tokens_cached"] = sum_of(records, "token_estimate");
    return out;
}

void bind_reports(nb::class_<Store>& cls) {
    // `tokens` defaults to 0, so a "store" or "retrieve" without it still lists the path, and a
    // retrieve still counts as a hit.
    br::def_method(cls, {"record_session_activity -> None", "Record an action of a coding session.", {"agent_id: str", "session_id: str", "action: str", "file_path: str", {"tokens: int", 0}}, br::forward_handles(&record_session_activity), br::CallStyle::builtin});
    br::def_method(cls, {"get_token_savings_report -> dict", "Tokens saved for the agent by cached files.", {"agent_id: str"}, br::forward_handles(&get_token_savings_report), br::CallStyle::builtin});
    br::def_method(cls, {"get_detailed_cache_stats -> dict", "Detailed statistics of the agent's cache, with file freshness.", {"agent_id: str"}, br::forward_handles(&get_detailed_cache_stats), br::CallStyle::builtin});
    br::def_method(cls, {"get_usage_report -> dict", "The agent's usage: files, chunks, sessions and actions.", {"agent_id: str"}, br::forward_handles(&get_usage_report), br::CallStyle::builtin});
}

}  // namespace brivane::drosk
