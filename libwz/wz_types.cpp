// Element types: the traits table, scalar conversions, wz_convert, copies,
// moves between devices, element access and fills.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__x86_64__)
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
#endif

#include "isa.h"
#include "wz_impl.h"
#include "wz_grad.h"

// ---------------------------------------------------------------------------
// Traits.  Quantized block geometry comes from the quantized-format code
// (wz_quant_block); the weak fallback below is used when it is absent.

__attribute__((weak)) void wz_quant_block(int type, int64_t *block, int64_t *block_bytes) {
    // Blocks of 32 values: an f16 scale plus the packed codes.
    *block = 32;
    // Code sizes follow from 32 values per block: 16 bytes is 4 bits each, 8 + 4 bytes is 3 bits
    // each, and the default of 32 bytes is one byte each. The leading 2 is the f16 scale.
    switch (type) {
    case WZ_TYPE_BF4: *block_bytes = 2 + 16; break;
    case WZ_TYPE_BF3: *block_bytes = 2 + 8 + 4; break;
    default: *block_bytes = 2 + 32; break;
    }
}

__attribute__((weak)) void wz_quant_to_f32(int type, const void *, float *, int64_t, int64_t) {
    // Allocating, slicing and same-type copying of quantized tensors need only the block geometry.
    // This is reached when values must actually pass through f32.
    wz_fail(__FILE__, __LINE__, "quantized formats built", "no dequantizer for type %s",
            wz_type_name(type));
}

__attribute__((weak)) void wz_quant_from_f32(int type, const float *, void *, int64_t, int64_t) {
    wz_fail(__FILE__, __LINE__, "quantized formats built", "no quantizer for type %s",
            wz_type_name(type));
}

namespace {
struct traits_table {
    // Entries start out zeroed, so a type number without an assignment below keeps a null name.
    // wz_type_valid treats that as invalid.
    wz_type_traits t[WZ_TYPE_COUNT] = {};
    traits_table() {
        t[WZ_TYPE_F32] = {"f32", 1, 4, true, false, false};
        t[WZ_TYPE_BF16] = {"bf16", 1, 2, true, false, false};
        t[WZ_TYPE_F16] = {"f16", 1, 2, true, false, false};
        t[WZ_TYPE_I8] = {"i8", 1, 1, false, true, false};
        t[WZ_TYPE_I32] = {"i32", 1, 4, false, true, false};
        t[WZ_TYPE_U8] = {"u8", 1, 1, false, true, false};
        const char *qnames[] = {"bf8", "bf4", "bf3", "bf8l_gpu", "bf8l_cpu"};
        // Relies on the quantized type numbers being consecutive and in the order of qnames. A new
        // type placed between them needs its name at the same position.
        for (int q = WZ_TYPE_BF8; q <= WZ_TYPE_BF8L_CPU; q++) {
            int64_t block = 0, bytes = 0;
            wz_quant_block(q, &block, &bytes);
            t[q] = {qnames[q - WZ_TYPE_BF8], block, bytes, false, false, true};
        }
    }
};
const traits_table &table() {
    // Built on first use, and C++ makes that initialisation thread-safe. Static objects in other
    // sources can therefore ask for traits in any start-up order.
    static const traits_table tab;
    return tab;
}
} // namespace

bool wz_type_valid(int type) {
    return type >= 0 && type < WZ_TYPE_COUNT && table().t[type].name != nullptr;
}

const wz_type_traits &wz_traits(int type) {
    WZ_ASSERT(wz_type_valid(type), "unknown element type %d", type);
    return table().t[type];
}

const char *wz_type_name(int type) { return wz_type_valid(type) ? table().t[type].name : "?"; }

int64_t wz_row_bytes(int type, int64_t n) {
    const wz_type_traits &tr = wz_traits(type);
    // Rounds up to whole blocks. For 40 values in blocks of 32 taking 18 bytes, (40 + 31) / 32 = 2
    // blocks, or 36 bytes. Plain types have block 1, so this is n times the element size, and n =
    // 0 gives 0.
    return (n + tr.block - 1) / tr.block * tr.block_bytes;
}

// ---------------------------------------------------------------------------
// Scalar conversions.

float wz_f16_to_f32(uint16_t h) {
    // The f16 layout is 1 sign, 5 exponent and 10 mantissa bits. Each f16 value is exactly
    // representable in f32, so no rounding is needed here.
    uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t man = h & 0x3ff;
    uint32_t u;
    if (exp == 0x1f) {
        // The mantissa payload moves up with the value, and the extra bit makes a signalling NaN
        // quiet.
        u = sign | 0x7f800000u | (man << 13) | (man ? 0x400000u : 0u); // inf / quiet NaN
    } else if (exp == 0) {
        if (man == 0) {
            u = sign;
        } else { // subnormal: normalise
            // Shifts until the leading 1 reaches the implicit bit, counting in e. The smallest
            // value, man = 1, takes 10 shifts and ends with e = 9, giving exponent field 103,
            // which is 2^-24.
            int e = -1;
            do {
                e++;
                man <<= 1;
            } while (!(man & 0x400));
            u = sign | uint32_t(127 - 15 - e) << 23 | (man & 0x3ff) << 13;
        }
    } else {
        // Rebiases the exponent from 15 to 127. 0x3c00 has exponent 15, which becomes 127 with a
        // zero mantissa: 1.0.
        u = sign | (exp + 127 - 15) << 23 | man << 13;
    }
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

uint16_t wz_f32_to_f16(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    // The sign is kept apart and the rest works on the magnitude bits a. Positive floats order
    // like their bit patterns, so the range tests below are integer comparisons.
    uint16_t sign = uint16_t((u >> 16) & 0x8000);
    uint32_t a = u & 0x7fffffffu;
    if (a > 0x7f800000u) return uint16_t(sign | 0x7e00 | ((a >> 13) & 0x3ff)); // NaN stays NaN
    // The largest finite f16 is 65504 and the next step would be 65536. Their midpoint 65520 is a
    // tie that goes to the even side, which is infinity.
    if (a >= 0x477ff000u) return uint16_t(sign | 0x7c00); // rounds to >= 65520: infinity
    if (a < 0x38800000u) {                                 // below the smallest normal f16
        if (a < 0x33000000u) return sign;                  // below half the smallest subnormal
        uint32_t e = a >> 23;
        uint32_t m = (a & 0x7fffff) | 0x800000;
        // value = m * 2^(e - 150); the subnormal code counts units of 2^-24
        int shift = int(126 - e);
        uint32_t code = m >> shift;
        uint32_t rem = m & ((1u << shift) - 1);
        uint32_t half = 1u << (shift - 1);
        // Rounds to nearest with ties to even. Exactly 2^-25 gives code 0 with rem == half and
        // stays 0. A carry out of the largest subnormal gives 0x400, the code of the smallest
        // normal value.
        if (rem > half || (rem == half && (code & 1))) code++;
        return uint16_t(sign | code);
    }
    // normal: rebias and round the 13 dropped bits to nearest even
    uint32_t r = a - 0x38000000u; // exponent 127 -> 15
    uint32_t code = r >> 13;
    uint32_t rem = r & 0x1fff;
    // A carry out of the mantissa runs into the exponent, which is the correct next value. It
    // cannot reach infinity, since inputs from 65520 up have already returned.
    if (rem > 0x1000 || (rem == 0x1000 && (code & 1))) code++;
    return uint16_t(sign | code);
}

// Rows of f16.  Both instruction sets round to nearest even (immediate 0),
// keep subnormals and quiet NaNs, as the scalar routines do.
namespace {

#if defined(__x86_64__)
__attribute__((target("avx,f16c"))) void f16_to_f32_f16c(const uint16_t *s, float *d, int64_t n) {
    int64_t i = 0;
    // Takes full groups of 8 and leaves the rest to the scalar routine, so nothing past n is read
    // or written. For n = 19 that is two vectors and three single values.
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(d + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i))));
    for (; i < n; i++) d[i] = wz_f16_to_f32(s[i]);
}

__attribute__((target("avx,f16c"))) void f32_to_f16_f16c(const float *s, uint16_t *d, int64_t n) {
    int64_t i = 0;
    // Loads and stores are unaligned throughout, since rows may begin at any element of a view.
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(s + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < n; i++) d[i] = wz_f32_to_f16(s[i]);
}

__attribute__((target("avx512f"))) void f16_to_f32_512(const uint16_t *s, float *d, int64_t n) {
    int64_t i = 0;
    // Same scheme as the F16C loop with 16 values per step. For n = 19 it takes one vector and
    // three scalar values.
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(d + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i))));
    for (; i < n; i++) d[i] = wz_f16_to_f32(s[i]);
}

__attribute__((target("avx512f"))) void f32_to_f16_512(const float *s, uint16_t *d, int64_t n) {
    int64_t i = 0;
    // Narrows 16 floats into one 256-bit store; up to 15 values are left for the scalar loop.
    for (; i + 16 <= n; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i),
                            _mm512_cvtps_ph(_mm512_loadu_ps(s + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < n; i++) d[i] = wz_f32_to_f16(s[i]);
}

// bf16 is the high half of an f32: widen and shift.
__attribute__((target("avx2"))) void bf16_to_f32_avx2(const uint16_t *s, float *d, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Zero extension leaves the upper half of each lane clear, so the shift puts the 16 bits
        // in place with zeros below. The conversion is exact, NaNs and infinities included.
        const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)));
        _mm256_storeu_ps(d + i, _mm256_castsi256_ps(_mm256_slli_epi32(w, 16)));
    }
    for (; i < n; i++) d[i] = wz_bf16_to_f32(s[i]);
}

// wz_f32_to_bf16 eight values at a time.
__attribute__((target("avx2"))) void f32_to_bf16_avx2(const float *s, uint16_t *d, int64_t n) {
    const __m256i abs = _mm256_set1_epi32(0x7fffffff), inf = _mm256_set1_epi32(0x7f800000);
    const __m256i half = _mm256_set1_epi32(0x7fff), one = _mm256_set1_epi32(1), quiet = _mm256_set1_epi32(0x40);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
        // Clearing the sign first lets the signed comparison work; a magnitude above the infinity
        // pattern is a NaN.
        const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(u, abs), inf);
        const __m256i hi = _mm256_srli_epi32(u, 16);
        // Rounds to nearest even by adding 0x7fff plus the lowest kept bit. A tie with low half
        // 0x8000 sums to 0xffff and stays when that bit is 0, but reaches 0x10000 and carries when
        // it is 1.
        const __m256i num = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(u, half), _mm256_and_si256(hi, one)), 16);
        // NaN lanes skip the rounding sum, whose carry could change their pattern. They keep their
        // upper half with the quiet bit set.
        const __m256i w = _mm256_blendv_epi8(num, _mm256_or_si256(hi, quiet), nan);
        // Each lane is below 65536: packing does not saturate; the halves
        // of the two 128-bit lanes come together in the low one.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(w, w), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), _mm256_castsi256_si128(packed));
    }
    for (; i < n; i++) d[i] = wz_f32_to_bf16(s[i]);
}

#endif

// The library's instruction set: 2 for AVX-512, 1 for AVX2 (which implies
// F16C), 0 for the scalar table.
int f16_isa_level() {
#if defined(__x86_64__)
    const wz::Isa isa = wz::current_isa();
    // The comparison with avx512 is >= so that any higher level in the enum also uses the AVX-512
    // routines.
    return isa >= wz::Isa::avx512 ? 2 : isa == wz::Isa::avx2 ? 1 : 0;
#else
    return 0;
#endif
}

// A negative cap means no limit. Otherwise cap can only lower the level: 1 on an AVX-512 machine
// selects F16C, while 2 on an AVX2 machine still gives 1. The result never exceeds what the
// library has selected.
int f16_isa(int cap) { return cap < 0 ? f16_isa_level() : std::min(cap, f16_isa_level()); }

} // namespace

void wz_f16_row_to_f32(const uint16_t *src, float *dst, int64_t n, int isa) {
    // Elsewhere than on x86-64 the level is 0, so the default case is the only one compiled and
    // the only one needed.
    switch (f16_isa(isa)) {
#if defined(__x86_64__)
    case 2: f16_to_f32_512(src, dst, n); return;
    case 1: f16_to_f32_f16c(src, dst, n); return;
#endif
    default:
        for (int64_t i = 0; i < n; i++) dst[i] = wz_f16_to_f32(src[i]);
    }
}

void wz_f32_row_to_f16(const float *src, uint16_t *dst, int64_t n, int isa) {
    switch (f16_isa(isa)) {
#if defined(__x86_64__)
    case 2: f32_to_f16_512(src, dst, n); return;
    case 1: f32_to_f16_f16c(src, dst, n); return;
#endif
    default:
        for (int64_t i = 0; i < n; i++) dst[i] = wz_f32_to_f16(src[i]);
    }
}

void wz_bf16_row_to_f32(const uint16_t *src, float *dst, int64_t n, int isa) {
#if defined(__x86_64__)
    // There is no AVX-512 version for bf16, so levels 1 and 2 share the AVX2 routine.
    if (f16_isa(isa) >= 1) return bf16_to_f32_avx2(src, dst, n);
#endif
    for (int64_t i = 0; i < n; i++) dst[i] = wz_bf16_to_f32(src[i]);
}

void wz_f32_row_to_bf16(const float *src, uint16_t *dst, int64_t n, int isa) {
#if defined(__x86_64__)
    if (f16_isa(isa) >= 1) return f32_to_bf16_avx2(src, dst, n);
#endif
    for (int64_t i = 0; i < n; i++) dst[i] = wz_f32_to_bf16(src[i]);
}

template <class I>
static I float_to_int(float f) {
    // Conversion truncates toward zero and saturates. For int8_t, -3.9 gives -3, 300.7 gives 127,
    // and both infinities land on the limits. NaN must leave first because it would pass neither
    // comparison and the final cast would be undefined.
    if (std::isnan(f)) return 0;
    // double holds every int32_t exactly, whereas float would round the upper limit to 2^31 and
    // blur the comparison.
    double t = std::trunc(double(f));
    if (t <= double(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (t >= double(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return I(t);
}
int32_t wz_f32_to_i32(float f) { return float_to_int<int32_t>(f); }
int8_t wz_f32_to_i8(float f) { return float_to_int<int8_t>(f); }
uint8_t wz_f32_to_u8(float f) { return float_to_int<uint8_t>(f); }

void wz_load_f32(int type, const void *src, int64_t stride, float *dst, int64_t n) {
    // The stride counts elements, not bytes. An empty row returns before the type is looked at, so
    // the pointers are not used.
    if (n <= 0) return;
    switch (type) {
    case WZ_TYPE_F32: {
        const float *s = static_cast<const float *>(src);
        // Packed rows take memcpy or the vector routines. The scalar loop serves any other stride,
        // including 0, which repeats one element as a broadcast view does.
        if (stride == 1) std::memcpy(dst, s, size_t(n) * 4);
        else
            for (int64_t i = 0; i < n; i++) dst[i] = s[i * stride];
        break;
    }
    case WZ_TYPE_BF16: {
        const uint16_t *s = static_cast<const uint16_t *>(src);
        if (stride == 1) wz_bf16_row_to_f32(s, dst, n);
        else
            for (int64_t i = 0; i < n; i++) dst[i] = wz_bf16_to_f32(s[i * stride]);
        break;
    }
    case WZ_TYPE_F16: {
        const uint16_t *s = static_cast<const uint16_t *>(src);
        if (stride == 1) wz_f16_row_to_f32(s, dst, n);
        else
            for (int64_t i = 0; i < n; i++) dst[i] = wz_f16_to_f32(s[i * stride]);
        break;
    }
    case WZ_TYPE_I8: {
        const int8_t *s = static_cast<const int8_t *>(src);
        for (int64_t i = 0; i < n; i++) dst[i] = float(s[i * stride]);
        break;
    }
    case WZ_TYPE_I32: {
        const int32_t *s = static_cast<const int32_t *>(src);
        // A float has 24 significant bits, so integers beyond 2^24 in magnitude may be rounded
        // here. Integer pairs avoid this through load_int and store_int.
        for (int64_t i = 0; i < n; i++) dst[i] = float(s[i * stride]);
        break;
    }
    case WZ_TYPE_U8: {
        const uint8_t *s = static_cast<const uint8_t *>(src);
        for (int64_t i = 0; i < n; i++) dst[i] = float(s[i * stride]);
        break;
    }
    default: WZ_ASSERT(false, "wz_load_f32: type %s", wz_type_name(type));
    }
}

void wz_store_f32(int type, void *dst, int64_t stride, const float *src, int64_t n) {
    // The mirror of wz_load_f32, with the stride on the destination side. src is always a packed
    // row of n floats.
    if (n <= 0) return;
    switch (type) {
    case WZ_TYPE_F32: {
        float *d = static_cast<float *>(dst);
        if (stride == 1) std::memcpy(d, src, size_t(n) * 4);
        else
            for (int64_t i = 0; i < n; i++) d[i * stride] = src[i];
        break;
    }
    case WZ_TYPE_BF16: {
        uint16_t *d = static_cast<uint16_t *>(dst);
        if (stride == 1) wz_f32_row_to_bf16(src, d, n);
        else
            for (int64_t i = 0; i < n; i++) d[i * stride] = wz_f32_to_bf16(src[i]);
        break;
    }
    case WZ_TYPE_F16: {
        uint16_t *d = static_cast<uint16_t *>(dst);
        if (stride == 1) wz_f32_row_to_f16(src, d, n);
        else
            for (int64_t i = 0; i < n; i++) d[i * stride] = wz_f32_to_f16(src[i]);
        break;
    }
    case WZ_TYPE_I8: {
        int8_t *d = static_cast<int8_t *>(dst);
        // Integer targets truncate and saturate per element, so out-of-range values do not wrap
        // around.
        for (int64_t i = 0; i < n; i++) d[i * stride] = wz_f32_to_i8(src[i]);
        break;
    }
    case WZ_TYPE_I32: {
        int32_t *d = static_cast<int32_t *>(dst);
        for (int64_t i = 0; i < n; i++) d[i * stride] = wz_f32_to_i32(src[i]);
        break;
    }
    case WZ_TYPE_U8: {
        uint8_t *d = static_cast<uint8_t *>(dst);
        for (int64_t i = 0; i < n; i++) d[i * stride] = wz_f32_to_u8(src[i]);
        break;
    }
    default: WZ_ASSERT(false, "wz_store_f32: type %s", wz_type_name(type));
    }
}

// Integer to integer without passing through float (exact for i32).
static int64_t load_int(int type, const char *p) {
    switch (type) {
    case WZ_TYPE_I8: return *reinterpret_cast<const int8_t *>(p);
    case WZ_TYPE_I32: return *reinterpret_cast<const int32_t *>(p);
    default: return *reinterpret_cast<const uint8_t *>(p);
    }
}
// Narrow targets are clamped: 300 stored as u8 becomes 255 and -5 becomes 0. The i32 case needs no
// clamp because every value load_int returns fits in 32 bits.
static void store_int(int type, char *p, int64_t v) {
    switch (type) {
    case WZ_TYPE_I8: *reinterpret_cast<int8_t *>(p) = int8_t(std::clamp<int64_t>(v, -128, 127)); break;
    case WZ_TYPE_I32: *reinterpret_cast<int32_t *>(p) = int32_t(v); break;
    default: *reinterpret_cast<uint8_t *>(p) = uint8_t(std::clamp<int64_t>(v, 0, 255)); break;
    }
}

// ---------------------------------------------------------------------------
// Rows of tensors.

// n elements of es bytes from src to dst with byte strides.
template <class T>
static void copy_strided_t(char *dst, int64_t ds, const char *src, int64_t ss, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        // Going through a local with memcpy avoids alignment and aliasing demands on the byte
        // pointers. The fixed size lets the compiler turn each copy into a single load and store.
        T v;
        std::memcpy(&v, src + i * ss, sizeof v);
        std::memcpy(dst + i * ds, &v, sizeof v);
    }
}
static void copy_strided(char *dst, int64_t ds, const char *src, int64_t ss, int64_t n, int64_t es) {
    // Picks a fixed-width loop for the common sizes. Only the width matters, so f16 and bf16 share
    // one loop, as do f32 and i32.
    switch (es) {
    case 1: copy_strided_t<uint8_t>(dst, ds, src, ss, n); break;
    case 2: copy_strided_t<uint16_t>(dst, ds, src, ss, n); break;
    case 4: copy_strided_t<uint32_t>(dst, ds, src, ss, n); break;
    default:
        for (int64_t i = 0; i < n; i++) std::memcpy(dst + i * ds, src + i * ss, size_t(es));
    }
}

static inline char *row_ptr(const wz_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
    return wz_data(t) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

void wz_load_row(const wz_tensor *t, int64_t i1, int64_t i2, int64_t i3, float *dst) {
    // dst needs room for ne[0] floats. The byte stride of dimension 0 is converted to elements, as
    // wz_load_f32 expects. Quantized types are not handled and end in its assertion.
    wz_load_f32(t->type, row_ptr(t, i1, i2, i3), wz_stride_el(t, 0), dst, t->ne[0]);
}

void wz_store_row(wz_tensor *t, int64_t i1, int64_t i2, int64_t i3, const float *src) {
    wz_store_f32(t->type, row_ptr(t, i1, i2, i3), wz_stride_el(t, 0), src, t->ne[0]);
}

static int64_t n_rows(const wz_tensor *t) { return t->ne[1] * t->ne[2] * t->ne[3]; }

static void row_index(const wz_tensor *t, int64_t r, int64_t &i1, int64_t &i2, int64_t &i3) {
    // Inverse of r = i1 + ne[1] * (i2 + ne[2] * i3). With ne[1] = 3 and ne[2] = 2, row 7 gives i1
    // = 1, leaves 2, then i2 = 0 and i3 = 1. Callers pass r below n_rows, so neither divisor is 0.
    i1 = r % t->ne[1];
    r /= t->ne[1];
    i2 = r % t->ne[2];
    i3 = r / t->ne[2];
}

// Copies the elements of src (any strides) into the contiguous buffer buf of
// dst_type in logical order.  Float/int conversions follow wz_convert.
static void gather_contiguous(const wz_tensor *src, int dst_type, char *buf) {
    const wz_type_traits &st = wz_traits(src->type);
    const wz_type_traits &dt = wz_traits(dst_type);
    const int64_t n0 = src->ne[0];
    const int64_t rows = n_rows(src);
    // Quantized data moves in whole rows, since a block cannot be split. The same type is a byte
    // copy; any other pair goes through f32.
    if (st.quantized || dt.quantized) {
        if (src->type == dst_type) {
            const int64_t rb = wz_row_bytes(src->type, n0);
            wz_parallel_for(wz_ctx(src), rows, 64, [&](int64_t b, int64_t e, int) {
                for (int64_t r = b; r < e; r++) {
                    int64_t i1, i2, i3;
                    row_index(src, r, i1, i2, i3);
                    // Row r has its own range at r * rb in buf, so the threads never write to the
                    // same bytes.
                    std::memcpy(buf + r * rb, row_ptr(src, i1, i2, i3), size_t(rb));
                }
            });
            return;
        }
        // Through f32 rows.
        const int64_t rb = wz_row_bytes(dst_type, n0);
        wz_parallel_for(wz_ctx(src), rows, 8, [&](int64_t b, int64_t e, int) {
            // Each chunk has its own temporary row, because chunks run at the same time.
            std::vector<float> tmp(static_cast<size_t>(n0));
            for (int64_t r = b; r < e; r++) {
                int64_t i1, i2, i3;
                row_index(src, r, i1, i2, i3);
                if (st.quantized) wz_quant_to_f32(src->type, row_ptr(src, i1, i2, i3), tmp.data(), n0, 1);
                else wz_load_row(src, i1, i2, i3, tmp.data());
                if (dt.quantized) wz_quant_from_f32(dst_type, tmp.data(), buf + r * rb, n0, 1);
                else wz_store_f32(dst_type, buf + r * rb, 1, tmp.data(), n0);
            }
        });
        return;
    }
    const int64_t es = st.block_bytes, ed = dt.block_bytes;
    const int64_t s0 = src->nb[0] / es;
    // Aims at about 4096 elements per chunk: rows of 512 give 8 rows, and rows longer than 4096 go
    // one at a time. The inner max avoids dividing by an empty row.
    wz_parallel_for(wz_ctx(src), rows, std::max<int64_t>(1, 4096 / std::max<int64_t>(n0, 1)),
                    [&](int64_t b, int64_t e, int) {
        // Integer pairs do not use the float row, so none is allocated for them.
        std::vector<float> tmp(st.is_int && dt.is_int ? 0 : size_t(n0));
        for (int64_t r = b; r < e; r++) {
            int64_t i1, i2, i3;
            row_index(src, r, i1, i2, i3);
            const char *sp = row_ptr(src, i1, i2, i3);
            char *dp = buf + r * n0 * ed;
            // Cases run from cheapest to most general: packed bytes, same type with gaps, integer
            // pairs, then through f32. Same-type copies keep the exact bits, NaN payloads
            // included.
            if (src->type == dst_type && s0 == 1) {
                std::memcpy(dp, sp, size_t(n0 * es));
            } else if (src->type == dst_type) {
                copy_strided(dp, ed, sp, src->nb[0], n0, es);
            } else if (st.is_int && dt.is_int) {
                // Passing through float would change large values: 16777217 would become 16777216.
                for (int64_t i = 0; i < n0; i++) store_int(dst_type, dp + i * ed, load_int(src->type, sp + i * src->nb[0]));
            } else {
                wz_load_f32(src->type, sp, s0, tmp.data(), n0);
                wz_store_f32(dst_type, dp, 1, tmp.data(), n0);
            }
        }
    });
}

// Writes the contiguous buffer buf (of dst's type, logical order) into dst.
static void scatter_contiguous(wz_tensor *dst, const char *buf) {
    // The second half of a copy through a buffer. It walks rows in the same order as
    // gather_contiguous, so element k of buf becomes logical element k of dst.
    const int64_t n0 = dst->ne[0];
    const int64_t rows = n_rows(dst);
    if (wz_traits(dst->type).quantized) {
        const int64_t rb = wz_row_bytes(dst->type, n0);
        for (int64_t r = 0; r < rows; r++) {
            int64_t i1, i2, i3;
            row_index(dst, r, i1, i2, i3);
            std::memcpy(row_ptr(dst, i1, i2, i3), buf + r * rb, size_t(rb));
        }
        return;
    }
    const int64_t es = wz_traits(dst->type).block_bytes;
    wz_parallel_for(wz_ctx(dst), rows, std::max<int64_t>(1, 4096 / std::max<int64_t>(n0, 1)),
                    [&](int64_t b, int64_t e, int) {
        for (int64_t r = b; r < e; r++) {
            int64_t i1, i2, i3;
            row_index(dst, r, i1, i2, i3);
            char *dp = row_ptr(dst, i1, i2, i3);
            const char *sp = buf + r * n0 * es;
            // Only the gap between elements within a row decides here; gaps between rows are
            // already handled by row_ptr.
            if (dst->nb[0] == es) std::memcpy(dp, sp, size_t(n0 * es));
            else
                copy_strided(dp, dst->nb[0], sp, es, n0, es);
        }
    });
}

// Byte range [lo, hi) a tensor may touch in its storage.
static void byte_span(const wz_tensor *t, int64_t &lo, int64_t &hi) {
    lo = hi = t->offset;
    for (int i = 0; i < WZ_MAX_DIMS; i++) {
        // A tensor without elements touches nothing, so the range collapses to zero length.
        if (t->ne[i] == 0) {
            hi = lo;
            return;
        }
        // Adds the distance to the last index of each dimension, on the low side for a negative
        // stride. For f32 {4, 3} with strides 4 and 32 at offset 0 that is 12 + 64, plus 4 for the
        // last element: [0, 80).
        int64_t ext = (t->ne[i] - 1) * t->nb[i];
        if (ext < 0) lo += ext;
        else hi += ext;
    }
    hi += wz_traits(t->type).quantized ? wz_row_bytes(t->type, t->ne[0]) : wz_traits(t->type).block_bytes;
}

static bool may_overlap(const wz_tensor *a, const wz_tensor *b) {
    if (a->storage != b->storage) return false;
    int64_t alo, ahi, blo, bhi;
    byte_span(a, alo, ahi);
    byte_span(b, blo, bhi);
    // Compares ranges, not individual bytes, so two interleaved columns count as overlapping. That
    // errs on the safe side: the cost is a temporary buffer, not wrong data.
    return alo < bhi && blo < ahi;
}

// dst <- src, equal element counts, logical order.
static void copy_tensor(wz_tensor *dst, const wz_tensor *src, const char *what) {
    int64_t n = wz_nelements(dst);
    // Only the counts must agree, so a {6, 4} tensor can be copied into a {24} one in logical
    // order.
    WZ_ASSERT(n == wz_nelements(src), "%s: element counts differ (%lld and %lld)", what,
              (long long)n, (long long)wz_nelements(src));
    if (n == 0) return;
    const bool quant = wz_traits(dst->type).quantized || wz_traits(src->type).quantized;
    if (quant)
        WZ_ASSERT(dst->ne[0] == src->ne[0], "%s: quantized rows must keep dimension 0 (%lld, %lld)",
                  what, (long long)dst->ne[0], (long long)src->ne[0]);
    // same means equal type and sizes with no overlap, which permits copying straight from src to
    // dst. Overlap rules it out because an early write could destroy bytes still to be read.
    bool same = !may_overlap(dst, src) && dst->type == src->type;
    for (int i = 0; i < WZ_MAX_DIMS && same; i++) same = dst->ne[i] == src->ne[i];
    // Both sides must also use the same strided layout; otherwise equal byte positions would hold
    // different elements.
    if (same && dst->strided_block == src->strided_block && dst->strided_quads == src->strided_quads &&
        wz_is_contiguous(dst) &&
        wz_is_contiguous(src)) {
        // The same bytes: one copy in pieces on the threads.
        const int64_t bytes = wz_row_bytes(dst->type, dst->ne[0]) * n_rows(dst);
        const int64_t piece = int64_t(1) << 20;
        const char *sp = wz_data(src);
        char *dp = wz_data(dst);
        // Pieces are 1 MiB and the last is cut at bytes. For 2.5 MiB there are three, the third
        // holding half a MiB.
        wz_parallel_for(wz_ctx(dst), (bytes + piece - 1) / piece, 1, [&](int64_t b, int64_t e, int) {
            const int64_t lo = b * piece, hi = std::min(bytes, e * piece);
            std::memcpy(dp + lo, sp + lo, size_t(hi - lo));
        });
        return;
    }
    if (same && quant && !dst->strided_block && !src->strided_block) {
        // Whole packed rows.
        const int64_t rb = wz_row_bytes(dst->type, dst->ne[0]);
        // Chunks aim at about 64 KiB of row data, with at least one row each.
        wz_parallel_for(wz_ctx(dst), n_rows(dst), std::max<int64_t>(1, 65536 / std::max<int64_t>(rb, 1)),
                        [&](int64_t b, int64_t e, int) {
            for (int64_t r = b; r < e; r++) {
                int64_t i1, i2, i3;
                row_index(dst, r, i1, i2, i3);
                std::memcpy(row_ptr(dst, i1, i2, i3), row_ptr(src, i1, i2, i3), size_t(rb));
            }
        });
        return;
    }
    if (same && !quant) {
        // Same geometry: row by row without a temporary.
        const int64_t n0 = dst->ne[0], es = wz_traits(dst->type).block_bytes;
        wz_parallel_for(wz_ctx(dst), n_rows(dst), std::max<int64_t>(1, 4096 / std::max<int64_t>(n0, 1)),
                        [&](int64_t b, int64_t e, int) {
            for (int64_t r = b; r < e; r++) {
                int64_t i1, i2, i3;
                row_index(dst, r, i1, i2, i3);
                char *dp = row_ptr(dst, i1, i2, i3);
                const char *sp = row_ptr(src, i1, i2, i3);
                // Both sides need packed rows for memcpy. A gap on either side, as in a permuted
                // or broadcast view, calls for the strided loop.
                if (dst->nb[0] == es && src->nb[0] == es) std::memcpy(dp, sp, size_t(n0 * es));
                else
                    copy_strided(dp, dst->nb[0], sp, src->nb[0], n0, es);
            }
        });
        return;
    }
    // The general path for differing types or shapes and for overlap. The source is read
    // completely before dst is written, which makes overlapping tensors work. It costs a buffer as
    // large as dst's packed data.
    int64_t bytes = wz_row_bytes(dst->type, dst->ne[0]) * n_rows(dst);
    char *buf = static_cast<char *>(wz_malloc(size_t(bytes)));
    gather_contiguous(src, dst->type, buf); // converts per row when types differ
    scatter_contiguous(dst, buf);
    wz_free(buf);
}

// A copy passes no gradient: its source must not carry a training graph,
// nor its destination be a recorded result.
static void check_copy(const wz_tensor *dst, const wz_tensor *src, const char *what) {
    wz_check_tensor(dst, what);
    wz_check_tensor(src, what);
    wz_refuse_graph(src, what);
    wz_refuse_recorded(dst, what);
}

void wz_tensor_copy(wz_tensor *dst, wz_tensor *src) {
    WZ_PROF("wz_tensor_copy");
    // Neither handle is consumed. The data is converted to dst's type when the two differ.
    check_copy(dst, src, "wz_tensor_copy");
    copy_tensor(dst, src, "wz_tensor_copy");
}

static wz_tensor *axis_view(wz_tensor *t, int axis, int64_t start, int64_t count, const char *what) {
    int64_t ne[WZ_MAX_DIMS], nb[WZ_MAX_DIMS];
    std::memcpy(ne, t->ne, sizeof ne);
    std::memcpy(nb, t->nb, sizeof nb);
    // Works like wz_slice_alias without the graph branch, since check_copy has already refused
    // recorded tensors. The caller must free the returned view.
    WZ_ASSERT(start >= 0 && count >= 0 && start + count <= t->ne[axis],
              "%s: range [%lld, %lld) outside dimension %d of size %lld", what, (long long)start,
              (long long)(start + count), axis, (long long)t->ne[axis]);
    ne[axis] = count;
    return wz_tensor_view(t, std::max(t->n_dims, axis + 1), ne, nb, t->offset + start * t->nb[axis], what);
}

void wz_tensor_copy_slice(wz_tensor *dst, wz_tensor *src, int axis, int64_t dst_start,
                          int64_t count, int64_t src_start) {
    WZ_PROF("wz_tensor_copy_slice");
    const char *what = "wz_tensor_copy_slice";
    check_copy(dst, src, what);
    WZ_ASSERT(axis >= 0 && axis < WZ_MAX_DIMS, "%s: axis %d", what, axis);
    // One quantized side is enough for this rule, because its rows can only be moved whole.
    if (wz_traits(dst->type).quantized || wz_traits(src->type).quantized) WZ_ASSERT(axis > 0, "%s: axis 0 of a quantized tensor", what);
    for (int i = 0; i < WZ_MAX_DIMS; i++)
        if (i != axis)
            WZ_ASSERT(dst->ne[i] == src->ne[i], "%s: dimension %d differs (%lld, %lld)", what, i,
                      (long long)dst->ne[i], (long long)src->ne[i]);
    // An empty copy ends before any views are made; wz_concat depends on this being harmless for
    // empty items.
    if (count == 0) return;
    // Both views have the same shape by now, so copy_tensor can use its direct paths when the
    // types match and the ranges do not overlap.
    wz_tensor *d = axis_view(dst, axis, dst_start, count, what);
    wz_tensor *s = axis_view(src, axis, src_start, count, what);
    copy_tensor(d, s, what);
    wz_free_tensor(d);
    wz_free_tensor(s);
}

void wz_tensor_copy_vec(wz_tensor **dsts, wz_tensor **srcs, int count) {
    WZ_PROF("wz_tensor_copy_vec");
    // Pairs run in order, each check just before its copy. If a later source shares storage with
    // an earlier destination, it sees the new data.
    for (int i = 0; i < count; i++) {
        check_copy(dsts[i], srcs[i], "wz_tensor_copy_vec");
        copy_tensor(dsts[i], srcs[i], "wz_tensor_copy_vec");
    }
}

// ---------------------------------------------------------------------------
// Conversion and moves.

wz_tensor *wz_convert(wz_tensor *t, int type) {
    WZ_PROF("wz_convert");
    wz_check_tensor(t, "wz_convert");
    WZ_ASSERT(wz_type_valid(type), "wz_convert: element type %d", type);
    // An unchanged type returns the same handle, even with a training graph or the strided layout,
    // so both later checks apply only to real conversions.
    if (t->type == type) return t;
    if (wz_graph_on(t)) return wz_grad_convert(t, type);
    const bool bf8l_pair = (t->type == WZ_TYPE_BF8L_GPU && type == WZ_TYPE_BF8L_CPU) ||
                           (t->type == WZ_TYPE_BF8L_CPU && type == WZ_TYPE_BF8L_GPU);
    WZ_ASSERT(!t->strided_block, "wz_convert: tensor in the strided layout");
    wz_tensor *r;
    // The two formats are exchanged by relabelling only if their block geometry agrees; otherwise
    // the general path below converts through f32.
    if (bf8l_pair && wz_traits(t->type).block_bytes == wz_traits(type).block_bytes &&
        wz_traits(t->type).block == wz_traits(type).block) {
        // Same bytes, other kernels: a copy retagged.
        r = wz_make_contiguous(t);
        // The type belongs to the handle while the bytes belong to the storage. Data that other
        // handles still use is copied first, so the relabelled tensor does not share it with
        // handles of the old type.
        if (r->storage->refs.load() > 1) {
            wz_tensor *c = wz_tensor_alloc(r->storage->dev, r->type, r->n_dims, r->ne, false, "wz_convert");
            copy_tensor(c, r, "wz_convert");
            wz_free_tensor(r);
            r = c;
        }
        r->type = type;
        return r;
    }
    r = wz_tensor_alloc(t->storage->dev, type, t->n_dims, t->ne, false, "wz_convert");
    // r is freshly allocated and packed, so rows are converted directly into it without an
    // intermediate buffer. t is read in full before it is released.
    gather_contiguous(t, type, wz_data(r));
    wz_free_tensor(t);
    return r;
}

wz_tensor *wz_make_contiguous(wz_tensor *t) {
    WZ_PROF("wz_make_contiguous");
    wz_check_tensor(t, "wz_make_contiguous");
    if (wz_graph_on(t)) return wz_grad_make_contiguous(t);
    // The result is packed and also the only user of its storage. A contiguous tensor that shares
    // storage is therefore copied, and callers may modify what they get back.
    if (wz_is_contiguous(t) && t->storage->refs.load() == 1) return t;
    wz_tensor *r = wz_tensor_alloc(t->storage->dev, t->type, t->n_dims, t->ne, false, "wz_make_contiguous");
    // The layout fields are set before the copy because copy_tensor compares them. With equal
    // fields a packed source takes the plain byte path.
    r->strided_block = t->strided_block;
    r->strided_quads = t->strided_quads;
    copy_tensor(r, t, "wz_make_contiguous");
    wz_free_tensor(t);
    return r;
}

wz_tensor *wz_to_f32_contiguous(wz_tensor *t) {
    wz_check_tensor(t, "wz_to_f32_contiguous");
    WZ_ASSERT(!t->strided_block, "tensor in the strided layout");
    wz_tensor *r = wz_tensor_alloc(t->storage->dev, WZ_TYPE_F32, t->n_dims, t->ne, false, "wz_to_f32");
    // Unlike wz_convert, this always makes a new tensor, even from f32 input, and leaves t with
    // the caller.
    gather_contiguous(t, WZ_TYPE_F32, wz_data(r));
    return r;
}

wz_tensor *wz_tensor_to_device(wz_tensor *t, wz_device *dev) {
    wz_check_tensor(t, "wz_tensor_to_device");
    WZ_ASSERT(dev != nullptr, "wz_tensor_to_device: null device");
    // All devices of this build share host memory: the same tensor, whose
    // bytes count on dev from now on when no other handle shares them.
    wz_storage *s = t->storage;
    // The accounting moves only within one context and only for a storage with a single user,
    // since other handles still expect it on the old device. In all other cases the tensor comes
    // back unchanged.
    if (s->dev != dev && s->dev->ctx == dev->ctx && s->refs.load() == 1) {
        // The bytes must be taken from the old device before s->dev is overwritten.
        s->dev->allocated.fetch_sub(s->bytes);
        wz_count_allocation(dev, s->bytes);
        s->dev = dev;
    }
    return t;
}

wz_tensor *wz_tensor_to_cpu_device(wz_tensor *t) {
    wz_check_tensor(t, "wz_tensor_to_cpu_device");
    return t;
}

// ---------------------------------------------------------------------------
// Element access and fills.

static char *element_ptr(wz_tensor *t, int64_t i, const char *what) {
    wz_check_tensor(t, what);
    WZ_ASSERT(!wz_traits(t->type).quantized, "%s: quantized tensor", what);
    int64_t n = wz_nelements(t);
    // i counts elements in logical order, not storage order. The range test also excludes empty
    // tensors, so the divisions below never meet a zero size.
    WZ_ASSERT(i >= 0 && i < n, "%s: index %lld outside [0, %lld)", what, (long long)i, (long long)n);
    char *p = wz_data(t);
    for (int d = 0; d < WZ_MAX_DIMS; d++) {
        // Peels off one coordinate per dimension, fastest first. With sizes {3, 4}, i = 7 gives 7
        // % 3 = 1 and then 2, so p moves by nb[0] + 2 * nb[1]. Using strides makes this correct
        // for views.
        p += (i % t->ne[d]) * t->nb[d];
        i /= t->ne[d];
    }
    return p;
}

void wz_set1_f32_1d(wz_tensor *t, int64_t i, float v) {
    // The value is converted to the tensor's type, so an integer element receives it truncated and
    // saturated.
    wz_store_f32(t->type, element_ptr(t, i, "wz_set1_f32_1d"), 1, &v, 1);
}

float wz_get1_f32_1d(wz_tensor *t, int64_t i) {
    float v;
    wz_load_f32(t->type, element_ptr(t, i, "wz_get1_f32_1d"), 1, &v, 1);
    return v;
}

float wz_get_scalar_f32(wz_tensor *t) {
    wz_check_tensor(t, "wz_get_scalar_f32");
    // Any shape is accepted as long as it holds exactly one element.
    WZ_ASSERT(wz_nelements(t) == 1, "wz_get_scalar_f32: %lld elements", (long long)wz_nelements(t));
    return wz_get1_f32_1d(t, 0);
}

void wz_tensor_set_f32(wz_tensor *t, float v) {
    WZ_PROF("wz_tensor_set_f32");
    wz_check_tensor(t, "wz_tensor_set_f32");
    WZ_ASSERT(!wz_traits(t->type).quantized, "wz_tensor_set_f32: quantized tensor");
    const int64_t n0 = t->ne[0];
    const int64_t es = wz_traits(t->type).block_bytes;
    // Four bytes hold the widest unquantized type. The value is converted once and its bytes are
    // then repeated, so the loop does no conversion.
    char one[4];
    wz_store_f32(t->type, one, 1, &v, 1);
    wz_parallel_for(wz_ctx(t), n_rows(t), std::max<int64_t>(1, 8192 / std::max<int64_t>(n0, 1)),
                    [&](int64_t b, int64_t e, int) {
        for (int64_t r = b; r < e; r++) {
            int64_t i1, i2, i3;
            row_index(t, r, i1, i2, i3);
            char *p = row_ptr(t, i1, i2, i3);
            // A source stride of 0 reads the same element each time. The destination stride is the
            // tensor's own, so filling a view leaves the bytes between its elements untouched.
            copy_strided(p, t->nb[0], one, 0, n0, es);
        }
    });
}
