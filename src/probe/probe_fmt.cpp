/*
 * A registration function with an empty effect: the module stays unchanged.
 */
#include <nanobind/nanobind.h>
namespace nb = nanobind;
void register_probe_fmt(nb::module_& m) { (void)m; }
