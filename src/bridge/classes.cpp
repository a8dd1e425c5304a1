// Copies of plain classes: the state a copy or a pickle carries besides the fields.
#include "bridge/classes.h"

#include <Python.h>

#include "bridge/internals.h"

namespace brivane::bridge {

nb::object own_attributes(nb::handle self) {
    PyObject** slot = internals::instance_dict_slot(self.ptr());
    if (!slot || !*slot || PyDict_GET_SIZE(*slot) == 0) return nb::none();
    PyObject* copy = PyDict_Copy(*slot);
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

void restore_attributes(nb::handle self, nb::handle attrs) {
    if (attrs.is_none()) return;
    if (!PyDict_Check(attrs.ptr())) throw nb::type_error("the attributes of a plain object must be a dict");
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(attrs.ptr(), &pos, &k, &v))
        if (PyObject_GenericSetAttr(self.ptr(), k, v) < 0) throw nb::python_error();
}

}  // namespace brivane::bridge
