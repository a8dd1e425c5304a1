// scarvel: language detection and the chunkers that cut source text into
// CodeChunk records.
//
// Files:
//   module.cpp          the module definition: imports `models`, calls the bind_* functions
//   classes.cpp         the classes Scarvel, TextChunker and PythonChunker of one load, and
//                       their methods (bind_chunkers)
//   host_objects.cpp    interned names, syntax-tree classes and host functions (HostObjects)
//   records.cpp         record building (`_create_chunk`) and ChunkMaker
//   text_chunker.cpp    whole-file chunking
//   metadata.cpp        the extractors over one definition or statement: signature,
//                       parameters, return type, calls, external imports (MetadataExtractor)
//   render.cpp          expressions and definition headers written as the host's ast.unparse
//                       writes them, for the forms whose text is fixed (Renderer)
//   python_chunker.cpp  syntax-tree chunking: which statements make which chunk
//
// State.  Each load of the module (the package may be imported under a second
// name) has its own classes bound to its own sibling `models`: the classes are
// ordinary Python types made at load time, whose methods are nanobind methods.
// A load's Scarvel class keeps the load's objects in the attribute
// "_scarvel_load" (see Load), so every reference between them is one the
// host's garbage collector can see; a method finds them through the class of
// `self`, and the static `get_chunker` through a weak reference to its
// Scarvel class.  The host objects (HostObjects) are made once per process
// under the GIL and kept for its life.  Nothing else is kept between calls.
//
// Locks: none.  Every operation runs with the GIL held (it works on host
// objects throughout) and shares nothing with other calls.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/own.h"

#include "bridge/names.h"
#include "bridge/py.h"

#include <string>
#include <string_view>
#include <vector>

namespace brivane::scarvel {

namespace nb = nanobind;
namespace br = brivane::bridge;

// ---------------------------------------------------------------- host_objects.cpp

// Precedence levels of the host's unparser (ast.unparse), in its order: an
// expression is parenthesised when the level its place asks for is above the
// level of its operator.
enum Precedence : int {
    kNamedExpr = 1, kTuple, kYield, kTest, kOr, kAnd, kNot, kCmp, kExpr, kBitXor, kBitAnd, kShift, kArith, kTerm,
    kFactor, kPower, kAwait, kAtom,
    kBitOr = kExpr,
};

// The names and syntax-tree classes the module reads, each group one list
// (bridge/names.h); the tables are made from the lists.
// Attribute names of syntax-tree nodes.
#define SCARVEL_FIELDS(X) \
    X(lineno, "lineno") X(end_lineno, "end_lineno") X(body, "body") X(name, "name") X(args, "args") \
    X(arg, "arg") X(annotation, "annotation") X(returns, "returns") X(func, "func") X(keywords, "keywords") \
    X(value, "value") X(names, "names") X(module, "module") X(level, "level") X(id, "id") X(attr, "attr") \
    X(kind, "kind") X(fields, "_fields")
// Keys of CodeChunk and of a ChunkCall map.
#define SCARVEL_KEYS(X) \
    X(hash_id, "hash_id") X(content, "content") X(type, "type") X(name, "name") X(start_line, "start_line") \
    X(end_line, "end_line") X(language, "language") X(token_count, "token_count") X(chunk_type, "chunk_type") \
    X(signature, "signature") X(parameters, "parameters") X(return_type, "return_type") X(calls, "calls") \
    X(external_imports, "external_imports") X(target, "target") X(line, "line") \
    X(parameters_passed, "parameters_passed")
// Names read from `models`.
#define SCARVEL_MODELS(X) \
    X(CodeChunk, "CodeChunk") X(FileLanguage, "FileLanguage") X(PYTHON, "PYTHON") \
    X(TOKENS_PER_CHAR_RATIO, "TOKENS_PER_CHAR_RATIO")
// Attribute names of chunkers and of bound methods.
#define SCARVEL_METHODS(X) \
    X(create_chunk, "_create_chunk") X(load, "_scarvel_load") X(func, "__func__") X(self, "__self__")
// Chunk kinds.
#define SCARVEL_KINDS(X) \
    X(file, "file") X(class_, "class") X(function, "function") X(method, "method") X(import, "import") \
    X(assignment, "assignment") X(mixed, "mixed") X(block, "block")
// Other fixed texts.
#define SCARVEL_TEXTS(X) \
    X(python, "python") X(text, "text") X(unknown, "unknown") X(empty, "") X(dot_block, ".block") \
    X(comma, ", ") X(dot, ".") X(star, "*") X(equals, "=") X(parse_filename, "<unknown>") X(parse_mode, "exec")
// What the renderer reads (render.cpp): more attribute names.
#define SCARVEL_RENDER_FIELDS(X) \
    X(slice, "slice") X(lower, "lower") X(upper, "upper") X(step, "step") X(elts, "elts") X(op, "op") \
    X(operand, "operand") X(left, "left") X(right, "right") X(ops, "ops") X(comparators, "comparators") \
    X(values, "values") X(keys, "keys") X(test, "test") X(orelse, "orelse") X(decorator_list, "decorator_list") \
    X(type_params, "type_params") X(posonlyargs, "posonlyargs") X(vararg, "vararg") X(kwonlyargs, "kwonlyargs") \
    X(kw_defaults, "kw_defaults") X(kwarg, "kwarg") X(defaults, "defaults") X(bound, "bound") \
    X(default_value, "default_value") X(type_comment, "type_comment") X(elt, "elt") X(generators, "generators") \
    X(key, "key") X(target, "target") X(iter, "iter") X(ifs, "ifs") X(is_async, "is_async") \
    X(conversion, "conversion") X(format_spec, "format_spec")
// Syntax-tree classes, named as in the host's `ast` module.
#define SCARVEL_AST_CLASSES(X) \
    X(AST) X(stmt) X(excepthandler) X(match_case) X(FunctionDef) X(AsyncFunctionDef) X(ClassDef) X(Import) \
    X(ImportFrom) X(Assign) X(Pass) X(Expr) X(Call) X(Name) X(Attribute) X(Starred) X(Constant)
// And those the renderer reads.
#define SCARVEL_RENDER_AST_CLASSES(X) \
    X(Subscript) X(Slice) X(Tuple) X(List) X(Set) X(Dict) X(UnaryOp) X(BinOp) X(BoolOp) X(Compare) X(IfExp) \
    X(keyword) X(arguments) X(arg) X(TypeVar) X(TypeVarTuple) X(ParamSpec) X(GeneratorExp) X(ListComp) \
    X(SetComp) X(DictComp) X(comprehension) X(Lambda) X(NamedExpr) X(JoinedStr) X(FormattedValue)
#define SCARVEL_AST_CLASS_MEMBER_(name) PyTypeObject* name = nullptr;

BRIVANE_NAME_TABLE(FieldNames, SCARVEL_FIELDS);
BRIVANE_NAME_TABLE(KeyNames, SCARVEL_KEYS);
BRIVANE_NAME_TABLE(ModelNames, SCARVEL_MODELS);
BRIVANE_NAME_TABLE(MethodNames, SCARVEL_METHODS);
BRIVANE_NAME_TABLE(KindNames, SCARVEL_KINDS);
BRIVANE_NAME_TABLE(TextNames, SCARVEL_TEXTS);
BRIVANE_NAME_TABLE(RenderFieldNames, SCARVEL_RENDER_FIELDS);
struct AstClasses {
    SCARVEL_AST_CLASSES(SCARVEL_AST_CLASS_MEMBER_)
};
struct RenderAstClasses {
    SCARVEL_RENDER_AST_CLASSES(SCARVEL_AST_CLASS_MEMBER_)
};

// Host objects shared by every load of the module.
struct HostObjects {
    FieldNames field;
    KeyNames key;
    ModelNames models;
    MethodNames method;
    KindNames kind;
    TextNames text;
    AstClasses ast;
    // What the renderer reads (render.cpp): more attribute names and node
    // classes, and the operators with their text and precedence.
    RenderFieldNames rfield;
    RenderAstClasses rast;
    struct Operator {
        PyTypeObject* type;
        const char* text;
        Precedence precedence;
    };
    std::vector<Operator> unary_ops, binary_ops, bool_ops, compare_ops;
    std::vector<PyTypeObject*> callless_types;  // node classes whose subtree never holds a call
    std::vector<PyTypeObject*> callless_bases;  // and their base classes
    PyObject* unparse;         // ast.unparse
    PyObject* compile;         // builtins.compile
    PyObject* only_ast_flag;   // ast.PyCF_ONLY_AST
    PyObject* pass_body;       // [ast.Pass()], a definition body rendered as "pass"
    PyObject* one;             // int 1
};

// Makes the host objects (once per process; later calls do nothing).
void init_host_objects();
extern const HostObjects* g_host_objects;
inline const HostObjects& host() { return *g_host_objects; }

// ---------------------------------------------------------------- small helpers on host objects
// (attribute, concatenation, join, append, set-item, int) come from bridge/py.h.

// ---------------------------------------------------------------- classes.cpp

// The objects of one load, kept on its Scarvel class.
struct Load {
    nb::object models;          // the sibling module `models` (its names are read at each use)
    nb::object text_chunker;    // the load's TextChunker class
    nb::object python_chunker;  // the load's PythonChunker class
    nb::object create_chunk;    // the function behind the load's Scarvel._create_chunk
};

// The load that the class of `chunker` belongs to.
Load load_of(nb::handle chunker);
// The chunker class the load's module names now (`TextChunker`,
// `PythonChunker`: a caller may replace the module's name).
nb::object module_class(const Load& load, const char* name);
// TextChunker.chunk_file as this package defines it (bridge/own.h).
bridge::OwnOp& own_text_chunk_file();

// Defines Scarvel, TextChunker and PythonChunker for this load, bound to `models`.
void bind_chunkers(nb::module_& m, nb::handle models);

// ---------------------------------------------------------------- records.cpp

// An extra keyword field of a record.
struct ExtraField {
    PyObject* key;
    PyObject* value;
};

// CodeChunk(hash_id=..., content=<numbered>, type=..., name=..., start_line=...,
// end_line=..., language=..., token_count=..., **extras) from the raw content.
nb::object build_chunk(nb::handle models, std::u32string_view content, nb::handle chunk_type, nb::handle name,
                       nb::handle start_line, nb::handle end_line, nb::handle language, const ExtraField* extras,
                       size_t n_extras);

// How a chunker makes its records: through its own `_create_chunk`, which a
// Python subclass may override.  When it is ours, the record is built
// directly from code points (no intermediate str for the raw content).
class ChunkMaker {
public:
    ChunkMaker(const Load& load, nb::handle chunker);
    // `content_str`, when valid, is `content` as a str already made.
    nb::object make(std::u32string_view content, nb::handle content_str, nb::handle chunk_type, nb::handle name,
                    nb::handle start_line, nb::handle end_line, nb::handle language, const ExtraField* extras,
                    size_t n_extras);
    // The same for the content `lines` joined with "\n", where no line holds
    // a break of the str.splitlines rule.
    nb::object make_lines(const std::u32string_view* lines, size_t n, nb::handle chunk_type, nb::handle name,
                          nb::handle start_line, nb::handle end_line, nb::handle language, const ExtraField* extras,
                          size_t n_extras);

private:
    nb::object models_;
    nb::object overridden_;  // the chunker's own `_create_chunk` when it is not ours
};

// Scarvel._create_chunk
nb::object create_chunk(nb::handle self, nb::handle content, nb::handle chunk_type, nb::handle name,
                        nb::handle start_line, nb::handle end_line, nb::handle language, nb::kwargs extra);

// ---------------------------------------------------------------- text_chunker.cpp

// The one whole-file chunk of `content`, made through `chunker`.
nb::list text_chunks(const Load& load, nb::handle chunker, nb::str content, nb::str file_path);
// TextChunker.chunk_file
nb::list text_chunk_file(nb::handle self, nb::handle content, nb::handle file_path);

// ---------------------------------------------------------------- python_chunker.cpp

// PythonChunker.chunk_file
nb::list python_chunk_file(nb::handle self, nb::handle content, nb::handle file_path);

}  // namespace brivane::scarvel
