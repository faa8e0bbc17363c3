// fft_kernels_avx2: the wide out-of-place kernels on 256-bit vectors (four
// complex numbers), compiled with AVX2 and FMA; chosen at plan time when
// the CPU has both.
#include <immintrin.h>

#include "fft_kernels.h"

namespace {

using V = __m256;
constexpr int K = 4;

inline V ld(const float* p) { return _mm256_loadu_ps(p); }
inline void st(float* p, V v) { _mm256_storeu_ps(p, v); }
inline V add(V a, V b) { return _mm256_add_ps(a, b); }
inline V sub(V a, V b) { return _mm256_sub_ps(a, b); }
inline V mul(V a, V b) { return _mm256_mul_ps(a, b); }
inline V mulr(V a, float c) { return _mm256_mul_ps(a, _mm256_set1_ps(c)); }
// The three FMA helpers differ in sign and argument order: fmar gives a * c + acc with a scalar c,
// while fnmadd gives c - a * b on whole vectors.
inline V fmar(V a, float c, V acc) { return _mm256_fmadd_ps(a, _mm256_set1_ps(c), acc); }
inline V fnmadd(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
inline V zero(V) { return _mm256_setzero_ps(); }
inline V swap_ri(V a) { return _mm256_permute_ps(a, _MM_SHUFFLE(2, 3, 0, 1)); }
// swap_ri turns each (re, im) into (im, re); flipping the sign of the even floats then gives (-im,
// re), which is i * a. For 1 + 2i that is -2 + i. mul_neg_i flips the odd floats instead and gives
// 2 - i.
inline V mul_i(V a) { return _mm256_xor_ps(swap_ri(a), _mm256_setr_ps(-0.0f, 0, -0.0f, 0, -0.0f, 0, -0.0f, 0)); }
inline V mul_neg_i(V a) { return _mm256_xor_ps(swap_ri(a), _mm256_setr_ps(0, -0.0f, 0, -0.0f, 0, -0.0f, 0, -0.0f)); }
inline V bcast_chunk(const float* p) { return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p)); }
// stride counts floats, not complex numbers; each chunk is two complex numbers, so two stores
// empty the vector.
inline void store_chunks(V v, float* p, size_t stride) {
    _mm_storeu_ps(p, _mm256_castps256_ps128(v));
    _mm_storeu_ps(p + stride, _mm256_extractf128_ps(v, 1));
}
inline V unpack_lo(V a, V b) {
    return _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
}
inline V unpack_hi(V a, V b) {
    return _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
}

inline void interleave(V a, V b, V* lo, V* hi) {
    // The unpacks work inside each 128-bit half, so l = a0 b0 a2 b2 and h = a1 b1 a3 b3. The
    // permutes then join the halves into a0 b0 a1 b1 and a2 b2 a3 b3.
    const V l = unpack_lo(a, b), h = unpack_hi(a, b);
    *lo = _mm256_permute2f128_ps(l, h, 0x20);
    *hi = _mm256_permute2f128_ps(l, h, 0x31);
}

inline void transpose_chunks(V* v) {
    // Both inputs are copied first because v[0] is overwritten before the second permute needs it.
    const V a = v[0], b = v[1];
    v[0] = _mm256_permute2f128_ps(a, b, 0x20);
    v[1] = _mm256_permute2f128_ps(a, b, 0x31);
}

#include "fft_dft.inc"
#include "fft_kernels_wide.inc"

}  // namespace

fft_kernel* fft_wide_kernel_avx2(int kind, int radix, int inverse) {
    return choose(kind, radix, inverse != 0);
}
