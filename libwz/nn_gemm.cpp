// Matrix-product building block of the network kernels, element access and
// the instruction-set dispatch.
//
// gemm_f32 walks C in panels of NR columns and tiles of MR rows; every
// element of C is the same chain of fused multiply-adds over k = 0..K-1
// whatever the tile it falls in, so results do not depend on tiling.
#include "nn_kernels.h"
#include "wz_impl.h"

// GCC 12 reports its own AVX-512 headers' placeholder operands as
// uninitialised when they are inlined into target-attribute functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

namespace wz::nn {

// Runs the tasks one after another on the calling thread, in index order. With n of zero or less
// nothing runs.
void serial_for(int64_t n, const Task& task) {
    for (int64_t i = 0; i < n; ++i) task(i);
}

// ---------------------------------------------------------------------------
// Element formats.

static float f16_to_f32(uint16_t h) {
    // The sign moves from bit 15 to bit 31. Working on bits rather than arithmetic keeps negative
    // zero and NaN payloads.
    uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t man = h & 0x3ff;
    uint32_t bits;
    if (exp == 0) {
        if (man == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // Shifts the leading one up to bit 10, the place of the implicit one, with e ending at
            // the number of shifts less one. For h = 0x0001 there are ten shifts, so e = 9 and the
            // exponent field is 127 - 15 - 9 = 103, which is 2^-24.
            int e = -1;
            do {
                ++e;
                man <<= 1;
            } while (!(man & 0x400));
            bits = sign | uint32_t(127 - 15 - e) << 23 | (man & 0x3ff) << 13;
        }
    } else if (exp == 31) {
        // Infinity has a zero mantissa and stays infinity; a NaN keeps its non-zero mantissa bits,
        // moved up by 13, and so stays a NaN.
        bits = sign | 0x7f800000u | man << 13;
    } else {
        // Moves the exponent from bias 15 to bias 127. For h = 0x3c00 the field 15 becomes 127 and
        // the result is 1.0.
        bits = sign | (exp + 127 - 15) << 23 | man << 13;
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Rounds to nearest, ties to even, in integer arithmetic. The range tests run from the top down on
// the bits without the sign, which order like the magnitudes, so each later branch can rely on the
// limits set before it.
static uint16_t f32_to_f16(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    uint32_t sign = (x >> 16) & 0x8000;
    uint32_t ax = x & 0x7fffffffu;
    // Each NaN becomes 0x7e00 plus its sign and the payload is dropped; store_f16_256 has to give
    // the same bits.
    if (ax >= 0x7f800000u) return uint16_t(sign | 0x7c00 | (ax > 0x7f800000u ? 0x200 : 0));
    // 0x477ff000 is 65520, halfway between the largest f16 value, 65504, and 65536. The tie goes
    // to infinity, so the test includes equality.
    if (ax >= 0x477ff000u) return uint16_t(sign | 0x7c00);  // rounds to infinity
    if (ax < 0x38800000u) {  // subnormal or zero in f16
        // 0x33000000 is 2^-25, half of the smallest f16 subnormal. Anything below it rounds to a
        // zero of the same sign; the value itself goes on and the tie rule below also makes it
        // zero.
        if (ax < 0x33000000u) return uint16_t(sign);
        // Makes the implicit one explicit, since a subnormal f16 has none and the bit must be
        // shifted along with the rest.
        uint32_t man = (ax & 0x7fffff) | 0x800000;
        // The shift leaves the mantissa in units of 2^-24. For 2^-24 itself the exponent field is
        // 103, the shift is 23 and r = 1.
        int shift = 126 - int(ax >> 23);  // 14..24
        uint32_t half = 1u << (shift - 1 + 0);
        uint32_t r = man >> shift;
        uint32_t rem = man & ((1u << shift) - 1);
        // Rounding up from 0x3ff gives 0x400, which is the encoding of the smallest normal f16, so
        // the carry needs no special case.
        if (rem > half || (rem == half && (r & 1))) ++r;
        return uint16_t(sign | r);
    }
    // Takes 112, the difference of the two biases, off the exponent field. 1.0 is 0x3f800000,
    // which becomes 0x07800000 and, after the shift by 13, 0x3c00.
    uint32_t r = ax - 0x38000000u;  // rebias exponent
    uint32_t out = r >> 13;
    uint32_t rem = r & 0x1fff;
    // A carry out of the mantissa runs into the exponent and gives the next power of two, as it
    // should. It cannot reach infinity here, because values from 65520 up have already returned.
    if (rem > 0x1000 || (rem == 0x1000 && (out & 1))) ++out;
    return uint16_t(sign | out);
}

static float bf16_to_f32(uint16_t h) {
    uint32_t bits = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

static uint16_t f32_to_bf16(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    // NaNs must leave before the rounding below: adding to 0x7fffffff would carry into the sign
    // bit and give a zero. The 0x40 bit also keeps a NaN whose payload sits only in the low half
    // from turning into infinity.
    if ((x & 0x7fffffffu) > 0x7f800000u) return uint16_t((x >> 16) | 0x40);  // quiet NaN
    // Rounds to nearest even by adding just under half, plus one if the lowest kept bit is odd.
    // The tie 0x3f808000 stays at 0x3f80, while the tie 0x3f818000 goes up to 0x3f82. The largest
    // finite f32 carries into 0x7f80, infinity.
    x += 0x7fff + ((x >> 16) & 1);
    return uint16_t(x >> 16);
}

size_t elem_size(Elem e) { return e == Elem::f32 ? 4 : 2; }

// The index i counts elements of format e, not bytes, so base must point to storage of that
// format.
float load_elem(Elem e, const void* base, int64_t i) {
    switch (e) {
        case Elem::f32: return static_cast<const float*>(base)[i];
        case Elem::bf16: return bf16_to_f32(static_cast<const uint16_t*>(base)[i]);
        case Elem::f16: return f16_to_f32(static_cast<const uint16_t*>(base)[i]);
    }
    return 0.0f;
}

void store_elem(Elem e, void* base, int64_t i, float v) {
    switch (e) {
        case Elem::f32: static_cast<float*>(base)[i] = v; break;
        case Elem::bf16: static_cast<uint16_t*>(base)[i] = f32_to_bf16(v); break;
        case Elem::f16: static_cast<uint16_t*>(base)[i] = f32_to_f16(v); break;
    }
}

// Exact: every f16 value is an f32 value.
__attribute__((target("avx,f16c"))) static void load_f16_f16c(const uint16_t* s, float* d, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(d + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
    // The last n % 8 values go one by one, so nothing past s[n - 1] is read or past d[n - 1]
    // written.
    for (; i < n; ++i) d[i] = f16_to_f32(s[i]);
}

__attribute__((target("avx512f"))) static void load_f16_512(const uint16_t* s, float* d, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(d + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i))));
    for (; i < n; ++i) d[i] = f16_to_f32(s[i]);
}

// bf16 is the high half of an f32: widen and shift.
__attribute__((target("avx512f"))) static void load_bf16_512(const uint16_t* s, float* d, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // After zero extension and the shift by 16 each lane has the bf16 bits on top and a zero
        // low half, the same bits as bf16_to_f32 builds.
        const __m512i w = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
        _mm512_storeu_ps(d + i, _mm512_castsi512_ps(_mm512_slli_epi32(w, 16)));
    }
    for (; i < n; ++i) d[i] = bf16_to_f32(s[i]);
}

__attribute__((target("avx2"))) static void load_bf16_256(const uint16_t* s, float* d, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
        _mm256_storeu_ps(d + i, _mm256_castsi256_ps(_mm256_slli_epi32(w, 16)));
    }
    for (; i < n; ++i) d[i] = bf16_to_f32(s[i]);
}

// f32 to f16 as f32_to_f16, eight values at a time: the F16C conversion
// rounds alike (to nearest even, subnormals kept, overflow to infinity);
// NaNs become the quiet NaN of their sign first, as f32_to_f16 makes them
// (the instruction would keep their payload).
__attribute__((target("avx2,f16c"))) static void store_f16_256(const float* s, uint16_t* d, int64_t n) {
    const __m256 sign = _mm256_set1_ps(-0.0f), qnan = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fc00000));
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(s + i);
        // Only a NaN compares unordered with itself, so the mask picks just those lanes and
        // replaces them with 0x7fc00000 plus their sign. The conversion then yields 0x7e00 plus
        // the sign, matching the scalar tail.
        v = _mm256_blendv_ps(v, _mm256_or_ps(_mm256_and_ps(v, sign), qnan), _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < n; ++i) d[i] = f32_to_f16(s[i]);
}

// Every conversion here is exact, so the instruction set changes only the
// speed; a forced scalar set still takes the scalar loops, for the tests.
void load_row(Elem e, const void* src, int64_t stride, float* dst, int64_t n) {
    // The stride counts elements and applies to src alone; dst is filled densely. The dense f32
    // case is a plain copy, so the two ranges must not overlap.
    if (e == Elem::f32) {
        const float* s = static_cast<const float*>(src);
        if (stride == 1) {
            std::memcpy(dst, s, size_t(n) * 4);
        } else {
            for (int64_t i = 0; i < n; ++i) dst[i] = s[i * stride];
        }
        return;
    }
    const uint16_t* s = static_cast<const uint16_t*>(src);
    // The vector loaders read neighbouring elements, so any stride other than 1 is forced onto the
    // scalar loops, whatever the processor offers.
    const Isa isa = stride == 1 ? current_isa() : Isa::scalar;
    if (e == Elem::bf16) {
        if (isa == Isa::avx512) {
            load_bf16_512(s, dst, n);
        } else if (isa == Isa::avx2) {
            load_bf16_256(s, dst, n);
        } else {
            for (int64_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(s[i * stride]);
        }
    } else if (isa == Isa::avx512) {
        load_f16_512(s, dst, n);
    } else if (isa == Isa::avx2) {  // the AVX2 table implies F16C
        load_f16_f16c(s, dst, n);
    } else {
        for (int64_t i = 0; i < n; ++i) dst[i] = f16_to_f32(s[i * stride]);
    }
}

void store_row(Elem e, void* dst, int64_t stride, const float* src, int64_t n) {
    // Mirror of load_row: src is dense and the stride, in elements, applies to dst. Elements
    // between the strides are left as they were.
    if (e == Elem::f32) {
        float* d = static_cast<float*>(dst);
        if (stride == 1) {
            std::memcpy(d, src, size_t(n) * 4);
        } else {
            for (int64_t i = 0; i < n; ++i) d[i * stride] = src[i];
        }
        return;
    }
    uint16_t* d = static_cast<uint16_t*>(dst);
    // The AVX2 forms serve the AVX-512 table too: the same bits as the
    // scalar conversions.
    const bool vec = stride == 1 && current_isa() >= Isa::avx2;
    // The vector forms write adjacent elements, which is why vec also asks for a stride of 1; the
    // loops below handle the other strides and the scalar set.
    if (e == Elem::bf16) {
        if (vec) return wz_f32_row_to_bf16(src, d, n);
        for (int64_t i = 0; i < n; ++i) d[i * stride] = f32_to_bf16(src[i]);
    } else {
        if (vec) return store_f16_256(src, d, n);
        for (int64_t i = 0; i < n; ++i) d[i * stride] = f32_to_f16(src[i]);
    }
}

// ---------------------------------------------------------------------------
// Micro-kernels: C[m x nn] (+)= A[m x K] * B[K x nn] for m <= MR, nn <= NR.

static void mk_scalar(int64_t m, int64_t nn, int64_t K, const float* A, int64_t lda,
                      const float* B, int64_t ldb, float* C, int64_t ldc, bool acc) {
    for (int64_t i = 0; i < m; ++i) {
        for (int64_t j = 0; j < nn; ++j) {
            // The sum starts at zero even when accumulating, and the old C is added once at the
            // end. The vector kernels follow the same order; starting from C instead would round
            // differently.
            float s = 0.0f;
            // std::fma rounds once per step, like the vector fmadd instructions. A separate
            // multiply and add could change the last bits and break the match between kernels.
            for (int64_t k = 0; k < K; ++k) s = std::fma(A[i * lda + k], B[k * ldb + j], s);
            // Without acc the old value is not read, so C may be uninitialised.
            C[i * ldc + j] = acc ? C[i * ldc + j] + s : s;
        }
    }
}

// Computes exactly MR rows by up to NH vectors of 16 columns, holding the whole tile in local
// vectors until all K steps are done. At 12 x 2 that is 24 accumulators plus two vectors of B and
// one broadcast, 27 of the 32 registers.
template <int MR, int NH>
__attribute__((target("avx512f"))) static void mk512(int64_t nn, int64_t K, const float* A,
                                                      int64_t lda, const float* B, int64_t ldb,
                                                      float* C, int64_t ldc, bool acc) {
    __m512 c[MR][NH];
    #pragma GCC unroll 16
    for (int i = 0; i < MR; ++i)
        #pragma GCC unroll 16
        for (int h = 0; h < NH; ++h) c[i][h] = _mm512_setzero_ps();
    __mmask16 mask[NH];
    #pragma GCC unroll 16
    for (int h = 0; h < NH; ++h) {
        int64_t left = nn - 16 * h;
        // Marks the columns in use. For nn = 20 the masks are 0xffff and 0x000f. The shift needs
        // left >= 0, so NH must not be larger than nn calls for; gemm_f32 uses two vectors only
        // when nn > 16.
        mask[h] = left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
    }
    const float* a[MR];
    #pragma GCC unroll 16
    for (int i = 0; i < MR; ++i) a[i] = A + i * lda;
    for (int64_t k = 0; k < K; ++k) {
        __m512 b[NH];
        #pragma GCC unroll 16
        // Lanes outside the mask are zero and their memory is not touched, so a narrow panel may
        // end right at the end of B.
        for (int h = 0; h < NH; ++h) b[h] = _mm512_maskz_loadu_ps(mask[h], B + k * ldb + 16 * h);
        #pragma GCC unroll 16
        for (int i = 0; i < MR; ++i) {
            // Each element of A is spread over all lanes and multiplied by row k of B, so one step
            // of k updates every column of the tile row.
            __m512 av = _mm512_set1_ps(a[i][k]);
            #pragma GCC unroll 16
            for (int h = 0; h < NH; ++h) c[i][h] = _mm512_fmadd_ps(av, b[h], c[i][h]);
        }
    }
    #pragma GCC unroll 16
    for (int i = 0; i < MR; ++i) {
        #pragma GCC unroll 16
        for (int h = 0; h < NH; ++h) {
            float* p = C + i * ldc + 16 * h;
            __m512 r = c[i][h];
            if (acc) r = _mm512_add_ps(_mm512_maskz_loadu_ps(mask[h], p), r);
            // Columns past nn keep their contents, since the memory beside a narrow tile may not
            // belong to C.
            _mm512_mask_storeu_ps(p, mask[h], r);
        }
    }
}

// The same scheme as mk512 with 8 lanes. At 6 x 2 it needs 12 accumulators, two vectors of B and
// one broadcast, 15 of the 16 registers, which is why its tiles are smaller.
template <int MR, int NH>
__attribute__((target("avx2,fma"))) static void mk256(int64_t nn, int64_t K, const float* A,
                                                       int64_t lda, const float* B, int64_t ldb,
                                                       float* C, int64_t ldc, bool acc) {
    __m256 c[MR][NH];
    #pragma GCC unroll 16
    for (int i = 0; i < MR; ++i)
        #pragma GCC unroll 16
        for (int h = 0; h < NH; ++h) c[i][h] = _mm256_setzero_ps();
    __m256i mask[NH];
    #pragma GCC unroll 16
    for (int h = 0; h < NH; ++h) {
        int64_t left = nn - 8 * h;
        alignas(32) int32_t mv[8];
        #pragma GCC unroll 16
        // AVX2 masked moves look at the top bit of each 32-bit lane, so -1 selects and 0 skips.
        // For nn = 11 the first mask is full and the second selects lanes 0 to 2.
        for (int j = 0; j < 8; ++j) mv[j] = j < left ? -1 : 0;
        mask[h] = _mm256_load_si256(reinterpret_cast<const __m256i*>(mv));
    }
    const float* a[MR];
    #pragma GCC unroll 16
    for (int i = 0; i < MR; ++i) a[i] = A + i * lda;
    for (int64_t k = 0; k < K; ++k) {
        __m256 b[NH];
        #pragma GCC unroll 16
        for (int h = 0; h < NH; ++h) b[h] = _mm256_maskload_ps(B + k * ldb + 8 * h, mask[h]);
        #pragma GCC unroll 16
        for (int i = 0; i < MR; ++i) {
            __m256 av = _mm256_broadcast_ss(a[i] + k);
            #pragma GCC unroll 16
            for (int h = 0; h < NH; ++h) c[i][h] = _mm256_fmadd_ps(av, b[h], c[i][h]);
        }
    }
    #pragma GCC unroll 16
    for (int i = 0; i < MR; ++i) {
        #pragma GCC unroll 16
        for (int h = 0; h < NH; ++h) {
            float* p = C + i * ldc + 8 * h;
            __m256 r = c[i][h];
            // C is read only when accumulating, and only in the selected lanes.
            if (acc) r = _mm256_add_ps(_mm256_maskload_ps(p, mask[h]), r);
            _mm256_maskstore_ps(p, mask[h], r);
        }
    }
}

using MkFn = void (*)(int64_t, int64_t, const float*, int64_t, const float*, int64_t, float*,
                      int64_t, bool);

// Expands 0..count-1 into kernels for 1..count rows, as the row count is a template argument but m
// is known only at run time. m must lie in that range; entry m - 1 handles exactly m rows.
template <int NH, int... MR>
static constexpr MkFn table512(int m, std::integer_sequence<int, MR...>) {
    constexpr MkFn t[] = {mk512<MR + 1, NH>...};
    return t[m - 1];
}
template <int NH, int... MR>
static constexpr MkFn table256(int m, std::integer_sequence<int, MR...>) {
    constexpr MkFn t[] = {mk256<MR + 1, NH>...};
    return t[m - 1];
}

// The panel width is two vectors, as the dispatch in gemm_f32 knows kernels of one or two vectors
// only. Changing the width means changing that choice as well; the row count also sets the length
// of the kernel table.
constexpr int kMr512 = 12, kNr512 = 32;
constexpr int kMr256 = 6, kNr256 = 16;

// Caps the library-wide choice at avx512, so the branches in this namespace need to know no higher
// set. The comparison relies on the order of the Isa enumerators.
Isa current_isa() { return std::min(wz::current_isa(), Isa::avx512); }

// Matrices are row-major and lda, ldb and ldc count elements between rows. C must not overlap A or
// B, because finished tiles are stored while later ones still read the inputs. With AVX-512, M =
// 14 and N = 40 give panels of 32 and 8 columns, each cut into tiles of 12 and 2 rows.
void gemm_f32(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, const float* B,
              int64_t ldb, float* C, int64_t ldc, bool accumulate) {
    if (M <= 0 || N <= 0) return;
    // An empty sum is zero: C is cleared, or left alone when accumulating. Clearing goes row by
    // row because ldc may be larger than N, and the gap must not be written.
    if (K <= 0) {
        if (!accumulate)
            for (int64_t i = 0; i < M; ++i) std::memset(C + i * ldc, 0, size_t(N) * 4);
        return;
    }
    // Read once, so that all tiles of one product use the same kernels.
    Isa isa = current_isa();
    if (isa == Isa::avx512) {
        for (int64_t j = 0; j < N; j += kNr512) {
            int64_t nn = std::min<int64_t>(kNr512, N - j);
            for (int64_t i = 0; i < M; i += kMr512) {
                int m = int(std::min<int64_t>(kMr512, M - i));
                // A panel of at most 16 columns takes the one-vector kernel, which keeps every
                // lane count in the mask set-up at one or more.
                MkFn f = nn > 16 ? table512<2>(m, std::make_integer_sequence<int, kMr512>())
                                 : table512<1>(m, std::make_integer_sequence<int, kMr512>());
                f(nn, K, A + i * lda, lda, B + j, ldb, C + i * ldc + j, ldc, accumulate);
            }
        }
    } else if (isa == Isa::avx2) {
        for (int64_t j = 0; j < N; j += kNr256) {
            int64_t nn = std::min<int64_t>(kNr256, N - j);
            for (int64_t i = 0; i < M; i += kMr256) {
                int m = int(std::min<int64_t>(kMr256, M - i));
                // Same choice with 8 lanes: more than 8 columns need two vectors, otherwise one is
                // enough.
                MkFn f = nn > 8 ? table256<2>(m, std::make_integer_sequence<int, kMr256>())
                                : table256<1>(m, std::make_integer_sequence<int, kMr256>());
                f(nn, K, A + i * lda, lda, B + j, ldb, C + i * ldc + j, ldc, accumulate);
            }
        }
    } else {
        // mk_scalar accepts any tile size, so 32 and 8 affect only the order in which memory is
        // visited.
        for (int64_t j = 0; j < N; j += 32) {
            int64_t nn = std::min<int64_t>(32, N - j);
            for (int64_t i = 0; i < M; i += 8) {
                int64_t m = std::min<int64_t>(8, M - i);
                mk_scalar(m, nn, K, A + i * lda, lda, B + j, ldb, C + i * ldc + j, ldc,
                          accumulate);
            }
        }
    }
}

}  // namespace wz::nn

// ---------------------------------------------------------------------------
// Row helpers for the softmax.

namespace wz::nn {

// exp on 16 lanes: 2^n * p(r), r = x - n ln2 in [-ln2/2, ln2/2]; lanes below
// -87.3 give 0 (exp underflows there anyway), above 88.7 infinity.
__attribute__((target("avx512f"))) static inline __m512 exp512(__m512 x) {
    const __m512 lo = _mm512_set1_ps(-87.3f);
    // Taken before the clamp, after which these lanes could no longer be told from -87.3 itself.
    __mmask16 tiny = _mm512_cmp_ps_mask(x, lo, _CMP_LT_OQ);
    // The clamp keeps n within -126..128. Inputs above 88.7 are held there and give about 3.3e38,
    // which is still finite.
    x = _mm512_min_ps(_mm512_max_ps(x, lo), _mm512_set1_ps(88.7f));
    __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // Subtracts n ln2 in two parts, 0.693359375 and -0.000212194440. The first has so few bits
    // that its product with n is exact, so r keeps its low bits even though x and n ln2 nearly
    // cancel. For x = 1, n = 1 and r is about 0.3069.
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    // Closes the polynomial as 1 + r + r^2 p. For r = 0.3069 this is about 1.3591, and doubling it
    // for n = 1 gives 2.718.
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    // scalef multiplies by 2^n directly, so n = 128 works although 2^128 itself is no finite f32.
    __m512 y = _mm512_scalef_ps(p, n);
    return _mm512_mask_mov_ps(y, tiny, _mm512_setzero_ps());
}

__attribute__((target("avx2,fma"))) static inline __m256 exp256(__m256 x) {
    const __m256 lo = _mm256_set1_ps(-87.3f);
    __m256 tiny = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
    x = _mm256_min_ps(_mm256_max_ps(x, lo), _mm256_set1_ps(88.7f));
    __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                               _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // 2^n for n in [-126, 128]: split in two factors to stay in range.
    __m256i ni = _mm256_cvtps_epi32(n);
    // The arithmetic shift rounds down, and ni - h below takes the rest: 128 splits into 64 and
    // 64, -125 into -63 and -62. Both exponent fields stay well inside the normal range.
    __m256i h = _mm256_srai_epi32(ni, 1);
    __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(h, _mm256_set1_epi32(127)), 23));
    __m256 s2 = _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(ni, h), _mm256_set1_epi32(127)), 23));
    // The grouping matters: p times s1 stays finite, whereas s1 times s2 would be infinite for n =
    // 128.
    __m256 y = _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
    // Clears the lanes flagged as tiny, so minus infinity gives exactly zero.
    return _mm256_andnot_ps(tiny, y);
}

// Horizontal reductions written out (the compiler's reduce intrinsics warn).
__attribute__((target("avx512f"))) static float hmax512(__m512 v) {
    // The upper half is taken out through the double-precision cast because the matching
    // single-precision extract needs AVX512DQ, beyond the avx512f target of this function.
    __m256 a = _mm256_max_ps(_mm512_castps512_ps256(v),
                             _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    // Folds 8 lanes to 4, then 2, then 1, keeping the larger of each pair.
    __m128 b = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    b = _mm_max_ps(b, _mm_movehl_ps(b, b));
    b = _mm_max_ss(b, _mm_shuffle_ps(b, b, 1));
    return _mm_cvtss_f32(b);
}

__attribute__((target("avx512f"))) static float hsum512(__m512 v) {
    __m256 a = _mm256_add_ps(_mm512_castps512_ps256(v),
                             _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    // The lanes are added in pairs rather than left to right, so the last bits can differ from a
    // sequential sum.
    __m128 b = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    b = _mm_add_ps(b, _mm_movehl_ps(b, b));
    b = _mm_add_ss(b, _mm_shuffle_ps(b, b, 1));
    return _mm_cvtss_f32(b);
}

__attribute__((target("avx512f"))) static float row_max512(const float* x, int64_t n) {
    // Minus infinity is the neutral start, and also the result for an empty row.
    __m512 m = _mm512_set1_ps(-INFINITY);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) m = _mm512_max_ps(m, _mm512_loadu_ps(x + i));
    if (i < n) {
        __mmask16 k = __mmask16((1u << (n - i)) - 1);
        // Unused lanes are filled with minus infinity. Zeros there would win over a tail, or a
        // whole row, of negative values.
        m = _mm512_max_ps(m, _mm512_mask_loadu_ps(_mm512_set1_ps(-INFINITY), k, x + i));
    }
    return hmax512(m);
}

// Replaces x by exp(x - mx) in place and returns the sum of the new values. When mx is the row's
// maximum no exponent is positive, so the results stay within 0..1.
__attribute__((target("avx512f"))) static float exp_shift_sum512(float* x, int64_t n, float mx) {
    __m512 s = _mm512_setzero_ps();
    __m512 m = _mm512_set1_ps(mx);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 e = exp512(_mm512_sub_ps(_mm512_loadu_ps(x + i), m));
        _mm512_storeu_ps(x + i, e);
        s = _mm512_add_ps(s, e);
    }
    if (i < n) {
        __mmask16 k = __mmask16((1u << (n - i)) - 1);
        __m512 e = exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(k, x + i), m));
        // The spare lanes were loaded as zero and now hold exp(-mx), so they must be cleared
        // before the vector joins the sum.
        e = _mm512_maskz_mov_ps(k, e);
        _mm512_mask_storeu_ps(x + i, k, e);
        s = _mm512_add_ps(s, e);
    }
    return hsum512(s);
}

__attribute__((target("avx2,fma"))) static float hsum256(__m256 v) {
    __m128 a = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    a = _mm_add_ps(a, _mm_movehl_ps(a, a));
    a = _mm_add_ss(a, _mm_shuffle_ps(a, a, 1));
    return _mm_cvtss_f32(a);
}

// Lanes 0 .. n-1 of a vector of eight set (all of them for n >= 8): the
// masked loads and stores of the rows' tails, which touch nothing past them.
__attribute__((target("avx2"))) static inline __m256i lanes256(int64_t n) {
    // Compares the count with each lane number: for n = 3, lanes 0, 1 and 2 are set. Taking the
    // minimum before narrowing to int keeps a large n from being cut to a wrong value.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(std::min<int64_t>(n, 8))),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

__attribute__((target("avx2,fma"))) static float row_max256(const float* x, int64_t n) {
    __m256 m = _mm256_set1_ps(-INFINITY);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(x + i));
    if (i < n) {
        const __m256i k = lanes256(n - i);
        // maskload puts zero in the unselected lanes, so the blend turns them into minus infinity
        // before the maximum is taken.
        m = _mm256_max_ps(m, _mm256_blendv_ps(_mm256_set1_ps(-INFINITY), _mm256_maskload_ps(x + i, k),
                                              _mm256_castsi256_ps(k)));
    }
    __m128 a = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    a = _mm_max_ps(a, _mm_movehl_ps(a, a));
    a = _mm_max_ss(a, _mm_shuffle_ps(a, a, 1));
    return _mm_cvtss_f32(a);
}

__attribute__((target("avx2,fma"))) static float exp_shift_sum256(float* x, int64_t n, float mx) {
    __m256 s = _mm256_setzero_ps();
    __m256 m = _mm256_set1_ps(mx);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), m));
        _mm256_storeu_ps(x + i, e);
        s = _mm256_add_ps(s, e);
    }
    if (i < n) {
        const __m256i k = lanes256(n - i);
        __m256 e = exp256(_mm256_sub_ps(_mm256_maskload_ps(x + i, k), m));
        // Drops exp(0 - mx) from the spare lanes, which would otherwise be counted in the sum.
        e = _mm256_and_ps(e, _mm256_castsi256_ps(k));
        _mm256_maskstore_ps(x + i, k, e);
        s = _mm256_add_ps(s, e);
    }
    return hsum256(s);
}

float row_max(const float* x, int64_t n) {
    switch (current_isa()) {
        case Isa::avx512: return row_max512(x, n);
        case Isa::avx2: return row_max256(x, n);
        default: break;  // scalar
    }
    // As in the vector forms, a row without elements gives minus infinity.
    float m = -INFINITY;
    for (int64_t i = 0; i < n; ++i) m = std::max(m, x[i]);
    return m;
}

// Overwrites the row, so a caller that still needs the inputs must copy them first. For {1, 2, 3}
// and m = 3 the row becomes about {0.135, 0.368, 1} and the sum is about 1.503. The vector forms
// use their own polynomial, so last bits can differ between instruction sets.
float exp_shift_sum(float* x, int64_t n, float m) {
    switch (current_isa()) {
        case Isa::avx512: return exp_shift_sum512(x, n, m);
        case Isa::avx2: return exp_shift_sum256(x, n, m);
        default: break;  // scalar
    }
    float s = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - m);
        s += x[i];
    }
    return s;
}

__attribute__((target("avx512f"))) static void scale512(float* y, int64_t n, float a) {
    const __m512 av = _mm512_set1_ps(a);
    for (int64_t i = 0; i < n; i += 16) {
        // One masked loop covers whole vectors and the tail: for n = 20 the masks are 0xffff and
        // then 0x000f.
        const __mmask16 k = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(y + i, k, _mm512_mul_ps(_mm512_maskz_loadu_ps(k, y + i), av));
    }
}

__attribute__((target("avx2"))) static void scale256(float* y, int64_t n, float a) {
    const __m256 av = _mm256_set1_ps(a);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), av));
    // Each element is a single multiplication, so the scalar tail gives the same values as the
    // vector lanes would.
    for (; i < n; ++i) y[i] *= a;
}

void scale_row(float* y, int64_t n, float a) {
    switch (current_isa()) {
        case Isa::avx512: scale512(y, n, a); return;
        case Isa::avx2: scale256(y, n, a); return;
        default: break;  // scalar
    }
    for (int64_t i = 0; i < n; ++i) y[i] *= a;
}

__attribute__((target("avx512f"))) static float dot512(const float* a, const float* b, int64_t n) {
    // Two independent sums let one fused multiply-add start before the previous one has finished;
    // a single sum would wait for each result.
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
        s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    }
    // Handles the last 0 to 31 elements in at most two steps. For n = 50, one step of 32 is
    // followed by a full vector and then by two lanes. The spare lanes multiply zero by zero and
    // add nothing.
    for (; i < n; i += 16) {
        const __mmask16 k = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
        s0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(k, a + i), _mm512_maskz_loadu_ps(k, b + i), s0);
    }
    return hsum512(_mm512_add_ps(s0, s1));
}

__attribute__((target("avx512f"))) static void axpy512(float* y, float a, const float* x, int64_t n) {
    const __m512 av = _mm512_set1_ps(a);
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 k = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
        // The masked store leaves y past n untouched; the zeros loaded into the spare lanes never
        // reach memory.
        _mm512_mask_storeu_ps(y + i, k, _mm512_fmadd_ps(av, _mm512_maskz_loadu_ps(k, x + i), _mm512_maskz_loadu_ps(k, y + i)));
    }
}

__attribute__((target("avx2,fma"))) static float dot256(const float* a, const float* b, int64_t n) {
    __m256 s0 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    // The vector sum is folded first and the remaining 0 to 7 products are added to it one at a
    // time.
    float r = hsum256(s0);
    for (; i < n; ++i) r += a[i] * b[i];
    return r;
}

__attribute__((target("avx2,fma"))) static void axpy256(float* y, float a, const float* x, int64_t n) {
    const __m256 av = _mm256_set1_ps(a);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    if (i < n) {
        const __m256i k = lanes256(n - i);
        // The masked tail uses the same fused operation as the full vectors, so an element's
        // rounding does not depend on its position in the row.
        _mm256_maskstore_ps(y + i, k, _mm256_fmadd_ps(av, _mm256_maskload_ps(x + i, k), _mm256_maskload_ps(y + i, k)));
    }
}

// 0.5x(1 + tanh(z)) = x / (1 + exp(-2z)); x * sigmoid(b x) = x / (1 + exp(-b x)).
// exp512 saturates at 88.7, so the quotients go to 0 for large negative x.
__attribute__((target("avx512f"))) static void gelu512(const float* x, float* y, int64_t n) {
    // k2 is -2 sqrt(2/pi), which folds the -2 of exp(-2z) into the constant of the tanh form of
    // GELU.
    const __m512 k2 = _mm512_set1_ps(-2.0f * 0.7978845608028654f), c = _mm512_set1_ps(0.044715f);
    const __m512 one = _mm512_set1_ps(1.0f);
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
        const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
        // Computes v + c v^3 as (c v)(v v) + v. For x = 1 this is 1.044715, the exponent is about
        // -1.667, e about 0.189 and the result about 0.841.
        const __m512 inner = _mm512_fmadd_ps(_mm512_mul_ps(c, v), _mm512_mul_ps(v, v), v);
        const __m512 e = exp512(_mm512_mul_ps(k2, inner));
        // One division replaces the tanh and the product. The denominator is at least 1, because e
        // is never negative.
        _mm512_mask_storeu_ps(y + i, m, _mm512_div_ps(v, _mm512_add_ps(one, e)));
    }
}

__attribute__((target("avx512f"))) static void swish512(const float* x, float* y, int64_t n, float beta) {
    const __m512 nb = _mm512_set1_ps(-beta), one = _mm512_set1_ps(1.0f);
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
        const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
        // Large positive products give e = 0, so y becomes x itself; for x = 0 the result is 0 / 2
        // = 0.
        const __m512 e = exp512(_mm512_mul_ps(nb, v));
        _mm512_mask_storeu_ps(y + i, m, _mm512_div_ps(v, _mm512_add_ps(one, e)));
    }
}

__attribute__((target("avx512f"))) static void sigmoid512(const float* x, float* y, int64_t n) {
    const __m512 one = _mm512_set1_ps(1.0f);
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
        const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
        // At x = 0, e is 1 and the result 0.5. For x above 87.3, exp512 returns zero and the
        // result is exactly 1.
        const __m512 e = exp512(_mm512_sub_ps(_mm512_setzero_ps(), v));
        _mm512_mask_storeu_ps(y + i, m, _mm512_div_ps(one, _mm512_add_ps(one, e)));
    }
}

// The same on eight lanes, with the same exp: whole vectors, then the tail
// through masked loads and stores.
struct Gelu256 {
    // The operator carries its own target attribute, matching map256 and exp256; without it the
    // AVX2 intrinsics could not be inlined into it.
    __attribute__((target("avx2,fma"))) __m256 operator()(__m256 v) const {
        const __m256 k2 = _mm256_set1_ps(-2.0f * 0.7978845608028654f), c = _mm256_set1_ps(0.044715f);
        const __m256 inner = _mm256_fmadd_ps(_mm256_mul_ps(c, v), _mm256_mul_ps(v, v), v);
        const __m256 e = exp256(_mm256_mul_ps(k2, inner));
        return _mm256_div_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
    }
};

struct Swish256 {
    // Held in the functor so that map256 can call each activation with the vector alone.
    float beta;
    __attribute__((target("avx2,fma"))) __m256 operator()(__m256 v) const {
        const __m256 e = exp256(_mm256_mul_ps(_mm256_set1_ps(-beta), v));
        return _mm256_div_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
    }
};

struct Sigmoid256 {
    __attribute__((target("avx2,fma"))) __m256 operator()(__m256 v) const {
        const __m256 e = exp256(_mm256_sub_ps(_mm256_setzero_ps(), v));
        const __m256 one = _mm256_set1_ps(1.0f);
        return _mm256_div_ps(one, _mm256_add_ps(one, e));
    }
};

template <class F>
__attribute__((target("avx2,fma"))) static void map256(const float* x, float* y, int64_t n, F f) {
    // Each block is loaded in full before it is stored, so x and y may be the same array, though
    // not arrays shifted against each other by a few elements.
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, f(_mm256_loadu_ps(x + i)));
    if (i < n) {
        const __m256i k = lanes256(n - i);
        // f also sees zeros in the spare lanes; whatever it makes of them is discarded by the
        // masked store.
        _mm256_maskstore_ps(y + i, k, f(_mm256_maskload_ps(x + i, k)));
    }
}

// Picks the form per call; y receives exactly n values and may be x itself. The scalar path calls
// gelu for each element, while the vector paths rely on the rewritten quotient and their own exp.
void gelu_row(const float* x, float* y, int64_t n) {
    switch (current_isa()) {
        case Isa::avx512: return gelu512(x, y, n);
        case Isa::avx2: return map256(x, y, n, Gelu256{});
        default: break;  // scalar
    }
    for (int64_t i = 0; i < n; ++i) y[i] = gelu(x[i]);
}

void swish_row(const float* x, float* y, int64_t n, float beta) {
    switch (current_isa()) {
        case Isa::avx512: return swish512(x, y, n, beta);
        case Isa::avx2: return map256(x, y, n, Swish256{beta});
        default: break;  // scalar
    }
    // The scalar form multiplies by the sigmoid, where the vector forms divide by 1 + exp(-beta
    // x); the two are equal in exact arithmetic but can round differently.
    for (int64_t i = 0; i < n; ++i) y[i] = x[i] * sigmoid(beta * x[i]);
}

void sigmoid_row(const float* x, float* y, int64_t n) {
    switch (current_isa()) {
        case Isa::avx512: return sigmoid512(x, y, n);
        case Isa::avx2: return map256(x, y, n, Sigmoid256{});
        default: break;  // scalar
    }
    for (int64_t i = 0; i < n; ++i) y[i] = sigmoid(x[i]);
}

// An empty range gives zero. The products are summed in a different order by each instruction set,
// so the last bits may differ between machines, unlike the results of gemm_f32.
float dot_f32(const float* a, const float* b, int64_t n) {
    switch (current_isa()) {
        case Isa::avx512: return dot512(a, b, n);
        case Isa::avx2: return dot256(a, b, n);
        default: break;  // scalar
    }
    float s = 0.0f;
    for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// Adds a times x into y, so y must hold valid values on entry. With n of zero or less no element
// is touched.
void axpy_f32(float* y, float a, const float* x, int64_t n) {
    switch (current_isa()) {
        case Isa::avx512: axpy512(y, a, x, n); return;
        case Isa::avx2: axpy256(y, a, x, n); return;
        default: break;  // scalar
    }
    for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

}  // namespace wz::nn
