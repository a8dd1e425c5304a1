/*
 * Defines nothing in the module it receives; the cast discards it.
 */
#include <nanobind/nanobind.h>
namespace nb = nanobind;
void register_probe_json(nb::module_& m) { (void)m; }
