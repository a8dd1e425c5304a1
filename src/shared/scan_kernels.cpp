// Similarity scan kernels (see scan_kernels.h).
#include "shared/scan_kernels.h"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

namespace brivane::shared {

namespace {

void dot_ss_f64(const double* q, const double* r, size_t n, size_t qn, double& dot, double& ss) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    double t0 = 0, t1 = 0, t2 = 0, t3 = 0;
    size_t m = n < qn ? n : qn;
    size_t i = 0;
    for (; i + 8 <= m; i += 8) {
        s0 += q[i] * r[i];
        s1 += q[i + 1] * r[i + 1];
        s2 += q[i + 2] * r[i + 2];
        s3 += q[i + 3] * r[i + 3];
        s4 += q[i + 4] * r[i + 4];
        s5 += q[i + 5] * r[i + 5];
        s6 += q[i + 6] * r[i + 6];
        s7 += q[i + 7] * r[i + 7];
    }
    for (; i < m; ++i) s0 += q[i] * r[i];
    dot = ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
    i = 0;
    for (; i + 4 <= n; i += 4) {
        t0 += r[i] * r[i];
        t1 += r[i + 1] * r[i + 1];
        t2 += r[i + 2] * r[i + 2];
        t3 += r[i + 3] * r[i + 3];
    }
    for (; i < n; ++i) t0 += r[i] * r[i];
    ss = (t0 + t1) + (t2 + t3);
}

// Float32 rows: the query's length is the row's (callers scan only rows of
// the query's length; a longer row's extra numbers count in its sum of
// squares only).
void dot_ss_f32_base(const float* q, const float* r, size_t n, size_t qn, double& dot, double& ss) {
    float s[16] = {};
    double t[4] = {};
    size_t m = n < qn ? n : qn;
    size_t i = 0;
    for (; i + 16 <= m; i += 16)
        for (size_t j = 0; j < 16; ++j) s[j] += q[i + j] * r[i + j];
    for (; i < m; ++i) s[0] += q[i] * r[i];
    double d = 0.0;
    for (size_t j = 0; j < 16; ++j) d += double(s[j]);
    dot = d;
    i = 0;
    for (; i + 4 <= n; i += 4)
        for (size_t j = 0; j < 4; ++j) t[j] += double(r[i + j]) * double(r[i + j]);
    for (; i < n; ++i) t[0] += double(r[i]) * double(r[i]);
    ss = (t[0] + t[1]) + (t[2] + t[3]);
}

// acc + x·x for four (eight) float32 numbers widened to doubles.
[[gnu::target("avx2")]] inline __m256d sq(__m256d acc, const float* p) {
    __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(p));
    return _mm256_add_pd(acc, _mm256_mul_pd(x, x));
}

[[gnu::target("avx512f")]] inline __m512d sq(__m512d acc, const float* p) {
    __m512d x = _mm512_cvtps_pd(_mm256_loadu_ps(p));
    return _mm512_add_pd(acc, _mm512_mul_pd(x, x));
}

// The lanes of a float32 accumulator widened to doubles, added in pairs.
[[gnu::target("avx2")]] inline __m256d wide(__m256 a) {
    return _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(a)), _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)));
}

[[gnu::target("avx512f")]] inline __m512d wide(__m512 a) {
    return _mm512_add_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(a)),
                         _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a), 1))));
}

[[gnu::target("avx2")]] void dot_ss_f32_avx2(const float* q, const float* r, size_t n, size_t qn, double& dot,
                                              double& ss) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m256d b0 = _mm256_setzero_pd(), b1 = b0, b2 = b0, b3 = b0;
    size_t m = n < qn ? n : qn;
    size_t i = 0;
    for (; i + 32 <= m; i += 32) {
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(r + i)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(q + i + 8), _mm256_loadu_ps(r + i + 8)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(q + i + 16), _mm256_loadu_ps(r + i + 16)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(q + i + 24), _mm256_loadu_ps(r + i + 24)));
        b0 = sq(b0, r + i);
        b1 = sq(b1, r + i + 4);
        b2 = sq(b2, r + i + 8);
        b3 = sq(b3, r + i + 12);
        b0 = sq(b0, r + i + 16);
        b1 = sq(b1, r + i + 20);
        b2 = sq(b2, r + i + 24);
        b3 = sq(b3, r + i + 28);
    }
    for (; i + 8 <= m; i += 8) {
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(r + i)));
        b0 = sq(b0, r + i);
        b1 = sq(b1, r + i + 4);
    }
    float tail = 0.0f;
    for (size_t j = i; j < m; ++j) tail += q[j] * r[j];
    // The lanes widened to doubles and added pairwise (no long chain of
    // dependent additions per row).
    __m256d d4 = _mm256_add_pd(_mm256_add_pd(wide(a0), wide(a1)), _mm256_add_pd(wide(a2), wide(a3)));
    __m256d e4 = _mm256_add_pd(_mm256_add_pd(b0, b1), _mm256_add_pd(b2, b3));
    alignas(32) double dd[4], ee[4];
    _mm256_store_pd(dd, d4);
    _mm256_store_pd(ee, e4);
    dot = ((dd[0] + dd[1]) + (dd[2] + dd[3])) + double(tail);
    double e = 0.0;
    for (size_t j = i; j < n; ++j) e += double(r[j]) * double(r[j]);
    ss = ((ee[0] + ee[1]) + (ee[2] + ee[3])) + e;
}

[[gnu::target("avx512f")]] void dot_ss_f32_avx512(const float* q, const float* r, size_t n, size_t qn, double& dot,
                                                   double& ss) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m512d b0 = _mm512_setzero_pd(), b1 = b0, b2 = b0, b3 = b0;
    size_t m = n < qn ? n : qn;
    size_t i = 0;
    for (; i + 64 <= m; i += 64) {
        a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(r + i)));
        a1 = _mm512_add_ps(a1, _mm512_mul_ps(_mm512_loadu_ps(q + i + 16), _mm512_loadu_ps(r + i + 16)));
        a2 = _mm512_add_ps(a2, _mm512_mul_ps(_mm512_loadu_ps(q + i + 32), _mm512_loadu_ps(r + i + 32)));
        a3 = _mm512_add_ps(a3, _mm512_mul_ps(_mm512_loadu_ps(q + i + 48), _mm512_loadu_ps(r + i + 48)));
        b0 = sq(b0, r + i);
        b1 = sq(b1, r + i + 8);
        b2 = sq(b2, r + i + 16);
        b3 = sq(b3, r + i + 24);
        b0 = sq(b0, r + i + 32);
        b1 = sq(b1, r + i + 40);
        b2 = sq(b2, r + i + 48);
        b3 = sq(b3, r + i + 56);
    }
    for (; i + 16 <= m; i += 16) {
        a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(r + i)));
        b0 = sq(b0, r + i);
        b1 = sq(b1, r + i + 8);
    }
    float tail = 0.0f;
    for (size_t j = i; j < m; ++j) tail += q[j] * r[j];
    // The lanes widened to doubles and added pairwise (no long chain of
    // dependent additions per row).
    __m512d d8 = _mm512_add_pd(_mm512_add_pd(wide(a0), wide(a1)), _mm512_add_pd(wide(a2), wide(a3)));
    __m512d e8 = _mm512_add_pd(_mm512_add_pd(b0, b1), _mm512_add_pd(b2, b3));
    alignas(64) double dd[8], ee[8];
    _mm512_store_pd(dd, d8);
    _mm512_store_pd(ee, e8);
    dot = (((dd[0] + dd[1]) + (dd[2] + dd[3])) + ((dd[4] + dd[5]) + (dd[6] + dd[7]))) + double(tail);
    double e = 0.0;
    for (size_t j = i; j < n; ++j) e += double(r[j]) * double(r[j]);
    ss = (((ee[0] + ee[1]) + (ee[2] + ee[3])) + ((ee[4] + ee[5]) + (ee[6] + ee[7]))) + e;
}

// ---------------------------------------------------------------- ranking kernels
//
// Float32 rows of the query's length go R at a time through one pass that
// loads each piece of the query once for all of them, with the dot product
// and the sum of squares of every row summed in float32 lanes (fused
// multiply-add where the level has it) and reduced in registers.  Every
// number is then within (n + 2)·2^-24 of the exact sums relative to
// |q|·|r| (dot) and to the sum itself (squares: no cancellation), unless
// some square left float32's comfortable range: a sum of squares outside
// [kSafeLo, kSafeHi] (also any sum that is not finite) sends its row once
// more through the kernel above, whose squares are summed in doubles.

constexpr double kSafeLo = 1e-20, kSafeHi = 1e28;

inline bool safe_sum(double ss) { return ss >= kSafeLo && ss <= kSafeHi; }

template <int R>
void rank_f32_base(const float* q, const float* const* r, size_t n, double* dot, double* ss) {
    float a[R][8] = {}, b[R][8] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < R; ++k)
            for (size_t j = 0; j < 8; ++j) {
                const float x = r[k][i + j];
                a[k][j] += q[i + j] * x;
                b[k][j] += x * x;
            }
    for (int k = 0; k < R; ++k) {
        for (size_t j = i; j < n; ++j) {
            const float x = r[k][j];
            a[k][0] += q[j] * x;
            b[k][0] += x * x;
        }
        dot[k] = double((a[k][0] + a[k][1]) + (a[k][2] + a[k][3])) + double((a[k][4] + a[k][5]) + (a[k][6] + a[k][7]));
        ss[k] = double((b[k][0] + b[k][1]) + (b[k][2] + b[k][3])) + double((b[k][4] + b[k][5]) + (b[k][6] + b[k][7]));
    }
}

[[gnu::target("avx2,fma")]] inline float hsum(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    x = _mm_add_ss(x, _mm_movehdup_ps(x));
    return _mm_cvtss_f32(x);
}

template <int R>
[[gnu::target("avx2,fma")]] void rank_f32_avx2(const float* q, const float* const* r, size_t n, double* dot,
                                               double* ss) {
    __m256 a[R], b[R];
    for (int k = 0; k < R; ++k) a[k] = b[k] = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(q + i);
        for (int k = 0; k < R; ++k) {
            const __m256 y = _mm256_loadu_ps(r[k] + i);
            a[k] = _mm256_fmadd_ps(x, y, a[k]);
            b[k] = _mm256_fmadd_ps(y, y, b[k]);
        }
    }
    if (i < n) {
        alignas(32) static const int32_t ones[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ones + 8 - (n - i)));
        const __m256 x = _mm256_maskload_ps(q + i, m);
        for (int k = 0; k < R; ++k) {
            const __m256 y = _mm256_maskload_ps(r[k] + i, m);
            a[k] = _mm256_fmadd_ps(x, y, a[k]);
            b[k] = _mm256_fmadd_ps(y, y, b[k]);
        }
    }
    for (int k = 0; k < R; ++k) {
        dot[k] = double(hsum(a[k]));
        ss[k] = double(hsum(b[k]));
    }
}

template <int R>
[[gnu::target("avx512f,fma")]] void rank_f32_avx512(const float* q, const float* const* r, size_t n, double* dot,
                                                    double* ss) {
    __m512 a[R], b[R];
    for (int k = 0; k < R; ++k) a[k] = b[k] = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 x = _mm512_loadu_ps(q + i);
        for (int k = 0; k < R; ++k) {
            const __m512 y = _mm512_loadu_ps(r[k] + i);
            a[k] = _mm512_fmadd_ps(x, y, a[k]);
            b[k] = _mm512_fmadd_ps(y, y, b[k]);
        }
    }
    if (i < n) {
        const __mmask16 m = __mmask16((1u << (n - i)) - 1);
        const __m512 x = _mm512_maskz_loadu_ps(m, q + i);
        for (int k = 0; k < R; ++k) {
            const __m512 y = _mm512_maskz_loadu_ps(m, r[k] + i);
            a[k] = _mm512_fmadd_ps(x, y, a[k]);
            b[k] = _mm512_fmadd_ps(y, y, b[k]);
        }
    }
    for (int k = 0; k < R; ++k) {
        dot[k] = double(_mm512_reduce_add_ps(a[k]));
        ss[k] = double(_mm512_reduce_add_ps(b[k]));
    }
}

// Rows per pass: the accumulators of this many rows and the query's piece
// fit in the registers of every level.
constexpr size_t kBlock = 4;

using DotSsF32 = void (*)(const float*, const float*, size_t, size_t, double&, double&);
using RankF32 = void (*)(const float*, const float* const*, size_t, double*, double*);

struct Kernels {
    DotSsF32 exact;       // one row, squares summed in doubles
    RankF32 one, block;   // one row, kBlock rows
};

SimdLevel machine_level() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("fma")) return SimdLevel::Base;
    if (__builtin_cpu_supports("avx512f")) return SimdLevel::Avx512;
    if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
    return SimdLevel::Base;
}

SimdLevel pick_level() {
    SimdLevel level = machine_level();
    const char* cap = std::getenv("BRIVANE_SIMD");
    if (cap) {
        SimdLevel c = level;
        if (std::strcmp(cap, "base") == 0) c = SimdLevel::Base;
        else if (std::strcmp(cap, "avx2") == 0) c = SimdLevel::Avx2;
        else if (std::strcmp(cap, "avx512") == 0) c = SimdLevel::Avx512;
        if (c < level) level = c;
    }
    return level;
}

Kernels kernels_of(SimdLevel level) {
    if (level > machine_level()) level = machine_level();
    switch (level) {
        case SimdLevel::Avx512: return {dot_ss_f32_avx512, rank_f32_avx512<1>, rank_f32_avx512<kBlock>};
        case SimdLevel::Avx2: return {dot_ss_f32_avx2, rank_f32_avx2<1>, rank_f32_avx2<kBlock>};
        default: return {dot_ss_f32_base, rank_f32_base<1>, rank_f32_base<kBlock>};
    }
}

void scan_with(const Kernels& kn, const double* q, const float* qf, size_t qlen, const ScanInput* rows, size_t n,
               double* dot, double* ss) {
    // Float32 rows of the query's length, kBlock of them from `i` on.
    auto block_at = [&](size_t i) {
        if (i + kBlock > n) return false;
        for (size_t k = 0; k < kBlock; ++k)
            if (!rows[i + k].f32 || rows[i + k].len != qlen) return false;
        return true;
    };
    // The rows need not lie one after the other: the start of the rows of
    // the next pass towards the cache (the processor's own prefetch takes
    // over within a row).
    auto prefetch = [&](size_t from, size_t count) {
        for (size_t k = from; k < from + count && k < n; ++k) {
            const char* p = static_cast<const char*>(rows[k].data);
            for (int line = 0; line < 4; ++line) __builtin_prefetch(p + 64 * line);
        }
    };
    size_t i = 0;
    while (i < n) {
        if (block_at(i)) {
            prefetch(i + kBlock, kBlock);
            const float* r[kBlock];
            for (size_t k = 0; k < kBlock; ++k) r[k] = static_cast<const float*>(rows[i + k].data);
            kn.block(qf, r, qlen, dot + i, ss + i);
            for (size_t k = 0; k < kBlock; ++k)
                if (!safe_sum(ss[i + k])) kn.exact(qf, r[k], qlen, qlen, dot[i + k], ss[i + k]);
            i += kBlock;
            continue;
        }
        prefetch(i + 1, 1);
        const ScanInput& in = rows[i];
        if (in.f32 && in.len == qlen) {
            const float* r = static_cast<const float*>(in.data);
            kn.one(qf, &r, qlen, dot + i, ss + i);
            if (!safe_sum(ss[i])) kn.exact(qf, r, qlen, qlen, dot[i], ss[i]);
        } else if (in.f32) {
            kn.exact(qf, static_cast<const float*>(in.data), in.len, qlen, dot[i], ss[i]);
        } else {
            dot_ss_f64(q, static_cast<const double*>(in.data), in.len, qlen, dot[i], ss[i]);
        }
        ++i;
    }
}

}  // namespace

SimdLevel simd_level() {
    static const SimdLevel level = pick_level();
    return level;
}

SimdLevel machine_simd_level() {
    static const SimdLevel level = machine_level();
    return level;
}

const char* simd_name(SimdLevel level) {
    switch (level) {
        case SimdLevel::Avx512: return "avx512";
        case SimdLevel::Avx2: return "avx2";
        default: return "base";
    }
}

void scan_dot_ss(const double* q, const float* qf, size_t qlen, const ScanInput* rows, size_t n, double* dot,
                 double* ss) {
    static const Kernels kn = kernels_of(simd_level());
    scan_with(kn, q, qf, qlen, rows, n, dot, ss);
}

void scan_dot_ss_at(SimdLevel level, const double* q, const float* qf, size_t qlen, const ScanInput* rows, size_t n,
                    double* dot, double* ss) {
    scan_with(kernels_of(level), q, qf, qlen, rows, n, dot, ss);
}

}  // namespace brivane::shared
