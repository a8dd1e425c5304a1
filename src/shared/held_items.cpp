/*
 * Remembers the items of a Python list by address, in a compact form, and tells later whether a
 * list holds the very same objects in the same order. take() picks one of four layouts and notes
 * it in width_: runs of equal gaps (0), 16-bit gaps (2), 32-bit offsets from the first item (4) or
 * full addresses (8). same_at() tests a list straight against that layout, while release() and
 * visit_refs() rebuild the addresses through each_item(). take() overwrites the earlier layout
 * without dropping its references, so release() has to come between two takes.
 */
#include "shared/held_items.h"

#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bridge/fast_path.h"
#include "bridge/internals.h"
#include "shared/scan_kernels.h"

namespace brivane::shared {

namespace {

// All gaps between neighbouring items equal the kept ones (in 8-byte units).
bool same_gaps_base(PyObject* const* it, const int16_t* gap, size_t n) {
    // Differences are gathered with OR, not summed, so two wrong gaps cannot cancel out. Unsigned
    // arithmetic wraps, which makes negative gaps work: a kept -4 matches an item 32 bytes below
    // its neighbour.
    uint64_t bad = 0;
    for (size_t i = 1; i < n; ++i)
        bad |= (reinterpret_cast<uintptr_t>(it[i]) - reinterpret_cast<uintptr_t>(it[i - 1])) -
               static_cast<uint64_t>(static_cast<int64_t>(gap[i]) * 8);
    return bad == 0;
}

// Each item is tested against `first` alone, so item 0 is not looked at here; same_at() has
// compared it already.
bool same_offsets_base(PyObject* const* it, const int32_t* off, size_t n, uintptr_t first) {
    uint64_t bad = 0;
    for (size_t i = 1; i < n; ++i)
        bad |= reinterpret_cast<uintptr_t>(it[i]) - (first + static_cast<uint64_t>(static_cast<int64_t>(off[i]) * 8));
    return bad == 0;
}

// A stretch of items whose gaps to the item before are all `gap` (8-byte
// units), from item `from` on (the first stretch starts at item 1).
struct Run {
    uint32_t from;
    int32_t gap;
};

bool same_runs_base(PyObject* const* it, const Run* runs, size_t nruns, size_t n) {
    uint64_t bad = 0;
    for (size_t r = 0; r < nruns; ++r) {
        // A run ends where the next one starts, and the last one ends at the list's end.
        const size_t to = r + 1 < nruns ? runs[r + 1].from : n;
        const uint64_t g = static_cast<uint64_t>(static_cast<int64_t>(runs[r].gap) * 8);
        for (size_t i = runs[r].from; i < to; ++i)
            bad |= (reinterpret_cast<uintptr_t>(it[i]) - reinterpret_cast<uintptr_t>(it[i - 1])) - g;
    }
    return bad == 0;
}

#if defined(__x86_64__)
// The same test as same_runs_base, four items at a time within each run; what is left of a run
// goes through the scalar loop into `rest`. Reading from it + i - 1 stays inside the list because
// no run starts before item 1.
__attribute__((target("avx2"))) bool same_runs_avx2(PyObject* const* it, const Run* runs, size_t nruns, size_t n) {
    __m256i bad = _mm256_setzero_si256();
    uint64_t rest = 0;
    for (size_t r = 0; r < nruns; ++r) {
        const size_t to = r + 1 < nruns ? runs[r + 1].from : n;
        const uint64_t g = static_cast<uint64_t>(static_cast<int64_t>(runs[r].gap) * 8);
        const __m256i gv = _mm256_set1_epi64x(static_cast<long long>(g));
        size_t i = runs[r].from;
        for (; i + 4 <= to; i += 4) {
            const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(it + i));
            const __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(it + i - 1));
            bad = _mm256_or_si256(bad, _mm256_sub_epi64(_mm256_sub_epi64(cur, prev), gv));
        }
        for (; i < to; ++i) rest |= (reinterpret_cast<uintptr_t>(it[i]) - reinterpret_cast<uintptr_t>(it[i - 1])) - g;
    }
    return rest == 0 && _mm256_testz_si256(bad, bad);
}

__attribute__((target("avx2"))) bool same_gaps_avx2(PyObject* const* it, const int16_t* gap, size_t n) {
    __m256i bad = _mm256_setzero_si256();
    size_t i = 1;
    for (; i + 4 <= n; i += 4) {
        const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(it + i));
        const __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(it + i - 1));
        // Four 16-bit gaps are loaded as one 8-byte word, widened with their sign, and shifted
        // left by 3 to turn 8-byte units into bytes.
        int64_t four;
        std::memcpy(&four, gap + i, sizeof four);
        const __m256i g = _mm256_slli_epi64(_mm256_cvtepi16_epi64(_mm_cvtsi64_si128(four)), 3);
        bad = _mm256_or_si256(bad, _mm256_sub_epi64(_mm256_sub_epi64(cur, prev), g));
    }
    if (!_mm256_testz_si256(bad, bad)) return false;
    // The tail starts one item early because the base form treats its first item as the known
    // neighbour. With n = 7 the vector loop covers items 1 to 4 and stops at i = 5; the base form
    // then gets items 4 to 6 and tests 5 and 6.
    return same_gaps_base(it + i - 1, gap + i - 1, n - (i - 1));
}

__attribute__((target("avx2"))) bool same_offsets_avx2(PyObject* const* it, const int32_t* off, size_t n,
                                                       uintptr_t first) {
    __m256i bad = _mm256_setzero_si256();
    const __m256i base = _mm256_set1_epi64x(static_cast<long long>(first));
    size_t i = 1;
    for (; i + 4 <= n; i += 4) {
        const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(it + i));
        const __m256i o = _mm256_slli_epi64(
            _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(off + i))), 3);
        bad = _mm256_or_si256(bad, _mm256_sub_epi64(cur, _mm256_add_epi64(base, o)));
    }
    if (!_mm256_testz_si256(bad, bad)) return false;
    for (; i < n; ++i)
        if (reinterpret_cast<uintptr_t>(it[i]) != first + static_cast<uint64_t>(static_cast<int64_t>(off[i]) * 8))
            return false;
    return true;
}
#endif

}  // namespace

// Held items exist only for the fast paths: counted for the test of the
// switch that turns those off (bridge/fast_path.h).
static brivane::bridge::FastPath k_held{"held_items"};

void HeldItems::take(PyObject* list, Refs refs) {
    k_held.open();
    PyObject* const* it = bridge::internals::list_items(list);
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(list));
    n_ = n;
    first_ = n ? reinterpret_cast<uintptr_t>(it[0]) : 0;
    bool tracked = false;
    // The branches differ in how they raise the counts. The last raises none, yet release() still
    // drops one reference per item, so the caller must then hand over references it already owns.
    if (refs == Refs::take_atomic)
        for (size_t i = 0; i < n; ++i) {
            bridge::internals::incref_while_gil_waits(it[i]);
            tracked |= PyType_IS_GC(Py_TYPE(it[i])) != 0;
        }
    else if (refs == Refs::take)
        for (size_t i = 0; i < n; ++i) {
            Py_INCREF(it[i]);
            tracked |= PyType_IS_GC(Py_TYPE(it[i])) != 0;
        }
    else
        for (size_t i = 0; i < n; ++i) tracked |= PyType_IS_GC(Py_TYPE(it[i])) != 0;
    tracked_ = tracked;
    // The narrowest form every address fits: gaps are tried first, in one
    // pass that stops at the first gap that does not fit.
    data_.reset(new unsigned char[n * 2 + 1]);
    auto* g = reinterpret_cast<int16_t*>(data_.get());
    bool gaps = true;
    // Item 0 has no neighbour before it; its slot is a placeholder that keeps g[i] in step with
    // item i.
    if (n) g[0] = 0;
    for (size_t i = 1; i < n; ++i) {
        const int64_t d = static_cast<int64_t>(reinterpret_cast<uintptr_t>(it[i]) - reinterpret_cast<uintptr_t>(it[i - 1]));
        // A gap must be a multiple of 8 and fit 16 bits once divided, which reaches about 256 KiB
        // either way. Addresses 0x1000, 0x1040, 0x1020 give the gaps 8 and -4.
        if (d % 8 != 0 || d / 8 < std::numeric_limits<int16_t>::min() || d / 8 > std::numeric_limits<int16_t>::max()) {
            gaps = false;
            break;
        }
        g[i] = static_cast<int16_t>(d / 8);
    }
    if (gaps) {
        // Runs of one gap (items made one after another mostly are) when
        // there are few: the test then reads nothing but the list's items.
        size_t nruns = 0;
        // Item 1 opens a run whatever its gap: compared with the placeholder g[0], a real first
        // gap of 0 (the same object twice) would go uncounted.
        for (size_t i = 1; i < n; ++i) nruns += i == 1 || g[i] != g[i - 1];
        // Runs are kept only when they take at most a quarter of the space of the gaps. With 8
        // bytes a run, 160 items may have up to 10 runs: 80 bytes instead of 320. Lists of no or
        // one item have no runs and land here too.
        if (nruns * sizeof(Run) * 4 <= n * 2) {
            auto runs = std::unique_ptr<unsigned char[]>(new unsigned char[nruns * sizeof(Run) + 1]);
            Run* r = reinterpret_cast<Run*>(runs.get());
            size_t k = 0;
            for (size_t i = 1; i < n; ++i)
                if (i == 1 || g[i] != g[i - 1]) r[k++] = Run{static_cast<uint32_t>(i), g[i]};
            // This frees the block `g` points into, so the runs have to be filled before it.
            data_ = std::move(runs);
            runs_ = nruns;
            width_ = 0;
            return;
        }
        width_ = 2;
        return;
    }
    bool offsets = true;
    for (size_t i = 1; i < n && offsets; ++i) {
        // Offsets are measured from the first item, so a single far jump need not rule them out: 1
        // MiB is 131072 units, too wide for a gap but not for an offset.
        const int64_t o = static_cast<int64_t>(reinterpret_cast<uintptr_t>(it[i]) - first_);
        offsets = o % 8 == 0 && o / 8 >= std::numeric_limits<int32_t>::min() && o / 8 <= std::numeric_limits<int32_t>::max();
    }
    width_ = offsets ? 4 : 8;
    data_.reset(new unsigned char[n * width_ + 1]);
    if (width_ == 4) {
        auto* o = reinterpret_cast<int32_t*>(data_.get());
        for (size_t i = 0; i < n; ++i)
            o[i] = static_cast<int32_t>(static_cast<int64_t>(reinterpret_cast<uintptr_t>(it[i]) - first_) / 8);
    } else {
        std::memcpy(data_.get(), it, n * sizeof(PyObject*));
    }
}

// Finds one item without walking the others, which only offsets and full addresses allow;
// each_item() handles the other two layouts itself.
PyObject* HeldItems::item(size_t i) const {
    if (width_ == 8) {
        PyObject* p;
        std::memcpy(&p, data_.get() + i * 8, sizeof p);
        return p;
    }
    if (width_ == 4) {
        int32_t o;
        std::memcpy(&o, data_.get() + i * 4, sizeof o);
        return reinterpret_cast<PyObject*>(first_ + static_cast<uint64_t>(static_cast<int64_t>(o) * 8));
    }
    return nullptr;  // gaps are walked in release()
}

// Calls `f` on every item in list order. Gaps and runs give an address only as a running sum from
// first_, so the walk cannot start in the middle.
template <class F>
void HeldItems::each_item(F&& f) const {
    if (width_ == 0) {
        const Run* r = reinterpret_cast<const Run*>(data_.get());
        uintptr_t at = first_;
        size_t k = 0;
        for (size_t i = 0; i < n_; ++i) {
            // `k` moves on when `i` reaches the start of the next run. With runs {1, 8} and {4,
            // -2}, items 1 to 3 each add 64 bytes and items from 4 on each subtract 16.
            if (i) {
                while (k + 1 < runs_ && r[k + 1].from <= i) ++k;
                at += static_cast<uint64_t>(static_cast<int64_t>(r[k].gap) * 8);
            }
            f(reinterpret_cast<PyObject*>(at));
        }
    } else if (width_ == 2) {
        const auto* g = reinterpret_cast<const int16_t*>(data_.get());
        uintptr_t at = first_;
        for (size_t i = 0; i < n_; ++i) {
            if (i) at += static_cast<uint64_t>(static_cast<int64_t>(g[i]) * 8);
            f(reinterpret_cast<PyObject*>(at));
        }
    } else {
        for (size_t i = 0; i < n_; ++i) f(item(i));
    }
}

void HeldItems::release() {
    // A null data_ marks that nothing is held, which makes a second call harmless. An empty list
    // still has a block, since take() allocates at least one byte.
    if (!data_) return;
    each_item([](PyObject* o) { Py_DECREF(o); });
    data_.reset();
    n_ = 0;
    tracked_ = false;
}

// Reports the held references to the garbage collector. `tracked_` spares the walk when no item's
// type takes part in collection; after a nonzero result the walk runs on but visits no more, and
// that result is returned.
int HeldItems::visit_refs(visitproc visit, void* arg) const {
    if (!tracked_ || !data_) return 0;
    int rc = 0;
    each_item([&](PyObject* o) {
        if (rc == 0 && PyObject_IS_GC(o)) rc = visit(o, arg);
    });
    return rc;
}

bool HeldItems::same(PyObject* list) const { return same_at(list, simd_level()); }

bool HeldItems::same_at(PyObject* list, SimdLevel level) const {
    // Type and length come first: the kernels read n_ items from the list's storage without any
    // bound check of their own.
    if (!PyList_CheckExact(list) || static_cast<size_t>(PyList_GET_SIZE(list)) != n_) return false;
    if (n_ == 0) return true;
    PyObject* const* it = bridge::internals::list_items(list);
    // Gaps and runs fix only the differences between items, so a list shifted as a whole would
    // pass without this test.
    if (reinterpret_cast<uintptr_t>(it[0]) != first_) return false;
    if (width_ == 8) return std::memcmp(it, data_.get(), n_ * sizeof(PyObject*)) == 0;
    const Run* runs = reinterpret_cast<const Run*>(data_.get());
#if defined(__x86_64__)
    // The caller's level can lower the choice but not raise it beyond what the machine has, so
    // AVX2 code never runs on a processor without it.
    if (level >= SimdLevel::Avx2 && machine_simd_level() >= SimdLevel::Avx2)
        return width_ == 0   ? same_runs_avx2(it, runs, runs_, n_)
               : width_ == 2 ? same_gaps_avx2(it, reinterpret_cast<const int16_t*>(data_.get()), n_)
                           : same_offsets_avx2(it, reinterpret_cast<const int32_t*>(data_.get()), n_, first_);
#endif
    if (width_ == 0) return same_runs_base(it, runs, runs_, n_);
    return width_ == 2 ? same_gaps_base(it, reinterpret_cast<const int16_t*>(data_.get()), n_)
                       : same_offsets_base(it, reinterpret_cast<const int32_t*>(data_.get()), n_, first_);
}

}  // namespace brivane::shared
