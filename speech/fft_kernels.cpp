// fft_kernels: butterfly kernels of every radix, direction and stage kind.
//
// Each kernel is one instantiation of a template over the radix R and the
// direction INV: a radix-R DFT on SSE vectors of two complex numbers
// (Dft<R, INV>), wrapped in the loop of its group with the group's twiddle
// product.  The DFT constants are the exact cosines and sines rounded to
// float; no kernel divides or calls a trigonometric function.
#include "fft_kernels.h"

#include <immintrin.h>

namespace {

using V = __m128;  // two complex numbers (re0, im0, re1, im1)

inline V ld(const float* p) { return _mm_load_ps(p); }
inline V ldu(const float* p) { return _mm_loadu_ps(p); }
inline void st(float* p, V v) { _mm_store_ps(p, v); }
inline V add(V a, V b) { return _mm_add_ps(a, b); }
inline V sub(V a, V b) { return _mm_sub_ps(a, b); }
inline V mulr(V a, float c) { return _mm_mul_ps(a, _mm_set1_ps(c)); }
inline V swap_ri(V a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)); }
// i * (x + iy) = (-y, x): swap, then flip the sign of the first float.
inline V mul_i(V a) { return _mm_xor_ps(swap_ri(a), _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f)); }
// -i * (x + iy) = (y, -x): swap, then flip the sign of the second float.
inline V mul_neg_i(V a) { return _mm_xor_ps(swap_ri(a), _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f)); }
// Rotation by -i (forward) or +i (inverse).
template <bool INV>
inline V rot(V a) {
    return INV ? mul_i(a) : mul_neg_i(a);
}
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

// cos(2 pi j / r) and sin(2 pi j / r) for the odd radices, j = 0 .. r-1.
template <int R>
struct Trig;
template <>
struct Trig<3> {
    static constexpr float c[3] = {1.0f, -0.5f, -0.5f};
    static constexpr float s[3] = {0.0f, 0.8660254f, -0.8660254f};
};
template <>
struct Trig<5> {
    static constexpr float c[5] = {1.0f, 0.309017f, -0.809017f, -0.809017f, 0.309017f};
    static constexpr float s[5] = {0.0f, 0.95105654f, 0.58778524f, -0.58778524f, -0.95105654f};
};
template <>
struct Trig<7> {
    static constexpr float c[7] = {1.0f,         0.6234898f,   -0.22252093f, -0.90096885f,
                                   -0.90096885f, -0.22252093f, 0.6234898f};
    static constexpr float s[7] = {0.0f,        0.7818315f,  0.9749279f, 0.43388373f,
                                   -0.43388373f, -0.9749279f, -0.7818315f};
};

// y = radix-R DFT of x: forward y_k = sum_q x_q e^(-2 pi i qk/R), inverse
// with +i.
template <int R, bool INV>
struct Dft {
    // Odd radices: symmetric sums p_q = x_q + x_(R-q), differences
    // d_q = x_q - x_(R-q); y_k = A_k -+ i B_k, y_(R-k) = A_k +- i B_k.
    static inline void run(const V* x, V* y) {
        constexpr int H = R / 2;
        V p[H + 1], d[H + 1];
        V sum = x[0];
#pragma GCC unroll 4
        for (int q = 1; q <= H; q++) {
            p[q] = add(x[q], x[R - q]);
            d[q] = sub(x[q], x[R - q]);
            sum = add(sum, p[q]);
        }
        y[0] = sum;
#pragma GCC unroll 4
        for (int k = 1; k <= H; k++) {
            V a = x[0], b = _mm_setzero_ps();
#pragma GCC unroll 4
            for (int q = 1; q <= H; q++) {
                a = add(a, mulr(p[q], Trig<R>::c[(q * k) % R]));
                b = add(b, mulr(d[q], Trig<R>::s[(q * k) % R]));
            }
            V ib = rot<INV>(b);  // -i b forward, +i b inverse
            y[k] = add(a, ib);
            y[R - k] = sub(a, ib);
        }
    }
};

template <bool INV>
struct Dft<2, INV> {
    static inline void run(const V* x, V* y) {
        y[0] = add(x[0], x[1]);
        y[1] = sub(x[0], x[1]);
    }
};

template <bool INV>
struct Dft<4, INV> {
    static inline void run(const V* x, V* y) {
        V a0 = add(x[0], x[2]), a1 = sub(x[0], x[2]);
        V b0 = add(x[1], x[3]), b1 = rot<INV>(sub(x[1], x[3]));
        y[0] = add(a0, b0);
        y[2] = sub(a0, b0);
        y[1] = add(a1, b1);
        y[3] = sub(a1, b1);
    }
};

template <bool INV>
struct Dft<8, INV> {
    static inline void run(const V* x, V* y) {
        const V ev[4] = {x[0], x[2], x[4], x[6]};
        const V od[4] = {x[1], x[3], x[5], x[7]};
        V e[4], o[4];
        Dft<4, INV>::run(ev, e);
        Dft<4, INV>::run(od, o);
        constexpr float h = 0.70710677f;
        // w8^1 o1 and w8^3 o3: (1 -+ i) h and (-1 -+ i) h.
        V r1 = rot<INV>(o[1]);
        V w1 = mulr(add(o[1], r1), h);
        V w2 = rot<INV>(o[2]);
        V r3 = rot<INV>(o[3]);
        V w3 = mulr(sub(r3, o[3]), h);
        y[0] = add(e[0], o[0]);
        y[4] = sub(e[0], o[0]);
        y[1] = add(e[1], w1);
        y[5] = sub(e[1], w1);
        y[2] = add(e[2], w2);
        y[6] = sub(e[2], w2);
        y[3] = add(e[3], w3);
        y[7] = sub(e[3], w3);
    }
};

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
