// _probe (test-only, never installed): exposes bridge internals to the
// differential tests, which compare them with the host's own functions
// (json, repr, round, paths, argument checks) without going through a module.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

void register_probe_args(nb::module_& m);
void register_probe_text(nb::module_& m);
void register_probe_json(nb::module_& m);
void register_probe_fmt(nb::module_& m);
void register_probe_files(nb::module_& m);
void register_probe_signature(nb::module_& m);
void register_probe_scan(nb::module_& m);
void register_probe_own(nb::module_& m);
void register_probe_held(nb::module_& m);
void register_probe_dots(nb::module_& m);

NB_MODULE(_probe, m) {
    register_probe_args(m);
    register_probe_text(m);
    register_probe_json(m);
    register_probe_fmt(m);
    register_probe_files(m);
    register_probe_signature(m);
    register_probe_scan(m);
    register_probe_own(m);
    register_probe_held(m);
    register_probe_dots(m);
}
