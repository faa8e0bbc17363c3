// RWKV attention in its numerically stable form: the running numerator aa
// and denominator bb are kept scaled by exp(-pp), pp being the largest
// exponent seen so far, so no exponential ever overflows.
#include <algorithm>
#include <cmath>

#include "nn_kernels.h"

namespace wz::nn {

void rwkv_att(int64_t D, int64_t T, int64_t B, const float* k, const float* v, float* aa,
              float* bb, float* pp, const float* u, const float* w, float* out,
              const ParallelFor& pf) {
    constexpr int64_t kChannelsPerTask = 256;
    const int64_t chunks = (D + kChannelsPerTask - 1) / kChannelsPerTask;
    pf(B * chunks, [&](int64_t t) {
        const int64_t row = t / chunks;
        const int64_t c0 = (t % chunks) * kChannelsPerTask;
        const int64_t c1 = std::min(D, c0 + kChannelsPerTask);
        for (int64_t c = c0; c < c1; ++c) {
            float a = aa[row * D + c], b = bb[row * D + c], p = pp[row * D + c];
            const float uc = u[c], wc = w[c];
            for (int64_t s = 0; s < T; ++s) {
                const int64_t col = (s + T * row) * D + c;
                const float kk = k[col], vv = v[col];
                float ww = uc + kk;
                float q = std::max(p, ww);
                float e1 = std::exp(p - q), e2 = std::exp(ww - q);
                out[col] = (e1 * a + e2 * vv) / (e1 * b + e2);
                ww = p + wc;
                q = std::max(ww, kk);
                e1 = std::exp(ww - q);
                e2 = std::exp(kk - q);
                a = e1 * a + e2 * vv;
                b = e1 * b + e2;
                p = q;
            }
            aa[row * D + c] = a;
            bb[row * D + c] = b;
            pp[row * D + c] = p;
        }
    });
}

}  // namespace wz::nn
