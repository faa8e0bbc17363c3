// fft_kernels_avx512: the wide out-of-place kernels on 512-bit vectors
// (eight complex numbers), compiled with AVX-512 F and DQ; chosen at plan
// time when the CPU has them.
// GCC 12 warns that the headers' _mm512_undefined_* values "may be used
// uninitialized" where they are inlined (a false alarm: they are meant to
// be undefined); the warning is silenced for the headers' own lines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include "fft_kernels.h"

namespace {

using V = __m512;
constexpr int K = 8;

inline V ld(const float* p) { return _mm512_loadu_ps(p); }
inline void st(float* p, V v) { _mm512_storeu_ps(p, v); }
inline V add(V a, V b) { return _mm512_add_ps(a, b); }
inline V sub(V a, V b) { return _mm512_sub_ps(a, b); }
inline V mul(V a, V b) { return _mm512_mul_ps(a, b); }
inline V mulr(V a, float c) { return _mm512_mul_ps(a, _mm512_set1_ps(c)); }
inline V fmar(V a, float c, V acc) { return _mm512_fmadd_ps(a, _mm512_set1_ps(c), acc); }
inline V fnmadd(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }
inline V zero(V) { return _mm512_setzero_ps(); }
inline V swap_ri(V a) { return _mm512_permute_ps(a, _MM_SHUFFLE(2, 3, 0, 1)); }
inline V sign_mask(bool first) {
    const __m128 m = first ? _mm_setr_ps(-0.0f, 0, -0.0f, 0) : _mm_setr_ps(0, -0.0f, 0, -0.0f);
    return _mm512_broadcast_f32x4(m);
}
inline V mul_i(V a) { return _mm512_xor_ps(swap_ri(a), sign_mask(true)); }
inline V mul_neg_i(V a) { return _mm512_xor_ps(swap_ri(a), sign_mask(false)); }
inline V bcast_chunk(const float* p) { return _mm512_broadcast_f32x4(_mm_loadu_ps(p)); }
inline void store_chunks(V v, float* p, size_t stride) {
    _mm_storeu_ps(p, _mm512_castps512_ps128(v));
    _mm_storeu_ps(p + stride, _mm512_extractf32x4_ps(v, 1));
    _mm_storeu_ps(p + 2 * stride, _mm512_extractf32x4_ps(v, 2));
    _mm_storeu_ps(p + 3 * stride, _mm512_extractf32x4_ps(v, 3));
}
inline V unpack_lo(V a, V b) {
    return _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
}
inline V unpack_hi(V a, V b) {
    return _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
}

inline void interleave(V a, V b, V* lo, V* hi) {
    const __m512i il = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
    const __m512i ih = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    const __m512d da = _mm512_castps_pd(a), db = _mm512_castps_pd(b);
    *lo = _mm512_castpd_ps(_mm512_permutex2var_pd(da, il, db));
    *hi = _mm512_castpd_ps(_mm512_permutex2var_pd(da, ih, db));
}

inline void transpose_chunks(V* v) {
    const V t0 = _mm512_shuffle_f32x4(v[0], v[1], 0x44), t1 = _mm512_shuffle_f32x4(v[0], v[1], 0xEE);
    const V t2 = _mm512_shuffle_f32x4(v[2], v[3], 0x44), t3 = _mm512_shuffle_f32x4(v[2], v[3], 0xEE);
    v[0] = _mm512_shuffle_f32x4(t0, t2, 0x88);
    v[1] = _mm512_shuffle_f32x4(t0, t2, 0xDD);
    v[2] = _mm512_shuffle_f32x4(t1, t3, 0x88);
    v[3] = _mm512_shuffle_f32x4(t1, t3, 0xDD);
}

#include "fft_dft.inc"
#include "fft_kernels_wide.inc"

}  // namespace

fft_kernel* fft_wide_kernel_avx512(int kind, int radix, int inverse) {
    return choose(kind, radix, inverse != 0);
}
