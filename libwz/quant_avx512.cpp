// The block quantizer for AVX-512 (F, DQ): sixteen blocks at a time.
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "quant.h"

// Wraps the AVX-512 intrinsics in short names, over sixteen floats or eight doubles, then includes
// the kernel text last, so that the macros, types and wrappers exist when it is expanded. Work in
// double splits a float vector with lo_d and hi_d and returns through join_d. Comparisons yield
// one mask bit per lane, which the blends take.
#define WZQ_NS avx512
#define WZQ_LANES 16

namespace wz::quant::avx512 {
namespace {

using VF = __m512;
using VD = __m512d;
using MF = __mmask16;
using MD = __mmask8;

// The mode travels in the instruction, so ties go to even whatever rounding mode the thread has
// set.
constexpr int kF16Round = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// This load, loadd and both plain stores need a 64-byte aligned pointer; any other address faults.
inline VF loadf(const float* p) { return _mm512_load_ps(p); }
inline void storef(float* p, VF v) { _mm512_store_ps(p, v); }
inline VD loadd(const double* p) { return _mm512_load_pd(p); }
inline void stored(double* p, VD v) { _mm512_store_pd(p, v); }
inline VF set1f(float f) { return _mm512_set1_ps(f); }
inline VD set1d(double f) { return _mm512_set1_pd(f); }
inline VF zerof() { return _mm512_setzero_ps(); }
inline VD zero_d() { return _mm512_setzero_pd(); }
inline VD inf_d() { return _mm512_set1_pd(INFINITY); }
inline VF addf(VF a, VF b) { return _mm512_add_ps(a, b); }
inline VF subf(VF a, VF b) { return _mm512_sub_ps(a, b); }
inline VF mulf(VF a, VF b) { return _mm512_mul_ps(a, b); }
inline VF divf(VF a, VF b) { return _mm512_div_ps(a, b); }
inline VF minf(VF a, VF b) { return _mm512_min_ps(a, b); }
inline VF maxf(VF a, VF b) { return _mm512_max_ps(a, b); }
inline VF absf(VF a) { return _mm512_abs_ps(a); }
// Infinity exceeds FLT_MAX and an ordered comparison with NaN is false, so both clear their bit.
inline MF finitef(VF a) { return _mm512_cmp_ps_mask(_mm512_abs_ps(a), set1f(FLT_MAX), _CMP_LE_OQ); }
inline MF gtf(VF a, VF b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
inline MF eqf(VF a, VF b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
// b where m is set, a elsewhere.
inline VF blendf(MF m, VF a, VF b) { return _mm512_mask_blend_ps(m, a, b); }
inline VD lo_d(VF v) { return _mm512_cvtps_pd(_mm512_castps512_ps256(v)); }
inline VD hi_d(VF v) {
    return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}
inline VF join_d(VD lo, VD hi) {
    // The cast leaves the upper eight lanes undefined; the insert fills them.
    const __m512d l = _mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo)));
    return _mm512_castpd_ps(_mm512_insertf64x4(l, _mm256_castps_pd(_mm512_cvtpd_ps(hi)), 1));
}
// Half precision keeps 11 significant bits: 2049 comes back as 2048, and 70000 as infinity.
inline VF round_f16(VF v) { return _mm512_cvtph_ps(_mm512_cvtps_ph(v, kF16Round)); }
inline void store_f16(uint16_t* p, VF v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtps_ph(v, kF16Round));
}
inline VD addd(VD a, VD b) { return _mm512_add_pd(a, b); }
inline VD subd(VD a, VD b) { return _mm512_sub_pd(a, b); }
inline VD muld(VD a, VD b) { return _mm512_mul_pd(a, b); }
inline VD divd(VD a, VD b) { return _mm512_div_pd(a, b); }
// Unordered, so NaN differs from everything, itself included; lt_d and gt_d are false for it.
inline MD ne_d(VD a, VD b) { return _mm512_cmp_pd_mask(a, b, _CMP_NEQ_UQ); }
inline MD lt_d(VD a, VD b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
inline MD gt_d(VD a, VD b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
inline VD blendd(MD m, VD a, VD b) { return _mm512_mask_blend_pd(m, a, b); }
inline MD and_m(MD a, MD b) { return MD(a & b); }
inline bool none_m(MD m) { return m == 0; }
inline MD all_m() { return MD(0xff); }

}  // namespace
}  // namespace wz::quant::avx512

#include "quant_kernels.inc"
