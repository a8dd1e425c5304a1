// What an own operation reached through the instance tells the operation that
// called it there.
//
// When an operation's step was replaced (bridge/own.h), the operation calls
// the step through the instance; a replacement that calls the own step
// (super() included) gets the step's promised answer, which may not say that
// it failed (a failed save is logged and returns None, a failed request
// answers a zero vector).  The operation that made the call reports such a
// failure as its direct path does: it watches the own steps of one kind made
// on its thread while it runs, and the own step records its outcome in the
// innermost watch.  The last one made counts (a replacement may try again).
//
//   br::OwnOutcome<SaveStep> w;          // around the call through the instance
//   self.attr("_save_vectors")(...);
//   if (w.failed()) ...                   // the own save, reached, failed
//
//   br::OwnOutcome<SaveStep>::record(ok, error);   // in the own step
#pragma once

#include <nanobind/nanobind.h>

namespace brivane::bridge {

namespace nb = nanobind;

template <class Step>
class OwnOutcome {
public:
    OwnOutcome() : prev_(current()) { current() = this; }
    ~OwnOutcome() { current() = prev_; }
    OwnOutcome(const OwnOutcome&) = delete;
    OwnOutcome& operator=(const OwnOutcome&) = delete;

    // The own step's outcome, for the innermost watch: done, or failed with
    // `error` (null when the failure was reported without one).
    static void record(bool ok, nb::handle error = nb::handle()) {
        if (OwnOutcome* w = current()) {
            w->failed_ = !ok;
            w->error_ = ok ? nb::object() : nb::borrow(error);
        }
    }
    // True when an operation on this thread watches (the own step may then
    // look closer than its answer needs, to tell it).
    static bool watched() { return current() != nullptr; }
    // Whether the last own step failed, and its error.
    bool failed() const { return failed_; }
    nb::handle error() const { return error_; }

private:
    static OwnOutcome*& current() {
        thread_local OwnOutcome* w = nullptr;
        return w;
    }
    OwnOutcome* prev_;
    bool failed_ = false;
    nb::object error_;
};

}  // namespace brivane::bridge
