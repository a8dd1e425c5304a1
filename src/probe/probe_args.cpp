/*
 * Adds nothing to the module: the function only discards its argument.
 */
#include <nanobind/nanobind.h>
namespace nb = nanobind;
void register_probe_args(nb::module_& m) { (void)m; }
