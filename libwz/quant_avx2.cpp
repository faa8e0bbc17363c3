// The block quantizer for AVX2 with F16C: eight blocks at a time.
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "quant.h"

// Both macros parameterise quant_kernels.inc, so they and the helpers below must come before its
// include at the end. Eight lanes means eight floats per VF, hence two VD of four doubles for the
// same blocks.
#define WZQ_NS avx2
#define WZQ_LANES 8

namespace wz::quant::avx2 {
namespace {

using VF = __m256;
using VD = __m256d;
using MF = __m256;   // lanes of all ones or all zeros
using MD = __m256d;

// Nearest even, as in the scalar f16 conversions; quant.h promises identical bytes.
constexpr int kF16Round = _MM_FROUND_TO_NEAREST_INT;

// The aligned forms fault unless p is a multiple of 32 bytes.
inline VF loadf(const float* p) { return _mm256_load_ps(p); }
inline void storef(float* p, VF v) { _mm256_store_ps(p, v); }
inline VD loadd(const double* p) { return _mm256_load_pd(p); }
inline void stored(double* p, VD v) { _mm256_store_pd(p, v); }
inline VF set1f(float f) { return _mm256_set1_ps(f); }
inline VD set1d(double f) { return _mm256_set1_pd(f); }
inline VF zerof() { return _mm256_setzero_ps(); }
inline VD zero_d() { return _mm256_setzero_pd(); }
inline VD inf_d() { return _mm256_set1_pd(INFINITY); }
inline VF addf(VF a, VF b) { return _mm256_add_ps(a, b); }
inline VF subf(VF a, VF b) { return _mm256_sub_ps(a, b); }
inline VF mulf(VF a, VF b) { return _mm256_mul_ps(a, b); }
inline VF divf(VF a, VF b) { return _mm256_div_ps(a, b); }
// If either operand is NaN, minf and maxf return b, so the operand order matters.
inline VF minf(VF a, VF b) { return _mm256_min_ps(a, b); }
inline VF maxf(VF a, VF b) { return _mm256_max_ps(a, b); }
inline VF absf(VF a) { return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))); }
// The ordered compare fails for NaN as well as for infinities.
inline MF finitef(VF a) { return _mm256_cmp_ps(absf(a), set1f(FLT_MAX), _CMP_LE_OQ); }
inline MF gtf(VF a, VF b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
inline MF eqf(VF a, VF b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
// b where m is set, a elsewhere.
inline VF blendf(MF m, VF a, VF b) { return _mm256_blendv_ps(a, b, m); }
inline VD lo_d(VF v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
inline VD hi_d(VF v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
// Undoes lo_d and hi_d: lo fills lanes 0-3, hi lanes 4-7, each rounded to float.
inline VF join_d(VD lo, VD hi) { return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo)); }
// 1/3 comes back as 0.33325195; magnitudes from 65520 up become infinite.
inline VF round_f16(VF v) { return _mm256_cvtph_ps(_mm256_cvtps_ph(v, kF16Round)); }
inline void store_f16(uint16_t* p, VF v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, kF16Round));
}
inline VD addd(VD a, VD b) { return _mm256_add_pd(a, b); }
inline VD subd(VD a, VD b) { return _mm256_sub_pd(a, b); }
// Kept apart from addd: a fused multiply-add would skip one rounding and could change the result.
inline VD muld(VD a, VD b) { return _mm256_mul_pd(a, b); }
inline VD divd(VD a, VD b) { return _mm256_div_pd(a, b); }
// True for NaN operands, unlike lt_d and gt_d, which are then false.
inline MD ne_d(VD a, VD b) { return _mm256_cmp_pd(a, b, _CMP_NEQ_UQ); }
inline MD lt_d(VD a, VD b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
inline MD gt_d(VD a, VD b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
inline VD blendd(MD m, VD a, VD b) { return _mm256_blendv_pd(a, b, m); }
inline MD and_m(MD a, MD b) { return _mm256_and_pd(a, b); }
inline bool none_m(MD m) { return _mm256_movemask_pd(m) == 0; }
// As a double this pattern is NaN, so it serves only as a mask.
inline MD all_m() { return _mm256_castsi256_pd(_mm256_set1_epi64x(-1)); }

}  // namespace
}  // namespace wz::quant::avx2

#include "quant_kernels.inc"
