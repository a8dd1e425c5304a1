// The three operations every other operation of a vector store goes through
// (`_load_vectors`, `_save_vectors`, `_to_list`), as a Python class would
// call them: through the instance.  When none of them was replaced (on the
// instance, the class or in a subclass; bridge/own.h) a store runs its own
// operations directly on its kept data; otherwise its operations make these
// calls, in their order, on the map the load hands out.  Each store module
// keeps one of these for its class.
#pragma once

#include "bridge/own.h"
#include "bridge/own_outcome.h"

namespace brivane::shared {

namespace nb = nanobind;

struct VectorOps {
    bridge::OwnOp load{"_load_vectors"}, save{"_save_vectors"}, to_list{"_to_list"};

    // After the class's methods exist.
    void record(nb::handle cls) {
        for (bridge::OwnOp* op : {&load, &save, &to_list}) op->record(cls);
    }
    // True when any of the three was replaced for `self`.
    bool by_host(nb::handle self) {
        return !(bridge::reached_by_all(self, load, save, to_list));
    }
    nb::object load_of(nb::handle self, nb::handle agent_id) { return self.attr(load.name())(agent_id); }
    void save_of(nb::handle self, nb::handle agent_id, nb::handle m) { self.attr(save.name())(agent_id, m); }
    nb::object list_of(nb::handle self, nb::handle v) { return self.attr(to_list.name())(v); }
};

// A store's own `_save_vectors` reached through the instance records whether
// it failed (logged there, as a caller of it is promised) for the operation
// that saved through the instance, which reports it as its direct path does.
struct SaveStep;
using SaveWatch = bridge::OwnOutcome<SaveStep>;

// `key in m`, for whatever mapping a replaced load hands out.
inline bool map_has(nb::handle m, nb::handle key) {
    int in = PySequence_Contains(m.ptr(), key.ptr());
    if (in < 0) throw nb::python_error();
    return in != 0;
}

}  // namespace brivane::shared
