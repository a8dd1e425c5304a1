// Indexing a file: index_file and reindex_file, both through _ingest_file.
//
// Without caller chunks the file is read here (UTF-8 with undecodable bytes
// replaced, universal newlines, a byte-order mark kept), chunked by the
// chunker of its language, and each chunk map without a summary gets
// "Code unit: <name>".  The builder then ingests the chunks; only the builder
// call is timed, under "indexing".
//
// Only regular files and folders count as existing: devices, pipes and
// sockets are answered like a missing file (a read of them could block or
// never end), also when one replaces the file between the test and the read.
#include "pelvane.h"

#include <sys/stat.h>

#include <cerrno>

#include "bridge/args.h"
#include "bridge/errors.h"
#include "bridge/py.h"
#include "core/fileio.h"

namespace brivane::pelvane {

namespace br = brivane::bridge;
using namespace nb::literals;

Presence presence_of(nb::handle file_path) {
    std::optional<std::string> path = br::fs_encode(file_path);
    if (!path) return Presence::missing;  // no file can bear this name
    struct stat st;
    int rc = br::without_gil([&] { return ::stat(path->c_str(), &st); });
    if (rc != 0) return Presence::missing;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return Presence::present;
    return Presence::special;
}

// The file's text as the host's text reading gives it: universal newlines
// ("\r\n" and a lone "\r" read as "\n"), then UTF-8 with replacement.  A
// carriage return or line feed byte is never part of a multi-byte sequence,
// and the replacement never swallows one, so translating the bytes first
// gives the same text.
nb::object read_text(nb::handle file_path) {
    std::string path = br::fs_encode_or_raise(file_path);
    std::string data = br::without_gil([&] {
        std::string raw, out;
        try {
            core::read_regular_file(path, [&](std::string_view block) { raw.append(block); });
        } catch (const core::OsError& e) {
            if (e.err == EINVAL) throw NotRegular{};
            throw;
        }
        out.reserve(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c == '\r') {
                out.push_back('\n');
                if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            } else {
                out.push_back(c);
            }
        }
        return out;
    });
    return br::owned(PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "replace"));
}

nb::list chunk_locally(nb::handle scarvel_cls, nb::handle language, nb::handle file_path) {
    nb::object text = read_text(file_path);
    nb::object chunker = scarvel_cls.attr("get_chunker")(language);
    nb::object made = chunker.attr("chunk_file")(text, file_path);
    nb::list chunks;
    nb::str unnamed("unnamed"), prefix("Code unit: ");
    nb::object it = br::owned(PyObject_GetIter(made.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        nb::object obj = nb::steal(p);
        nb::object d = obj.attr("to_dict")();
        if (!br::truthy(get_or(d, "summary", nb::none()))) {
            nb::object name = br::owned(PyObject_Str(get_or(d, "name", unnamed).ptr()));
            set_item(d, "summary", br::owned(PyUnicode_Concat(prefix.ptr(), name.ptr())));
        }
        chunks.append(d);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return chunks;
}

namespace {


nb::object not_found(nb::handle file_path) {
    nb::str prefix("File not found for auto-chunking: ");
    return error_map(br::owned(PyUnicode_Concat(prefix.ptr(), file_path.ptr())));
}

nb::object ingest_file(nb::handle self, nb::handle agent_id, nb::handle file_path, nb::handle chunks_arg) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    br::arg_opt_list(chunks_arg, "chunks");
    nb::object language = import_sibling("scarvel", "detect_language")(file_path);
    nb::object chunks = nb::borrow(chunks_arg);
    if (chunks.is_none()) {
        if (presence_of(file_path) != Presence::present) return not_found(file_path);
        nb::object scarvel_cls = import_sibling("scarvel", "Scarvel");
        bool regular = true;
        std::optional<nb::dict> failed = error_map_of("Auto-chunking failed: ", [&] {
            try {
                chunks = chunk_locally(scarvel_cls, language, file_path);
            } catch (NotRegular&) {
                regular = false;
            }
        });
        if (failed) return *failed;
        if (!regular) return not_found(file_path);
    }
    nb::object builder = nb::getattr(self, "builder");
    double start = perf_counter();
    nb::object result = builder.attr("process_file_chunks")("agent_id"_a = agent_id, "file_path"_a = file_path,
                                                            "chunks"_a = chunks, "language"_a = language);
    double end = perf_counter();
    record_perf(self, "indexing", (end - start) * 1000.0);
    return br::check_return_dict(result);
}

nb::object index_via_ingest(nb::handle self, nb::handle agent_id, nb::handle file_path, nb::handle chunks) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    br::arg_opt_list(chunks, "chunks");
    return br::check_return_dict(nb::getattr(self, "_ingest_file")(agent_id, file_path, chunks));
}

}  // namespace

void bind_indexing(Methods& m) {
    m.emplace_back("index_file", [](Cls& cls) {
        def_file_op<index_via_ingest>(
            cls, "index_file", "Index a file (chunked here when no chunks are given): chunks, vectors and file context.");
    });
    m.emplace_back("reindex_file", [](Cls& cls) {
        def_file_op<index_via_ingest>(cls, "reindex_file", "Index a file again, replacing its cached code memory.");
    });
    m.emplace_back("_ingest_file", [](Cls& cls) {
        def_file_op<ingest_file>(cls, "_ingest_file", "The indexing road shared by index_file and reindex_file.");
    });
}

}  // namespace brivane::pelvane
