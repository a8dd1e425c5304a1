// References to the items of a list as they were, kept compact, and the test
// that an exact list still holds exactly those objects, in order (the very
// objects, not equal ones).  While the references are held, an item replaced
// and freed can never be mistaken for a kept one, so whatever was copied or
// derived from the items stays valid while same() holds.
//
// The addresses are kept as the gaps between neighbouring items in 16 bits
// (in 8-byte units: objects are at least 8-byte aligned) when every gap fits,
// else as 32-bit offsets from the first item, else whole; gaps that come in
// a few runs of one value are kept as those runs.  Items made one after
// another sit at one distance from each other, with a jump where the
// allocator starts a new block: most lists take a few runs, and a test reads
// the list's own item array and little else.
//
// Holds no GC-tracked object: keeping many of these adds no work for the
// cycle collector.  Items that the collector tracks (an object that may be
// part of a cycle, such as an instance that refers back to its store) are
// noted when taken, and visit_refs() shows the references held to them to a
// holder's traverse, so a cycle through them is still found and freed.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "shared/scan_kernels.h"

namespace brivane::shared {

class HeldItems {
public:
    HeldItems() = default;
    // Takes a reference to each item of the exact list `list` (GIL held).
    explicit HeldItems(PyObject* list) { take(list, Refs::take); }
    // The same from a native thread while the thread that holds the GIL waits
    // for it: the references are taken with atomic increments, so several
    // threads may hold items in common.
    static HeldItems taken_while_gil_waits(PyObject* list) {
        HeldItems h;
        h.take(list, Refs::take_atomic);
        return h;
    }
    // For a list whose maker has already taken one more reference to each
    // item on the holder's behalf (GIL held).
    static HeldItems given(PyObject* list) {
        HeldItems h;
        h.take(list, Refs::given);
        return h;
    }
    HeldItems(HeldItems&& o) noexcept { move_from(o); }
    HeldItems& operator=(HeldItems&& o) noexcept {
        if (this != &o) {
            release();
            move_from(o);
        }
        return *this;
    }
    HeldItems(const HeldItems&) = delete;
    HeldItems& operator=(const HeldItems&) = delete;
    ~HeldItems() { release(); }  // GIL held

    // True when `list` is an exact list of exactly the held items, in order.
    // Reads the list's size and item array only (no reference count), so it
    // may run on any thread while the GIL holder keeps the list unchanged.
    bool same(PyObject* list) const;
    // The same test with the kernels of `level` (at most the machine's own).
    bool same_at(PyObject* list, SimdLevel level) const;
    // Bytes kept per item: 2, 4 or 8; 0 when runs of one gap are kept.
    int width() const { return width_; }
    size_t size() const { return n_; }
    // Memory held beyond the object itself.
    size_t bytes() const { return width_ ? n_ * static_cast<size_t>(width_) : runs_ * 8; }
    // Calls visit on each held item the collector tracks (none for a list of
    // floats, numbers or text); for a holder's tp_traverse.  GIL held.
    int visit_refs(visitproc visit, void* arg) const;

private:
    enum class Refs { take, take_atomic, given };
    void take(PyObject* list, Refs refs);
    void release();
    void move_from(HeldItems& o) {
        first_ = o.first_;
        n_ = o.n_;
        width_ = o.width_;
        runs_ = o.runs_;
        data_ = std::move(o.data_);
        tracked_ = o.tracked_;
        o.n_ = 0;
        o.first_ = 0;
        o.tracked_ = false;
    }
    PyObject* item(size_t i) const;
    // f(item) for every held item, in order.
    template <class F>
    void each_item(F&& f) const;

    uintptr_t first_ = 0;  // the first item's address
    size_t n_ = 0;
    uint8_t width_ = 2;    // bytes per item: 2 (gaps), 4 (offsets) or 8 (addresses); 0: runs
    size_t runs_ = 0;      // runs kept (width 0)
    bool tracked_ = false; // some item is an object the collector tracks
    std::unique_ptr<unsigned char[]> data_;
};

}  // namespace brivane::shared
