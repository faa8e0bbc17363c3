// Layer norm, RMS norm and group norm. Statistics are accumulated in double
// precision in a fixed order, so results do not depend on the thread count,
// nor (layer and RMS norm) on the instruction set.
#include <algorithm>
#include <cmath>
#include <vector>

#include <immintrin.h>

#include "nn_kernels.h"

namespace wz::nn {

namespace {

// The sum of f(x[i]) in double precision: eight running sums over the
// indices of each residue modulo 8, added together in a fixed order. The
// order depends only on n, and the independent sums run in parallel in the
// processor (one chain of dependent additions would cost 4 cycles a value).
template <class F>
double sum_fixed_order(const float* x, int64_t n, F f) {
    double acc[8] = {};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) acc[j] += f(x[i + j]);
    for (int j = 0; i < n; ++i, ++j) acc[j] += f(x[i]);
    return ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
}

// The same sums on AVX2 (without FMA: every product is rounded before it is
// added, as in the scalar code): the running sums of indices 0-3 and 4-7
// modulo 8 are two vectors of four doubles, the tail adds to them as above.
// With `squares` the sum of (x[i] - mean)^2, else that of x[i].
__attribute__((target("avx2"))) double sum_fixed_order_256(const float* x, int64_t n, bool squares, double mean) {
    __m256d a = _mm256_setzero_pd(), b = _mm256_setzero_pd();
    const __m256d mv = _mm256_set1_pd(mean);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v)), hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
        if (squares) {
            lo = _mm256_sub_pd(lo, mv);
            hi = _mm256_sub_pd(hi, mv);
            lo = _mm256_mul_pd(lo, lo);
            hi = _mm256_mul_pd(hi, hi);
        }
        a = _mm256_add_pd(a, lo);
        b = _mm256_add_pd(b, hi);
    }
    double acc[8];
    _mm256_storeu_pd(acc, a);
    _mm256_storeu_pd(acc + 4, b);
    for (int j = 0; i < n; ++i, ++j) {
        const double v = squares ? double(x[i]) - mean : double(x[i]);
        acc[j] += squares ? v * v : v;
    }
    return ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
}

// y[i] = (x[i] - m) * inv, then * g[i] and + b[i] when given, each step
// rounded as in the scalar code; the tail through masked loads and stores.
__attribute__((target("avx2"))) void normalize_256(const float* x, float* y, int64_t n, float m, float inv,
                                                   const float* g, const float* b) {
    const __m256 mv = _mm256_set1_ps(m), iv = _mm256_set1_ps(inv);
    for (int64_t i = 0; i < n; i += 8) {
        const __m256i k = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(std::min<int64_t>(n - i, 8))),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const bool whole = i + 8 <= n;
        __m256 v = _mm256_mul_ps(_mm256_sub_ps(whole ? _mm256_loadu_ps(x + i) : _mm256_maskload_ps(x + i, k), mv), iv);
        if (g) v = _mm256_mul_ps(v, whole ? _mm256_loadu_ps(g + i) : _mm256_maskload_ps(g + i, k));
        if (b) v = _mm256_add_ps(v, whole ? _mm256_loadu_ps(b + i) : _mm256_maskload_ps(b + i, k));
        if (whole) _mm256_storeu_ps(y + i, v);
        else _mm256_maskstore_ps(y + i, k, v);
    }
}

}  // namespace

void layer_norm(int64_t n, int64_t cols, const float* x, int64_t ldx, float* y, int64_t ldy,
                const float* g, const float* b, float eps, bool center, const ParallelFor& pf) {
    constexpr int64_t kColsPerTask = 16;
    const int64_t ntasks = (cols + kColsPerTask - 1) / kColsPerTask;
    // The AVX2 form (on every table that has AVX2) gives the same bits.
    const bool vec = current_isa() >= Isa::avx2;
    pf(ntasks, [&](int64_t t) {
        const int64_t c1 = std::min(cols, (t + 1) * kColsPerTask);
        for (int64_t c = t * kColsPerTask; c < c1; ++c) {
            const float* xc = x + c * ldx;
            float* yc = y + c * ldy;
            double mean = 0.0;
            if (center) {
                const double s = vec ? sum_fixed_order_256(xc, n, false, 0.0)
                                     : sum_fixed_order(xc, n, [](float v) { return double(v); });
                mean = n > 0 ? s / double(n) : 0.0;
            }
            const double ss = vec ? sum_fixed_order_256(xc, n, true, mean) : sum_fixed_order(xc, n, [mean](float v) {
                const double dlt = double(v) - mean;
                return dlt * dlt;
            });
            const double var = n > 0 ? ss / double(n) : 0.0;
            const float inv = float(1.0 / std::sqrt(var + double(eps)));
            const float m = float(mean);
            if (vec) {
                normalize_256(xc, yc, n, m, inv, g, b);
                continue;
            }
            for (int64_t i = 0; i < n; ++i) {
                float v = (xc[i] - m) * inv;
                if (g) v *= g[i];
                if (b) v += b[i];
                yc[i] = v;
            }
        }
    });
}

// Group norm in three passes over the image, each cut into fixed chunks of
// pixels that read all channels of their pixels contiguously: per-channel
// sums, then per-channel sums of squared deviations from the group mean
// (both in double precision, added up over the chunks in chunk order), then
// the normalisation. The chunk size is fixed, so results do not depend on
// the thread count.
void group_norm(int64_t C, int64_t S, int64_t N, int64_t G, const float* x, float* y,
                const float* g, const float* b, float eps, const ParallelFor& pf) {
    const int64_t cg = C / G;  // channels per group (the caller checks C % G == 0)
    constexpr int64_t kChunk = 256;
    const int64_t chunks = std::max<int64_t>(1, (S + kChunk - 1) / kChunk);
    std::vector<double> part(size_t(N * chunks * C));
    std::vector<double> cmean(size_t(N * C));  // the group mean, per channel
    std::vector<float> mean(size_t(N * G)), inv(size_t(N * G));
    // Sums of the chunk's pixels per channel: of x (pass 0) or of the
    // squared deviations from the group mean (pass 1).
    auto sums = [&](int pass) {
        pf(N * chunks, [&](int64_t t) {
            const int64_t img = t / chunks, p0 = (t % chunks) * kChunk, p1 = std::min(S, p0 + kChunk);
            double* acc = part.data() + t * C;
            std::fill(acc, acc + C, 0.0);
            const float* xi = x + img * C * S;
            const double* cm = cmean.data() + img * C;
            for (int64_t p = p0; p < p1; ++p) {
                const float* xp = xi + p * C;
                if (pass == 0) {
                    for (int64_t c = 0; c < C; ++c) acc[c] += double(xp[c]);
                } else {
                    for (int64_t c = 0; c < C; ++c) {
                        const double d = double(xp[c]) - cm[c];
                        acc[c] += d * d;
                    }
                }
            }
        });
    };
    // Per group: the chunks' channel sums in chunk order, divided by the count.
    auto group_totals = [&](int64_t img, int64_t grp) {
        double s = 0.0;
        for (int64_t ch = 0; ch < chunks; ++ch) {
            const double* acc = part.data() + (img * chunks + ch) * C + grp * cg;
            for (int64_t c = 0; c < cg; ++c) s += acc[c];
        }
        const double count = double(cg * S);
        return count > 0 ? s / count : 0.0;
    };
    sums(0);
    for (int64_t img = 0; img < N; ++img)
        for (int64_t grp = 0; grp < G; ++grp) {
            const double m = group_totals(img, grp);
            std::fill(cmean.begin() + img * C + grp * cg, cmean.begin() + img * C + (grp + 1) * cg, m);
            mean[size_t(img * G + grp)] = float(m);
        }
    sums(1);
    for (int64_t img = 0; img < N; ++img)
        for (int64_t grp = 0; grp < G; ++grp)
            inv[size_t(img * G + grp)] = float(1.0 / std::sqrt(group_totals(img, grp) + double(eps)));
    pf(N * chunks, [&](int64_t t) {
        const int64_t img = t / chunks, p0 = (t % chunks) * kChunk, p1 = std::min(S, p0 + kChunk);
        const float* mi = mean.data() + img * G;
        const float* ii = inv.data() + img * G;
        for (int64_t p = p0; p < p1; ++p) {
            const float* xp = x + (img * S + p) * C;
            float* yp = y + (img * S + p) * C;
            for (int64_t c = 0; c < C; ++c) {
                float v = (xp[c] - mi[c / cg]) * ii[c / cg];
                if (g) v *= g[c];
                if (b) v += b[c];
                yp[c] = v;
            }
        }
    });
}

}  // namespace wz::nn
