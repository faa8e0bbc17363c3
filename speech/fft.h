// fft: single-precision complex FFT for even sizes n = 2^a * 3^b * 5^c * 7^d.
//
// A plan is made once for a size and a mode and run many times:
//
//   fft_plan* p = fft_init(400, FFT_OUT_OF_PLACE);          // forward
//   fft_exec(p, out, in, nullptr);                           // in is scratch
//   fft_free(p);
//
// A complex number is two floats, real part first; an array of n complex
// numbers is 2n floats and must be aligned to 16 bytes (wz_malloc gives 64).
//
// Modes:
// * out of place (FFT_OUT_OF_PLACE): self-sorting, natural order in and out,
//   ping-ponging between the arrays; fft_exec runs it.
// * in place: a decimation-in-time pass (fft_exec_inplace) taking
//   digit-reversed input and a decimation-in-frequency pass
//   (fft_exec_inplace_reverse) giving digit-reversed output; the
//   permutation functions reorder between natural and digit-reversed order.
//
// Directions: forward is X_k = sum_j x_j e^(-2 pi i jk/n), inverse the same
// with +i and no scaling.  An out-of-place plan is forward unless
// FFT_INVERSE is set.  In an in-place plan without FFT_INVERSE the
// decimation-in-time pass is forward and the decimation-in-frequency pass
// inverse; FFT_INVERSE swaps them.
//
// Stages have radix 8, 4, 2, 3, 5 or 7 and run the butterfly kernels of
// fft_kernels.h: two complex numbers per SSE vector, or, in out-of-place
// plans on CPUs with AVX2 or AVX-512, the same stages on four or eight.
// All heap memory comes from libwz's allocator.  A plan is read-only once
// made: threads may run one plan at the same time on their own arrays.
#pragma once

#include <cstdint>

// Flags of fft_init.
enum {
    FFT_INVERSE = 1,        // bit 0: direction
    FFT_OUT_OF_PLACE = 2,   // bit 1: self-sorting out-of-place mode (else in place)
    FFT_KEEP_TWIDDLES = 4,  // bit 2: keep the full twiddle table in the plan
    FFT_PERM32 = 8,         // bit 3: 32-bit permutation table (set when n >= 65536)
};

enum { FFT_MAX_STAGES = 64 };

struct fft_plan;

// One stage: (plan, dst, m, L, r, twiddles, src, n / r) for the
// out-of-place kernels, (plan, data, m, L, r, twiddles, null, 0) for the
// in-place ones.  L is the product of the earlier stages' radices and
// m = n / (L * r).  Arrays are interleaved complex floats.
typedef void fft_kernel(const fft_plan* plan, float* dst, int m, int L, int r,
                        const float* twiddles, const float* src, int n_r);

struct fft_plan {
    float* twiddles;          // full table, n complex, or null (FFT_KEEP_TWIDDLES)
    float* stage_twiddles;    // the expanded twiddles of all stages, one block
    uint16_t* perm16;         // digit-reversal table (in place, 16-bit) or null
    uint32_t* perm32;         // digit-reversal table (in place, 32-bit) or null
    int32_t n;
    int32_t sign;             // flag bit 0 XOR flag bit 1
    int32_t out_of_place;     // flag bit 1
    int32_t radix[FFT_MAX_STAGES];
    const float* stage_twiddle_ptr[FFT_MAX_STAGES];
    fft_kernel* kernel_a[FFT_MAX_STAGES];  // in place: decimation in time
    fft_kernel* kernel_b[FFT_MAX_STAGES];  // out of place; in place: decimation in frequency
    int32_t n_stages;
    // Out of place: per stage, a kernel of the same stage on wider vectors
    // (AVX2 or AVX-512, chosen from the CPU's features when the plan is
    // made), which fft_exec runs instead of kernel_b with wide_twiddle_ptr;
    // null where none fits.
    fft_kernel* kernel_wide[FFT_MAX_STAGES];
    const float* wide_twiddle_ptr[FFT_MAX_STAGES];
    float* wide_twiddles;     // the stages' twiddles in the wide kernels' layout, or null
};

// A plan, or null when n < 2, n is odd, n has a prime factor above 7 or
// flags has bits other than the four above.
fft_plan* fft_init(int n, int flags);

// Runs an out-of-place plan: out = FFT(in).  in and out are different
// arrays of n complex numbers.  With a work array (n complex) in is left
// unchanged; without one in serves as scratch and is overwritten.
// Returns 0, or -1 (nothing done) for a null plan or array, an in-place
// plan, in equal to out or work, or an array not aligned to 16 bytes.
int fft_exec(const fft_plan* plan, float* out, float* in, float* work);

// The in-place passes (in-place plans only): decimation in time, stages in
// order (digit-reversed input, natural output); decimation in frequency,
// stages from last to first (natural input, digit-reversed output).
// Return 0, or -1 for a null plan or array, an out-of-place plan or an
// array not aligned to 16 bytes.
int fft_exec_inplace(const fft_plan* plan, float* data);
int fft_exec_inplace_reverse(const fft_plan* plan, float* data);

// dst[perm[i]] = src[i] / dst[i] = src[perm[i]] for i < n (complex
// elements), with the plan's digit-reversal table.  Return n, or -1 for a
// null argument, a plan without a table, dst equal to src, or an array not
// aligned to 16 bytes.
int fft_permute_scatter(const fft_plan* plan, float* dst, const float* src);
int fft_permute_gather(const fft_plan* plan, float* dst, const float* src);

// The plan's tables, or null.
const uint16_t* fft_get_perm16(const fft_plan* plan);
const uint32_t* fft_get_perm32(const fft_plan* plan);
const float* fft_get_twiddles(const fft_plan* plan);

// Frees the plan and its tables (null allowed).
void fft_free(fft_plan* plan);
