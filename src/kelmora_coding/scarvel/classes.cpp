// The classes of one load: Scarvel, TextChunker and PythonChunker.
//
// They are ordinary Python types made with type() at each load, so that each
// load is bound to its own sibling `models` and Python subclasses behave as
// with any Python base class; their methods are nanobind methods with real
// signatures.  The load's objects are kept on its Scarvel class (see Load in
// scarvel.h).
#include "scarvel.h"

#include "bridge/args.h"
#include "bridge/py.h"

#include <nanobind/stl/string.h>

namespace brivane::scarvel {


namespace {

// Runs the three-argument type(name, (base,), ns) and fills the caller's dict in place first.
// `__module__` has to be given here: type() would otherwise take it from the globals of whatever
// Python frame is running, and module_class later reads it to find the load's module.
nb::object make_class(const char* name, nb::handle base, nb::handle module_name, const char* doc, nb::dict ns) {
    ns["__module__"] = module_name;
    ns["__qualname__"] = nb::str(name);
    ns["__doc__"] = nb::str(doc);
    nb::tuple bases = nb::make_tuple(base);
    return br::owned(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", name, bases.ptr(),
                                         ns.ptr()));
}

// The tuple is set on Scarvel alone, so TextChunker, PythonChunker and Python subclasses reach it
// by inheritance. A subclass may also shadow the attribute, so type and length are tested before
// the unchecked PyTuple_GET_ITEM reads of items 0 to 3.
Load load_of_class(nb::handle cls) {
    nb::object load = br::attr(cls, host().method.load);
    if (!PyTuple_CheckExact(load.ptr()) || PyTuple_GET_SIZE(load.ptr()) != 4)
        throw nb::type_error("scarvel: the chunker class lost its module's objects");
    auto item = [&](Py_ssize_t i) { return nb::borrow(PyTuple_GET_ITEM(load.ptr(), i)); };
    return Load{item(0), item(1), item(2), item(3)};
}

// Scarvel.get_chunker(language)
nb::object get_chunker(const Load& load, nb::handle language) {
    nb::str lang = br::arg_str(language, "language");
    const HostObjects& h = host();
    // Read through `models` at each call, so a rebound FileLanguage or PYTHON counts from the next
    // call on.
    nb::object python = br::attr(br::attr(load.models, h.models.FileLanguage), h.models.PYTHON);
    int is_python = PyObject_RichCompareBool(lang.ptr(), python.ptr(), Py_EQ);
    // The comparison can run Python code and fail with -1. That value is true in a condition, so
    // without this test an error would select PythonChunker with an exception still pending.
    if (is_python < 0) throw nb::python_error();
    nb::object cls = module_class(load, is_python ? "PythonChunker" : "TextChunker");
    return br::owned(PyObject_CallNoArgs(cls.ptr()));
}

// Scarvel.chunk_file: abstract; fails once both arguments have passed their checks.
nb::object abstract_chunk_file(nb::handle, nb::handle content, nb::handle file_path) {
    br::arg_str(content, "content");
    br::arg_str(file_path, "file_path");
    PyErr_SetNone(PyExc_NotImplementedError);
    // python_error takes over the pending exception, so the error must be set before the throw.
    throw nb::python_error();
}

// `fn` takes three handles but only two nb::arg entries follow, because is_method accounts for
// `self`.
nb::object chunk_file_method(nb::list (*fn)(nb::handle, nb::handle, nb::handle), const char* doc) {
    return nb::cpp_function(fn, nb::is_method(), nb::name("chunk_file"), nb::arg("content").none(),
                            nb::arg("file_path").none() = nb::str(""),
                            nb::sig("def chunk_file(self, content: str, file_path: str = '') -> list"), doc);
}

}  // namespace

nb::object module_class(const Load& load, const char* name) {
    // Finds the class by its current name in the load's own module, not in the load tuple:
    // rebinding TextChunker in that module changes what get_chunker creates.
    nb::object module_name = load.text_chunker.attr("__module__");
    nb::object module = br::owned(PyImport_GetModule(module_name.ptr()));
    return nb::getattr(module, name);
}

// One object for the whole process, made on first use; each load records its TextChunker in it.
bridge::OwnOp& own_text_chunk_file() {
    static bridge::OwnOp op{"chunk_file"};
    return op;
}

// Starts from the type, so an instance attribute of the same name is not consulted.
Load load_of(nb::handle chunker) { return load_of_class(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(chunker.ptr())))); }

void bind_chunkers(nb::module_& m, nb::handle models) {
    nb::object module_name = m.attr("__name__");
    nb::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));

    // .none() lets None through to the C++ function instead of being refused by nanobind. The
    // nb::sig text is for display and enforces no types, as the parameters are plain handles.
    nb::object create_chunk_fn = nb::cpp_function(
        &create_chunk, nb::is_method(), nb::name("_create_chunk"), nb::arg("content").none(),
        nb::arg("chunk_type").none(), nb::arg("name").none(), nb::arg("start_line").none(),
        nb::arg("end_line").none(), nb::arg("language").none(), nb::arg("extra"),
        nb::sig("def _create_chunk(self, content: str, chunk_type: str, name: str, start_line: int, "
                "end_line: int, language: str, **extra: object) -> CodeChunk"),
        "Make one CodeChunk: numbered content, chunk hash and token count; extra keywords become fields.");
    nb::object abstract_fn = nb::cpp_function(
        &abstract_chunk_file, nb::is_method(), nb::name("chunk_file"), nb::arg("content").none(),
        nb::arg("file_path").none() = nb::str(""),
        nb::sig("def chunk_file(self, content: str, file_path: str = '') -> list"),
        "Chunks of one file's text; implemented by the subclasses.");

    nb::dict scarvel_ns;
    scarvel_ns["chunk_file"] = abstract_fn;
    scarvel_ns["_create_chunk"] = create_chunk_fn;
    nb::object scarvel = make_class("Scarvel", object_type, module_name, "Base class of the chunkers.", scarvel_ns);

    // get_chunker reaches the load through a weak reference to its class, so
    // the class and the function do not keep each other alive unseen.
    nb::weakref scarvel_ref(scarvel);
    nb::object get_chunker_fn = nb::cpp_function(
        [scarvel_ref](nb::handle language) {
            // Calling the weak reference gives a strong one, which keeps the class alive for this
            // call, or None once the class is gone.
            nb::object cls = scarvel_ref();
            if (cls.is_none()) throw nb::type_error("scarvel: the chunker class no longer exists");
            return get_chunker(load_of_class(cls), language);
        },
        nb::name("get_chunker"), nb::arg("language").none(), nb::sig("def get_chunker(language: str) -> Scarvel"),
        "A new PythonChunker for FileLanguage.PYTHON, a new TextChunker for any other language.");
    // Added after the class is made, since the function needs a weak reference to it. The
    // staticmethod wrapper keeps a call through an instance from passing `self`.
    if (PyObject_SetAttrString(scarvel.ptr(), "get_chunker", br::owned(PyStaticMethod_New(get_chunker_fn.ptr())).ptr()) < 0)
        throw nb::python_error();

    nb::dict text_ns;
    text_ns["chunk_file"] = chunk_file_method(&text_chunk_file, "The whole text as one chunk named by its file name.");
    nb::object text = make_class("TextChunker", scarvel, module_name, "Whole-file chunker for any text.", text_ns);

    nb::dict python_ns;
    python_ns["chunk_file"] = chunk_file_method(
        &python_chunk_file, "Chunks of a Python file's definitions and statement runs; the whole file when it does not parse.");
    nb::object python =
        make_class("PythonChunker", scarvel, module_name, "AST-based chunker for Python code.", python_ns);

    // The order must match the fields filled by load_of_class: models, text, python, create_chunk;
    // a change in length must also be made in its size test. The tuple and the subclasses form a
    // cycle with Scarvel, which the garbage collector can follow.
    nb::tuple load = nb::make_tuple(models, text, python, create_chunk_fn);
    br::check_status(PyObject_SetAttr(scarvel.ptr(), host().method.load, load.ptr()));

    own_text_chunk_file().record(text);
    // module_class looks the chunkers up under these attribute names, so they must agree with the
    // strings in get_chunker.
    m.attr("Scarvel") = scarvel;
    m.attr("TextChunker") = text;
    m.attr("PythonChunker") = python;
}

}  // namespace brivane::scarvel
