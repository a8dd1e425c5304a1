// What loading sets up: `kelmora_path`, the import-path rule, the store class
// and the test agent's id.
#include "grisby.h"

#include "bridge/hostops.h"
#include "bridge/py.h"

namespace brivane::grisby {

namespace br = brivane::bridge;

namespace {

// `from kelmora import LocalWendrel`: an absolute import of the top-level
// package, with the host's wording when the package lacks the name.
nb::object import_store_class(nb::module_& m) {
    nb::object globals = nb::borrow(PyModule_GetDict(m.ptr()));
    nb::object fromlist = nb::make_tuple("LocalWendrel");
    nb::object pkg = br::owned(PyImport_ImportModuleLevel("kelmora", globals.ptr(), nullptr, fromlist.ptr(), 0));
    PyObject* found = nullptr;
    br::check_status(PyObject_GetOptionalAttrString(pkg.ptr(), "LocalWendrel", &found));
    if (found) return nb::steal(found);
    PyObject* file = nullptr;
    br::check_status(PyObject_GetOptionalAttrString(pkg.ptr(), "__file__", &file));
    nb::object where = file ? nb::steal(file) : nb::object(nb::str("unknown location"));
    nb::object msg = br::owned(PyUnicode_FromFormat("cannot import name 'LocalWendrel' from 'kelmora' (%S)",
                                                    where.ptr()));
    nb::object err = nb::borrow(PyExc_ImportError)(msg, nb::arg("name") = "kelmora",
                                                   nb::arg("path") = file ? where : nb::none());
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    throw nb::python_error();
}

}  // namespace

void bind_load(nb::module_& m) {
    // 1. The absolute path of the folder holding this module's file.
    nb::object kelmora_path =
        nb::module_::import_("pathlib").attr("Path")(m.attr("__file__")).attr("parent").attr("absolute")();
    m.attr("kelmora_path") = kelmora_path;

    // 2. The rule tests the module's own folder and inserts its parent: the
    //    parent goes to the front even when it is listed already, and nothing
    //    is inserted while the own folder is listed.
    nb::object sys_path = nb::module_::import_("sys").attr("path");
    if (!br::contains(sys_path, br::text_form(kelmora_path)))
        sys_path.attr("insert")(0, br::text_form(kelmora_path.attr("parent")));

    // 3. The store class, from the top-level package.
    m.attr("LocalWendrel") = import_store_class(m);

    // 4. The agent id of every store call.
    m.attr("TEST_AGENT_ID") = "test-vector-agent";
}

}  // namespace brivane::grisby
