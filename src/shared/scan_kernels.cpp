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
    alignas(32) float s[32];
    _mm256_store_ps(s, a0);
    _mm256_store_ps(s + 8, a1);
    _mm256_store_ps(s + 16, a2);
    _mm256_store_ps(s + 24, a3);
    float tail = 0.0f;
    for (size_t j = i; j < m; ++j) tail += q[j] * r[j];
    double d = double(tail);
    for (float x : s) d += double(x);
    dot = d;
    alignas(32) double t[16];
    _mm256_store_pd(t, b0);
    _mm256_store_pd(t + 4, b1);
    _mm256_store_pd(t + 8, b2);
    _mm256_store_pd(t + 12, b3);
    double e = 0.0;
    for (size_t j = i; j < n; ++j) e += double(r[j]) * double(r[j]);
    for (double x : t) e += x;
    ss = e;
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
    alignas(64) float s[64];
    _mm512_store_ps(s, a0);
    _mm512_store_ps(s + 16, a1);
    _mm512_store_ps(s + 32, a2);
    _mm512_store_ps(s + 48, a3);
    float tail = 0.0f;
    for (size_t j = i; j < m; ++j) tail += q[j] * r[j];
    double d = double(tail);
    for (float x : s) d += double(x);
    dot = d;
    alignas(64) double t[32];
    _mm512_store_pd(t, b0);
    _mm512_store_pd(t + 8, b1);
    _mm512_store_pd(t + 16, b2);
    _mm512_store_pd(t + 24, b3);
    double e = 0.0;
    for (size_t j = i; j < n; ++j) e += double(r[j]) * double(r[j]);
    for (double x : t) e += x;
    ss = e;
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
        if (i + 1 < n) __builtin_prefetch(rows[i + 1].data);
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
