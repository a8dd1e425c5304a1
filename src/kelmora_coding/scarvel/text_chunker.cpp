// Whole-file chunking: the whole text as one chunk named by its file name.
#include "scarvel.h"

#include "bridge/args.h"
#include "bridge/text.h"

#include <string>

namespace brivane::scarvel {


nb::list text_chunks(const Load& load, nb::handle chunker, nb::str content, nb::str file_path) {
    const HostObjects& h = host();
    std::u32string text = br::to_u32(content);
    size_t n = br::split_lines(text).size();

    nb::object name;
    Py_ssize_t plen = PyUnicode_GET_LENGTH(file_path.ptr());
    if (plen == 0) {
        name = nb::borrow(h.text.unknown);
    } else {
        // The backward search finds the last slash: "src/a/b.txt" is named "b.txt", and "src/"
        // gets an empty name, not "unknown". A result of -2 means a host exception is set; -1
        // means no slash, and the path is the name.
        Py_ssize_t slash = PyUnicode_FindChar(file_path.ptr(), '/', 0, plen, -1);
        if (slash == -2) throw nb::python_error();
        if (slash < 0) {
            name = file_path;
        } else {
            name = br::owned(PyUnicode_Substring(file_path.ptr(), slash + 1, plen));
        }
    }

    ChunkMaker maker(load, chunker);
    nb::object end = br::new_int(static_cast<long long>(n));
    // Going through the maker lets a subclass's own `_create_chunk` build the record.
    nb::object chunk = maker.make(text, content, nb::handle(h.kind.file), name, nb::handle(h.one), end,
                                  nb::handle(h.text.text), nullptr, 0);
    nb::list out;
    br::list_append(out, chunk);
    return out;
}

nb::list text_chunk_file(nb::handle self, nb::handle content, nb::handle file_path) {
    nb::str content_checked = br::arg_str(content, "content");
    nb::str path_checked = br::arg_str(file_path, "file_path");
    return text_chunks(load_of(self), self, content_checked, path_checked);
}

}  // namespace brivane::scarvel
