// Host objects shared by every load of the module.
#include "scarvel.h"

#include "bridge/py.h"
#include <initializer_list>

namespace brivane::scarvel {

namespace {

PyObject* getattr_new(PyObject* o, PyObject* name) {
    PyObject* r = PyObject_GetAttr(o, name);
    if (!r) throw nb::python_error();
    return r;
}

PyTypeObject* ast_class(PyObject* ast, const char* name) {
    PyObject* t = PyObject_GetAttrString(ast, name);
    if (!t) throw nb::python_error();
    if (!PyType_Check(t)) throw nb::type_error("ast class expected");
    return reinterpret_cast<PyTypeObject*>(t);  // reference kept for the process
}

}  // namespace

const HostObjects* g_host_objects = nullptr;

void init_host_objects() {
    if (g_host_objects) return;
    auto* h = new HostObjects();

    auto& f = h->field;
    f.lineno = bridge::intern("lineno");
    f.end_lineno = bridge::intern("end_lineno");
    f.body = bridge::intern("body");
    f.name = bridge::intern("name");
    f.args = bridge::intern("args");
    f.arg = bridge::intern("arg");
    f.annotation = bridge::intern("annotation");
    f.returns = bridge::intern("returns");
    f.func = bridge::intern("func");
    f.keywords = bridge::intern("keywords");
    f.value = bridge::intern("value");
    f.names = bridge::intern("names");
    f.module = bridge::intern("module");
    f.level = bridge::intern("level");
    f.id = bridge::intern("id");
    f.attr = bridge::intern("attr");
    f.kind = bridge::intern("kind");
    f.fields = bridge::intern("_fields");

    auto& k = h->key;
    k.hash_id = bridge::intern("hash_id");
    k.content = bridge::intern("content");
    k.type = bridge::intern("type");
    k.name = f.name;
    k.start_line = bridge::intern("start_line");
    k.end_line = bridge::intern("end_line");
    k.language = bridge::intern("language");
    k.token_count = bridge::intern("token_count");
    k.chunk_type = bridge::intern("chunk_type");
    k.signature = bridge::intern("signature");
    k.parameters = bridge::intern("parameters");
    k.return_type = bridge::intern("return_type");
    k.calls = bridge::intern("calls");
    k.external_imports = bridge::intern("external_imports");
    k.target = bridge::intern("target");
    k.line = bridge::intern("line");
    k.parameters_passed = bridge::intern("parameters_passed");

    h->models.CodeChunk = bridge::intern("CodeChunk");
    h->models.FileLanguage = bridge::intern("FileLanguage");
    h->models.PYTHON = bridge::intern("PYTHON");
    h->models.TOKENS_PER_CHAR_RATIO = bridge::intern("TOKENS_PER_CHAR_RATIO");

    h->method.create_chunk = bridge::intern("_create_chunk");
    h->method.load = bridge::intern("_scarvel_load");
    h->method.func = bridge::intern("__func__");
    h->method.self = bridge::intern("__self__");

    auto& kind = h->kind;
    kind.file = bridge::intern("file");
    kind.class_ = bridge::intern("class");
    kind.function = bridge::intern("function");
    kind.method = bridge::intern("method");
    kind.import = bridge::intern("import");
    kind.assignment = bridge::intern("assignment");
    kind.mixed = bridge::intern("mixed");
    kind.block = bridge::intern("block");

    auto& t = h->text;
    t.python = bridge::intern("python");
    t.text = bridge::intern("text");
    t.unknown = bridge::intern("unknown");
    t.empty = bridge::intern("");
    t.dot_block = bridge::intern(".block");
    t.comma = bridge::intern(", ");
    t.dot = bridge::intern(".");
    t.star = bridge::intern("*");
    t.equals = bridge::intern("=");
    t.parse_filename = bridge::intern("<unknown>");
    t.parse_mode = bridge::intern("exec");

    PyObject* ast = PyImport_ImportModule("ast");
    if (!ast) throw nb::python_error();
    nb::object ast_module = nb::steal(ast);
    auto& a = h->ast;
    a.AST = ast_class(ast, "AST");
    a.stmt = ast_class(ast, "stmt");
    a.excepthandler = ast_class(ast, "excepthandler");
    a.match_case = ast_class(ast, "match_case");
    a.FunctionDef = ast_class(ast, "FunctionDef");
    a.AsyncFunctionDef = ast_class(ast, "AsyncFunctionDef");
    a.ClassDef = ast_class(ast, "ClassDef");
    a.Import = ast_class(ast, "Import");
    a.ImportFrom = ast_class(ast, "ImportFrom");
    a.Assign = ast_class(ast, "Assign");
    a.Pass = ast_class(ast, "Pass");
    a.Expr = ast_class(ast, "Expr");
    a.Call = ast_class(ast, "Call");
    a.Name = ast_class(ast, "Name");
    a.Attribute = ast_class(ast, "Attribute");
    a.Starred = ast_class(ast, "Starred");
    a.Constant = ast_class(ast, "Constant");
    auto& rf = h->rfield;
    rf.slice = bridge::intern("slice");
    rf.lower = bridge::intern("lower");
    rf.upper = bridge::intern("upper");
    rf.step = bridge::intern("step");
    rf.elts = bridge::intern("elts");
    rf.op = bridge::intern("op");
    rf.operand = bridge::intern("operand");
    rf.left = bridge::intern("left");
    rf.right = bridge::intern("right");
    rf.ops = bridge::intern("ops");
    rf.comparators = bridge::intern("comparators");
    rf.values = bridge::intern("values");
    rf.keys = bridge::intern("keys");
    rf.test = bridge::intern("test");
    rf.orelse = bridge::intern("orelse");
    rf.decorator_list = bridge::intern("decorator_list");
    rf.type_params = bridge::intern("type_params");
    rf.posonlyargs = bridge::intern("posonlyargs");
    rf.vararg = bridge::intern("vararg");
    rf.kwonlyargs = bridge::intern("kwonlyargs");
    rf.kw_defaults = bridge::intern("kw_defaults");
    rf.kwarg = bridge::intern("kwarg");
    rf.defaults = bridge::intern("defaults");
    rf.bound = bridge::intern("bound");
    rf.default_value = bridge::intern("default_value");
    rf.type_comment = bridge::intern("type_comment");
    rf.elt = bridge::intern("elt");
    rf.generators = bridge::intern("generators");
    rf.key = bridge::intern("key");
    rf.target = bridge::intern("target");
    rf.iter = bridge::intern("iter");
    rf.ifs = bridge::intern("ifs");
    rf.is_async = bridge::intern("is_async");
    rf.conversion = bridge::intern("conversion");
    rf.format_spec = bridge::intern("format_spec");
    auto& ra = h->rast;
    ra.Subscript = ast_class(ast, "Subscript");
    ra.Slice = ast_class(ast, "Slice");
    ra.Tuple = ast_class(ast, "Tuple");
    ra.List = ast_class(ast, "List");
    ra.Set = ast_class(ast, "Set");
    ra.Dict = ast_class(ast, "Dict");
    ra.UnaryOp = ast_class(ast, "UnaryOp");
    ra.BinOp = ast_class(ast, "BinOp");
    ra.BoolOp = ast_class(ast, "BoolOp");
    ra.Compare = ast_class(ast, "Compare");
    ra.IfExp = ast_class(ast, "IfExp");
    ra.keyword = ast_class(ast, "keyword");
    ra.arguments = ast_class(ast, "arguments");
    ra.arg = ast_class(ast, "arg");
    ra.TypeVar = ast_class(ast, "TypeVar");
    ra.TypeVarTuple = ast_class(ast, "TypeVarTuple");
    ra.ParamSpec = ast_class(ast, "ParamSpec");
    ra.GeneratorExp = ast_class(ast, "GeneratorExp");
    ra.ListComp = ast_class(ast, "ListComp");
    ra.SetComp = ast_class(ast, "SetComp");
    ra.DictComp = ast_class(ast, "DictComp");
    ra.comprehension = ast_class(ast, "comprehension");
    ra.Lambda = ast_class(ast, "Lambda");
    ra.NamedExpr = ast_class(ast, "NamedExpr");
    ra.JoinedStr = ast_class(ast, "JoinedStr");
    ra.FormattedValue = ast_class(ast, "FormattedValue");
    // The unparser's operator tables.
    struct OpName {
        const char* cls;
        const char* text;
        Precedence precedence;
    };
    auto ops = [&](std::vector<HostObjects::Operator>& out, std::initializer_list<OpName> names) {
        for (const OpName& n : names) out.push_back({ast_class(ast, n.cls), n.text, n.precedence});
    };
    ops(h->unary_ops, {{"Invert", "~", kFactor}, {"Not", "not", kNot}, {"UAdd", "+", kFactor}, {"USub", "-", kFactor}});
    ops(h->binary_ops, {{"Add", "+", kArith}, {"Sub", "-", kArith}, {"Mult", "*", kTerm}, {"MatMult", "@", kTerm},
                        {"Div", "/", kTerm}, {"Mod", "%", kTerm}, {"LShift", "<<", kShift}, {"RShift", ">>", kShift},
                        {"BitOr", "|", kBitOr}, {"BitXor", "^", kBitXor}, {"BitAnd", "&", kBitAnd},
                        {"FloorDiv", "//", kTerm}, {"Pow", "**", kPower}});
    ops(h->bool_ops, {{"And", "and", kAnd}, {"Or", "or", kOr}});
    ops(h->compare_ops, {{"Eq", "==", kCmp}, {"NotEq", "!=", kCmp}, {"Lt", "<", kCmp}, {"LtE", "<=", kCmp},
                         {"Gt", ">", kCmp}, {"GtE", ">=", kCmp}, {"Is", "is", kCmp}, {"IsNot", "is not", kCmp},
                         {"In", "in", kCmp}, {"NotIn", "not in", kCmp}});
    for (const char* n : {"Name", "Constant", "alias", "Pass", "Break", "Continue", "Global", "Nonlocal",
                          "Import", "ImportFrom"})
        h->callless_types.push_back(ast_class(ast, n));
    for (const char* n : {"expr_context", "boolop", "operator", "unaryop", "cmpop"})
        h->callless_bases.push_back(ast_class(ast, n));
    h->unparse = getattr_new(ast, bridge::intern("unparse"));
    h->only_ast_flag = getattr_new(ast, bridge::intern("PyCF_ONLY_AST"));
    PyObject* pass_node = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(a.Pass));
    if (!pass_node) throw nb::python_error();
    h->pass_body = PyList_New(1);
    if (!h->pass_body) throw nb::python_error();
    PyList_SET_ITEM(h->pass_body, 0, pass_node);
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (!builtins) throw nb::python_error();
    h->compile = getattr_new(builtins, bridge::intern("compile"));
    Py_DECREF(builtins);
    h->one = PyLong_FromLong(1);
    if (!h->one) throw nb::python_error();
    g_host_objects = h;
}

}  // namespace brivane::scarvel
