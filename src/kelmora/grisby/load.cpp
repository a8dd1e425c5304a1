// What loading sets up: `kelmora_path`, the import-path rule, the store class
// and the test agent's id.
#include "grisby.h"

#include "bridge/py.h"
#include "bridge/py.h"

namespace brivane::grisby {

namespace br = brivane::bridge;

void bind_load(nb::module_& m) {
    // 1. The absolute path of the folder holding this module's file.
    nb::object kelmora_path =
        nb::module_::import_("pathlib").attr("Path")(m.attr("__file__")).attr("parent").attr("absolute")();
    m.attr("kelmora_path") = kelmora_path;

    // 2. The rule tests the module's own folder and inserts its parent: the
    //    parent goes to the front even when it is listed already, and nothing
    //    is inserted while the own folder is listed.
    nb::object sys_path = nb::module_::import_("sys").attr("path");
    if (!br::contains(sys_path, br::text_form(kelmora_path)))
        sys_path.attr("insert")(0, br::text_form(kelmora_path.attr("parent")));

    // 3. `from kelmora import LocalWendrel`: an absolute import of the
    //    top-level package.
    m.attr("LocalWendrel") = br::import_name(nb::module_::import_("kelmora"), "LocalWendrel");

    // 4. The agent id of every store call.
    m.attr("TEST_AGENT_ID") = "test-vector-agent";
}

}  // namespace brivane::grisby
