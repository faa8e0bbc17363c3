// The bf16 dot-product kernels (AVX512_BF16): the micro-kernel of 32 rows
// by 12 columns, and bf16 weights times one or a few columns; two steps of
// k per instruction.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <vector>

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

// ---------------------------------------------------------------------------
// bf16 weights times one or a few columns with the dot-product instruction:
// two steps of k per instruction, the inputs rounded to bf16 (as the
// many-column product rounds them). The weights of two steps (32 rows of a
// panel each) are interleaved in registers into (step 2t, step 2t+1) pairs
// per row; lane j of `lo` then holds row 8(j/4) + j%4 of the block, of `hi`
// the row four further. The single- and few-column forms run the same
// operations per output, so a column's bits do not depend on its
// neighbours.

namespace wz::mm::avx512bf16 {

namespace {

constexpr int kFewCols = 8;  // as matmul_kernels.h

// Rows 0-15 and 16-31 of a block from the lane order of lo and hi.
inline void store_pairs(float* y, __m512 lo, __m512 hi) {
    const __m512i i0 = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i i1 = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    _mm512_storeu_ps(y, _mm512_permutex2var_ps(lo, i0, hi));
    _mm512_storeu_ps(y + 16, _mm512_permutex2var_ps(lo, i1, hi));
}

// NB blocks of 32 rows (64 bytes apart in a panel) by NC columns; x2: the
// input pairs of step pair t, column j at x2[t * xs + j]; the rows of
// column j go to y + j·ldy. `tail`: the rows of a last, partly used block
// (0: all blocks whole).
template <int NB, int NC>
void pairs_block(const uint8_t* p, int64_t cs, int64_t k, const uint32_t* x2, int xs, float* y,
                 int64_t ldy, int tail) {
    __m512 acc[NB][2 * NC];
    for (auto& ab : acc)
        for (auto& a : ab) a = _mm512_setzero_ps();
    const int64_t kp = k / 2;
    const uint8_t* q = p;
    for (int64_t t = 0; t < kp; t++, q += 2 * cs) {
        for (int64_t l = 0; l < NB * 64; l += 64) {
            __builtin_prefetch(q + 4096 + l);
            __builtin_prefetch(q + cs + 4096 + l);
        }
#pragma GCC unroll 2
        for (int b = 0; b < NB; b++) {
            const __m512i a = _mm512_loadu_si512(q + 64 * b), c = _mm512_loadu_si512(q + cs + 64 * b);
            const __m512bh lo = (__m512bh)_mm512_unpacklo_epi16(a, c);
            const __m512bh hi = (__m512bh)_mm512_unpackhi_epi16(a, c);
#pragma GCC unroll 8
            for (int j = 0; j < NC; j++) {
                const __m512bh w = (__m512bh)_mm512_set1_epi32(int(x2[t * xs + j]));
                acc[b][2 * j] = _mm512_dpbf16_ps(acc[b][2 * j], lo, w);
                acc[b][2 * j + 1] = _mm512_dpbf16_ps(acc[b][2 * j + 1], hi, w);
            }
        }
    }
    if (k % 2) {  // the last step alone, its pair's second half zero
        for (int b = 0; b < NB; b++) {
            const __m512i a = _mm512_loadu_si512(q + 64 * b), c = _mm512_setzero_si512();
            const __m512bh lo = (__m512bh)_mm512_unpacklo_epi16(a, c);
            const __m512bh hi = (__m512bh)_mm512_unpackhi_epi16(a, c);
            for (int j = 0; j < NC; j++) {
                const __m512bh w = (__m512bh)_mm512_set1_epi32(int(x2[kp * xs + j]));
                acc[b][2 * j] = _mm512_dpbf16_ps(acc[b][2 * j], lo, w);
                acc[b][2 * j + 1] = _mm512_dpbf16_ps(acc[b][2 * j + 1], hi, w);
            }
        }
    }
    for (int b = 0; b < NB; b++)
        for (int j = 0; j < NC; j++) {
            float* yj = y + j * ldy + 32 * b;
            if (tail && b == NB - 1) {
                alignas(64) float full[32];
                store_pairs(full, acc[b][2 * j], acc[b][2 * j + 1]);
                std::memcpy(yj, full, size_t(tail) * 4);
            } else {
                store_pairs(yj, acc[b][2 * j], acc[b][2 * j + 1]);
            }
        }
}

// NC columns over `rows` rows (the blocks of a strided panel, the last one
// padded with zeros in memory).
template <int NC>
void pairs_rows(const uint8_t* p, int64_t cs, int rows, int64_t k, const uint32_t* x2, int xs,
                float* y, int64_t ldy) {
    int r = 0;
    for (; r + 64 <= rows && NC <= 4; r += 64) pairs_block<2, NC>(p + 2 * r, cs, k, x2, xs, y + r, ldy, 0);
    for (; r < rows; r += 32) {
        const int tail = rows - r < 32 ? rows - r : 0;
        pairs_block<1, NC>(p + 2 * r, cs, k, x2, xs, y + r, ldy, tail);
    }
}

}  // namespace

// y = W x for bf16 W: x (k values, padded with zeros to a multiple of 32)
// rounded to bf16 pairs.
void gemv_bf16(const uint8_t* p, int64_t cs, int rows, int64_t k, const float* x, float* y) {
    thread_local std::vector<uint32_t> x2;
    const int64_t k32 = (k + 31) / 32 * 32;
    if (x2.size() < size_t(k32 / 2)) x2.resize(size_t(k32 / 2));
    for (int64_t i = 0; i < k32; i += 32) {
        const __m512bh h = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(x + i + 16), _mm512_loadu_ps(x + i));
        _mm512_storeu_si512(x2.data() + i / 2, (__m512i)h);
    }
    pairs_rows<1>(p, cs, rows, k, x2.data(), 1, y, 0);
}

// The same for n columns (2 to 8): step i's values at xt + 8·i.
void gemv_few_bf16(const uint8_t* p, int64_t cs, int rows, int64_t k, int n, const float* xt,
                   float* y, int64_t ldy) {
    thread_local std::vector<uint32_t> x2;
    const int64_t kp = (k + 1) / 2;
    if (x2.size() < size_t(kp * kFewCols)) x2.resize(size_t(kp * kFewCols));
    for (int64_t t = 0; t < kp; t++) {
        // Steps 2t and 2t+1 (the latter zero past k: xt is padded) as bf16,
        // then interleaved into one pair per column.
        const __m256i h = (__m256i)_mm512_cvtneps_pbh(_mm512_loadu_ps(xt + 2 * t * kFewCols));
        const __m128i a = _mm256_castsi256_si128(h), b = _mm256_extracti128_si256(h, 1);
        _mm_storeu_si128((__m128i*)(x2.data() + t * kFewCols), _mm_unpacklo_epi16(a, b));
        _mm_storeu_si128((__m128i*)(x2.data() + t * kFewCols + 4), _mm_unpackhi_epi16(a, b));
    }
    const uint32_t* xp = x2.data();
    for (int j = 0; j < n;) {
        const int c = n - j;
        float* yj = y + j * ldy;
        switch (c >= 8 ? 8 : c) {
        case 1: pairs_rows<1>(p, cs, rows, k, xp + j, kFewCols, yj, ldy); break;
        case 2: pairs_rows<2>(p, cs, rows, k, xp + j, kFewCols, yj, ldy); break;
        case 3: pairs_rows<3>(p, cs, rows, k, xp + j, kFewCols, yj, ldy); break;
        case 4: pairs_rows<4>(p, cs, rows, k, xp + j, kFewCols, yj, ldy); break;
        case 5: pairs_rows<5>(p, cs, rows, k, xp + j, kFewCols, yj, ldy); break;
        case 6: pairs_rows<6>(p, cs, rows, k, xp + j, kFewCols, yj, ldy); break;
        case 7: pairs_rows<7>(p, cs, rows, k, xp + j, kFewCols, yj, ldy); break;
        default: pairs_rows<8>(p, cs, rows, k, xp + j, kFewCols, yj, ldy); break;
        }
        j += c >= 8 ? 8 : c;
    }
}

}  // namespace wz::mm::avx512bf16
