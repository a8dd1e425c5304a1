// The extractors over the syntax tree of one file: a definition's signature,
// parameters and return type, the calls under a node, the file's external
// imports.  Renderings are the host's own ast.unparse, written by the
// Renderer below where the unparser provably writes the same text.
#pragma once

#include "scarvel.h"

#include <array>
#include <set>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brivane::scarvel {

// Expressions and definition headers written in C++ exactly as the host's
// ast.unparse writes them, for the forms whose text follows from the node
// alone: names, attributes, constants (the host's repr of the value; text
// of ASCII quoted here by the rule of str.__repr__),
// calls, subscripts and slices, tuples, lists, sets, dicts, starred values,
// unary, binary, boolean and comparison operators, conditional expressions,
// and the header of a function definition (decorators, type parameters,
// every kind of parameter, annotations, defaults, return annotation).
//
// Any other form is written by the host: with `splice`, a sub-expression in a
// place where the unparser gives it its default precedence is rendered by
// ast.unparse on its own and inserted (the same text: the unparser's output
// for an expression depends only on the node and that precedence); elsewhere,
// or without `splice`, the renderer gives up and the caller asks the host for
// the whole.  Callers pass `splice` only where the host's rendering of the
// whole provably has the recursion room it needs, since a part rendered on
// its own needs less.  Any error (a repr that fails, a field missing) also
// makes it give up, and the host's rendering of the whole then decides.
//
// The renderer recurses once per level of the tree, at most `max_levels`
// levels (a fixed bound, and never more than the host's own room); a deeper
// tree makes it give up.
class Renderer {
public:
    explicit Renderer(const HostObjects& h) : h_(h) {}

    // ast.unparse(node), appended to `out` as UTF-8.  False: give up.
    bool expression(PyObject* node, bool splice, long long max_levels, std::string& out);
    // The parts of a call as the calls list shows them: ast.unparse of its
    // function, and of each positional argument and "name=" + ast.unparse of
    // each named keyword's value, joined with ", ".  False: give up.
    bool call_parts(PyObject* call, bool splice, long long max_levels, std::string& target, std::string& passed);
    // The first line of ast.unparse(def) with the body replaced by `pass`,
    // ":" stripped from its end.  False: give up.
    bool definition_first_line(PyObject* def, bool splice, long long max_levels, std::string& out);

private:
    bool node(PyObject* n, int precedence, long long level, std::string& out);
    // The forms node() renders itself, each one level below its node (`below`).
    bool render_attribute(PyObject* n, long long below, std::string& out);
    bool render_call(PyObject* n, long long below, std::string& out);
    bool render_subscript(PyObject* n, long long below, std::string& out);
    bool render_slice(PyObject* n, long long below, std::string& out);
    bool render_tuple(PyObject* n, int precedence, long long below, std::string& out);
    bool render_list(PyObject* n, long long below, std::string& out);
    bool render_set(PyObject* n, long long below, std::string& out);
    bool render_dict(PyObject* n, long long below, std::string& out);
    bool render_starred(PyObject* n, long long below, std::string& out);
    bool render_unary_op(PyObject* n, int precedence, long long below, std::string& out);
    bool render_bin_op(PyObject* n, int precedence, long long below, std::string& out);
    bool render_bool_op(PyObject* n, int precedence, long long below, std::string& out);
    bool render_compare(PyObject* n, int precedence, long long below, std::string& out);
    bool render_if_exp(PyObject* n, int precedence, long long below, std::string& out);
    bool render_comprehension(PyObject* n, long long below, std::string& out);
    bool render_dict_comp(PyObject* n, long long below, std::string& out);
    bool render_lambda(PyObject* n, int precedence, long long below, std::string& out);
    bool render_named_expr(PyObject* n, int precedence, long long below, std::string& out);
    bool field(PyObject* n, PyObject* name, int precedence, long long level, std::string& out);
    bool constant(PyObject* n, std::string& out);
    bool sequence(PyObject* list, const char* sep, long long level, std::string& out);
    bool items_view(PyObject* list, long long level, std::string& out);
    bool arguments(PyObject* args, long long level, std::string& out);
    bool arg(PyObject* a, long long level, std::string& out);
    bool type_param(PyObject* p, long long level, std::string& out);
    bool comprehensions(PyObject* generators, long long level, std::string& out);
    bool joined_str(PyObject* n, long long level, std::string& out);
    bool format_spec(PyObject* n, long long level, std::string& out);
    bool replacement_field(PyObject* n, long long level, std::string& out);
    bool host(PyObject* n, std::string& out);
    bool done(bool ok);

    const HostObjects& h_;
    bool splice_ = false;
    long long max_levels_ = 0;
};

// One call of a calls list: the parts of its ChunkCall map.
struct CallEntry {
    nb::object target, line, passed;
};
// One ordinary parameter: its name and rendered annotation (invalid: none).
struct Parameter {
    nb::object name, type;
};

// [{"target": ..., "line": ..., "parameters_passed": ...}]: a new list of new maps.
nb::list call_maps(const std::vector<CallEntry>& calls);
// [{"name": ..., "type": ...}]: a new list of new maps ("type" only when rendered).
nb::list parameter_maps(const std::vector<Parameter>& params);

class MetadataExtractor {
public:
    // `source` is the whole file; it decides which shortcuts are safe.
    explicit MetadataExtractor(std::u32string_view source);

    // First line of the rendered definition, ":" stripped from its end; the
    // name when the definition cannot be rendered.  `depth` bounds the depth
    // of the definition's tree (as measured by append_calls).
    nb::object signature(PyObject* def, long long depth);
    // The ordinary parameters (a type only when annotated and renderable);
    // `depth` as for signature().
    std::vector<Parameter> parameters(PyObject* def, long long depth);
    // The rendered return annotation, "" when there is none or it cannot be rendered.
    nb::object return_type(PyObject* def, long long depth);
    // The calls under `node` (itself included) in ast.walk order, appended
    // to `out`; `depth`, when given, receives a bound on the depth of the
    // tree under `node`.
    void append_calls(PyObject* node, std::vector<CallEntry>& out, long long* depth = nullptr);
    // Top-level names of every absolute import met by the walks so far (by
    // the end, of the file), distinct and in code-point order.
    nb::object external_imports() const;

private:
    // What the walks need to know of a syntax-tree class.
    struct NodeClass {
        nb::object fields_tuple;
        std::vector<PyObject*> fields;  // borrowed from fields_tuple
        bool callless = false;          // its subtree never holds a call
        bool stmt_like = false;         // a statement, except handler or match case
        bool fields_in_dict = false;    // getattr of a field finds the instance dict's value
    };
    // The rendered parts of one call, kept for the whole file: a call inside a
    // method is listed by the class, the method and the method's grouped run.
    struct CallParts {
        nb::object target, line, passed;  // target invalid: the call cannot be rendered
    };

    const NodeClass& node_class(PyTypeObject* t);
    template <typename Visit>
    void for_each_field(PyObject* n, const NodeClass& ti, Visit&& visit);
    nb::object render(PyObject* node, bool surely);
    bool surely_renders(long long depth) const { return depth + 2 <= fast_levels_; }
    void render_early(PyObject* call);
    const CallParts* native_parts(PyObject* call, bool surely);
    const CallParts& parts_of(PyObject* call, bool surely);
    bool call_entry(PyObject* call, nb::handle owner, bool surely, CallEntry& out, bool& line_of_owner);
    void note_import(PyObject* n);

    const HostObjects& h_;
    Renderer renderer_;
    long long fast_levels_ = 0;  // tree levels the unparser surely has room for
    bool long_literal_ = false;  // the source may hold an int literal over the digit limit
    std::unordered_map<PyTypeObject*, NodeClass> node_classes_;
    // The classes met last, by address (the map's elements never move).
    std::array<std::pair<PyTypeObject*, const NodeClass*>, 64> recent_classes_{};
    std::unordered_map<PyObject*, CallParts> call_parts_;
    std::set<std::u32string> imports_;  // see note_import
    // What a walk found under the statements of definition bodies it passed
    // through, kept for the walk of each such statement on its own (the
    // chunker walks every definition and then the statements of its body).
    struct Walked {
        std::vector<CallEntry> calls;
        long long depth;
    };
    std::unordered_map<PyObject*, Walked> walked_;
    std::string text_, passed_;  // the renderer's output, reused
};

}  // namespace brivane::scarvel
