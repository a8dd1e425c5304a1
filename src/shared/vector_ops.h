// The three operations every other operation of a vector store goes through
// (`_load_vectors`, `_save_vectors`, `_to_list`), as a Python class would
// call them: through the instance.  When none of them was replaced (on the
// instance, the class or in a subclass; bridge/own.h) a store runs its own
// operations directly on its kept data; otherwise its operations make these
// calls, in their order, on the map the load hands out.  Each store module
// keeps one of these for its class.
#pragma once

#include "bridge/own.h"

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

// What a store's own `_save_vectors`, reached through the instance (a
// replacement that calls it, super() included), tells the operation that
// asked for the save: whether it failed.  The own save logs a failed write and
// returns, as a caller of `_save_vectors` is promised; the operation that made
// the save through the instance reports it as its direct path does.  An
// operation watches the own saves made on its thread while it runs; the last
// one made counts (a replacement may try again).
class SaveWatch {
public:
    SaveWatch() : prev_(current()) { current() = this; }
    ~SaveWatch() { current() = prev_; }
    SaveWatch(const SaveWatch&) = delete;
    SaveWatch& operator=(const SaveWatch&) = delete;

    // The own save's outcome, for the innermost watch: written, or failed
    // with `error` (null when the failure was reported without one).
    static void saved(bool ok, nb::handle error = nb::handle()) {
        if (SaveWatch* w = current()) {
            w->failed_ = !ok;
            w->error_ = ok ? nb::object() : nb::borrow(error);
        }
    }
    // Whether the last own save failed, and its error.
    bool failed() const { return failed_; }
    nb::handle error() const { return error_; }

private:
    static SaveWatch*& current() {
        thread_local SaveWatch* w = nullptr;
        return w;
    }
    SaveWatch* prev_;
    bool failed_ = false;
    nb::object error_;
};

// `key in m`, for whatever mapping a replaced load hands out.
inline bool map_has(nb::handle m, nb::handle key) {
    int in = PySequence_Contains(m.ptr(), key.ptr());
    if (in < 0) throw nb::python_error();
    return in != 0;
}

}  // namespace brivane::shared
