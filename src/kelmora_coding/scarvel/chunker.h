// Chunking of source text into CodeChunk records.
//
// The classes Scarvel, TextChunker and PythonChunker are plain Python types
// made in module.cpp; their methods are the functions below, bound through
// functools.partial to the per-module list `data` (see ModuleData), so every
// reference the methods hold is visible to the host's garbage collector and a
// module loaded under a second package name has its own classes and its own
// `models`.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace brivane::scarvel {

namespace nb = nanobind;

// Slots of the per-module list handed to every method as its first argument.
enum ModuleData : Py_ssize_t {
    kModels = 0,         // the sibling module `models` (read at each use, never cached)
    kScarvel,            // the classes, filled in once they exist
    kTextChunker,
    kPythonChunker,
    kCreateChunk,        // the callable behind Scarvel._create_chunk (fast-path test)
    kDataSize,
};

// Interned names, syntax-tree types and host functions shared by all loads.
void init_host();

// Scarvel.get_chunker(language)
nb::object get_chunker(nb::handle data, nb::handle language);
// Scarvel.chunk_file(self, content, file_path="")
nb::object base_chunk_file(nb::handle data, nb::handle self, nb::handle content, nb::handle file_path);
// Scarvel._create_chunk(self, content, chunk_type, name, start_line, end_line, language, **extra)
nb::object create_chunk(nb::handle data, nb::handle self, nb::handle content, nb::handle chunk_type,
                        nb::handle name, nb::handle start_line, nb::handle end_line, nb::handle language,
                        nb::kwargs extra);
// TextChunker.chunk_file(self, content, file_path="")
nb::object text_chunk_file(nb::handle data, nb::handle self, nb::handle content, nb::handle file_path);
// PythonChunker.chunk_file(self, content, file_path="")
nb::object python_chunk_file(nb::handle data, nb::handle self, nb::handle content, nb::handle file_path);

}  // namespace brivane::scarvel
