// The object store `Marvish`: content-addressed, zlib-compressed JSON objects
// under "objects", and text references ("HEAD", "refs/heads", "refs/tags",
// "refs/agents").
//
// Every file is replaced durably (temporary file, sync, rename), so a reader
// never meets a torn object or reference.  Reference reads and writes hold the
// store lock (thread lock + "<root>/.lock"); objects need none, since a name
// always carries the same content and a rename is atomic.
#include "marvish.h"

#include "bridge/own_outcome.h"
#include "bridge/args.h"
#include "bridge/json.h"
#include "bridge/pyfmt.h"
#include "bridge/call.h"
#include "bridge/own.h"
#include "bridge/classes.h"
#include "bridge/py.h"
#include "bridge/text.h"
#include "core/fileio.h"
#include "core/sha256.h"
#include "core/zlib_codec.h"
#include "shared/store_files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace brivane::marvish {

namespace br = brivane::bridge;

namespace {

using br::has_control;
using br::join_path;

[[noreturn]] void throw_os(int err, const std::string& path) {
    throw core::OsError(err, path, std::string(std::strerror(err)) + ": '" + path + "'");
}

// The format must take exactly one object, as "%R" does, because `arg` is the only value passed.
// PyErr_Format sets the Python error first and nb::python_error then picks it up, so the GIL must
// be held here.
[[noreturn]] void raise_value(const char* fmt, nb::handle arg) {
    PyErr_Format(PyExc_ValueError, fmt, arg.ptr());
    throw nb::python_error();
}


// Text of a reference file as the host's text mode reads it (UTF-8, universal
// newlines), stripped of surrounding white space.
nb::object ref_text(const std::string& raw) {
    nb::object text = br::owned(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
    // Pairs go first: with the two steps swapped, "a\r\nb" would become "a\n\nb". Text without a
    // carriage return skips both calls.
    if (raw.find('\r') != std::string::npos)
        text = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
    return text.attr("strip")();
}

// Temporary files of durable writes (".NAME.tmp-PID.HEX16"): a crash can
// leave one behind; listings must not take it for a reference.
bool is_temp_name(std::string_view n) { return core::temp_file_owner(n) >= 0; }

// stat follows symbolic links, so a link to a regular file counts. Any stat failure reads as
// false, which makes an absent path and an unreachable one look alike to callers.
bool is_regular(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}


}  // namespace

bool non_empty_str(nb::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

// Accepts ASCII letters and digits only, at least three of them, and does not insist on
// hexadecimal. With no "/" or "." possible, an accepted name cannot lead outside the objects
// folder. `out` is written only on success.
bool valid_object_name(nb::handle sha, std::string& out) {
    PyObject* o = sha.ptr();
    if (!PyUnicode_Check(o) || !PyUnicode_IS_ASCII(o)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    // Two characters name the fan-out folder, so at least one more must remain for the file: "abc"
    // is stored as "ab/c".
    if (n < 3) return false;
    // The ASCII test above guarantees one byte per character, which is what lets the loop read the
    // data as `n` plain chars.
    const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(o));
    for (Py_ssize_t i = 0; i < n; ++i) {
        char c = p[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    out.assign(p, static_cast<size_t>(n));
    return true;
}

// ---------------------------------------------------------------- construction

Store::Store(nb::handle root_path) {
    std::string p = br::fs_encode_or_raise(root_path);
    // A relative root is tied to the working directory of this moment, so a later chdir does not
    // move the store.
    if (p.empty() || p[0] != '/') {
        std::vector<char> buf(4096);
        // ERANGE means the buffer is too short: it grows from 4096 to 8192 bytes and so on until
        // the path fits. Any other error ends the construction.
        while (!::getcwd(buf.data(), buf.size())) {
            if (errno != ERANGE) throw_os(errno, ".");
            buf.resize(buf.size() * 2);
        }
        p = join_path(std::string(buf.data()), p);
    }
    // Normalised before the other paths are derived, so all of them start with the same clean
    // prefix.
    root = br::normpath(p);
    objects = join_path(root, "objects");
    refs = join_path(root, "refs");
    heads = join_path(refs, "heads");
    tags = join_path(refs, "tags");
    agents = join_path(refs, "agents");
    // Each path is held twice: the bytes serve the file calls, the text is what the Python
    // attributes return. The two must change together, which is the job of set_path.
    root_s = br::fs_decode(root);
    objects_s = br::fs_decode(objects);
    refs_s = br::fs_decode(refs);
    heads_s = br::fs_decode(heads);
    tags_s = br::fs_decode(tags);
    agents_s = br::fs_decode(agents);
    lock.set_path(join_path(root, ".lock"));
    // The folders come next, through the object (bind_store).
}

// The encoding may raise, and it runs before either field is assigned, so a refused value leaves
// the old pair intact. Unlike the constructor, this neither normalises the value nor makes it
// absolute, and the paths derived from it are not recomputed.
void Store::set_path(std::string& bytes, nb::object& text, nb::handle value, const char* name) {
    nb::str v = br::arg_str(value, name);
    bytes = br::fs_encode_or_raise(v);
    text = v;
}

void Store::remove_stale_temps() {
    // Leftovers of writes cut short (their writer has died): HEAD's beside it,
    // objects' in their fan-out folders, references' at any depth under "refs".
    // Copies: a caller may set a path attribute while the GIL is released.
    std::string r = root, o = objects, f = refs;
    nb::gil_scoped_release unlocked;
    core::remove_stale_temp_files(r, 0, {"HEAD"});
    core::remove_stale_temp_files(o, 1);
    core::remove_stale_temp_files(f, 64);
}

void Store::ensure_dirs() {
    {
        // Copied while the GIL is still held, because another thread may set a path attribute once
        // it is released.
        std::string dirs[] = {objects, heads, tags, agents};
        nb::gil_scoped_release unlocked;
        for (const std::string& d : dirs) core::make_dirs(d);
    }
    // The folders come first because the lock file lies in the root, which may not exist before
    // that. Holding the lock over both the check and the write keeps a second opener from
    // replacing a HEAD that was set in between.
    br::StoreLock::Guard g(lock);
    std::string head = join_path(root, "HEAD");
    nb::gil_scoped_release unlocked;
    struct stat st;
    // An existing HEAD is left alone. In a new store it names a branch that has no file yet, so
    // get_head gives None until that branch is first set.
    if (::stat(head.c_str(), &st) != 0) core::write_file_durable(head, "ref: refs/heads/main\n");
}

// Builds the path by slicing the text, so "abcdef" gives "ab" and "cdef" under the objects folder.
// The name is not validated here; the methods that touch files use object_file on a validated name
// instead.
nb::object Store::object_path(nb::handle sha) {
    nb::object s = nb::borrow(sha);
    nb::object first = s[nb::slice(nb::none(), nb::int_(2), nb::none())];
    nb::object rest = s[nb::slice(nb::int_(2), nb::none(), nb::none())];
    return nb::module_::import_("os").attr("path").attr("join")(objects_s, first, rest);
}

// ---------------------------------------------------------------- objects

static std::string object_file(const std::string& objects, const std::string& name) {
    std::string f = join_path(objects, std::string_view(name).substr(0, 2));
    f += '/';
    // For a std::string argument the 2 is a start position, so "abcdef" adds "cdef". With a char
    // pointer the same call would take 2 as a count and add "ab".
    f.append(name, 2);
    return f;
}

// An absent object gives nullopt, while a damaged one throws, so callers can tell the two apart.
// The path is built before the GIL is released, since `objects` can be set from Python.
std::optional<std::string> Store::load_object(const std::string& name) {
    std::string path = object_file(objects, name);
    nb::gil_scoped_release unlocked;  // a damaged stream: core::ZlibError, the host's zlib.error
    if (!is_regular(path)) return std::nullopt;
    shared::FileBytes raw;
    if (!shared::read_file_nogil(path, raw)) return std::nullopt;
    return core::zlib_decompress(raw.view());
}

// Answers true only if the file exists, inflates without error and hashes to its own name. A name
// that is not the SHA-256 of the content, such as "abc", therefore never counts as intact.
bool Store::object_intact(const std::string& name) {
    std::string path = object_file(objects, name);
    nb::gil_scoped_release unlocked;
    try {
        if (!is_regular(path)) return false;
        shared::FileBytes raw;
        if (!shared::read_file_nogil(path, raw)) return false;
        core::Sha256 h;
        // The hash is fed piece by piece, so the inflated text is never held whole in memory.
        core::zlib_inflate_each(raw.view(), [&](std::string_view piece) { h.update(piece); });
        return h.hex() == name;
    } catch (const std::exception&) {
        return false;  // damaged or unreadable: written again by the caller
    }
}

// Each thread compresses into a block it keeps (given back past 64 MiB), so
// an object costs no fresh buffer of its size.
static thread_local std::string tl_packed;

// `text` is only a view and is read with the GIL released, so its owner must keep it alive and
// unchanged until this returns.
void Store::write_bytes(const std::string& name, std::string_view text) {
    std::string path = object_file(objects, name);
    std::string dir = path.substr(0, path.rfind('/'));
    nb::gil_scoped_release unlocked;
    std::string& packed = tl_packed;
    // Compression runs before anything touches the disk, so a failure here leaves no folder or
    // file behind.
    core::zlib_compress_into(packed, text);
    // The fan-out folder, "ab" for "abcdef", may not exist yet, and the write needs it for its
    // temporary file as well.
    core::make_dirs(dir);
    core::write_file_durable(path, packed);
    // Swapping with an empty string gives the memory back, whereas clear() would keep the
    // capacity. The limit is 64 shifted left by 20 bits, or 67,108,864 bytes.
    if (packed.capacity() > (size_t(64) << 20)) std::string().swap(packed);
}

// The name is the caller's and only its form is checked, before any serialising is done. The text
// exists just for the length of the callback, so the write happens inside it.
nb::object Store::write_object(nb::handle obj_data, nb::handle sha) {
    std::string name;
    if (!valid_object_name(sha, name)) raise_value("Invalid object name: %R", sha);
    br::json_dumps_with(obj_data, br::dump_sorted(), [&](std::string_view text) { write_bytes(name, text); });
    return nb::borrow(sha);
}

// A malformed name and an absent object both give None. A stored object that cannot be inflated or
// decoded raises instead.
nb::object Store::read_object(nb::handle sha) {
    std::string name;
    if (!valid_object_name(sha, name)) return nb::none();
    std::optional<std::string> text = load_object(name);
    if (!text) return nb::none();
    nb::object value;
    bool ascii = true;
    // Plain ASCII text can go to the parser as bytes. A single byte of 0x80 or more sends the
    // whole text through a strict UTF-8 decode first, so invalid bytes raise an error rather than
    // being replaced.
    for (unsigned char c : *text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        value = br::json_loads(*text);
    } else {
        PyObject* s = PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "strict");
        if (!s) throw nb::python_error();
        value = br::json_loads_str(nb::steal(s));
    }
    return br::check_return_dict(value);
}

// Looks only for the file and never reads it, so a damaged object still counts as existing.
// object_intact is the check that covers the content.
bool Store::object_exists(nb::handle sha) {
    std::string name;
    if (!valid_object_name(sha, name)) return false;
    std::string path = object_file(objects, name);
    nb::gil_scoped_release unlocked;
    return is_regular(path);
}

nb::object Store::store_record(nb::handle rec) {
    if (own_stored_record(rec)) {
        // The module's own records: serialise once, name by the hash of those bytes.
        std::string name;
        br::json_dumps_with(record_to_dict(rec), br::dump_sorted(), [&](std::string_view text) {
            {
                nb::gil_scoped_release unlocked;
                // Hashing the very bytes that are then written keeps name and content in
                // agreement. `name` is filled in here and read after the call, so the callback has
                // to run before json_dumps_with returns.
                name = core::sha256_hex(text);
            }
            // A whole copy already on disk saves the write; an absent or damaged one is written.
            if (!object_intact(name)) write_bytes(name, text);
        });
        return str_of(name);
    }
    // Anything else with a `sha` text and a `to_dict` map.
    nb::object sha = rec.attr("sha");
    if (!PyUnicode_CheckExact(sha.ptr())) br::raise_arg_type("sha", "str", sha);
    std::string name;
    // An intact object returns early without calling `to_dict`. A malformed name fails the first
    // test, falls through and is rejected by write_object with a ValueError.
    if (valid_object_name(sha, name) && object_intact(name)) return sha;
    nb::object data = rec.attr("to_dict")();
    return write_object(br::arg_dict(data, "obj_data"), sha);
}

// A str subclass or any other type gives None rather than an error. An absent object arrives at
// typed_from as None and leaves it as None.
nb::object Store::get_typed(nb::handle sha, Kind kind) {
    if (!PyUnicode_CheckExact(sha.ptr())) return nb::none();
    return typed_from(read_object(sha), kind);
}

// The map's own type entry must match the kind asked for, so asking for a blob under the name of a
// tree gives None. None, an empty map and a map without a type entry end the same way.
nb::object typed_from(nb::handle d, Kind kind) {
    if (!PyDict_Check(d.ptr()) || PyDict_GET_SIZE(d.ptr()) == 0) return nb::none();
    const Keys& k = keys();
    PyObject* type = nullptr;
    // A missing key leaves `type` null without an error. A found value comes back as a new
    // reference, which is why it is stolen below rather than borrowed.
    br::check_status(PyDict_GetItemRef(d.ptr(), k.type, &type));
    if (!type) return nb::none();
    nb::object tv = nb::steal(type);
    PyObject* want = kind == Kind::Blob ? k.blob_s : kind == Kind::Tree ? k.tree_s : k.commit_s;
    // The comparison can run Python code of the stored value and fail, so -1 has to be told apart
    // from "not equal".
    int eq = PyObject_RichCompareBool(tv.ptr(), want, Py_EQ);
    if (eq < 0) throw nb::python_error();
    if (!eq) return nb::none();
    const RecordTypes& t = record_types();
    switch (kind) {
        case Kind::Blob: return blob_from_dict(t.blob, d);
        case Kind::Tree: return tree_from_dict(t.tree, d);
        default: return commit_from_dict(t.commit, d);
    }
}

// ---------------------------------------------------------------- references

std::optional<std::string> Store::ref_file(nb::handle ref_path) {
    std::optional<std::string> rel = ref_rel(ref_path);
    if (!rel) return std::nullopt;
    return join_path(root, *rel);
}

// Returns the path as given, not tidied: "refs//heads/./main" passes and comes back unchanged. A
// refusal is nullopt, which readers turn into None and checked_ref_file into an error.
std::optional<std::string> Store::ref_rel(nb::handle ref_path) {
    if (has_control(ref_path)) return std::nullopt;
    // A name the file system encoding cannot express names no file: refused
    // like any other bad name, rather than failing on the read side.
    std::optional<std::string> encoded = br::fs_encode(ref_path);
    if (!encoded) return std::nullopt;
    std::string p = std::move(*encoded);
    if (p.empty() || p[0] == '/') return std::nullopt;
    // Lexical rule: no ".." component, and something below "refs".
    std::vector<std::string_view> parts;
    std::string_view rest(p);
    for (;;) {
        size_t slash = rest.find('/');
        std::string_view c = rest.substr(0, slash);
        if (c == "..") return std::nullopt;
        // Empty and "." components are not counted, so "refs/." and "refs//" have a single part
        // and are refused below.
        if (!c.empty() && c != ".") parts.push_back(c);
        // This exit must come before the next line: npos + 1 wraps to 0, nothing would be removed
        // and the loop would not end.
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (parts.size() < 2 || parts[0] != "refs") return std::nullopt;
    return p;
}

std::string Store::checked_ref_file(nb::handle ref_path) {
    std::optional<std::string> f = ref_file(ref_path);
    if (!f) raise_value("Invalid reference path: %R", ref_path);
    return *f;
}

void Store::check_agent_id(nb::handle agent_id, const char* arg) {
    // The type test comes first so that only text reaches concat. An empty id still passes this
    // line, because "refs/agents/" has two parts.
    bool ok = PyUnicode_Check(agent_id.ptr()) && ref_rel(concat("refs/agents/", agent_id)).has_value();
    if (ok) {
        // Tests what follows the last slash: "team/a" passes with "a", while "", "team/" and
        // "team/." are refused because they end in no file name.
        nb::object last = nb::borrow(agent_id).attr("rpartition")("/")[2];
        Py_ssize_t n = PyUnicode_GET_LENGTH(last.ptr());
        ok = n > 0 && PyUnicode_CompareWithASCIIString(last.ptr(), ".") != 0 &&
             PyUnicode_CompareWithASCIIString(last.ptr(), "..") != 0;
    }
    if (!ok) {
        PyErr_Format(PyExc_ValueError, "Invalid %s: %R (it must name one agent reference)", arg, agent_id.ptr());
        throw nb::python_error();
    }
}

// A refused path and a missing file both give None. The content is returned as it stands: a
// reference holding "ref: ..." is not followed further.
nb::object Store::resolve_ref(nb::handle ref_path) {
    std::optional<std::string> f = ref_file(ref_path);
    if (!f) return nb::none();
    br::StoreLock::Guard g(lock);
    std::optional<std::string> raw;
    {
        nb::gil_scoped_release unlocked;
        struct stat st;
        if (::stat(f->c_str(), &st) == 0) {
            // A folder such as "refs/heads" is reported as an error instead of passing for a
            // missing reference. The throw happens with the GIL released, and unwinding takes it
            // back before the exception reaches Python.
            if (S_ISDIR(st.st_mode)) throw_os(EISDIR, *f);
            if (!S_ISREG(st.st_mode)) throw_os(EINVAL, *f);
            raw = core::read_file(*f);
        }
    }
    if (!raw) return nb::none();
    return ref_text(*raw);
}

void Store::update_ref(nb::handle ref_path, nb::handle sha) {
    // Both conversions need the GIL and may raise, so they finish before the lock is taken and
    // before anything changes on disk.
    std::string f = checked_ref_file(ref_path);
    std::string data = br::utf8_of(sha);
    br::StoreLock::Guard g(lock);
    nb::gil_scoped_release unlocked;
    // Names may hold slashes: setting "refs/heads/feature/x" needs the folder
    // "refs/heads/feature".
    core::make_dirs(f.substr(0, f.rfind('/')));
    struct stat st;
    // Once "feature/x" exists, "feature" is a folder, and a rename cannot put a file in its place.
    // The test reports that before a temporary file is written.
    if (::stat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw_os(EISDIR, f);
    core::write_file_durable(f, data);
}

// `self` is the Python object, needed so that a `_resolve_ref` replaced in a subclass is used for
// the last step.
nb::object Store::get_head(nb::handle self) {
    std::string f = join_path(root, "HEAD");
    // The guard lives until the reference is resolved, so HEAD and its target are read under one
    // hold. resolve_ref takes the same lock again, so it must be re-entrant within a thread.
    br::StoreLock::Guard g(lock);
    std::optional<std::string> raw;
    {
        nb::gil_scoped_release unlocked;
        raw = core::read_file(f);
    }
    // A missing HEAD is an error, unlike a missing reference, since ensure_dirs creates the file.
    if (!raw) throw_os(ENOENT, f);
    nb::object text = ref_text(*raw);
    if (nb::cast<bool>(text.attr("startswith")("ref: "))) {
        // Five is the length of "ref: ", so "ref: refs/heads/main" leaves "refs/heads/main".
        // Without that prefix the text itself is the answer.
        nb::object target = text[nb::slice(nb::int_(5), nb::none(), nb::none())];
        return br::call_own(store_ops().resolve, self, [&] { return resolve_ref(target); }, target);
    }
    return text;
}

void Store::set_head(nb::handle ref_or_sha, bool symbolic) {
    // HEAD is a one-line file, and a newline inside the target would break that form.
    if (has_control(ref_or_sha)) raise_value("HEAD target must not contain control characters: %R", ref_or_sha);
    std::string name;
    if (!symbolic && !valid_object_name(ref_or_sha, name)) raise_value("Invalid object name: %R", ref_or_sha);
    // The "ref: " prefix is what get_head uses to tell a reference from a commit name. The closing
    // newline is stripped again by ref_text.
    std::string data = (symbolic ? "ref: " : "") + br::utf8_of(ref_or_sha) + "\n";
    std::string f = join_path(root, "HEAD");
    br::StoreLock::Guard g(lock);
    nb::gil_scoped_release unlocked;
    core::write_file_durable(f, data);
}

nb::dict Store::list_refs(nb::handle self, const char* prefix, const std::string& dir, br::OwnOp& get) {
    nb::dict out;
    br::StoreLock::Guard g(lock);
    std::vector<std::string> names;
    {
        nb::gil_scoped_release unlocked;
        struct stat st;
        // A folder that is not there gives an empty map, not an error.
        if (::stat(dir.c_str(), &st) != 0) return out;
        DIR* d = ::opendir(dir.c_str());
        if (!d) throw_os(errno, dir);
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == ".." || is_temp_name(n)) continue;
            // Only reference files: a folder made by a name holding "/" is skipped.
            if (!is_regular(join_path(dir, n))) continue;
            names.push_back(std::move(n));
        }
        ::closedir(d);
    }
    nb::str pre(prefix);
    // Decided once for the whole listing: files are read directly only if neither the getter nor
    // `_resolve_ref` is replaced. Otherwise each name goes through the instance's getter, so a
    // subclass sees every lookup.
    const bool own = br::reached_by_all(self, get, store_ops().resolve);
    for (const std::string& n : names) {
        nb::object name = br::fs_decode(n);
        nb::object value = own ? resolve_ref(br::owned(PyUnicode_Concat(pre.ptr(), name.ptr())))
                               : self.attr(get.name())(name);
        // The keys are bare names without the prefix. A reference whose value is None or empty,
        // such as an empty file, is left out.
        if (non_empty_str(value)) out[name] = value;
    }
    return out;
}

// ---------------------------------------------------------------- bindings

namespace {

using br::arg_str;
using br::def_method;

Store& store_of(nb::handle self) { return nb::cast<Store&>(self); }

// These references are bound during static initialisation. That works in any order because
// store_ops() creates its object on the first call.
br::OwnOp& k_exists = store_ops().exists;
br::OwnOp& k_write = store_ops().write;
br::OwnOp& k_read = store_ops().read;
br::OwnOp& k_resolve = store_ops().resolve;
br::OwnOp& k_update = store_ops().update;

// The own object_exists reached through the instance tells store_record
// whether the object it found is whole: a damaged one is written again, as
// the direct path does.
struct ExistsStep;
using ExistsWatch = br::OwnOutcome<ExistsStep>;

// store_blob and its kin: the record's own name, written when absent (or damaged).
nb::object store_record(nb::handle self, nb::handle rec) {
    // The direct path bypasses Python method calls, so it is taken only if both steps would reach
    // the module's own methods. Otherwise the same steps run through the instance, so replaced
    // methods take part.
    if (br::reached_by_all(self, k_exists, k_write)) return store_of(self).store_record(rec);
    nb::object sha = rec.attr("sha");
    // The watch has to exist before the call below, because object_exists checks content only
    // while one is active.
    ExistsWatch w;
    if (br::truthy(self.attr(k_exists.name())(sha)) && !w.failed()) return sha;
    return self.attr(k_write.name())(rec.attr("to_dict")(), sha);
}

void bind_objects(nb::handle cls) {
    def_method(cls, {"_ensure_dirs", "Create the store's folders and HEAD when missing.", {}, [](const nb::handle* a) {
                         store_of(a[0]).ensure_dirs();
                         return nb::none();
                     }});
    def_method(cls, {"_object_path", "The file path of an object name.", {"sha"}, [](const nb::handle* a) {
                         return store_of(a[0]).object_path(arg_str(a[1], "sha"));
                     }});
    def_method(cls, {"write_object -> str", "Write a map as the compressed object `sha`; returns the name.",
                     {"obj_data: dict", "sha: str"}, [](const nb::handle* a) {
                         Store& s = store_of(a[0]);
                         nb::dict data = br::arg_dict(a[1], "obj_data");
                         return s.write_object(data, arg_str(a[2], "sha"));
                     }});
    def_method(cls, {"read_object -> dict | None", "The map of an object, or None when absent.", {"sha: str"},
                     [](const nb::handle* a) { return store_of(a[0]).read_object(arg_str(a[1], "sha")); }});
    def_method(cls, {"object_exists -> bool", "Whether the object is stored.", {"sha: str"}, [](const nb::handle* a) -> nb::object {
                         Store& s = store_of(a[0]);
                         nb::str sha = arg_str(a[1], "sha");
                         bool found = s.object_exists(sha);
                         std::string name;
                         // Checking the content means reading and inflating the whole object. A
                         // plain object_exists call therefore skips it and costs no more than a
                         // file lookup.
                         if (found && ExistsWatch::watched() && valid_object_name(sha, name))
                             ExistsWatch::record(s.object_intact(name));
                         return nb::bool_(found);
                     }});
}

// store_blob / get_blob and their tree and commit forms.
void bind_record_access(nb::handle cls, const char* store_name, const char* get_name, const char* record,
                        const char* store_doc, const char* get_doc, Kind kind) {
    def_method(cls, {store_name, store_doc, {record},
                     [](const nb::handle* a) { return store_record(a[0], a[1]); }});
    def_method(cls, {get_name, get_doc, {"sha"}, [kind](const nb::handle* a) {
                         nb::str sha = arg_str(a[1], "sha");
                         // With a replaced `read_object`, its result goes through the same type
                         // check as the direct path, so both return the same kinds of value.
                         if (k_read.reached_by(a[0])) return store_of(a[0]).get_typed(sha, kind);
                         return typed_from(a[0].attr(k_read.name())(sha), kind);
                     }});
}

void bind_refs(nb::handle cls) {
    def_method(cls, {"get_head -> str | None", "The commit name HEAD leads to, or None.", {},
                     [](const nb::handle* a) { return store_of(a[0]).get_head(a[0]); }});
    def_method(cls, {"set_head -> None", "Point HEAD at a reference (symbolic) or at a commit name.",
                     {"ref_or_sha: str", {"symbolic: bool", true}}, [](const nb::handle* a) {
                         nb::str target = arg_str(a[1], "ref_or_sha");
                         store_of(a[0]).set_head(target, br::arg_truth(a[2]));
                         return nb::none();
                     }});
    def_method(cls, {"_resolve_ref", "The commit name a reference holds, or None.", {"ref_path"},
                     [](const nb::handle* a) { return store_of(a[0]).resolve_ref(arg_str(a[1], "ref_path")); }});
    def_method(cls, {"update_ref -> None", "Set a reference below \"refs\" to a commit name.", {"ref_path: str", "sha: str"},
                     [](const nb::handle* a) {
                         nb::str path = arg_str(a[1], "ref_path");
                         store_of(a[0]).update_ref(path, arg_str(a[2], "sha"));
                         return nb::none();
                     }});
}

// get_X / set_X / list_X for one folder of references.
struct RefFolder {
    const char *get, *set, *list, *arg, *prefix;
    // A member pointer rather than a path, so a listing uses the folder the instance has at the
    // time of the call.
    std::string Store::*dir;
    const char *get_doc, *set_doc, *list_doc;
    br::OwnOp* get_op;
};

void bind_ref_folder(nb::handle cls, const RefFolder& f) {
    // The lambdas copy `f`, since the caller passes a temporary that is gone after binding. Its
    // char pointers are copied too, so they must point to text that lives as long as the class, as
    // literals do.
    def_method(cls, {f.get, f.get_doc, {f.arg}, [f](const nb::handle* a) {
                         nb::object path = concat(f.prefix, arg_str(a[1], f.arg));
                         return br::call_own(k_resolve, a[0], [&] { return store_of(a[0]).resolve_ref(path); }, path);
                     }});
    def_method(cls, {f.set, f.set_doc, {f.arg, "sha"}, [f](const nb::handle* a) {
                         nb::str name = arg_str(a[1], f.arg);
                         nb::object path = concat(f.prefix, name);
                         // The module's own update takes only text, so `sha` is checked here. A
                         // replaced `update_ref` receives the argument untouched and applies its
                         // own rules.
                         if (k_update.reached_by(a[0]))
                             store_of(a[0]).update_ref(path, arg_str(a[2], "sha"));
                         else
                             a[0].attr(k_update.name())(path, a[2]);
                         return nb::none();
                     }});
    def_method(cls, {f.list, f.list_doc, {}, [f](const nb::handle* a) -> nb::object {
                         Store& s = store_of(a[0]);
                         return s.list_refs(a[0], f.prefix, s.*(f.dir), *f.get_op);
                     }});
}

}  // namespace

void bind_store(nb::module_& m) {
    br::define_class<Store>(m, "Marvish", "Content-addressed memory object store with references.", [](auto& c) {
        c.def("__init__", [](Store* self, nb::args a, nb::kwargs k) {
            nb::handle v[2];
            br::parse_call("__init__", {"self", "root_path"}, 1, 1, a, k, v);
            nb::object root = v[1].is_valid() ? nb::object(arg_str(v[1], "root_path")) : nb::object(nb::str("./.kelmora"));
            // Placement new: the Python instance already owns the storage, and only the C++ object
            // is built in it.
            new (self) Store(root);
            // Ready now, so that the folders are made through the object (a
            // subclass's or a replaced `_ensure_dirs` runs); a failure from
            // here on destroys the store like any other.
            nb::handle h = nb::find(self);
            nb::inst_set_state(h, true, true);
            br::call_own(store_ops().ensure_dirs, h, [&] { self->ensure_dirs(); });
            // Runs after the folders are made, whichever `_ensure_dirs` made them.
            self->remove_stale_temps();
        });
        br::set_constructor_signature(c, {{"root_path: str", "./.kelmora"}});
        auto path = [&c](const char* name, std::string Store::*bytes, nb::object Store::*text) {
            c.def_prop_rw(
                name, [text](Store& s) { return s.*text; },
                [name, bytes, text](Store& s, nb::handle v) { Store::set_path(s.*bytes, s.*text, v, name); },
                nb::arg("value").none());
        };
        path("root_path", &Store::root, &Store::root_s);
        path("objects_path", &Store::objects, &Store::objects_s);
        path("refs_path", &Store::refs, &Store::refs_s);
        path("heads_path", &Store::heads, &Store::heads_s);
        path("tags_path", &Store::tags, &Store::tags_s);
        path("agents_path", &Store::agents, &Store::agents_s);
        br::def_plain_state(
            c, [](Store& s) { return nb::make_tuple(s.root_s, s.objects_s, s.refs_s, s.heads_s, s.tags_s, s.agents_s); },
            [](Store* p, const nb::tuple& f) {
                // The constructor derives all paths from the root, and the loop then overwrites
                // them with the saved ones, because each may have been set on its own. No folders
                // are made on this route.
                new (p) Store(f[0]);
                std::pair<std::string Store::*, nb::object Store::*> paths[] = {
                    {&Store::objects, &Store::objects_s}, {&Store::refs, &Store::refs_s},
                    {&Store::heads, &Store::heads_s},     {&Store::tags, &Store::tags_s},
                    {&Store::agents, &Store::agents_s}};
                // Entry 0 of the state is the root, already used above, so pair `i` takes entry `i
                // + 1`. The order of `paths` must stay that of the tuple built by the getter.
                for (size_t i = 0; i < 5; ++i) Store::set_path(p->*paths[i].first, p->*paths[i].second, f[i + 1], "path");
            });
        bind_objects(c);
        bind_record_access(c, "store_blob", "get_blob", "blob", "Store a memory blob; returns its name.",
                           "The memory blob of that name, or None.", Kind::Blob);
        bind_record_access(c, "store_tree", "get_tree", "tree", "Store a cognitive tree; returns its name.",
                           "The cognitive tree of that name, or None.", Kind::Tree);
        bind_record_access(c, "store_commit", "get_commit", "commit", "Store a memory commit; returns its name.",
                           "The memory commit of that name, or None.", Kind::Commit);
        bind_refs(c);
        bind_ref_folder(c, {"get_branch", "set_branch", "list_branches", "name", "refs/heads/", &Store::heads,
                            "The commit name of a branch, or None.", "Point a branch at a commit name.",
                            "Branch names and their commit names.", &store_ops().get_branch});
        bind_ref_folder(c, {"get_tag", "create_tag", "list_tags", "name", "refs/tags/", &Store::tags,
                            "The commit name of a tag, or None.", "Point a tag at a commit name.",
                            "Tag names and their commit names.", &store_ops().get_tag});
        bind_ref_folder(c, {"get_agent_head", "set_agent_head", "list_agent_refs", "agent_id", "refs/agents/",
                            &Store::agents, "The head commit name of an agent, or None.",
                            "Point an agent's head at a commit name.", "Agent ids and their head commit names.",
                            &store_ops().get_agent_head});
    });
    StoreOps& o = store_ops();
    // Runs after the class is complete, since each entry is recorded from the finished type. An
    // operation newly added to StoreOps needs a place in this list too.
    for (br::OwnOp* op : {&o.exists, &o.write, &o.read, &o.resolve, &o.update, &o.store_blob, &o.store_tree,
                          &o.store_commit, &o.get_blob, &o.get_tree, &o.get_commit, &o.get_agent_head,
                          &o.set_agent_head, &o.get_branch, &o.set_branch, &o.create_tag, &o.get_tag,
                          &o.list_branches, &o.list_tags, &o.ensure_dirs})
        op->record(nb::type<Store>());
}

StoreOps& store_ops() {
    static StoreOps* ops = new StoreOps();  // kept for the process
    return *ops;
}

}  // namespace brivane::marvish
