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

#include <string>
#include <string_view>
#include <vector>

namespace brivane::scarvel {

namespace nb = nanobind;

// ---------------------------------------------------------------- host_objects.cpp

// Precedence levels of the host's unparser (ast.unparse), in its order: an
// expression is parenthesised when the level its place asks for is above the
// level of its operator.
enum Precedence : int {
    kNamedExpr = 1, kTuple, kYield, kTest, kOr, kAnd, kNot, kCmp, kExpr, kBitXor, kBitAnd, kShift, kArith, kTerm,
    kFactor, kPower, kAwait, kAtom,
    kBitOr = kExpr,
};

// Host objects shared by every load of the module.
struct HostObjects {
    // Attribute names of syntax-tree nodes.
    struct {
        PyObject *lineno, *end_lineno, *body, *name, *args, *arg, *annotation, *returns, *func, *keywords,
            *value, *names, *module, *level, *id, *attr, *kind, *fields;
    } field;
    // Keys of CodeChunk and of a ChunkCall map.
    struct {
        PyObject *hash_id, *content, *type, *name, *start_line, *end_line, *language, *token_count, *chunk_type,
            *signature, *parameters, *return_type, *calls, *external_imports, *target, *line, *parameters_passed;
    } key;
    // Names read from `models`.
    struct {
        PyObject *CodeChunk, *FileLanguage, *PYTHON, *TOKENS_PER_CHAR_RATIO;
    } models;
    // Attribute names of chunkers and of bound methods.
    struct {
        PyObject *create_chunk, *load, *func, *self;
    } method;
    // Chunk kinds.
    struct {
        PyObject *file, *class_, *function, *method, *import, *assignment, *mixed, *block;
    } kind;
    // Other fixed texts.
    struct {
        PyObject *python, *text, *unknown, *empty, *dot_block, *comma, *dot, *star, *equals, *parse_filename,
            *parse_mode;
    } text;
    // Syntax-tree classes.
    struct {
        PyTypeObject *AST, *stmt, *excepthandler, *match_case, *FunctionDef, *AsyncFunctionDef, *ClassDef, *Import,
            *ImportFrom, *Assign, *Pass, *Expr, *Call, *Name, *Attribute, *Starred, *Constant;
    } ast;
    // What the renderer reads (render.cpp): more attribute names and node
    // classes, and the operators with their text and precedence.
    struct {
        PyObject *slice, *lower, *upper, *step, *elts, *op, *operand, *left, *right, *ops, *comparators, *values,
            *keys, *test, *orelse, *decorator_list, *type_params, *posonlyargs, *vararg, *kwonlyargs, *kw_defaults,
            *kwarg, *defaults, *bound, *default_value, *type_comment, *elt, *generators, *key, *target, *iter, *ifs,
            *is_async, *conversion, *format_spec;
    } rfield;
    struct {
        PyTypeObject *Subscript, *Slice, *Tuple, *List, *Set, *Dict, *UnaryOp, *BinOp, *BoolOp, *Compare, *IfExp,
            *keyword, *arguments, *arg, *TypeVar, *TypeVarTuple, *ParamSpec, *GeneratorExp, *ListComp, *SetComp,
            *DictComp, *comprehension, *Lambda, *NamedExpr, *JoinedStr, *FormattedValue;
    } rast;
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

inline nb::object attr(nb::handle o, PyObject* name) {
    PyObject* r = PyObject_GetAttr(o.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// getattr(o, name, None) for AttributeError only.
inline nb::object attr_or_none(PyObject* o, PyObject* name) {
    PyObject* r = PyObject_GetAttr(o, name);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(r);
}

inline nb::object concat(nb::handle a, nb::handle b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

inline nb::object join(PyObject* sep, nb::handle items) {
    PyObject* r = PyUnicode_Join(sep, items.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

inline void list_append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw nb::python_error();
}

inline void dict_set(nb::handle d, PyObject* key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw nb::python_error();
}

inline nb::object new_int(long long v) {
    PyObject* r = PyLong_FromLongLong(v);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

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
