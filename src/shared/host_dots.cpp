// Dot products summed as the host sums floats (see host_dots.h).
#include "shared/host_dots.h"

#include <immintrin.h>

#include <cmath>

namespace brivane::shared {

namespace {

// How far ahead in a row (in numbers) the kernels ask for its next cache
// lines: the rows lie apart, eight streams at once, and a sum waits on each.
constexpr size_t kAhead = 64;

// The host's last step: the compensation counts when it is non-zero and finite.
inline double total(double f, double c) { return (c != 0.0 && std::isfinite(c)) ? f + c : f; }

// One row: the loop every vector lane below runs.  Each product x goes into
// the running total f; the compensation c gains what that addition lost,
// (big - t) + small, where big is the one of f and x larger in magnitude (f on
// a tie, x when either is NaN).
double dot_one(const double* q, const double* r, size_t m) {
    double f = 0.0, c = 0.0;
    for (size_t i = 0; i < m; ++i) {
        const double x = q[i] * r[i];
        const double t = f + x;
        if (std::fabs(f) >= std::fabs(x)) c += (f - t) + x;
        else c += (x - t) + f;
        f = t;
    }
    return total(f, c);
}

// Four rows, two per SSE2 register, both forms of the compensation computed
// and one kept per lane (no branch).
void dots4_base(const double* q, size_t m, const double* const* rows, double* out) {
    const double *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
#if defined(__SSE2__)
    const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    __m128d fa = _mm_setzero_pd(), fb = _mm_setzero_pd(), ca = _mm_setzero_pd(), cb = _mm_setzero_pd();
    auto step = [&](__m128d& f, __m128d& c, __m128d x) {
        __m128d t = _mm_add_pd(f, x);
        __m128d ge = _mm_cmpge_pd(_mm_and_pd(f, abs_mask), _mm_and_pd(x, abs_mask));
        __m128d a = _mm_add_pd(_mm_sub_pd(f, t), x);
        __m128d b = _mm_add_pd(_mm_sub_pd(x, t), f);
        c = _mm_add_pd(c, _mm_or_pd(_mm_and_pd(ge, a), _mm_andnot_pd(ge, b)));
        f = t;
    };
    for (size_t i = 0; i < m; ++i) {
        const __m128d qi = _mm_set1_pd(q[i]);
        step(fa, ca, _mm_mul_pd(qi, _mm_set_pd(r1[i], r0[i])));
        step(fb, cb, _mm_mul_pd(qi, _mm_set_pd(r3[i], r2[i])));
    }
    double f[4], c[4];
    _mm_storeu_pd(f, fa);
    _mm_storeu_pd(f + 2, fb);
    _mm_storeu_pd(c, ca);
    _mm_storeu_pd(c + 2, cb);
#else
    double f[4] = {0, 0, 0, 0}, c[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < m; ++i) {
        const double x[4] = {q[i] * r0[i], q[i] * r1[i], q[i] * r2[i], q[i] * r3[i]};
        for (int k = 0; k < 4; ++k) {
            double t = f[k] + x[k];
            double a = (f[k] - t) + x[k], b = (x[k] - t) + f[k];
            c[k] += std::fabs(f[k]) >= std::fabs(x[k]) ? a : b;
            f[k] = t;
        }
    }
#endif
    for (int k = 0; k < 4; ++k) out[k] = total(f[k], c[k]);
}

// One step of four rows' sums (the loop of dot_one, one row per lane).
[[gnu::target("avx2")]] inline void step4(__m256d& f, __m256d& c, __m256d x) {
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m256d t = _mm256_add_pd(f, x);
    const __m256d ge = _mm256_cmp_pd(_mm256_and_pd(f, abs_mask), _mm256_and_pd(x, abs_mask), _CMP_GE_OQ);
    const __m256d big = _mm256_blendv_pd(x, f, ge), small = _mm256_blendv_pd(f, x, ge);
    c = _mm256_add_pd(c, _mm256_add_pd(_mm256_sub_pd(big, t), small));
    f = t;
}

// Four registers of four rows' consecutive numbers become four registers of
// one number of every row: x[j] lane k = the old x[k] lane j.
[[gnu::target("avx2")]] inline void transpose4(__m256d* x) {
    const __m256d a = _mm256_unpacklo_pd(x[0], x[1]), b = _mm256_unpackhi_pd(x[0], x[1]);
    const __m256d c = _mm256_unpacklo_pd(x[2], x[3]), d = _mm256_unpackhi_pd(x[2], x[3]);
    x[0] = _mm256_permute2f128_pd(a, c, 0x20);
    x[1] = _mm256_permute2f128_pd(b, d, 0x20);
    x[2] = _mm256_permute2f128_pd(a, c, 0x31);
    x[3] = _mm256_permute2f128_pd(b, d, 0x31);
}

// 4·G rows, four per AVX2 register: four numbers of each row are multiplied
// with the query's in place, then turned so that each register holds one
// number of four rows, and summed in order.
template <int G>
[[gnu::target("avx2")]] void dots_avx2(const double* q, size_t m, const double* const* rows, double* out) {
    __m256d f[G], c[G];
    for (int g = 0; g < G; ++g) f[g] = c[g] = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        const __m256d qv = _mm256_loadu_pd(q + i);
        if (i % 8 == 0)
            for (int k = 0; k < 4 * G; ++k) __builtin_prefetch(rows[k] + i + kAhead);
        __m256d x[G][4];
        for (int g = 0; g < G; ++g)
            for (int k = 0; k < 4; ++k) x[g][k] = _mm256_mul_pd(qv, _mm256_loadu_pd(rows[4 * g + k] + i));
        for (int g = 0; g < G; ++g) transpose4(x[g]);
        for (int j = 0; j < 4; ++j)
            for (int g = 0; g < G; ++g) step4(f[g], c[g], x[g][j]);
    }
    for (; i < m; ++i) {
        const __m256d qi = _mm256_set1_pd(q[i]);
        for (int g = 0; g < G; ++g) {
            const double* const* r = rows + 4 * g;
            step4(f[g], c[g], _mm256_mul_pd(qi, _mm256_set_pd(r[3][i], r[2][i], r[1][i], r[0][i])));
        }
    }
    alignas(32) double fs[4 * G], cs[4 * G];
    for (int g = 0; g < G; ++g) {
        _mm256_store_pd(fs + 4 * g, f[g]);
        _mm256_store_pd(cs + 4 * g, c[g]);
    }
    for (int k = 0; k < 4 * G; ++k) out[k] = total(fs[k], cs[k]);
}

// One step of eight rows' sums (the loop of dot_one, one row per lane).
[[gnu::target("avx512f")]] inline void step8(__m512d& f, __m512d& c, __m512d x) {
    const __m512d t = _mm512_add_pd(f, x);
    const __mmask8 ge = _mm512_cmp_pd_mask(_mm512_abs_pd(f), _mm512_abs_pd(x), _CMP_GE_OQ);
    const __m512d big = _mm512_mask_blend_pd(ge, x, f), small = _mm512_mask_blend_pd(ge, f, x);
    c = _mm512_add_pd(c, _mm512_add_pd(_mm512_sub_pd(big, t), small));
    f = t;
}

// Eight registers of eight rows' consecutive numbers become eight registers of
// one number of every row: x[j] lane k = the old x[k] lane j.
[[gnu::target("avx512f")]] inline void transpose8(__m512d* x) {
    // Pairs of rows interleaved: lanes (r0[0], r1[0], r0[2], r1[2], ...) and (r0[1], r1[1], ...).
    __m512d t[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = _mm512_unpacklo_pd(x[k], x[k + 1]);
        t[k + 1] = _mm512_unpackhi_pd(x[k], x[k + 1]);
    }
    // Four rows: numbers j and j + 4 of rows 0-3 (or 4-7) in one register.
    const __m512i lo = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13), hi = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    __m512d s[8];
    for (int h = 0; h < 2; ++h) {
        const __m512d *a = t + 4 * h, *b = t + 4 * h + 2;
        s[4 * h + 0] = _mm512_permutex2var_pd(a[0], lo, b[0]);  // numbers 0 and 4
        s[4 * h + 1] = _mm512_permutex2var_pd(a[1], lo, b[1]);  // 1 and 5
        s[4 * h + 2] = _mm512_permutex2var_pd(a[0], hi, b[0]);  // 2 and 6
        s[4 * h + 3] = _mm512_permutex2var_pd(a[1], hi, b[1]);  // 3 and 7
    }
    // Rows 0-3 and 4-7 joined.
    for (int j = 0; j < 4; ++j) {
        x[j] = _mm512_shuffle_f64x2(s[j], s[4 + j], 0x44);
        x[j + 4] = _mm512_shuffle_f64x2(s[j], s[4 + j], 0xee);
    }
}

// Eight rows, one AVX-512 register: eight numbers of each row are multiplied
// with the query's in place, turned so that each register holds one number of
// every row, and summed in order; the last few numbers are loaded under a mask.
[[gnu::target("avx512f")]] void dots8_avx512(const double* q, size_t m, const double* const* rows, double* out) {
    __m512d f = _mm512_setzero_pd(), c = _mm512_setzero_pd();
    __m512d x[8];
    size_t i = 0;
    for (; i + 8 <= m; i += 8) {
        const __m512d qv = _mm512_loadu_pd(q + i);
        for (int k = 0; k < 8; ++k) __builtin_prefetch(rows[k] + i + kAhead);
        for (int k = 0; k < 8; ++k) x[k] = _mm512_mul_pd(qv, _mm512_loadu_pd(rows[k] + i));
        transpose8(x);
        for (int j = 0; j < 8; ++j) step8(f, c, x[j]);
    }
    if (i < m) {
        const size_t left = m - i;
        const __mmask8 held = static_cast<__mmask8>((1u << left) - 1);
        const __m512d qv = _mm512_maskz_loadu_pd(held, q + i);
        for (int k = 0; k < 8; ++k) x[k] = _mm512_mul_pd(qv, _mm512_maskz_loadu_pd(held, rows[k] + i));
        transpose8(x);
        for (size_t j = 0; j < left; ++j) step8(f, c, x[j]);
    }
    alignas(64) double fs[8], cs[8];
    _mm512_store_pd(fs, f);
    _mm512_store_pd(cs, c);
    for (int k = 0; k < 8; ++k) out[k] = total(fs[k], cs[k]);
}

void dots_with(SimdLevel level, const double* q, size_t m, const double* const* rows, size_t n, double* out) {
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        if (level == SimdLevel::Avx512) {
            dots8_avx512(q, m, rows + k, out + k);
        } else if (level == SimdLevel::Avx2) {
            dots_avx2<2>(q, m, rows + k, out + k);
        } else {
            dots4_base(q, m, rows + k, out + k);
            dots4_base(q, m, rows + k + 4, out + k + 4);
        }
    }
    for (; k + 4 <= n; k += 4) {
        if (level == SimdLevel::Base) dots4_base(q, m, rows + k, out + k);
        else dots_avx2<1>(q, m, rows + k, out + k);
    }
    for (; k < n; ++k) out[k] = dot_one(q, rows[k], m);
}

}  // namespace

void host_dots(const double* q, size_t m, const double* const* rows, size_t n, double* out) {
    static const SimdLevel level = simd_level();
    dots_with(level, q, m, rows, n, out);
}

void host_dots_at(SimdLevel level, const double* q, size_t m, const double* const* rows, size_t n, double* out) {
    if (level > machine_simd_level()) level = machine_simd_level();
    dots_with(level, q, m, rows, n, out);
}

}  // namespace brivane::shared
