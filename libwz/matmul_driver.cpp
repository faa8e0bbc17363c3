// Matrix products over raw pointers: the choice of kernel table, the scalar
// reference table, and the cutting of a product into tasks.
#include <sched.h>
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "matmul_kernels.h"
#include "quant.h"
#include "wz_impl.h"

namespace wz::mm {

using namespace wz::quant;

void serial_for(int64_t n, const Task& task) {
    for (int64_t i = 0; i < n; i++) task(i);
}

// ---------------------------------------------------------------------------
// Scalar reference kernels: plain loops over the scalar decoders.

namespace scalar {

void gemv(int type, const uint8_t* p, int64_t cs, int rows, int64_t k, const float* x, float* y) {
    std::vector<float> w(size_t(rows) + 32);
    std::fill(y, y + rows, 0.0f);
    for (int64_t i = 0; i < k; i++) {
        dequantize_col(type, p + i * cs, rows, w.data());
        for (int r = 0; r < rows; r++) y[r] += w[r] * x[i];
    }
}

void gemv_acc(int type, const uint8_t* p, int64_t cs, int rows, int64_t k, const float* x,
              float* y) {
    std::vector<float> w(size_t(rows) + 32);
    for (int64_t i = 0; i < k; i++) {
        dequantize_col(type, p + i * cs, rows, w.data());
        for (int r = 0; r < rows; r++) y[r] += w[r] * x[i];
    }
}

void gemv_t(int type, const uint8_t* p, int64_t cs, int cnt, int64_t k, const float* x, float* y) {
    std::vector<float> w(size_t(k) + 32);
    for (int r = 0; r < cnt; r++) {
        dequantize_col(type, p + r * cs, k, w.data());
        float s = 0;
        for (int64_t i = 0; i < k; i++) s += w[i] * x[i];
        y[r] = s;
    }
}

constexpr int kMR = 32, kNR = 4;

void pack_a(int type, const uint8_t* p, int64_t cs, int rows, int64_t kc, float* dst) {
    float w[32];
    for (int64_t kk = 0; kk < kc; kk++) {
        std::memset(w, 0, sizeof w);
        dequantize_col(type, p + kk * cs, rows, w);
        std::memcpy(dst + kk * kMR, w, sizeof w);
    }
}

void pack_at(int type, const uint8_t* p, int64_t cs, int64_t k0, int rows, int64_t kc,
             float* dst) {
    std::vector<float> w(size_t(kc) + 32);
    for (int r = 0; r < 32; r++) {
        if (r < rows) dequantize_col(type, p + r * cs + row_bytes(type, k0), kc, w.data());
        for (int64_t kk = 0; kk < kc; kk++) dst[kk * kMR + r] = r < rows ? w[kk] : 0.0f;
    }
}

void kernel_f32(const float* A, const float* B, int64_t kc, float* C, int64_t ldc) {
    for (int j = 0; j < kNR; j++)
        for (int r = 0; r < kMR; r++) {
            float s = 0;
            for (int64_t kk = 0; kk < kc; kk++) s += A[kk * kMR + r] * B[kk * kNR + j];
            C[r + j * ldc] += s;
        }
}

}  // namespace scalar

const Kernels kScalarKernels = {Isa::scalar,      "scalar",       scalar::kMR,     scalar::kNR,
                                1,                256,            0,               scalar::gemv,
                                scalar::gemv_acc, scalar::gemv_t,   scalar::pack_a, scalar::pack_at, scalar::kernel_f32,
                                nullptr,          nullptr,        nullptr};

// ---------------------------------------------------------------------------
// The table of the library's instruction set (isa.cpp chooses it).

namespace {

const Kernels* table_for(Isa isa) {
    switch (isa) {
    case Isa::avx512bf16: return avx512_kernels(true);
    case Isa::avx512: return avx512_kernels(false);
    case Isa::avx2: return avx2_kernels();
    default: return &kScalarKernels;
    }
}

}  // namespace

const Kernels& kernels() { return *table_for(current_isa()); }

// ---------------------------------------------------------------------------
// Weight views.

int64_t WeightView::cs() const { return panel ? row_bytes(type, panel) : col_bytes; }

const uint8_t* WeightView::at(int64_t o) const {
    if (!panel) return data + row_bytes(type, o);
    const int64_t p = o / panel;
    return data + p * k * row_bytes(type, panel) + row_bytes(type, o - p * panel) * (quads ? 32 : 1);
}

int64_t WeightView::rows_in_panel(int64_t o) const {
    return panel ? (o / panel + 1) * panel - o : m - o;
}

int64_t strided_bytes(int type, int64_t m, int64_t k, int64_t panel) {
    const int64_t panels = (m + panel - 1) / panel;
    return panels * k * row_bytes(type, panel);
}

void pack_strided(int type, const uint8_t* src, int64_t src_col_bytes, int64_t m, int64_t k,
                  int64_t panel, uint8_t* dst) {
    const int64_t pb = row_bytes(type, panel);
    const int64_t panels = (m + panel - 1) / panel;
    for (int64_t p = 0; p < panels; p++) {
        const int64_t rows = std::min(panel, m - p * panel);
        const int64_t off = row_bytes(type, p * panel), used = row_bytes(type, rows);
        for (int64_t i = 0; i < k; i++) {
            uint8_t* d = dst + (p * k + i) * pb;
            std::memcpy(d, src + i * src_col_bytes + off, size_t(used));
            std::memset(d + used, 0, size_t(pb - used));
        }
    }
}

void unpack_strided(int type, const uint8_t* src, int64_t m, int64_t k, int64_t panel,
                    uint8_t* dst) {
    const int64_t pb = row_bytes(type, panel), cb = row_bytes(type, m);
    const int64_t panels = (m + panel - 1) / panel;
    for (int64_t p = 0; p < panels; p++) {
        const int64_t rows = std::min(panel, m - p * panel);
        const int64_t off = row_bytes(type, p * panel), used = row_bytes(type, rows);
        for (int64_t i = 0; i < k; i++)
            std::memcpy(dst + i * cb + off, src + (p * k + i) * pb, size_t(used));
    }
}

namespace {

// Calls f(quad byte, strided byte) for every byte of block b of group g:
// q at the group's block in quads, c at its first step's block in the plain
// strided layout (steps cs apart).
template <class F>
void for_quad_bytes(int type, uint8_t* q, uint8_t* c, int64_t cs, F f) {
    for (int i = 0; i < 32; i++) {
        f(q + 2 * i, c + i * cs);
        f(q + 2 * i + 1, c + i * cs + 1);
    }
    for (int qd = 0; qd < 8; qd++)
        for (int l = 0; l < 8; l++)
            for (int j = 0; j < 4; j++) {
                uint8_t* code = c + (4 * qd + j) * cs + 2;
                const int r = l < 4 ? l : l + 4;
                if (type == T_BF4) {
                    uint8_t* run = q + 64 + 64 * qd + 4 * l + j;
                    f(run, code + r);
                    f(run + 32, code + r + 4);
                } else {
                    for (int e = 0; e < 4; e++) f(q + 64 + 128 * qd + 32 * e + 4 * l + j, code + r + (e & 1) * 4 + (e & 2) * 8);
                }
            }
}

void convert_quads(int type, uint8_t* quads, uint8_t* strided, int64_t k, int64_t panel, bool to_quads) {
    const int64_t block = row_bytes(type, 32), nb = panel / 32, cs = nb * block;
    for (int64_t g = 0; g < k / 32; g++)
        for (int64_t b = 0; b < nb; b++)
            for_quad_bytes(type, quads + (g * nb + b) * 32 * block, strided + g * 32 * cs + b * block, cs,
                           [to_quads](uint8_t* q, uint8_t* c) {
                               if (to_quads)
                                   *q = *c;
                               else
                                   *c = *q;
                           });
}

}  // namespace

void quads_from_strided(int type, const uint8_t* src, int64_t k, int64_t panel, uint8_t* dst) {
    convert_quads(type, dst, const_cast<uint8_t*>(src), k, panel, true);
}

void strided_from_quads(int type, const uint8_t* src, int64_t k, int64_t panel, uint8_t* dst) {
    convert_quads(type, const_cast<uint8_t*>(src), dst, k, panel, false);
}

void strided_group_from_quads(int type, const uint8_t* q, uint8_t* c, int64_t cs) {
    for_quad_bytes(type, const_cast<uint8_t*>(q), c, cs, [](uint8_t* from, uint8_t* to) { *to = *from; });
}

// ---------------------------------------------------------------------------
// The product.

namespace {

constexpr int64_t kGemvRows = 128;        // rows per task of the vector product (small
                                          // enough for 16 tasks of a 2048-row matrix)
constexpr int64_t kPlainRows = 4096;      // plain layout: most rows per task (each column's
                                          // run of them is read as one stream)
constexpr int64_t kPlainMinRows = 1024;   // plain layout: fewest rows per task
constexpr int64_t kPlainCols = 256;       // plain layout: columns per task, summed in order
                                          // (as the f32 micro-kernel sums a k block)
constexpr int64_t kSumRows = 256;         // plain layout: rows per unit of the final sums
constexpr int64_t kFewSubRows = 256;      // plain layout, few columns: rows taken for all
                                          // columns at once (a multiple of 32)
constexpr int64_t kLanes = 256;           // most threads one product's tasks are shared by
constexpr int64_t kMinTasks = 32;         // tasks wanted for one product (tiles shrink)
constexpr int kTileUnits = 4;       // most 32-row units per task of the matrix product
constexpr int64_t kTileCols = 512;  // most columns per task

// A bf16 value as rounding its f32 value gives it back (a signalling NaN
// turns quiet).
inline uint16_t bf16_requiet(uint16_t h) { return (h & 0x7fffu) > 0x7f80u ? h | 0x40u : h; }

// Eight values of alpha·acc + bias rounded to bf16 (SSE2: the same
// operations as the scalar form, four lanes at a time).
inline void bf16_round8(const float* acc, __m128 alpha, __m128 b0, __m128 b1, uint16_t* y) {
    const __m128i lo = _mm_castps_si128(_mm_add_ps(_mm_mul_ps(alpha, _mm_loadu_ps(acc)), b0));
    const __m128i hi = _mm_castps_si128(_mm_add_ps(_mm_mul_ps(alpha, _mm_loadu_ps(acc + 4)), b1));
    auto round4 = [](__m128i u) {
        const __m128i one = _mm_set1_epi32(1);
        const __m128i num = _mm_srli_epi32(
            _mm_add_epi32(_mm_add_epi32(u, _mm_set1_epi32(0x7fff)), _mm_and_si128(_mm_srli_epi32(u, 16), one)), 16);
        const __m128i nan = _mm_or_si128(_mm_srli_epi32(u, 16), _mm_set1_epi32(0x40));
        const __m128i is_nan = _mm_cmpgt_epi32(_mm_and_si128(u, _mm_set1_epi32(0x7fffffff)),
                                               _mm_set1_epi32(0x7f800000));
        const __m128i r = _mm_or_si128(_mm_and_si128(is_nan, nan), _mm_andnot_si128(is_nan, num));
        return _mm_srai_epi32(_mm_slli_epi32(r, 16), 16);  // sign-extended: packs exactly
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_packs_epi32(round4(lo), round4(hi)));
}

void epilogue(const Gemm& g, int64_t o0, int64_t rows, int64_t j, const float* acc) {
    const float alpha = g.alpha;
    if (g.y16) {
        uint16_t* y = g.y16 + j * g.ldy + o0;
        const __m128 va = _mm_set1_ps(alpha);
        int64_t r = 0;
        if (g.b16) {
            const uint16_t* b = g.b16 + j * g.ldb + o0;
            for (; r + 8 <= rows; r += 8) {
                const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + r));
                const __m128i z = _mm_setzero_si128();
                bf16_round8(acc + r, va, _mm_castsi128_ps(_mm_unpacklo_epi16(z, h)),
                            _mm_castsi128_ps(_mm_unpackhi_epi16(z, h)), y + r);
            }
            for (; r < rows; r++) y[r] = wz_f32_to_bf16(alpha * acc[r] + wz_bf16_to_f32(b[r]));
        } else if (g.bias) {
            const float* b = g.bias + j * g.ldb + o0;
            for (; r + 8 <= rows; r += 8)
                bf16_round8(acc + r, va, _mm_loadu_ps(b + r), _mm_loadu_ps(b + r + 4), y + r);
            for (; r < rows; r++) y[r] = wz_f32_to_bf16(alpha * acc[r] + b[r]);
        } else {
            for (; r + 8 <= rows; r += 8)
                bf16_round8(acc + r, va, _mm_setzero_ps(), _mm_setzero_ps(), y + r);
            for (; r < rows; r++) y[r] = wz_f32_to_bf16(alpha * acc[r] + 0.0f);
        }
        return;
    }
    float* y = g.y + j * g.ldy + o0;
    if (g.b16) {
        const uint16_t* b = g.b16 + j * g.ldb + o0;
        for (int64_t r = 0; r < rows; r++) y[r] = alpha * acc[r] + wz_bf16_to_f32(b[r]);
        return;
    }
    const float* b = g.bias ? g.bias + j * g.ldb + o0 : nullptr;
    for (int64_t r = 0; r < rows; r++) y[r] = alpha * acc[r] + (b ? b[r] : 0.0f);
}

// Column 0 of op(X) (f32 or bf16) as f32, padded with zeros to a multiple of 32.
std::vector<float> padded_input(const Gemm& g, int64_t k) {
    std::vector<float> v(size_t((k + 31) / 32 * 32), 0.0f);
    if (g.x16)
        for (int64_t i = 0; i < k; i++) v[size_t(i)] = wz_bf16_to_f32(g.x16[i]);
    else
        std::copy(g.x, g.x + k, v.begin());
    return v;
}

// Plain layout: rows per task of a product with `groups` groups of columns
// (fewer than kPlainRows where there would be few tasks; a multiple of 32).
int64_t plain_rows_per_task(int64_t m, int64_t groups) {
    int64_t rows = kPlainRows;
    while (rows > kPlainMinRows && (m + rows - 1) / rows * groups < kMinTasks) rows /= 2;
    return rows;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Plain layout: columns lie row_bytes(m) or more apart, so a task takes a
// block of rows of a group of columns and reads each column's run of rows
// front to back (gemv_acc); its sums go to the group's partial vector. Once
// every task is done, the partial vectors are added in group order, in
// units of rows (for f32 weights the bits of a column of the matrix
// product). Both steps run in one dispatch: a lane that finds no task left
// waits for the others' tasks, then takes units.
void gemv_plain(const Gemm& g, const ParallelFor& par, const Kernels& kt) {
    const WeightView& w = g.w;
    const std::vector<float> x = padded_input(g, w.k);
    const int64_t groups = (w.k + kPlainCols - 1) / kPlainCols;
    const int64_t rows_per_task = plain_rows_per_task(w.m, groups);
    const int64_t rblocks = (w.m + rows_per_task - 1) / rows_per_task;
    const int64_t tasks = rblocks * groups, units = (w.m + kSumRows - 1) / kSumRows;
    // The calling thread's buffer, reused (a fresh block costs a page fault per 4 KiB).
    thread_local std::vector<float> own_partial;
    std::vector<float>& partial = own_partial;
    if (partial.size() < size_t(groups * w.m)) partial.resize(size_t(groups * w.m));
    const int64_t cs = w.cs();
    std::atomic<int64_t> next_task{0}, done{0}, next_unit{0};
    par(std::min(kLanes, tasks), [&](int64_t) {  // one task: no dispatch
        for (int64_t t; (t = next_task.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
            const int64_t rb = t / groups, grp = t % groups;
            const int64_t o0 = rb * rows_per_task, o1 = std::min(w.m, o0 + rows_per_task);
            const int64_t c0 = grp * kPlainCols, c1 = std::min(w.k, c0 + kPlainCols);
            float* acc = partial.data() + grp * w.m + o0;
            std::fill(acc, acc + (o1 - o0), 0.0f);
            kt.gemv_acc(w.type, w.at(o0) + c0 * cs, cs, int(o1 - o0), c1 - c0, x.data() + c0, acc);
            done.fetch_add(1, std::memory_order_release);
        }
        if (next_unit.load(std::memory_order_relaxed) >= units) return;
        // (Yielding now and then: the lane waited for may be off the
        // processor, waiting for this one's.)
        for (int i = 1; done.load(std::memory_order_acquire) < tasks; i++) {
            cpu_relax();
            if ((i & 1023) == 0) sched_yield();
        }
        for (int64_t u; (u = next_unit.fetch_add(1, std::memory_order_relaxed)) < units;) {
            float sum[kSumRows];
            const int64_t o0 = u * kSumRows, o1 = std::min(w.m, o0 + kSumRows);
            std::copy(partial.data() + o0, partial.data() + o1, sum);
            for (int64_t grp = 1; grp < groups; grp++) {
                const float* p = partial.data() + grp * w.m;
                for (int64_t o = o0; o < o1; o++) sum[o - o0] += p[o];
            }
            epilogue(g, o0, o1 - o0, 0, sum);
        }
    });
}

void gemv_normal(const Gemm& g, const ParallelFor& par, const Kernels& kt) {
    const WeightView& w = g.w;
    if (!w.panel) {
        gemv_plain(g, par, kt);
        return;
    }
    const std::vector<float> x = padded_input(g, w.k);
    const int64_t tasks = (w.m + kGemvRows - 1) / kGemvRows;
    const int64_t cs = w.cs();
    par(tasks, [&](int64_t t) {
        float acc[kGemvRows];
        const int64_t o0 = t * kGemvRows, o1 = std::min(w.m, o0 + kGemvRows);
        for (int64_t o = o0; o < o1;) {
            int64_t rows = std::min({o1 - o, w.rows_in_panel(o), int64_t(32) * kt.gemv_nb});
            kt.gemv(w.kernel_type(), w.at(o), cs, int(rows), w.k, x.data(), acc + (o - o0));
            o += rows;
        }
        epilogue(g, o0, o1 - o0, 0, acc);
    });
}

void gemv_dot(const Gemm& g, const ParallelFor& par, const Kernels& kt) {
    const WeightView& w = g.w;  // outputs are its w.k columns
    const std::vector<float> x = padded_input(g, w.m);
    constexpr int64_t kRows = 64;
    const int64_t tasks = (w.k + kRows - 1) / kRows;
    par(tasks, [&](int64_t t) {
        float acc[kRows];
        const int64_t o0 = t * kRows, o1 = std::min(w.k, o0 + kRows);
        kt.gemv_t(w.type, w.data + o0 * w.col_bytes, w.col_bytes, int(o1 - o0), w.m, x.data(), acc);
        epilogue(g, o0, o1 - o0, 0, acc);
    });
}

struct Scratch {
    std::vector<float> a;      // packed A units
    std::vector<uint32_t> a2;  // the same as bf16 pairs
    std::vector<float> c;      // tile accumulator
};

void gemm_tiles(const Gemm& g, const ParallelFor& par, const Kernels& kt) {
    const WeightView& w = g.w;
    const int64_t M = g.trans ? w.k : w.m, K = g.trans ? w.m : w.k, n = g.n;
    const bool bf16 = kt.kernel_bf16 && w.type != T_F32 && w.type != T_F16;
    const int nr = kt.nr, mr = kt.mr;
    const int64_t KC = bf16 ? kt.kc_bf16 : kt.kc;
    const int64_t npan = (n + nr - 1) / nr;
    const int64_t K2 = (K + 1) / 2;

    // B packed once for all tasks: panel p holds columns p·nr.. as [K][nr]
    // floats, or [K2][nr] bf16 pairs.
    // (Reused between products: a fresh block costs a page fault per 4 KiB.)
    // The calling thread's buffers, shared with the tasks by reference.
    thread_local std::vector<float> own_bf;
    thread_local std::vector<uint32_t> own_b2;
    std::vector<float>& bf = own_bf;
    std::vector<uint32_t>& b2 = own_b2;
    if (bf16) {
        if (b2.size() < size_t(npan * K2 * nr)) b2.resize(size_t(npan * K2 * nr));
    } else if (bf.size() < size_t(npan * K * nr)) {
        bf.resize(size_t(npan * K * nr));
    }
    par(npan, [&](int64_t p) {
        if (g.x16 && bf16 && (p + 1) * nr <= n && nr <= 16) {
            // A full panel of bf16 columns, written in the order it is stored.
            const uint16_t* cols[16];
            for (int jj = 0; jj < nr; jj++) cols[jj] = g.x16 + (p * nr + jj) * g.ldx;
            uint32_t* dst = b2.data() + p * K2 * nr;
            const int64_t whole = K / 2;
            for (int64_t t = 0; t < whole; t++, dst += nr)
                for (int jj = 0; jj < nr; jj++)
                    dst[jj] = uint32_t(bf16_requiet(cols[jj][2 * t])) |
                              uint32_t(bf16_requiet(cols[jj][2 * t + 1])) << 16;
            if (whole < K2)
                for (int jj = 0; jj < nr; jj++) dst[jj] = bf16_requiet(cols[jj][2 * whole]);
            return;
        }
        for (int jj = 0; jj < nr; jj++) {
            const int64_t j = p * nr + jj;
            if (j >= n) {  // columns past n: zero
                if (bf16) {
                    uint32_t* dst = b2.data() + p * K2 * nr + jj;
                    for (int64_t t = 0; t < K2; t++) dst[t * nr] = 0;
                } else {
                    float* dst = bf.data() + p * K * nr + jj;
                    for (int64_t t = 0; t < K; t++) dst[t * nr] = 0.0f;
                }
                continue;
            }
            if (g.x16) {  // bf16 input: the pairs as they stand
                const uint16_t* xc = g.x16 + j * g.ldx;
                if (bf16) {
                    uint32_t* dst = b2.data() + p * K2 * nr + jj;
                    const int64_t whole = K / 2;
                    for (int64_t t = 0; t < whole; t++)
                        dst[t * nr] = uint32_t(bf16_requiet(xc[2 * t])) |
                                      uint32_t(bf16_requiet(xc[2 * t + 1])) << 16;
                    if (whole < K2) dst[whole * nr] = bf16_requiet(xc[2 * whole]);
                } else {
                    float* dst = bf.data() + p * K * nr + jj;
                    for (int64_t t = 0; t < K; t++) dst[t * nr] = wz_bf16_to_f32(xc[t]);
                }
                continue;
            }
            const float* xc = g.x + j * g.ldx;
            if (bf16) {
                uint32_t* dst = b2.data() + p * K2 * nr + jj;
                for (int64_t t = 0; t < K2; t++) {
                    uint32_t lo = f32_to_bf16(xc[2 * t]);
                    uint32_t hi = 2 * t + 1 < K ? f32_to_bf16(xc[2 * t + 1]) : 0;
                    dst[t * nr] = lo | hi << 16;
                }
            } else {
                float* dst = bf.data() + p * K * nr + jj;
                for (int64_t t = 0; t < K; t++) dst[t * nr] = xc[t];
            }
        }
    });

    // A task: a tile of rows by up to kTileCols columns, its weights decoded
    // once per k block for all of its columns. Tiles of fewer rows where
    // there would be too few tasks to share between the threads (the order
    // of additions for an output does not depend on the tile).
    const int64_t tile_pan = (kTileCols + nr - 1) / nr;
    const int64_t nt = (npan + tile_pan - 1) / tile_pan;
    int tile_units = kTileUnits;
    while (tile_units > 1 && (M + 32 * tile_units - 1) / (32 * tile_units) * nt < kMinTasks)
        tile_units /= 2;
    const int64_t tile_rows = 32 * tile_units;
    const int64_t mt = (M + tile_rows - 1) / tile_rows;
    const int64_t ldc = tile_rows;
    par(mt * nt, [&](int64_t task) {
        thread_local Scratch s;
        const int64_t ti = task / nt, tj = task % nt;
        const int64_t o0 = ti * tile_rows, rows = std::min(tile_rows, M - o0);
        const int64_t p0 = tj * tile_pan, pans = std::min(tile_pan, npan - p0);
        const int units = int((rows + 31) / 32);
        // The bf16 form converts each unit's floats right after decoding:
        // one unit of floats is enough.
        s.a.resize(size_t((bf16 ? 1 : tile_units) * 32 * KC));
        if (bf16) s.a2.resize(size_t(tile_units * 32 * ((KC + 1) / 2)));
        s.c.assign(size_t(ldc * pans * nr), 0.0f);
        for (int64_t kb = 0; kb < K; kb += KC) {
            const int64_t kc = std::min(KC, K - kb);
            for (int u = 0; u < units; u++) {
                const int64_t o = o0 + 32 * u;
                const int valid = int(std::min<int64_t>(32, M - o));
                float* ap = s.a.data() + (bf16 ? 0 : size_t(u) * 32 * KC);
                if (g.trans)
                    kt.pack_at(w.type, w.data + o * w.col_bytes, w.col_bytes, kb, valid, kc, ap);
                else
                    kt.pack_a(w.kernel_type(), w.at(o) + kb * w.cs(), w.cs(), valid, kc, ap);
                if (bf16) kt.pairs_a(ap, kc, mr, s.a2.data() + size_t(u) * 32 * ((KC + 1) / 2));
            }
            for (int u = 0; u < units; u++) {
                for (int pn = 0; pn < 32 / mr; pn++) {
                    float* crow = s.c.data() + 32 * u + pn * mr;
                    for (int64_t p = 0; p < pans; p++) {
                        float* c = crow + p * nr * ldc;
                        if (bf16) {
                            const uint32_t* a2 = s.a2.data() + size_t(u) * 32 * ((KC + 1) / 2);
                            const uint32_t* bp = b2.data() + (p0 + p) * K2 * nr + (kb / 2) * nr;
                            kt.kernel_bf16(a2, bp, kc, c, ldc);
                        } else {
                            const float* ap = s.a.data() + size_t(u) * 32 * KC + pn * kc * mr;
                            const float* bp = bf.data() + (p0 + p) * K * nr + kb * nr;
                            kt.kernel_f32(ap, bp, kc, c, ldc);
                        }
                    }
                }
            }
        }
        for (int64_t p = 0; p < pans; p++)
            for (int jj = 0; jj < nr; jj++) {
                const int64_t j = (p0 + p) * nr + jj;
                if (j >= n) break;
                epilogue(g, o0, rows, j, s.c.data() + (p * nr + jj) * ldc);
            }
    });
}

// ---------------------------------------------------------------------------
// A few columns (2 to kFewCols), as a decoding step of several positions or
// beams has them: the weights are read once for all columns, in the tasks
// and the order of the single-column product, so every column gets the bits
// it has alone.

// The columns of X in f32: each padded with zeros to a multiple of 32 (x,
// for gemv) and interleaved (xt, for gemv_few; empty for the types of
// i8_types, whose kernels take the columns one by one).
struct FewInput {
    int64_t ldx = 0;
    std::vector<float> x, xt;
};

FewInput few_input(const Gemm& g, const Kernels& kt) {
    const int64_t k = g.trans ? g.w.m : g.w.k;
    const int n = int(g.n);
    FewInput in;
    in.ldx = (k + 31) / 32 * 32;
    in.x.assign(size_t(in.ldx * n), 0.0f);
    for (int j = 0; j < n; j++) {
        float* d = in.x.data() + j * in.ldx;
        if (g.x16)
            for (int64_t i = 0; i < k; i++) d[i] = wz_bf16_to_f32(g.x16[j * g.ldx + i]);
        else
            std::copy(g.x + j * g.ldx, g.x + j * g.ldx + k, d);
    }
    // The integer kernels take the columns one by one; the others interleaved.
    const bool interleaved = !(kt.i8_types >> g.w.kernel_type() & 1u);
    if (kt.gemv_few && !g.trans && n <= kFewCols && interleaved) {
        in.xt.assign(size_t(in.ldx * kFewCols), 0.0f);
        for (int j = 0; j < n; j++)
            for (int64_t i = 0; i < k; i++) in.xt[size_t(i * kFewCols + j)] = in.x[size_t(j * in.ldx + i)];
    }
    return in;
}

// Rows of the few-column product from step c on, over kc steps.
void few_cols(const Kernels& kt, const FewInput& in, int type, const uint8_t* p, int64_t cs,
              int rows, int64_t c, int64_t kc, int n, float* y, int64_t ldy) {
    if (kt.gemv_few) {
        const float* xt = in.xt.empty() ? nullptr : in.xt.data() + c * kFewCols;
        kt.gemv_few(type, p, cs, rows, kc, n, xt, in.x.data() + c, in.ldx, y, ldy);
        return;
    }
    for (int j = 0; j < n; j++) kt.gemv(type, p, cs, rows, kc, in.x.data() + j * in.ldx + c, y + j * ldy);
}

void gemm_few(const Gemm& g, const ParallelFor& par, const Kernels& kt) {
    const WeightView& w = g.w;
    const int n = int(g.n);
    const FewInput in = few_input(g, kt);
    const int64_t cs = w.cs();
    if (w.panel) {  // as gemv_normal
        const int64_t tasks = (w.m + kGemvRows - 1) / kGemvRows;
        par(tasks, [&](int64_t t) {
            float acc[kFewCols * kGemvRows];
            const int64_t o0 = t * kGemvRows, o1 = std::min(w.m, o0 + kGemvRows);
            for (int64_t o = o0; o < o1;) {
                const int64_t rows = std::min({o1 - o, w.rows_in_panel(o), int64_t(32) * kt.gemv_nb});
                few_cols(kt, in, w.kernel_type(), w.at(o), cs, int(rows), 0, w.k, n, acc + (o - o0), kGemvRows);
                o += rows;
            }
            for (int j = 0; j < n; j++) epilogue(g, o0, o1 - o0, j, acc + j * kGemvRows);
        });
        return;
    }
    // Plain layout, as gemv_plain: blocks of rows by groups of columns, each
    // column's rows summed by gemv_acc (per output the same operations
    // whatever the rows of a call, as long as the calls start at multiples
    // of 32), the groups' partial sums added in group order. A task takes
    // its rows kFewSubRows at a time, all columns over them, so the weights
    // come from memory once and from the cache for the other columns.
    const int64_t groups = (w.k + kPlainCols - 1) / kPlainCols;
    const int64_t rows_per_task = plain_rows_per_task(w.m, groups);
    const int64_t rblocks = (w.m + rows_per_task - 1) / rows_per_task;
    std::vector<float> partial(size_t(groups * n * w.m));  // [group][column][row]
    par(rblocks * groups, [&](int64_t t) {
        const int64_t rb = t / groups, grp = t % groups;
        const int64_t o0 = rb * rows_per_task, o1 = std::min(w.m, o0 + rows_per_task);
        const int64_t c0 = grp * kPlainCols, c1 = std::min(w.k, c0 + kPlainCols);
        float* acc = partial.data() + grp * n * w.m;
        for (int j = 0; j < n; j++) std::fill(acc + j * w.m + o0, acc + j * w.m + o1, 0.0f);
        for (int64_t o = o0; o < o1; o += kFewSubRows) {
            const int rows = int(std::min(kFewSubRows, o1 - o));
            if (kt.gemv_acc_few) {
                kt.gemv_acc_few(w.type, w.at(o) + c0 * cs, cs, rows, c1 - c0, n, in.x.data() + c0, in.ldx, acc + o,
                                w.m);
                continue;
            }
            for (int j = 0; j < n; j++)
                kt.gemv_acc(w.type, w.at(o) + c0 * cs, cs, rows, c1 - c0, in.x.data() + j * in.ldx + c0,
                            acc + j * w.m + o);
        }
    });
    const int64_t units = (w.m + kSumRows - 1) / kSumRows;
    par(units, [&](int64_t u) {
        float sum[kSumRows];
        const int64_t o0 = u * kSumRows, o1 = std::min(w.m, o0 + kSumRows);
        for (int j = 0; j < n; j++) {
            std::copy(partial.data() + j * w.m + o0, partial.data() + j * w.m + o1, sum);
            for (int64_t grp = 1; grp < groups; grp++) {
                const float* p = partial.data() + (grp * n + j) * w.m;
                for (int64_t o = o0; o < o1; o++) sum[o - o0] += p[o];
            }
            epilogue(g, o0, o1 - o0, j, sum);
        }
    });
}

// The dot form with a few columns: tasks of rows as gemv_dot, all columns
// at once where the table has a few-column kernel for the type (its
// Kernels::i8_types), else one column after the other over the task's rows
// (the second and later read the weights from the cache). Either way each
// column gets the bits it has alone.
void gemm_few_dot(const Gemm& g, const ParallelFor& par, const Kernels& kt) {
    const WeightView& w = g.w;  // outputs are its w.k columns
    const int n = int(g.n);
    const bool together = kt.gemv_t_few && (kt.i8_types >> w.type & 1);
    const FewInput in = few_input(g, kt);
    constexpr int64_t kRows = 64;
    const int64_t tasks = (w.k + kRows - 1) / kRows;
    par(tasks, [&](int64_t t) {
        float acc[kFewCols * kRows];
        const int64_t o0 = t * kRows, o1 = std::min(w.k, o0 + kRows);
        const uint8_t* p = w.data + o0 * w.col_bytes;
        if (together)
            kt.gemv_t_few(w.type, p, w.col_bytes, int(o1 - o0), w.m, n, in.x.data(), in.ldx, acc, kRows);
        else
            for (int j = 0; j < n; j++)
                kt.gemv_t(w.type, p, w.col_bytes, int(o1 - o0), w.m, in.x.data() + j * in.ldx, acc + j * kRows);
        for (int j = 0; j < n; j++) epilogue(g, o0, o1 - o0, j, acc + j * kRows);
    });
}

// More columns in the strided layout of a type the table takes in 8-bit
// integers also then (Kernels::i8_wide_types): tasks of kIntTileRows rows by
// kIntTileCols columns, each task's columns kFewCols at a time through the
// few-column kernel over its rows, so that every column gets the bits it has
// alone (those of a decoding step) and the integer products stay faster
// than decoding the weights to floats for the matrix product. A task's
// weights stay in the cache for all its columns.
constexpr int64_t kIntTileRows = 256, kIntTileCols = 64;

void gemm_int_tiles(const Gemm& g, const ParallelFor& par, const Kernels& kt) {
    const WeightView& w = g.w;
    const FewInput in = few_input(g, kt);
    const int64_t cs = w.cs();
    const int64_t mt = (w.m + kIntTileRows - 1) / kIntTileRows, nt = (g.n + kIntTileCols - 1) / kIntTileCols;
    par(mt * nt, [&](int64_t task) {
        float acc[kFewCols * kIntTileRows];
        const int64_t o0 = task / nt * kIntTileRows, o1 = std::min(w.m, o0 + kIntTileRows);
        const int64_t j0 = task % nt * kIntTileCols, j1 = std::min(g.n, j0 + kIntTileCols);
        for (int64_t j = j0; j < j1; j += kFewCols) {
            const int cols = int(std::min<int64_t>(kFewCols, j1 - j));
            for (int64_t o = o0; o < o1;) {
                const int64_t rows = std::min({o1 - o, w.rows_in_panel(o), int64_t(32) * kt.gemv_nb});
                kt.gemv_few(w.kernel_type(), w.at(o), cs, int(rows), w.k, cols, nullptr, in.x.data() + j * in.ldx,
                            in.ldx, acc + (o - o0), kIntTileRows);
                o += rows;
            }
            for (int c = 0; c < cols; c++) epilogue(g, o0, o1 - o0, j + c, acc + c * kIntTileRows);
        }
    });
}

}  // namespace

void gemm(const Gemm& g, const ParallelFor& par, const Kernels& table) {
    // Quads are only made where the AVX2 table runs (the processor has
    // AVX2); the scalar table hands them to it.
    const Kernels& kt = g.w.quads && !table.quads ? *avx2_kernels() : table;
    const int64_t M = g.trans ? g.w.k : g.w.m, K = g.trans ? g.w.m : g.w.k;
    if (M <= 0 || g.n <= 0) return;
    if (K <= 0) {  // Y = alpha·0 + bias, in its storage (the epilogue handles bf16)
        std::vector<float> zero(size_t(M), 0.0f);
        for (int64_t j = 0; j < g.n; j++) epilogue(g, 0, M, j, zero.data());
        return;
    }
    if (g.n == 1) {
        if (g.trans)
            gemv_dot(g, par, kt);
        else
            gemv_normal(g, par, kt);
        return;
    }
    if (!g.trans && g.n <= kFewCols) {
        gemm_few(g, par, kt);
        return;
    }
    if (g.trans && g.n <= kFewCols) {
        gemm_few_dot(g, par, kt);
        return;
    }
    if (!g.trans && g.w.panel && (kt.i8_wide_types >> g.w.kernel_type() & 1)) {
        gemm_int_tiles(g, par, kt);
        return;
    }
    gemm_tiles(g, par, kt);
}

}  // namespace wz::mm
