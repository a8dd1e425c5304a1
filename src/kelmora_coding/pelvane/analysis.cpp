// Code analyses: dependency_graph, usage_analysis, circular_dependency_check.
#include "pelvane.h"

namespace brivane::pelvane {

void def_dependency_graph(nb::class_<Pelvane>&) {}
void def_usage_analysis(nb::class_<Pelvane>&) {}

}  // namespace brivane::pelvane
