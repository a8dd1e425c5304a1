/*
 * Leaves the module as it is; the parameter is merely discarded.
 */
#include <nanobind/nanobind.h>
namespace nb = nanobind;
void register_probe_files(nb::module_& m) { (void)m; }
