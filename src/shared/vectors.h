// Vector forms: the plain `PythonVector` and the array form (numpy float32),
// chosen by a module's constant HAS_NUMPY, read at every call.  Used by the
// embedding client and by every module that hands out vectors.
#pragma once

#include <nanobind/nanobind.h>

namespace brivane::shared {

namespace nb = nanobind;

// The plain vector: `data` is the list of numbers (any object, if a caller
// assigns one).
struct PythonVector {
    nb::object data;
};

// Which form a module's functions use: the module's globals, where HAS_NUMPY
// and np are looked up by name at each call.
class VectorForm {
public:
    explicit VectorForm(nb::handle globals) : g_(globals) {}
    bool has_numpy() const;
    nb::object np() const;

    nb::object create(nb::handle data) const;           // create_vector
    nb::object zeros(nb::handle size) const;            // zeros_vector
    nb::object norm(nb::handle v) const;                // vector_norm
    nb::object dot(nb::handle a, nb::handle b) const;   // vector_dot
    nb::object stack(nb::handle vectors) const;         // stack_vectors

private:
    nb::handle g_;
};

// Plain-form operations (PythonVector's static methods).
nb::object plain_from_list(nb::handle data);
nb::object plain_zeros(nb::handle size);
nb::object plain_dot(nb::handle a, nb::handle b);
nb::object plain_norm(nb::handle v);

// Defines PythonVector in `m` (or re-exports it when another load registered it).
void define_python_vector(nb::module_& m);

}  // namespace brivane::shared
