// brivane_mcp.kelmora_coding.scarvel: the module definition (see scarvel.h).
#include "bridge/module.h"
#include "scarvel.h"

#include "bridge/errors.h"
#include "bridge/py.h"
#include "shared/lang.h"

#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;
namespace sc = brivane::scarvel;
namespace br = brivane::bridge;

namespace {

// `from .models import CodeChunk, FileLanguage, TOKENS_PER_CHAR_RATIO`, relative
// to the package this module was loaded under.
nb::object import_models(nb::module_& m) {
    // A relative import needs a package above this module, as the host's own
    // statement does.
    std::string name = nb::cast<std::string>(m.attr("__name__"));
    if (name.rfind('.') == std::string::npos) {
        PyErr_SetString(PyExc_ImportError, "attempted relative import with no known parent package");
        throw nb::python_error();
    }
    nb::object models = br::import_sibling(m, "models");
    for (const char* n : {"CodeChunk", "FileLanguage", "TOKENS_PER_CHAR_RATIO"}) br::import_name(models, n);
    return models;
}

void bind_language(nb::module_& m) {
    m.def(
        "detect_language",
        [](nb::handle file_path) {
            return brivane::shared::detect_language_py(file_path, brivane::shared::chunker_languages());
        },
        nb::arg("file_path").none(), nb::sig("def detect_language(file_path: str) -> str"),
        "Language name of a file path, from its extension (\"other\" when unknown).");
}

}  // namespace

BRIVANE_MODULE(scarvel, m) {
    br::install_exception_translators();
    m.doc() = "Language detection and the chunkers that cut source text into CodeChunk records.";
    sc::init_host_objects();
    nb::object models = import_models(m);
    bind_language(m);
    sc::bind_chunkers(m, models);
}
