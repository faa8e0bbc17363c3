// Scalar forms of the activations shared by the element-wise entry points.
#include <cmath>

#include "nn_kernels.h"

namespace wz::nn {

float gelu(float x) {
    constexpr float k = 0.7978845608028654f;  // sqrt(2/pi)
    return 0.5f * x * (1.0f + std::tanh(k * (x + 0.044715f * x * x * x)));
}

float sigmoid(float x) {
    // Both branches avoid overflow of exp.
    if (x >= 0.0f) return 1.0f / (1.0f + std::exp(-x));
    const float e = std::exp(x);
    return e / (1.0f + e);
}

void cmul_row(int64_t n, const float* x, const float* c, float* y, int layout, bool conj) {
    const int64_t half = n / 2;
    for (int64_t i = 0; i < half; ++i) {
        const int64_t ia = layout == 0 ? 2 * i : i;
        const int64_t ib = layout == 0 ? 2 * i + 1 : i + half;
        const float a = x[ia], b = x[ib];
        const float co = c[ia], si = conj ? -c[ib] : c[ib];
        y[ia] = a * co - b * si;
        y[ib] = a * si + b * co;
    }
}

}  // namespace wz::nn
