// Module globals and the process-wide instance a module keeps in one.
//
// A module's shared instance lives in a slot of the module's globals with a
// host lock (threading.Lock) beside it, so a module loaded under a second
// name has its own.  The fast path reads the slot without the lock: a read or
// write of a module global is one atomic step under the GIL, so a reader
// never sees a half-made instance.  Creation tests the slot again under the
// lock; waiting for the host lock releases the GIL.
#pragma once

#include <nanobind/nanobind.h>

namespace brivane::bridge {

namespace nb = nanobind;

// The module global `name` of globals dict `g`; the host's NameError when it
// is missing.
nb::object global(nb::handle g, const char* name);
// g[name] = v.
void set_global(nb::handle g, const char* name, nb::handle v);

// Holds a host lock (threading.Lock or alike) for its lifetime.  acquire()
// releases the GIL while it waits, so a thread never blocks on it holding the
// GIL.
class HostLock {
public:
    explicit HostLock(nb::handle lock);
    ~HostLock();
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

private:
    nb::object lock_;
};

// The slot `slot` and the lock `lock` in the globals of a module.
class ModuleSlot {
public:
    // Sets the slot to None and the lock to a new threading.Lock in `m`.
    ModuleSlot(nb::module_& m, const char* slot, const char* lock);

    // The globals the slot lives in (for the creation call's own lookups).
    nb::handle globals() const { return g_; }
    // The slot's value, read without the lock.
    nb::object current() const { return global(g_, slot_); }
    void set(nb::handle v) const { set_global(g_, slot_, v); }
    // The module's lock, looked up by name at each use.
    nb::object lock() const { return global(g_, lock_); }

    // The instance in the slot; when there is none, `make()` under the lock
    // after a second test, stored in the slot.
    template <class Make>
    nb::object get_or_create(Make&& make) const {
        nb::object cur = current();
        if (!cur.is_none()) return cur;
        HostLock held(lock());
        cur = current();
        if (cur.is_none()) {
            cur = make();
            set(cur);
        }
        return cur;
    }
    // Empties the slot under the lock.
    void reset() const {
        HostLock held(lock());
        set(nb::none());
    }

private:
    nb::object g_;
    const char* slot_;
    const char* lock_;
};

}  // namespace brivane::bridge
