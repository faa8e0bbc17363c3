// fft_kernels: the butterfly kernels of the FFT stages.
//
// Every kernel is a radix-r DFT (r = 2, 3, 4, 5, 7 or 8) over vectors of
// two complex numbers combined with the multiplication by precomputed
// twiddle factors.  A twiddle entry has 8 floats (c, c, c', c', -s, s,
// -s', s') for the two lanes of a vector; a stage has one entry per output
// k = 1 .. r-1 for each pair of lanes.
//
// fft_kernels[group][7 * h + code]: code is the radix code (1 -> 8, 2 -> 4,
// 3 -> 2, 4 -> 3, 5 -> 5, 6 -> 7), h = 0 forward, 1 inverse; slots 0, 7, 14
// and 15 are empty, as are the radices a group does not have.
#pragma once

#include "fft.h"

enum {
    FFT_GROUP_MIDDLE = 0,      // out of place, middle stage
    FFT_GROUP_DIF = 1,         // in place, decimation in frequency (DFT, then twiddles)
    FFT_GROUP_DIT = 2,         // in place, decimation in time (twiddles, then DFT)
    FFT_GROUP_LAST = 3,        // out of place, last stage (m = 1, no twiddles; src may be dst)
    FFT_GROUP_FIRST_ODD = 4,   // out of place, first stage (L = 1), m odd: radix 8, 4, 2
    FFT_GROUP_FIRST_EVEN = 5,  // out of place, first stage (L = 1), m even: radix 8, 4, 2
    FFT_GROUP_INPLACE_FIRST = 6,  // in place, first stage (L = 1, no twiddles): radix 8, 4, 2
    FFT_N_GROUPS = 7,
    FFT_N_SLOTS = 16,
};

// Radix of a radix code (0 for code 0 or out of range).
extern const int fft_radix_table[8];
// The radix code of a radix, 0 when it is not one.
int fft_radix_code(int radix);

extern fft_kernel* const fft_kernels[FFT_N_GROUPS][FFT_N_SLOTS];

// Wide out-of-place kernels (fft_kernels_avx2.cpp, fft_kernels_avx512.cpp)
// on vectors of K complex numbers (4 or 8), by kind:
// * FFT_WIDE_MIDDLE (L a multiple of K) and FFT_WIDE_LAST (m = 1, L a
//   multiple of K) read the stage's two-lane twiddle entries;
// * FFT_WIDE_FIRST (L = 1, m >= K) and FFT_WIDE_MIDDLE_L2 (L = 2, m >= K/2)
//   read the wide layout of fft_wide_twiddles.
// Only callable when the CPU has the instruction set.
enum { FFT_WIDE_MIDDLE = 1, FFT_WIDE_MIDDLE_L2 = 2, FFT_WIDE_LAST = 3, FFT_WIDE_FIRST = 4 };
fft_kernel* fft_wide_kernel_avx2(int kind, int radix, int inverse);
fft_kernel* fft_wide_kernel_avx512(int kind, int radix, int inverse);

// Vector widths plans may use.
enum { FFT_SIMD_SSE = 0, FFT_SIMD_AVX2 = 1, FFT_SIMD_AVX512 = 2 };
// The widest the CPU has (AVX2 needs FMA; AVX-512 needs F and DQ) and the
// tensor library's instruction set allows, or the lower limit set by
// fft_set_simd.
int fft_get_simd(void);
// Limits plans made afterwards to the given width (tests run every path on
// one machine); -1 lifts the limit.
void fft_set_simd(int level);
