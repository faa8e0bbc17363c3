// fft: plans, twiddle layouts and execution of the mixed-radix FFT.
#include "fft.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "fft_kernels.h"
#include "wz.h"

namespace {

constexpr int TW = 8;                // floats per stage twiddle entry
constexpr int FFT_MAX_N = 1 << 28;   // keeps every index product in range
constexpr int FFT_ALL_FLAGS = FFT_INVERSE | FFT_OUT_OF_PLACE | FFT_KEEP_TWIDDLES | FFT_PERM32;

// Writes the entry (c, c, c', c', -s, s, -s', s') for table entries a (lane
// 0) and b (lane 1).
void put_entry(float* e, const float* table, int64_t a, int64_t b) {
    const float c0 = table[2 * a], s0 = table[2 * a + 1];
    const float c1 = table[2 * b], s1 = table[2 * b + 1];
    e[0] = c0, e[1] = c0, e[2] = c1, e[3] = c1;
    e[4] = -s0, e[5] = s0, e[6] = -s1, e[7] = s1;
}

// Stage twiddle entries of stage s (radix r, L, m) in the plan's mode.
int64_t stage_entries(bool out_of_place, int s, int n_stages, int r, int L, int m) {
    // In place, L lanes are taken in pairs; stage 0 has L = 1 and factors of 1, so it stores none.
    // For n = 400 (radices 2, 8, 5, 5) the stages hold 0, 7, 32 and 160 entries.
    if (!out_of_place) return s == 0 ? 0 : (int64_t)(L + 1) / 2 * (r - 1);
    if (s == 0) return (int64_t)(m + 1) / 2 * (r - 1);  // also a one-stage plan
    // The last stage has m = 1, so its factors are all 1 and its kernel reads none. A one-stage
    // plan returned above, because first-stage kernels always multiply.
    if (s == n_stages - 1) return 0;
    return (int64_t)m * (r - 1);
}

// Must write exactly stage_entries entries in the order the kernels read them, since fft_init
// moves to the next stage by that count.
void fill_stage(float* e, const float* table, bool out_of_place, int s, int n_stages, int r, int L,
                int m) {
    if (!out_of_place) {
        if (s == 0) return;
        // L is even after stage 0, whose radix is even, so l + 1 stays below L. The index k l m is
        // below r L m = n, inside the table.
        for (int l = 0; l < L; l += 2)
            for (int k = 1; k < r; k++, e += TW)
                put_entry(e, table, (int64_t)k * l * m, (int64_t)k * (l + 1) * m);
    } else if (s == 0) {
        for (int j = 0; j < m; j += 2) {
            // With m odd the last j has no partner and fills both lanes: for m = 25, j = 24 pairs
            // with itself.
            const int j1 = j + 1 < m ? j + 1 : j;
            for (int k = 1; k < r; k++, e += TW)
                put_entry(e, table, (int64_t)k * j, (int64_t)k * j1);
        }
    } else if (s < n_stages - 1) {
        // In a middle stage both lanes hold the same j with neighbouring l, so they share one
        // factor.
        for (int j = 0; j < m; j++)
            for (int k = 1; k < r; k++, e += TW) {
                const int64_t a = (int64_t)k * j * L;
                put_entry(e, table, a, a);
            }
    }
}

// The wide kernel kind of out-of-place stage s on vectors of K complex
// numbers, 0 for none.
int wide_kind(int s, int n_stages, int L, int m, int K) {
    // For n = 400 and K = 4, L runs 1, 2, 16, 80 and m runs 200, 25, 5, 1, giving FIRST,
    // MIDDLE_L2, MIDDLE and LAST. L = 4 with K = 8 fits no case and stays with the SSE kernel.
    if (n_stages < 2) return 0;
    if (s == 0) return m >= K ? FFT_WIDE_FIRST : 0;
    if (L % K == 0) return s == n_stages - 1 ? FFT_WIDE_LAST : FFT_WIDE_MIDDLE;
    if (L == 2 && s < n_stages - 1 && m >= K / 2) return FFT_WIDE_MIDDLE_L2;
    return 0;
}

// Chooses the wide kernels of an out-of-place plan and lays out their
// twiddles: for the kinds that need it, per group g of K lanes and output
// k, the cosines (c, c, c', c', ...) of the K / 2 two-lane entries
// g K/2 .. g K/2 + K/2 - 1 as one vector, then their sines; after the
// groups, the stage's remaining two-lane entries for the kernel that
// finishes the stage.
void add_wide_kernels(fft_plan* p, int simd) {
    // The wide pointers stay null, and fft_exec then runs kernel_b in every stage.
    if (simd == FFT_SIMD_SSE) return;
    const int K = simd == FFT_SIMD_AVX512 ? 8 : 4;
    auto kernel = simd == FFT_SIMD_AVX512 ? fft_wide_kernel_avx512 : fft_wide_kernel_avx2;
    const int n = p->n, ns = p->n_stages;
    int64_t size = 0;
    // Pass 0 only adds up the sizes; the block is allocated at its end, and pass 1 fills it. Both
    // passes must take the same branches, or the offsets would run past the block.
    for (int pass = 0; pass < 2; pass++) {
        float* w = p->wide_twiddles;
        for (int s = 0, L = 1; s < ns; L *= p->radix[s], s++) {
            const int r = p->radix[s], m = n / (L * r), kind = wide_kind(s, ns, L, m, K);
            if (!kind) continue;
            if (pass == 1) {
                // In an out-of-place plan sign is the opposite of the inverse flag, so 1 - sign is
                // 1 for an inverse transform.
                p->kernel_wide[s] = kernel(kind, r, 1 - p->sign);
                // The default for kinds that read the ordinary entries; those with a layout of
                // their own replace it below.
                p->wide_twiddle_ptr[s] = p->stage_twiddle_ptr[s];
            }
            if (kind != FFT_WIDE_FIRST && kind != FFT_WIDE_MIDDLE_L2) continue;
            const int64_t groups = kind == FFT_WIDE_FIRST ? m / K : m / (K / 2);
            const int64_t entries = stage_entries(true, s, ns, r, L, m);
            // For n = 400 and K = 4, stage 1 has m = 25 and r = 8: 12 groups use 12 * 2 * 7 = 168
            // of the 175 entries. The tail of 7 is the record of the last j.
            const int64_t tail = entries - groups * (K / 2) * (r - 1);
            const int64_t floats = groups * (r - 1) * 4 * K + tail * TW;
            if (pass == 0) {
                size += floats;
                continue;
            }
            const float* e = p->stage_twiddle_ptr[s];
            p->wide_twiddle_ptr[s] = w;
            for (int64_t g = 0; g < groups; g++)
                for (int k = 1; k < r; k++)
                    for (int c = 0; c < K / 2; c++) {
                        // An entry's first four floats go to the cosine vector and its last four
                        // to the sine vector, 2K floats further on.
                        const float* src = e + ((g * (K / 2) + c) * (r - 1) + (k - 1)) * TW;
                        float* dst = w + (g * (r - 1) + (k - 1)) * 4 * K + 4 * c;
                        std::memcpy(dst, src, 4 * sizeof(float));
                        std::memcpy(dst + 2 * K, src + 4, 4 * sizeof(float));
                    }
            std::memcpy(w + groups * (r - 1) * 4 * K, e + groups * (K / 2) * (r - 1) * TW,
                        sizeof(float) * TW * (size_t)tail);
            w += floats;
        }
        if (pass == 0) p->wide_twiddles = static_cast<float*>(wz_malloc(sizeof(float) * (size_t)size));
    }
}

}  // namespace

fft_plan* fft_init(int n, int flags) {
    if (n < 2 || n % 2 != 0 || n > FFT_MAX_N || (flags & ~FFT_ALL_FLAGS) != 0) return nullptr;
    if (n >= 65536) flags |= FFT_PERM32;
    auto* p = static_cast<fft_plan*>(wz_mallocz(sizeof(fft_plan)));
    p->n = n;
    p->out_of_place = (flags & FFT_OUT_OF_PLACE) ? 1 : 0;
    p->sign = (flags & FFT_INVERSE ? 1 : 0) ^ p->out_of_place;

    // Factoring: the power of two as radix 2 or 4 then radix-8 stages, then
    // the odd part by 3, 5 and 7.
    int a = 0, rest = n;
    while (rest % 2 == 0) rest /= 2, a++;
    // The even radices come first because the first-stage kernels exist only for 2, 4 and 8, and
    // because later stages need an even L for aligned pairs. n = 400 = 2^4 * 25 gives 2, 8, 5, 5.
    int ns = 0;
    if (a % 3 == 1) p->radix[ns++] = 2;
    if (a % 3 == 2) p->radix[ns++] = 4;
    for (int i = 0; i < a / 3; i++) p->radix[ns++] = 8;
    for (int f : {3, 5, 7})
        while (rest % f == 0) rest /= f, p->radix[ns++] = f;
    p->n_stages = ns;
    // A prime above 7 is left over, as 11 is for n = 22. The plan was allocated zeroed, so
    // fft_free can take it half built.
    if (rest != 1) {
        fft_free(p);
        return nullptr;
    }

    // The full table: theta = (k 2 pi) / n rounded to float; entry
    // (cos theta, sigma sin theta), sigma = +1 when bits 0 and 1 differ.
    const double sigma = ((flags & FFT_INVERSE) != 0) != ((flags & FFT_OUT_OF_PLACE) != 0) ? 1 : -1;
    p->twiddles = static_cast<float*>(wz_malloc(sizeof(float) * 2 * (size_t)n));
    for (int k = 0; k < n; k++) {
        const float theta = (float)(((double)(float)k * (2 * M_PI)) / (double)(float)n);
        p->twiddles[2 * k] = (float)std::cos((double)theta);
        // Decimation in time multiplies by the entry itself, the other kernels by its conjugate. A
        // forward out-of-place plan therefore stores +sin, and an in-place plan without
        // FFT_INVERSE stores -sin, which makes its two passes opposite in direction.
        p->twiddles[2 * k + 1] = (float)(sigma * std::sin((double)theta));
    }

    // Stage twiddles and kernels.
    int64_t total = 0;
    for (int s = 0, L = 1; s < ns; L *= p->radix[s], s++)
        total += stage_entries(p->out_of_place, s, ns, p->radix[s], L, n / (L * p->radix[s]));
    p->stage_twiddles = static_cast<float*>(wz_malloc(sizeof(float) * TW * (size_t)total));
    float* e = p->stage_twiddles;
    for (int s = 0, L = 1; s < ns; L *= p->radix[s], s++) {
        const int r = p->radix[s], m = n / (L * r), code = fft_radix_code(r);
        p->stage_twiddle_ptr[s] = e;
        fill_stage(e, p->twiddles, p->out_of_place, s, ns, r, L, m);
        e += TW * stage_entries(p->out_of_place, s, ns, r, L, m);
        // Kernel slots are 7 h + code, h = 1 for inverse. For radix 8, code 1, an in-place plan
        // without FFT_INVERSE takes slot 1 for decimation in time and slot 8 for decimation in
        // frequency.
        const int fwd = 7 * p->sign + code, bwd = 7 * (1 - p->sign) + code;
        if (p->out_of_place) {
            // With m odd, input q starts q m complex numbers in and can miss a 16-byte boundary:
            // for m = 25 the second starts at byte 200. That group loads unaligned.
            const int group = s == 0 ? (m % 2 ? FFT_GROUP_FIRST_ODD : FFT_GROUP_FIRST_EVEN)
                              : s == ns - 1 ? FFT_GROUP_LAST
                                            : FFT_GROUP_MIDDLE;
            p->kernel_b[s] = fft_kernels[group][bwd];

        } else if (s == 0) {
            p->kernel_a[s] = fft_kernels[FFT_GROUP_INPLACE_FIRST][fwd];
            p->kernel_b[s] = fft_kernels[FFT_GROUP_INPLACE_FIRST][bwd];
        } else {
            p->kernel_a[s] = fft_kernels[FFT_GROUP_DIT][fwd];
            p->kernel_b[s] = fft_kernels[FFT_GROUP_DIF][bwd];
        }
    }

    // Runs after the loop because it copies from the finished stage twiddles.
    if (p->out_of_place) add_wide_kernels(p, fft_get_simd());

    // Digit reversal: d_c = floor(i / (r_0 .. r_(c-1))) mod r_c,
    // rev(i) = (..(d_0 r_1 + d_1) r_2 + ..) r_(S-1) + d_(S-1), perm[rev(i)] = i.
    if (!p->out_of_place) {
        if (flags & FFT_PERM32)
            p->perm32 = static_cast<uint32_t*>(wz_malloc(sizeof(uint32_t) * (size_t)n));
        else
            p->perm16 = static_cast<uint16_t*>(wz_malloc(sizeof(uint16_t) * (size_t)n));
        // For n = 12 with radices 4, 3 and i = 5, the digits are 1 and 1, so rev = 1 * 3 + 1 = 4
        // and perm[4] = 5.
        for (int i = 0; i < n; i++) {
            int64_t rev = 0, rem = i;
            for (int s = 0; s < ns; s++) {
                rev = rev * p->radix[s] + rem % p->radix[s];
                rem /= p->radix[s];
            }
            if (p->perm32)
                p->perm32[rev] = (uint32_t)i;
            else
                p->perm16[rev] = (uint16_t)i;
        }
    }

    // The stages have their own copies by now, so the full table is needed only by callers of
    // fft_get_twiddles.
    if (!(flags & FFT_KEEP_TWIDDLES)) {
        wz_free(p->twiddles);
        p->twiddles = nullptr;
    }
    return p;
}

// The kernels load whole 16-byte vectors.
bool misaligned(const void* a, const void* b = nullptr, const void* c = nullptr) {
    return (((uintptr_t)a | (uintptr_t)b | (uintptr_t)c) & 15) != 0;
}

int fft_exec(const fft_plan* p, float* out, float* in, float* work) {
    if (!p || !out || !in || !p->out_of_place || in == out || in == work || out == work ||
        misaligned(out, in, work))
        return -1;
    const int ns = p->n_stages, n = p->n;
    // With a work array the targets alternate, and this start makes the last stage land in out: an
    // odd count begins at out, an even one at work.
    float* dst = (!work || ns % 2 == 1) ? out : work;
    const float* src = in;
    for (int s = 0, L = 1; s < ns; s++) {
        const int r = p->radix[s], m = n / (L * r);
        if (p->kernel_wide[s])
            p->kernel_wide[s](p, dst, m, L, r, p->wide_twiddle_ptr[s], src, n / r);
        else
            p->kernel_b[s](p, dst, m, L, r, p->stage_twiddle_ptr[s], src, n / r);
        L *= r;
        // Without a work array, four stages go in to out, out to in, in to out, then out to out.
        // The last stage may run on one array since it reads its inputs before writing; an earlier
        // one may not.
        float* next;
        if (work)
            next = dst == out ? work : out;
        else
            next = (s + 1 == ns - 1 || dst == in) ? out : in;
        src = dst;
        dst = next;
    }
    return 0;
}

int fft_exec_inplace(const fft_plan* p, float* data) {
    if (!p || !data || p->out_of_place || misaligned(data)) return -1;
    // Stage s joins blocks of L into blocks of L r, so the stages must run in rising order of L.
    for (int s = 0, L = 1; s < p->n_stages; L *= p->radix[s], s++) {
        const int r = p->radix[s];
        p->kernel_a[s](p, data, p->n / (L * r), L, r, p->stage_twiddle_ptr[s], nullptr, 0);
    }
    return 0;
}

int fft_exec_inplace_reverse(const fft_plan* p, float* data) {
    if (!p || !data || p->out_of_place || misaligned(data)) return -1;
    int L = p->n;
    for (int s = p->n_stages - 1; s >= 0; s--) {
        const int r = p->radix[s];
        // Divided before use, so each stage gets the same L and m as in the forward pass: 80, 16,
        // 2, 1 for n = 400.
        L /= r;
        p->kernel_b[s](p, data, p->n / (L * r), L, r, p->stage_twiddle_ptr[s], nullptr, 0);
    }
    return 0;
}

int fft_permute_scatter(const fft_plan* p, float* dst, const float* src) {
    if (!p || !dst || !src || dst == src || (!p->perm16 && !p->perm32) || misaligned(dst, src))
        return -1;
    auto* d = reinterpret_cast<uint64_t*>(dst);
    auto* s = reinterpret_cast<const uint64_t*>(src);
    // Turns natural order into the input fft_exec_inplace expects: for n = 12, perm[3] = 1 puts
    // sample 3 in place 1, next to sample 0. Each complex number moves as one 64-bit word.
    for (int i = 0; i < p->n; i++) d[p->perm32 ? p->perm32[i] : p->perm16[i]] = s[i];
    return p->n;
}

int fft_permute_gather(const fft_plan* p, float* dst, const float* src) {
    if (!p || !dst || !src || dst == src || (!p->perm16 && !p->perm32) || misaligned(dst, src))
        return -1;
    auto* d = reinterpret_cast<uint64_t*>(dst);
    auto* s = reinterpret_cast<const uint64_t*>(src);
    // The inverse of the scatter; it brings the output of fft_exec_inplace_reverse back to natural
    // order.
    for (int i = 0; i < p->n; i++) d[i] = s[p->perm32 ? p->perm32[i] : p->perm16[i]];
    return p->n;
}

const uint16_t* fft_get_perm16(const fft_plan* p) { return p ? p->perm16 : nullptr; }
const uint32_t* fft_get_perm32(const fft_plan* p) { return p ? p->perm32 : nullptr; }
const float* fft_get_twiddles(const fft_plan* p) { return p ? p->twiddles : nullptr; }

// The per-stage pointers point into the blocks freed here and are not freed themselves.
void fft_free(fft_plan* p) {
    if (!p) return;
    wz_free(p->perm16);
    wz_free(p->perm32);
    wz_free(p->stage_twiddles);
    wz_free(p->wide_twiddles);
    wz_free(p->twiddles);
    wz_free(p);
}
