// The extractors over the syntax tree of one file: a definition's signature,
// parameters and return type, the calls under a node, the file's external
// imports.  Renderings are the host's own ast.unparse, taken through
// shortcuts only where the unparser provably writes the same text.
#pragma once

#include "scarvel.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brivane::scarvel {

class MetadataExtractor {
public:
    // `source` is the whole file; it decides which shortcuts are safe.
    explicit MetadataExtractor(std::u32string_view source);

    // First line of the rendered definition, ":" stripped from its end; the
    // name when the definition cannot be rendered.  `depth` bounds the depth
    // of the definition's tree (as measured by append_calls).
    nb::object signature(PyObject* def, long long depth);
    // [{"name": ..., "type": ...}] of the ordinary parameters ("type" only when annotated and renderable).
    nb::list parameters(PyObject* def);
    // The rendered return annotation, "" when there is none or it cannot be rendered.
    nb::object return_type(PyObject* def);
    // ChunkCall maps of the calls under `node` (itself included) in ast.walk
    // order, appended to `out`; `depth`, when given, receives a bound on the
    // depth of the tree under `node`.
    void append_calls(PyObject* node, nb::handle out, long long* depth = nullptr);
    nb::list calls(PyObject* node, long long* depth = nullptr);
    // Top-level names of every absolute import of the file, distinct and in code-point order.
    nb::object external_imports(PyObject* tree);

private:
    // What the walks need to know of a syntax-tree class.
    struct NodeClass {
        nb::object fields_tuple;
        std::vector<PyObject*> fields;  // borrowed from fields_tuple
        bool callless = false;          // its subtree never holds a call
        bool stmt_like = false;         // a statement, except handler or match case
    };
    // The rendered parts of one call, kept for the whole file: a call inside a
    // method is listed by the class, the method and the method's grouped run.
    struct CallParts {
        nb::object target, line, passed;  // target invalid: the call cannot be rendered
    };

    const NodeClass& node_class(PyTypeObject* t);
    nb::object render(PyObject* node);
    const CallParts& parts_of(PyObject* call);
    nb::object call_entry(PyObject* call, nb::handle owner);

    const HostObjects& h_;
    long long fast_levels_ = 0;  // tree levels the unparser surely has room for
    bool long_literal_ = false;  // the source may hold an int literal over the digit limit
    std::unordered_map<PyTypeObject*, NodeClass> node_classes_;
    std::unordered_map<PyObject*, CallParts> call_parts_;
};

}  // namespace brivane::scarvel
