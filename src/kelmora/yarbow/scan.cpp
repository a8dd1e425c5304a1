// The native similarity scan: one pass over the candidate rows.
//
// Float32 rows are taken in float32 (products and sums rounded to float32 in
// independent vector accumulators: every sum still has an order, just not
// the client's, which the error bound of search.cpp allows for), so the pass
// reads memory about as fast as it streams; plain rows in doubles.  The
// widest vector registers the processor offers are used (AVX-512, AVX2, or
// the baseline), chosen once at run time.  Products and sums stay separate
// roundings (no fused multiply-add, as the build's -ffp-contract=off keeps
// them everywhere else).  The result only picks candidates: the scores
// handed out are the embedding client's own.
#include "yarbow.h"

#include <immintrin.h>

#include <vector>

namespace brivane::yarbow {

namespace {

double dot_f64(const double* q, const double* r, size_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        s0 += q[i] * r[i];
        s1 += q[i + 1] * r[i + 1];
        s2 += q[i + 2] * r[i + 2];
        s3 += q[i + 3] * r[i + 3];
        s4 += q[i + 4] * r[i + 4];
        s5 += q[i + 5] * r[i + 5];
        s6 += q[i + 6] * r[i + 6];
        s7 += q[i + 7] * r[i + 7];
    }
    for (; i < n; ++i) s0 += q[i] * r[i];
    return ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
}

double dot_f32_base(const float* q, const float* r, size_t n) {
    float s[16] = {};
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (size_t j = 0; j < 16; ++j) s[j] += q[i + j] * r[i + j];
    for (; i < n; ++i) s[0] += q[i] * r[i];
    double t = 0.0;
    for (size_t j = 0; j < 16; ++j) t += double(s[j]);
    return t;
}

[[gnu::target("avx2")]] double dot_f32_avx2(const float* q, const float* r, size_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(r + i)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(q + i + 8), _mm256_loadu_ps(r + i + 8)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(q + i + 16), _mm256_loadu_ps(r + i + 16)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(q + i + 24), _mm256_loadu_ps(r + i + 24)));
    }
    for (; i + 8 <= n; i += 8) a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(r + i)));
    alignas(32) float s[32];
    _mm256_store_ps(s, a0);
    _mm256_store_ps(s + 8, a1);
    _mm256_store_ps(s + 16, a2);
    _mm256_store_ps(s + 24, a3);
    float tail = 0.0f;
    for (; i < n; ++i) tail += q[i] * r[i];
    double t = double(tail);
    for (float x : s) t += double(x);
    return t;
}

[[gnu::target("avx512f")]] double dot_f32_avx512(const float* q, const float* r, size_t n) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(r + i)));
        a1 = _mm512_add_ps(a1, _mm512_mul_ps(_mm512_loadu_ps(q + i + 16), _mm512_loadu_ps(r + i + 16)));
        a2 = _mm512_add_ps(a2, _mm512_mul_ps(_mm512_loadu_ps(q + i + 32), _mm512_loadu_ps(r + i + 32)));
        a3 = _mm512_add_ps(a3, _mm512_mul_ps(_mm512_loadu_ps(q + i + 48), _mm512_loadu_ps(r + i + 48)));
    }
    for (; i + 16 <= n; i += 16)
        a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(r + i)));
    alignas(64) float s[64];
    _mm512_store_ps(s, a0);
    _mm512_store_ps(s + 16, a1);
    _mm512_store_ps(s + 32, a2);
    _mm512_store_ps(s + 48, a3);
    float tail = 0.0f;
    for (; i < n; ++i) tail += q[i] * r[i];
    double t = double(tail);
    for (float x : s) t += double(x);
    return t;
}

using DotF32 = double (*)(const float*, const float*, size_t);

DotF32 pick_f32() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return dot_f32_avx512;
    if (__builtin_cpu_supports("avx2")) return dot_f32_avx2;
    return dot_f32_base;
}

const DotF32 dot_f32 = pick_f32();

}  // namespace

void scan_rows(const double* q, size_t qlen, double qnorm, const ScanRow* rows, size_t n, double* out) {
    std::vector<float> qf(q, q + qlen);  // exact for a float32 query; rounded otherwise (covered by the bound)
    for (size_t i = 0; i < n; ++i) {
        const ScanRow& r = rows[i];
        if (i + 1 < n) __builtin_prefetch(rows[i + 1].data);
        size_t len = r.len < qlen ? r.len : qlen;
        double d = r.f32 ? dot_f32(qf.data(), static_cast<const float*>(r.data), len)
                         : dot_f64(q, static_cast<const double*>(r.data), len);
        out[i] = d / (qnorm * r.norm);
    }
}

}  // namespace brivane::yarbow
