// Similarity scan kernels: for each row, its dot product with a query and
// its sum of squares, on the widest vector registers the processor offers
// (AVX-512, AVX2 or the baseline), chosen once per process.  The environment
// variable BRIVANE_SIMD caps the level ("avx512", "avx2" or "base"), so that
// every kernel can be run and compared on one machine.
//
// Float32 rows of the query's length are multiplied with the query rounded
// to float32 and summed in independent float32 lanes, a few rows per pass
// (fused multiply-add above the baseline): each dot product is within
// (n + 2)·2^-24·|q|·|r| of the exact one and each sum of squares within
// (n + 2)·2^-24 of its own value, except that a row whose sum of squares
// comes out below 1e-20, above 1e28 or not finite has its squares summed
// again in doubles (so zeros, tiny and huge rows are told apart exactly).
// Float32 rows of another length are summed in float32 (dot) and doubles
// (squares); rows of doubles in doubles throughout, the same way at every
// level (no fused multiply-add).  Needs no GIL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brivane::shared {

enum class SimdLevel { Base = 0, Avx2 = 1, Avx512 = 2 };

// The level in use: the machine's widest, capped by BRIVANE_SIMD.
SimdLevel simd_level();
// The machine's widest level (no cap).
SimdLevel machine_simd_level();
const char* simd_name(SimdLevel level);

struct ScanInput {
    const void* data;  // float32 or double numbers
    uint32_t len;
    bool f32;
};

// dot[i] = q · rows[i] (over the shorter length), ss[i] = rows[i] · rows[i].
// `qf` is `q` rounded to float32 (for float32 rows).
void scan_dot_ss(const double* q, const float* qf, size_t qlen, const ScanInput* rows, size_t n, double* dot,
                 double* ss);
// The same with the kernels of `level` (at most the machine's own).
void scan_dot_ss_at(SimdLevel level, const double* q, const float* qf, size_t qlen, const ScanInput* rows,
                    size_t n, double* dot, double* ss);

}  // namespace brivane::shared
