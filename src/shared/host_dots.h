// Dot products of a query with rows of doubles, each summed exactly as the
// host's sum() sums the products q[0]*r[0], q[1]*r[1], ... in that order: a
// compensated sum (the running total and a compensation gaining what each
// addition lost, taken from the larger of the two in magnitude), whose
// compensation is added at the end when it is non-zero and finite.
//
// Several rows are summed at once, one row per vector lane: AVX-512 sums eight
// rows in one register, AVX2 four, the baseline two per SSE2 register (the
// level is simd_level(), so BRIVANE_SIMD caps it).  Each lane runs the very
// operations of the one-row loop in its order (no fused multiply-add, no
// reordering), so every level gives the same bits for every input: NaN,
// infinities, signed zeros, an overflowing total and heavy cancellation
// included.  Needs no GIL.
#pragma once

#include <cstddef>

#include "shared/scan_kernels.h"

namespace brivane::shared {

// out[k] = the host's sum of q[i] * rows[k][i] for i < m, for every k < n
// (every row holds at least m numbers).
void host_dots(const double* q, size_t m, const double* const* rows, size_t n, double* out);
// The same with the kernels of `level` (at most the machine's own).
void host_dots_at(SimdLevel level, const double* q, size_t m, const double* const* rows, size_t n, double* out);

}  // namespace brivane::shared
