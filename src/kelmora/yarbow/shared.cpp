// The process-wide store: get_yarbow and reset_yarbow.
//
// The slot `_yarbow_singleton` and the lock `_yarbow_lock` live in the
// module's globals (bridge/slot.h).
//
// Lock order: `_yarbow_lock` is held while the store is constructed, which may
// take the embedding module's lock to create the shared client; nothing takes
// them the other way round.
#include "yarbow.h"

#include "bridge/args.h"
#include "bridge/slot.h"

namespace brivane::yarbow {

namespace br = brivane::bridge;
using namespace nb::literals;

void bind_shared(nb::module_& m) {
    br::ModuleSlot slot(m, "_yarbow_singleton", "_yarbow_lock");
    m.def(
        "get_yarbow",
        [slot](nb::handle root_path) {
            br::arg_str(root_path, "root_path");
            return slot.get_or_create(
                [&] { return br::global(slot.globals(), "LocalYarbow")("root_path"_a = root_path); });
        },
        "root_path"_a.none() = "./.kelmora_data",
        nb::sig("def get_yarbow(root_path: str = './.kelmora_data') -> LocalYarbow"),
        "The shared memory vector store, created on first use.");
    m.def("reset_yarbow", [slot]() { slot.reset(); }, nb::sig("def reset_yarbow() -> None"),
          "Drop the shared memory vector store.");
}

}  // namespace brivane::yarbow
