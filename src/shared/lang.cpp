/*
 * Names a file's language by cutting the extension from the last component of its path, lowering
 * it and comparing it with the rows of a table in order. The two tables are constants handed out
 * as spans, so the caller's choice of table decides which extensions count, and a miss gives
 * "other". The Python form converts its argument and then takes the same route.
 */
#include "shared/lang.h"

#include "bridge/args.h"
#include "bridge/py.h"
#include "bridge/text.h"

#include <array>

namespace brivane::shared {

using bridge::arg_str;
using bridge::from_u32;
using bridge::to_u32;

namespace {

constexpr std::array<LanguageRow, 23> kChunker{{
    {U".py", "python"},   {U".js", "javascript"}, {U".ts", "typescript"}, {U".java", "java"},
    {U".cpp", "cpp"},     {U".c", "c"},           {U".cs", "csharp"},     {U".go", "go"},
    {U".rs", "rust"},     {U".rb", "ruby"},       {U".php", "php"},       {U".swift", "swift"},
    {U".kt", "kotlin"},   {U".html", "html"},     {U".css", "css"},       {U".sql", "sql"},
    {U".sh", "shell"},    {U".yaml", "yaml"},     {U".yml", "yaml"},      {U".json", "json"},
    {U".toml", "toml"},   {U".md", "markdown"},   {U".xml", "xml"},
}};

constexpr std::array<LanguageRow, 4> kFlow{{
    {U".py", "python"}, {U".js", "javascript"}, {U".ts", "typescript"}, {U".html", "html"},
}};

}  // namespace

std::span<const LanguageRow> chunker_languages() { return kChunker; }
std::span<const LanguageRow> flow_languages() { return kFlow; }

// The result is a view into `path`, so it lives no longer than the caller's text. For "a\..b.py"
// the component is "..b.py", its last dot is at index 3, and the 'b' before it makes ".py" count.
std::u32string_view path_extension(std::u32string_view path) {
    size_t sep = path.find_last_of(U"/\\");
    std::u32string_view comp = sep == std::u32string_view::npos ? path : path.substr(sep + 1);
    size_t dot = comp.rfind(U'.');
    if (dot == std::u32string_view::npos) return {};
    // A dot counts only when something other than dots stands before it.
    for (size_t i = 0; i < dot; ++i)
        if (comp[i] != U'.') return comp.substr(dot);
    return {};
}

const char* detect_language(std::u32string_view path, std::span<const LanguageRow> table) {
    std::u32string_view ext = path_extension(path);
    if (ext.empty()) return "other";
    // Rows match by exact comparison and are lower case, so "A.PY" finds "python" only after this.
    std::u32string low = bridge::lower_u32(ext);
    for (const auto& row : table)
        if (row.ext == low) return row.language;
    return "other";
}

nb::str detect_language_py(nb::handle file_path, std::span<const LanguageRow> table, const char* argname) {
    nb::str p = arg_str(file_path, argname);
    return nb::str(detect_language(to_u32(p), table));
}

}  // namespace brivane::shared
