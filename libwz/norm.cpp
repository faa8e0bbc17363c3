// Layer norm, RMS norm and group norm. Statistics are accumulated in double
// precision per column (or group) by one task, so results do not depend on
// the thread count.
#include <algorithm>
#include <cmath>

#include "nn_kernels.h"

namespace wz::nn {

void layer_norm(int64_t n, int64_t cols, const float* x, int64_t ldx, float* y, int64_t ldy,
                const float* g, const float* b, float eps, bool center, const ParallelFor& pf) {
    constexpr int64_t kColsPerTask = 16;
    const int64_t ntasks = (cols + kColsPerTask - 1) / kColsPerTask;
    pf(ntasks, [&](int64_t t) {
        const int64_t c1 = std::min(cols, (t + 1) * kColsPerTask);
        for (int64_t c = t * kColsPerTask; c < c1; ++c) {
            const float* xc = x + c * ldx;
            float* yc = y + c * ldy;
            double mean = 0.0;
            if (center) {
                double s = 0.0;
                for (int64_t i = 0; i < n; ++i) s += xc[i];
                mean = n > 0 ? s / double(n) : 0.0;
            }
            double ss = 0.0;
            for (int64_t i = 0; i < n; ++i) {
                const double dlt = double(xc[i]) - mean;
                ss += dlt * dlt;
            }
            const double var = n > 0 ? ss / double(n) : 0.0;
            const float inv = float(1.0 / std::sqrt(var + double(eps)));
            const float m = float(mean);
            for (int64_t i = 0; i < n; ++i) {
                float v = (xc[i] - m) * inv;
                if (g) v *= g[i];
                if (b) v += b[i];
                yc[i] = v;
            }
        }
    });
}

void group_norm(int64_t C, int64_t S, int64_t N, int64_t G, const float* x, float* y,
                const float* g, const float* b, float eps, const ParallelFor& pf) {
    const int64_t cg = C / G;  // channels per group (the caller checks C % G == 0)
    pf(N * G, [&](int64_t t) {
        const int64_t img = t / G, grp = t % G;
        const float* xi = x + img * C * S;
        float* yi = y + img * C * S;
        const int64_t c0 = grp * cg;
        double s = 0.0;
        for (int64_t p = 0; p < S; ++p)
            for (int64_t c = 0; c < cg; ++c) s += xi[p * C + c0 + c];
        const double count = double(cg * S);
        const double mean = count > 0 ? s / count : 0.0;
        double ss = 0.0;
        for (int64_t p = 0; p < S; ++p)
            for (int64_t c = 0; c < cg; ++c) {
                const double dlt = double(xi[p * C + c0 + c]) - mean;
                ss += dlt * dlt;
            }
        const double var = count > 0 ? ss / count : 0.0;
        const float inv = float(1.0 / std::sqrt(var + double(eps)));
        const float m = float(mean);
        for (int64_t p = 0; p < S; ++p)
            for (int64_t c = c0; c < c0 + cg; ++c) {
                float v = (xi[p * C + c] - m) * inv;
                if (g) v *= g[c];
                if (b) v += b[c];
                yi[p * C + c] = v;
            }
    });
}

}  // namespace wz::nn
