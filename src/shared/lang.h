// Language names of source files, from the extension of their path.
//
// The extension rule is shared by the chunker module and the flow-tree module;
// each has its own table.  Both "/" and "\" end a path component on every host.
#pragma once

#include <nanobind/nanobind.h>

#include <span>
#include <string>
#include <string_view>

namespace brivane::shared {

namespace nb = nanobind;

struct LanguageRow {
    std::u32string_view ext;  // lower case, with its dot: U".py"
    const char* language;
};

// The chunker's 23-row table (".py" -> "python", ..., ".xml" -> "xml").
std::span<const LanguageRow> chunker_languages();
// The flow tree's four rows: ".py", ".js", ".ts", ".html".
std::span<const LanguageRow> flow_languages();

// Extension of the last component of `path`, as written: from the last dot to
// the end, provided a character other than a dot stands before that dot in the
// component; "" otherwise (".py", "..py", ".bashrc" have none; "x." has ".").
std::u32string_view path_extension(std::u32string_view path);

// Language of `path` by `table`; "other" when no row matches (empty extension included).
const char* detect_language(std::u32string_view path, std::span<const LanguageRow> table);

// Python-facing form: `file_path` is checked to be exactly str (TypeError naming
// `argname` otherwise); returns the language name as str.
nb::str detect_language_py(nb::handle file_path, std::span<const LanguageRow> table,
                           const char* argname = "file_path");

}  // namespace brivane::shared
