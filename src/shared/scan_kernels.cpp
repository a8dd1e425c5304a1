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

using DotSsF32 = void (*)(const float*, const float*, size_t, size_t, double&, double&);

SimdLevel machine_level() {
    __builtin_cpu_init();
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

DotSsF32 kernel_of(SimdLevel level) {
    if (level > machine_level()) level = machine_level();
    switch (level) {
        case SimdLevel::Avx512: return dot_ss_f32_avx512;
        case SimdLevel::Avx2: return dot_ss_f32_avx2;
        default: return dot_ss_f32_base;
    }
}

void scan_with(DotSsF32 f32, const double* q, const float* qf, size_t qlen, const ScanInput* rows, size_t n,
               double* dot, double* ss) {
    for (size_t i = 0; i < n; ++i) {
        const ScanInput& r = rows[i];
        // The rows need not lie one after the other: the start of the next
        // one towards the cache (the processor's own prefetch takes over).
        if (i + 1 < n) {
            const char* next = static_cast<const char*>(rows[i + 1].data);
            for (int line = 0; line < 8; ++line) __builtin_prefetch(next + 64 * line);
        }
        if (r.f32)
            f32(qf, static_cast<const float*>(r.data), r.len, qlen, dot[i], ss[i]);
        else
            dot_ss_f64(q, static_cast<const double*>(r.data), r.len, qlen, dot[i], ss[i]);
    }
}

}  // namespace

SimdLevel simd_level() {
    static const SimdLevel level = pick_level();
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
    static const DotSsF32 f32 = kernel_of(simd_level());
    scan_with(f32, q, qf, qlen, rows, n, dot, ss);
}

void scan_dot_ss_at(SimdLevel level, const double* q, const float* qf, size_t qlen, const ScanInput* rows, size_t n,
                    double* dot, double* ss) {
    scan_with(kernel_of(level), q, qf, qlen, rows, n, dot, ss);
}

}  // namespace brivane::shared
