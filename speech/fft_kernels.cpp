// fft_kernels: butterfly kernels of every radix, direction and stage kind.
//
// Each kernel is one instantiation of a template over the radix R and the
// direction INV: a radix-R DFT on SSE vectors of two complex numbers
// (Dft<R, INV>), wrapped in the loop of its group with the group's twiddle
// product.  The DFT constants are the exact cosines and sines rounded to
// float; no kernel divides or calls a trigonometric function.
#include "fft_kernels.h"

#include <algorithm>

#include "isa.h"

#include <immintrin.h>

namespace {

using V = __m128;  // two complex numbers (re0, im0, re1, im1)

inline V ld(const float* p) { return _mm_load_ps(p); }
inline V ldu(const float* p) { return _mm_loadu_ps(p); }
inline void st(float* p, V v) { _mm_store_ps(p, v); }
inline V add(V a, V b) { return _mm_add_ps(a, b); }
inline V sub(V a, V b) { return _mm_sub_ps(a, b); }
inline V mulr(V a, float c) { return _mm_mul_ps(a, _mm_set1_ps(c)); }
inline V fmar(V a, float c, V acc) { return _mm_add_ps(acc, _mm_mul_ps(a, _mm_set1_ps(c))); }
inline V zero(V) { return _mm_setzero_ps(); }
inline V swap_ri(V a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)); }
// i * (x + iy) = (-y, x): swap, then flip the sign of the first float.
inline V mul_i(V a) { return _mm_xor_ps(swap_ri(a), _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f)); }
// -i * (x + iy) = (y, -x): swap, then flip the sign of the second float.
inline V mul_neg_i(V a) { return _mm_xor_ps(swap_ri(a), _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f)); }
// Twiddle entry t = (c, c, c', c', -s, s, -s', s').
// Conjugate product: each lane times (c - i s).
inline V cmul_conj(V v, const float* t) {
    return add(_mm_mul_ps(v, ld(t)), swap_ri(_mm_mul_ps(v, ld(t + 4))));
}
// Direct product: each lane times (c + i s).
inline V cmul_direct(V v, const float* t) {
    return add(_mm_mul_ps(v, ld(t)), _mm_mul_ps(swap_ri(v), ld(t + 4)));
}
// Lane 0 of a and lane 0 of b / lane 1 of a and lane 1 of b.
inline V lanes0(V a, V b) { return _mm_movelh_ps(a, b); }
inline V lanes1(V a, V b) { return _mm_movehl_ps(b, a); }

#include "fft_dft.inc"

constexpr int TW = 8;  // floats per twiddle entry

// Group 0: out of place, middle stage.  x_q = src[jL + l + q n/R],
// dst[(jR + k) L + l] = y_k (c - i s) with entry k-1 of record j.
template <int R, bool INV>
void k_middle(const fft_plan*, float* dst, int m, int L, int, const float* tw, const float* src,
              int n_r) {
    const size_t s = 2 * (size_t)n_r;
    for (int j = 0; j < m; j++) {
        const float* t = tw + (size_t)j * (R - 1) * TW;
        const float* in = src + 2 * (size_t)j * L;
        float* out = dst + 2 * (size_t)j * R * L;
        for (int l = 0; l < L; l += 2) {
            V x[R], y[R];
#pragma GCC unroll 8
            for (int q = 0; q < R; q++) x[q] = ld(in + 2 * l + q * s);
            Dft<R, INV>::run(x, y);
            st(out + 2 * l, y[0]);
#pragma GCC unroll 8
            for (int k = 1; k < R; k++)
                st(out + 2 * ((size_t)k * L + l), cmul_conj(y[k], t + (k - 1) * TW));
        }
    }
}

// Group 3: out of place, last stage (m = 1): dst[kL + l] = y_k, no
// twiddles; every vector reads its R inputs before writing, so src may be
// dst.
template <int R, bool INV>
void k_last(const fft_plan*, float* dst, int, int L, int, const float*, const float* src,
            int n_r) {
    const size_t s = 2 * (size_t)n_r;
    for (int l = 0; l < L; l += 2) {
        V x[R], y[R];
#pragma GCC unroll 8
        for (int q = 0; q < R; q++) x[q] = ld(src + 2 * l + q * s);
        Dft<R, INV>::run(x, y);
#pragma GCC unroll 8
        for (int k = 0; k < R; k++) st(dst + 2 * ((size_t)k * L + l), y[k]);
    }
}

// Stores the DFT outputs of two first-stage lanes: lane 0 to out0[k],
// lane 1 to out1[k] (R even, so pairs of k make aligned vectors).
template <int R>
inline void store_two_rows(float* out0, float* out1, const V* y) {
#pragma GCC unroll 4
    for (int k = 0; k < R; k += 2) {
        st(out0 + 2 * k, lanes0(y[k], y[k + 1]));
        if (out1) st(out1 + 2 * k, lanes1(y[k], y[k + 1]));
    }
}

// One first-stage vector: lanes j and j' (x_q loaded by the caller),
// conjugate twiddles of the pair, rows jR and j'R written.
template <int R, bool INV>
inline void first_pair(V* x, const float* t, float* out0, float* out1) {
    V y[R];
    Dft<R, INV>::run(x, y);
#pragma GCC unroll 8
    for (int k = 1; k < R; k++) y[k] = cmul_conj(y[k], t + (k - 1) * TW);
    store_two_rows<R>(out0, out1, y);
}

// Group 5: out of place, first stage (L = 1), m even: lanes j, j + 1.
template <int R, bool INV>
void k_first_even(const fft_plan*, float* dst, int m, int, int, const float* tw,
                  const float* src, int n_r) {
    const size_t s = 2 * (size_t)n_r;
    for (int j = 0; j < m; j += 2) {
        V x[R];
#pragma GCC unroll 8
        for (int q = 0; q < R; q++) x[q] = ld(src + 2 * j + q * s);
        float* out = dst + 2 * (size_t)j * R;
        first_pair<R, INV>(x, tw + (size_t)(j / 2) * (R - 1) * TW, out, out + 2 * R);
    }
}

// Group 4: out of place, first stage (L = 1), m odd: (m - 1) / 2 pairs
// with unaligned loads, then the last j alone.
template <int R, bool INV>
void k_first_odd(const fft_plan*, float* dst, int m, int, int, const float* tw, const float* src,
                 int n_r) {
    const size_t s = 2 * (size_t)n_r;
    int j = 0;
    for (; j + 1 < m; j += 2) {
        V x[R];
#pragma GCC unroll 8
        for (int q = 0; q < R; q++) x[q] = ldu(src + 2 * j + q * s);
        float* out = dst + 2 * (size_t)j * R;
        first_pair<R, INV>(x, tw + (size_t)(j / 2) * (R - 1) * TW, out, out + 2 * R);
    }
    if (j == m) return;
    V x[R];
#pragma GCC unroll 8
    for (int q = 0; q < R; q++)
        x[q] = _mm_castpd_ps(_mm_load1_pd((const double*)(src + 2 * j + q * s)));
    first_pair<R, INV>(x, tw + (size_t)(j / 2) * (R - 1) * TW, dst + 2 * (size_t)j * R,
                       nullptr);
}

// Group 6: in place, first stage (L = 1): blocks of R consecutive
// elements, two blocks per vector, an odd last block alone; no twiddles.
template <int R, bool INV>
void k_inplace_first(const fft_plan*, float* data, int m, int, int, const float*, const float*,
                     int) {
    int b = 0;
    for (; b + 1 < m; b += 2) {
        float* p0 = data + 2 * (size_t)b * R;
        float* p1 = p0 + 2 * R;
        V x[R], y[R];
#pragma GCC unroll 4
        for (int q = 0; q < R; q += 2) {
            V a = ld(p0 + 2 * q), c = ld(p1 + 2 * q);
            x[q] = lanes0(a, c);
            x[q + 1] = lanes1(a, c);
        }
        Dft<R, INV>::run(x, y);
        store_two_rows<R>(p0, p1, y);
    }
    if (b < m) {
        float* p0 = data + 2 * (size_t)b * R;
        V x[R], y[R];
#pragma GCC unroll 4
        for (int q = 0; q < R; q += 2) {
            V a = ld(p0 + 2 * q);
            x[q] = lanes0(a, a);
            x[q + 1] = lanes1(a, a);
        }
        Dft<R, INV>::run(x, y);
        store_two_rows<R>(p0, nullptr, y);
    }
}

// Group 2: in place, decimation in time: in each block of RL elements,
// x_q = element l + qL times entry q-1 (direct product), then the DFT,
// y_k back to element l + kL.
template <int R, bool INV>
void k_dit(const fft_plan*, float* data, int m, int L, int, const float* tw, const float*, int) {
    for (int b = 0; b < m; b++) {
        float* blk = data + 2 * (size_t)b * R * L;
        const float* t = tw;
        for (int l = 0; l < L; l += 2, t += (R - 1) * TW) {
            V x[R], y[R];
            x[0] = ld(blk + 2 * l);
#pragma GCC unroll 8
            for (int q = 1; q < R; q++)
                x[q] = cmul_direct(ld(blk + 2 * ((size_t)q * L + l)), t + (q - 1) * TW);
            Dft<R, INV>::run(x, y);
#pragma GCC unroll 8
            for (int k = 0; k < R; k++) st(blk + 2 * ((size_t)k * L + l), y[k]);
        }
    }
}

// Group 1: in place, decimation in frequency: the DFT first, then y_k
// (k >= 1) times entry k-1 (conjugate product).
template <int R, bool INV>
void k_dif(const fft_plan*, float* data, int m, int L, int, const float* tw, const float*, int) {
    for (int b = 0; b < m; b++) {
        float* blk = data + 2 * (size_t)b * R * L;
        const float* t = tw;
        for (int l = 0; l < L; l += 2, t += (R - 1) * TW) {
            V x[R], y[R];
#pragma GCC unroll 8
            for (int q = 0; q < R; q++) x[q] = ld(blk + 2 * ((size_t)q * L + l));
            Dft<R, INV>::run(x, y);
            st(blk + 2 * l, y[0]);
#pragma GCC unroll 8
            for (int k = 1; k < R; k++)
                st(blk + 2 * ((size_t)k * L + l), cmul_conj(y[k], t + (k - 1) * TW));
        }
    }
}

#define ZQ_FFT_GROUP(Name, fn)                       \
    template <int R, bool INV>                       \
    struct Name {                                    \
        static constexpr fft_kernel* f = fn<R, INV>; \
    };
ZQ_FFT_GROUP(GMiddle, k_middle)
ZQ_FFT_GROUP(GDif, k_dif)
ZQ_FFT_GROUP(GDit, k_dit)
ZQ_FFT_GROUP(GLast, k_last)
ZQ_FFT_GROUP(GFirstOdd, k_first_odd)
ZQ_FFT_GROUP(GFirstEven, k_first_even)
ZQ_FFT_GROUP(GInplaceFirst, k_inplace_first)
#undef ZQ_FFT_GROUP

}  // namespace

// A group's 16 slots: 7 h + code.  The radix-2 kernel fills both
// directions (the radix-2 DFT has no direction).
#define ZQ_ALL_RADICES(K)                                                                   \
    {nullptr,        K<8, false>::f, K<4, false>::f, K<2, false>::f, K<3, false>::f,       \
     K<5, false>::f, K<7, false>::f, nullptr,        K<8, true>::f,  K<4, true>::f,        \
     K<2, false>::f, K<3, true>::f,  K<5, true>::f,  K<7, true>::f,  nullptr,       nullptr}
#define ZQ_POWERS_OF_TWO(K)                                                                 \
    {nullptr, K<8, false>::f, K<4, false>::f, K<2, false>::f, nullptr, nullptr, nullptr,  \
     nullptr, K<8, true>::f,  K<4, true>::f,  K<2, false>::f, nullptr, nullptr, nullptr,  \
     nullptr, nullptr}

fft_kernel* const fft_kernels[FFT_N_GROUPS][FFT_N_SLOTS] = {
    ZQ_ALL_RADICES(GMiddle),      ZQ_ALL_RADICES(GDif),          ZQ_ALL_RADICES(GDit),
    ZQ_ALL_RADICES(GLast),        ZQ_POWERS_OF_TWO(GFirstOdd),   ZQ_POWERS_OF_TWO(GFirstEven),
    ZQ_POWERS_OF_TWO(GInplaceFirst),
};

const int fft_radix_table[8] = {0, 8, 4, 2, 3, 5, 7, 0};

int fft_radix_code(int radix) {
    for (int c = 1; c < 7; c++)
        if (fft_radix_table[c] == radix) return c;
    return 0;
}

static int simd_limit = -1;

// The widest kernels the processor runs, no wider than the tensor library's
// instruction set (so that WZ_ISA and a forced table choose these too).
int fft_get_simd(void) {
    static const int best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"))
            return (int)FFT_SIMD_AVX512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return (int)FFT_SIMD_AVX2;
        return (int)FFT_SIMD_SSE;
    }();
    const wz::Isa isa = wz::current_isa();
    const int library = isa >= wz::Isa::avx512 ? FFT_SIMD_AVX512 : isa == wz::Isa::avx2 ? FFT_SIMD_AVX2 : FFT_SIMD_SSE;
    const int level = std::min(best, library);
    return simd_limit >= 0 && simd_limit < level ? simd_limit : level;
}

void fft_set_simd(int level) { simd_limit = level; }
