// The kernels for AVX-512 with AVX512_BF16 and AVX512_VNNI: those of
// kernels_avx512.cpp compiled again (the 8-bit integer products then take
// vpdpbusd), and the bf16 dot-product micro-kernel: 32 rows by 12 columns,
// two steps of k per instruction.
#define WZK_NS avx512bf16
#define WZK_MR 32
#define WZK_NR 12
#define WZK_GEMV_NB 8
#define WZK_FEW_NC 8
#include "kernels_impl.inc"
#include "kernels_few.inc"
#include "kernels_int8.inc"

#include <immintrin.h>

#include <cstdint>

namespace wz::mm::avx512bf16 {

// A: [kc][32] floats (one packed unit of 32 rows); dst: [ceil(kc/2)][32]
// lanes holding (row r at step 2t, row r at step 2t+1) rounded to bf16.
void pairs_a(const float* A, int64_t kc, int mr, uint32_t* dst) {
    (void)mr;  // always 32 here
    const __m512i idx = _mm512_set_epi16(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9,
                                         24, 8, 23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1,
                                         16, 0);
    int64_t t = 0;
    for (; t + 2 <= kc; t += 2) {
        for (int h = 0; h < 2; h++) {
            __m512 a = _mm512_loadu_ps(A + t * 32 + 16 * h);
            __m512 b = _mm512_loadu_ps(A + (t + 1) * 32 + 16 * h);
            __m512i v = (__m512i)_mm512_cvtne2ps_pbh(b, a);
            _mm512_storeu_si512(dst + (t / 2) * 32 + 16 * h, _mm512_permutexvar_epi16(idx, v));
        }
    }
    if (t < kc) {
        for (int h = 0; h < 2; h++) {
            __m512 a = _mm512_loadu_ps(A + t * 32 + 16 * h);
            __m512i v = (__m512i)_mm512_cvtne2ps_pbh(_mm512_setzero_ps(), a);
            _mm512_storeu_si512(dst + (t / 2) * 32 + 16 * h, _mm512_permutexvar_epi16(idx, v));
        }
    }
}

// C[r + j*ldc] += sum over the kc2 = ceil(kc/2) pair steps.
void kernel(const uint32_t* A2, const uint32_t* B2, int64_t kc, float* C, int64_t ldc) {
    constexpr int NR = 12;
    const int64_t kc2 = (kc + 1) / 2;
    __m512 acc[NR][2];
    for (int j = 0; j < NR; j++) acc[j][0] = acc[j][1] = _mm512_setzero_ps();
    for (int64_t t = 0; t < kc2; t++) {
        __m512bh a0 = (__m512bh)_mm512_loadu_si512(A2 + t * 32);
        __m512bh a1 = (__m512bh)_mm512_loadu_si512(A2 + t * 32 + 16);
        const uint32_t* b = B2 + t * NR;
#pragma GCC unroll 12
        for (int j = 0; j < NR; j++) {
            __m512bh bj = (__m512bh)_mm512_set1_epi32(int(b[j]));
            acc[j][0] = _mm512_dpbf16_ps(acc[j][0], a0, bj);
            acc[j][1] = _mm512_dpbf16_ps(acc[j][1], a1, bj);
        }
    }
    for (int j = 0; j < NR; j++) {
        float* c = C + j * ldc;
        _mm512_storeu_ps(c, _mm512_add_ps(_mm512_loadu_ps(c), acc[j][0]));
        _mm512_storeu_ps(c + 16, _mm512_add_ps(_mm512_loadu_ps(c + 16), acc[j][1]));
    }
}

}  // namespace wz::mm::avx512bf16

namespace wz::mm {

const Kernels* avx512_kernels_plain();

const Kernels* avx512_kernels(bool bf16) {
    static const Kernels kb = {Isa::avx512bf16, "avx512bf16", WZK_MR, WZK_NR, WZK_GEMV_NB, 256, 512,
                               avx512bf16::gemv_mixed, avx512bf16::gemv_acc, avx512bf16::gemv_t,
                               avx512bf16::pack_a_mixed, avx512bf16::pack_at, avx512bf16::kernel_f32,
                               avx512bf16::pairs_a, avx512bf16::kernel, avx512bf16::gemv_few_mixed, avx512bf16::gemv_acc_few,
                               nullptr, 1u << kBf4Quads | 1u << kBf8Quads, 0, true};
    return bf16 ? &kb : avx512_kernels_plain();
}

}  // namespace wz::mm
