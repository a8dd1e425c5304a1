// brivane_mcp.kelmora_coding.scarvel: language detection and the chunkers.
//
// The classes are ordinary Python types made at load time with type(), not
// nanobind classes: each load of the module (the package may be imported under
// a second name) gets its own Scarvel, TextChunker and PythonChunker bound to
// its own `models`, Python subclasses behave as with any Python base class, and
// there is no process-wide type registration to collide with.  Their methods
// are nanobind functions wrapped as instance methods (static for get_chunker)
// around functools.partial(fn, data), where `data` is a per-module list (see
// ModuleData in chunker.h).  Every reference between these objects is thus one
// the host's garbage collector can see.
#include "bridge/lang.h"
#include "chunker.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;
namespace sc = brivane::scarvel;

namespace {

nb::object checked(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

nb::object make_class(const char* name, nb::handle base, nb::handle module_name, const char* doc, nb::dict ns) {
    ns["__module__"] = module_name;
    ns["__qualname__"] = nb::str(name);
    ns["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
    nb::tuple bases = nb::make_tuple(base);
    return checked(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", name, bases.ptr(),
                                         ns.ptr()));
}

// `from .models import CodeChunk, FileLanguage, TOKENS_PER_CHAR_RATIO`, relative
// to the package this module was loaded under.
nb::object import_models(nb::module_& m) {
    std::string name = nb::cast<std::string>(m.attr("__name__"));
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        PyErr_SetString(PyExc_ImportError, "attempted relative import with no known parent package");
        throw nb::python_error();
    }
    nb::object importlib = nb::module_::import_("importlib");
    nb::object models = importlib.attr("import_module")(name.substr(0, dot) + ".models");
    for (const char* n : {"CodeChunk", "FileLanguage", "TOKENS_PER_CHAR_RATIO"}) {
        if (nb::hasattr(models, n)) continue;
        std::string msg = std::string("cannot import name '") + n + "' from '" +
                          nb::cast<std::string>(nb::str(models.attr("__name__"))) + "'";
        if (nb::hasattr(models, "__file__")) msg += " (" + nb::cast<std::string>(nb::str(models.attr("__file__"))) + ")";
        PyErr_SetString(PyExc_ImportError, msg.c_str());
        throw nb::python_error();
    }
    return models;
}

}  // namespace

NB_MODULE(scarvel, m) {
    m.doc() = "Language detection and the chunkers that cut source text into CodeChunk records.";
    sc::init_host();
    nb::object models = import_models(m);
    nb::object module_name = m.attr("__name__");

    nb::list data;
    for (Py_ssize_t i = 0; i < sc::kDataSize; ++i) data.append(nb::none());
    data[static_cast<Py_ssize_t>(sc::kModels)] = models;

    nb::object partial = nb::module_::import_("functools").attr("partial");
    auto method = [&](nb::object fn) { return checked(PyInstanceMethod_New(partial(fn, data).ptr())); };

    m.def(
        "detect_language",
        [](nb::handle file_path) {
            return brivane::bridge::detect_language_py(file_path, brivane::bridge::chunker_languages());
        },
        nb::arg("file_path").none(), "Language name of a file path, from its extension (\"other\" when unknown).");

    nb::object get_chunker = nb::cpp_function(&sc::get_chunker, nb::arg("_data").none(), nb::arg("language").none(),
                                              nb::name("get_chunker"));
    nb::object base_chunk_file =
        nb::cpp_function(&sc::base_chunk_file, nb::arg("_data").none(), nb::arg("self").none(), nb::arg("content").none(),
                         nb::arg("file_path").none() = nb::str(""), nb::name("chunk_file"));
    nb::object create_chunk = nb::cpp_function(
        &sc::create_chunk, nb::arg("_data").none(), nb::arg("self").none(), nb::arg("content").none(), nb::arg("chunk_type").none(),
        nb::arg("name").none(), nb::arg("start_line").none(), nb::arg("end_line").none(), nb::arg("language").none(), nb::arg("extra"),
        nb::name("_create_chunk"));
    nb::object text_chunk_file =
        nb::cpp_function(&sc::text_chunk_file, nb::arg("_data").none(), nb::arg("self").none(), nb::arg("content").none(),
                         nb::arg("file_path").none() = nb::str(""), nb::name("chunk_file"));
    nb::object python_chunk_file =
        nb::cpp_function(&sc::python_chunk_file, nb::arg("_data").none(), nb::arg("self").none(), nb::arg("content").none(),
                         nb::arg("file_path").none() = nb::str(""), nb::name("chunk_file"));

    nb::object create_chunk_bound = partial(create_chunk, data);
    data[static_cast<Py_ssize_t>(sc::kCreateChunk)] = create_chunk_bound;

    nb::dict ns;
    ns["get_chunker"] = checked(PyStaticMethod_New(partial(get_chunker, data).ptr()));
    ns["chunk_file"] = method(base_chunk_file);
    ns["_create_chunk"] = checked(PyInstanceMethod_New(create_chunk_bound.ptr()));
    nb::object scarvel = make_class("Scarvel", nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)),
                                    module_name, "Base class of the chunkers.", ns);

    nb::dict text_ns;
    text_ns["chunk_file"] = method(text_chunk_file);
    nb::object text = make_class("TextChunker", scarvel, module_name, "Whole-file chunker for any text.", text_ns);

    nb::dict py_ns;
    py_ns["chunk_file"] = method(python_chunk_file);
    nb::object python = make_class("PythonChunker", scarvel, module_name, "AST-based chunker for Python code.", py_ns);

    data[static_cast<Py_ssize_t>(sc::kScarvel)] = scarvel;
    data[static_cast<Py_ssize_t>(sc::kTextChunker)] = text;
    data[static_cast<Py_ssize_t>(sc::kPythonChunker)] = python;
    m.attr("Scarvel") = scarvel;
    m.attr("TextChunker") = text;
    m.attr("PythonChunker") = python;
}
