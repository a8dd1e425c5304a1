// Host objects shared by every load of the module.
#include "scarvel.h"

#include "bridge/py.h"

#include <initializer_list>

namespace brivane::scarvel {

namespace br = brivane::bridge;

namespace {

// A new reference to o.NAME, kept for the life of the process.
PyObject* kept_attr(PyObject* o, PyObject* name) { return br::attr(o, name).release().ptr(); }

PyTypeObject* ast_class(PyObject* ast, const char* name) {
    nb::object t = br::owned(PyObject_GetAttrString(ast, name));
    if (!PyType_Check(t.ptr())) throw nb::type_error("ast class expected");
    return reinterpret_cast<PyTypeObject*>(t.release().ptr());  // reference kept for the process
}

// The syntax-tree classes of both tables, from the host's `ast` module.
void load_ast_classes(PyObject* ast, HostObjects& h) {
#define SCARVEL_LOAD_AST_CLASS_(name) h.ast.name = ast_class(ast, #name);
    SCARVEL_AST_CLASSES(SCARVEL_LOAD_AST_CLASS_)
#undef SCARVEL_LOAD_AST_CLASS_
#define SCARVEL_LOAD_AST_CLASS_(name) h.rast.name = ast_class(ast, #name);
    SCARVEL_RENDER_AST_CLASSES(SCARVEL_LOAD_AST_CLASS_)
#undef SCARVEL_LOAD_AST_CLASS_
}

// The unparser's operator tables, and the node classes whose subtree never holds a call.
void load_operators(PyObject* ast, HostObjects& h) {
    struct OpName {
        const char* cls;
        const char* text;
        Precedence precedence;
    };
    auto ops = [&](std::vector<HostObjects::Operator>& out, std::initializer_list<OpName> names) {
        for (const OpName& n : names) out.push_back({ast_class(ast, n.cls), n.text, n.precedence});
    };
    ops(h.unary_ops, {{"Invert", "~", kFactor}, {"Not", "not", kNot}, {"UAdd", "+", kFactor}, {"USub", "-", kFactor}});
    ops(h.binary_ops, {{"Add", "+", kArith}, {"Sub", "-", kArith}, {"Mult", "*", kTerm}, {"MatMult", "@", kTerm},
                       {"Div", "/", kTerm}, {"Mod", "%", kTerm}, {"LShift", "<<", kShift}, {"RShift", ">>", kShift},
                       {"BitOr", "|", kBitOr}, {"BitXor", "^", kBitXor}, {"BitAnd", "&", kBitAnd},
                       {"FloorDiv", "//", kTerm}, {"Pow", "**", kPower}});
    ops(h.bool_ops, {{"And", "and", kAnd}, {"Or", "or", kOr}});
    ops(h.compare_ops, {{"Eq", "==", kCmp}, {"NotEq", "!=", kCmp}, {"Lt", "<", kCmp}, {"LtE", "<=", kCmp},
                        {"Gt", ">", kCmp}, {"GtE", ">=", kCmp}, {"Is", "is", kCmp}, {"IsNot", "is not", kCmp},
                        {"In", "in", kCmp}, {"NotIn", "not in", kCmp}});
    for (const char* n : {"Name", "Constant", "alias", "Pass", "Break", "Continue", "Global", "Nonlocal",
                          "Import", "ImportFrom"})
        h.callless_types.push_back(ast_class(ast, n));
    for (const char* n : {"expr_context", "boolop", "operator", "unaryop", "cmpop"})
        h.callless_bases.push_back(ast_class(ast, n));
}

// ast.unparse, ast.PyCF_ONLY_AST, builtins.compile, the "pass" body and the int 1.
void load_host_functions(PyObject* ast, HostObjects& h) {
    h.unparse = kept_attr(ast, br::intern("unparse"));
    h.only_ast_flag = kept_attr(ast, br::intern("PyCF_ONLY_AST"));
    nb::object pass_node = br::owned(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(h.ast.Pass)));
    h.pass_body = br::owned(PyList_New(1)).release().ptr();
    PyList_SET_ITEM(h.pass_body, 0, pass_node.release().ptr());
    nb::object builtins = br::owned(PyImport_ImportModule("builtins"));
    h.compile = kept_attr(builtins.ptr(), br::intern("compile"));
    h.one = br::owned(PyLong_FromLong(1)).release().ptr();
}

}  // namespace

const HostObjects* g_host_objects = nullptr;

void init_host_objects() {
    if (g_host_objects) return;
    auto* h = new HostObjects();  // the name tables are made with it
    nb::object ast = br::owned(PyImport_ImportModule("ast"));
    load_ast_classes(ast.ptr(), *h);
    load_operators(ast.ptr(), *h);
    load_host_functions(ast.ptr(), *h);
    g_host_objects = h;
}

}  // namespace brivane::scarvel
