// The module's vector functions: each picks the array or the plain form by
// this module's HAS_NUMPY at every call.
#include "embedding.h"

#include "bridge/call.h"

namespace brivane::embedding {

void bind_vectors(nb::module_& m) {
    shared::define_python_vector(m);

    // The functions read HAS_NUMPY and np from this module's globals.
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    br::def_function(m, {"create_vector", "Create a vector using numpy if available, otherwise pure Python.", {"data"}, [g](const nb::handle* a) { return VectorForm(g).create(a[0]); }, br::CallStyle::builtin});
    br::def_function(m, {"zeros_vector", "Create a zero vector.", {"size"}, [g](const nb::handle* a) { return VectorForm(g).zeros(a[0]); }, br::CallStyle::builtin});
    br::def_function(m, {"vector_norm", "Calculate vector norm.", {"v"}, [g](const nb::handle* a) { return VectorForm(g).norm(a[0]); }, br::CallStyle::builtin});
    br::def_function(m, {"vector_dot", "Calculate dot product.", {"a", "b"}, [g](const nb::handle* a) { return VectorForm(g).dot(a[0], a[1]); }, br::CallStyle::builtin});
    br::def_function(m, {"stack_vectors", "Stack vectors into a 2D array.", {"vectors"}, [g](const nb::handle* a) { return VectorForm(g).stack(a[0]); }, br::CallStyle::builtin});
}

}  // namespace brivane::embedding
