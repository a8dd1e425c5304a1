// Lines through the host's `print`, banners, formats and ordinary errors.
#include "grisby.h"

#include "bridge/py.h"
#include "bridge/py.h"

namespace brivane::grisby {

namespace br = brivane::bridge;

// Both lookups hand back a strong reference, which the returned object takes over, so the value
// survives even if the global is replaced while it is in use. A name that is simply absent leaves
// found null, which leads to the next step.
nb::object lookup(nb::handle g, const char* name) {
    nb::str key(name);
    PyObject* found = nullptr;
    br::check_status(PyDict_GetItemRef(g.ptr(), key.ptr(), &found));
    if (found) return nb::steal(found);
    nb::object builtins = nb::module_::import_("builtins");
    br::check_status(PyObject_GetOptionalAttr(builtins.ptr(), key.ptr(), &found));
    if (found) return nb::steal(found);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw nb::python_error();
}

void say(nb::handle g, nb::handle line) { lookup(g, "print")(line); }

// Every part must already be a str, as the join raises TypeError for anything else.
void say(nb::handle g, std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle p : parts) pieces.append(p);
    nb::str empty("");
    say(g, br::owned(PyUnicode_Join(empty.ptr(), pieces.ptr())));
}

void say(nb::handle g, std::initializer_list<const char*> parts) {
    nb::list pieces;
    for (const char* p : parts) pieces.append(str_of(p));
    nb::str empty("");
    say(g, br::owned(PyUnicode_Join(empty.ptr(), pieces.ptr())));
}

void complain(nb::handle g, const char* line) {
    // Read at each call, so a replaced sys.stderr receives the line.
    nb::object err = nb::module_::import_("sys").attr("stderr");
    lookup(g, "print")(str_of(line), nb::arg("file") = err);
}

void banner(nb::handle g, const char* title) {
    static const std::string rule(60, '=');
    say(g, str_of(("\n" + rule).c_str()));
    say(g, str_of(title));
    say(g, str_of(rule.c_str()));
}

nb::str fixed3(nb::handle x) {
    static PyObject* spec = PyUnicode_InternFromString(".3f");
    if (!spec) throw nb::python_error();
    return nb::steal<nb::str>(br::owned(PyObject_Format(x.ptr(), spec)).release());
}

// The previous exception is fetched as an owned reference before exc takes its place. It may be
// null, and restoring null clears the state again. Nested objects must end in reverse order, as
// scopes ensure.
Handling::Handling(nb::handle exc) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exc.ptr());
}

Handling::~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

}  // namespace brivane::grisby
