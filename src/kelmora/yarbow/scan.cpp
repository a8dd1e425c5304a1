// The native similarity scan: one pass over the candidate rows, in doubles.
//
// Float32 rows are taken in float32 (products and sums rounded to float32,
// sixteen independent accumulators the compiler keeps in vector registers
// without reordering any one sum), so the pass reads memory about as fast as
// it streams; plain rows in doubles.  The result only picks candidates (see
// search.cpp, whose error bound covers float32 arithmetic here and in the
// client): the scores handed out are the embedding client's own.
#include "yarbow.h"

#include <vector>

namespace brivane::yarbow {

namespace detail {

template <class T>
[[gnu::always_inline]] inline double dot_body(const double* q, const T* r, size_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        s0 += q[i] * double(r[i]);
        s1 += q[i + 1] * double(r[i + 1]);
        s2 += q[i + 2] * double(r[i + 2]);
        s3 += q[i + 3] * double(r[i + 3]);
        s4 += q[i + 4] * double(r[i + 4]);
        s5 += q[i + 5] * double(r[i + 5]);
        s6 += q[i + 6] * double(r[i + 6]);
        s7 += q[i + 7] * double(r[i + 7]);
    }
    for (; i < n; ++i) s0 += q[i] * double(r[i]);
    return ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
}

[[gnu::target_clones("avx2", "default")]] double dot_f32(const float* q, const float* r, size_t n) {
    float s[16] = {};
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (size_t j = 0; j < 16; ++j) s[j] += q[i + j] * r[i + j];
    for (; i < n; ++i) s[0] += q[i] * r[i];
    double t = 0.0;
    for (size_t j = 0; j < 16; ++j) t += double(s[j]);
    return t;
}

[[gnu::target_clones("avx2", "default")]] double dot_f64(const double* q, const double* r, size_t n) {
    return dot_body(q, r, n);
}

}  // namespace detail

void scan_rows(const double* q, size_t qlen, double qnorm, const ScanRow* rows, size_t n, double* out) {
    std::vector<float> qf(q, q + qlen);  // exact for a float32 query; rounded otherwise (covered by the bound)
    for (size_t i = 0; i < n; ++i) {
        const ScanRow& r = rows[i];
        size_t len = r.len < qlen ? r.len : qlen;
        double d = r.f32 ? detail::dot_f32(qf.data(), static_cast<const float*>(r.data), len)
                         : detail::dot_f64(q, static_cast<const double*>(r.data), len);
        out[i] = d / (qnorm * r.norm);
    }
}

}  // namespace brivane::yarbow
