#include "yarbow.h"
namespace brivane::yarbow {
nb::object stopwords() { return nb::steal(PyFrozenSet_New(nullptr)); }
void bind_keyword(nb::class_<Yarbow>& cls) {}
}
