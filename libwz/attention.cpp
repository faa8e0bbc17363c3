// Block-wise attention with an online softmax.
//
// A task takes a run of query blocks (kBq queries of one head) that share
// one key/value head. Those keys are packed transposed in panels of kBk keys
// ([block][d][kBk]) and the values as rows of dv floats, all f32 and
// zero-padded to whole blocks: by the task into its thread's scratch, or
// once beforehand into a shared buffer when several tasks read the same
// key/value head. For each key block
// the scores come from one small product, the running maximum, sum and
// output of every query are rescaled as blocks arrive, and the output is
// divided by the sum at the end. Memory is linear in the number of keys.
// With at most kDirectMaxQueries queries (generation: one position at a
// time, or a few positions checked at once) packing every key would cost
// more than it saves: those read the key and value
// rows where they lie, a group of query heads and a chunk of keys at a time
// (direct_chunk; on AVX-512 w512::direct_chunk and on AVX2
// w256::direct_chunk, one source, attention_direct.inc, compiled once per
// vector width: the same arithmetic with the keys across the vector lanes,
// reading f32, f16 and bf16 rows where they lie), a task taking a run of
// chunks of all the key/value heads of a row.
//
// Keys and values with one row (dimension 3 of size 1) serve every row of
// the queries: the encoder output that all beams of a search attend to.
// The direct path then takes the queries of all rows together, so each key
// and value row is read once for all of them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <immintrin.h>

#include "nn_kernels.h"

namespace wz::nn {

namespace {

constexpr int64_t kBq = 64;   // queries per task
constexpr int64_t kBk = 128;  // keys per block
constexpr int64_t kDirectMaxQueries = 8;  // up to this many queries: no packing

int64_t round_up(int64_t x, int64_t m) { return (x + m - 1) / m * m; }

// Bias element of key k for query l: bias_offset(Lq) + k - l.
int64_t bias_offset(int64_t Lq) { return (Lq + 128) & ~int64_t(7); }

const char* elem_ptr(const View4& v, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<const char*>(v.data) +
           (i0 * v.s[0] + i1 * v.s[1] + i2 * v.s[2] + i3 * v.s[3]) * int64_t(elem_size(v.elem));
}

}  // namespace

const char* attention_check(const AttnProblem& p, AttnMask mask) {
    const int64_t d = p.q.n[0], H = p.q.n[1], R = p.q.n[3];
    const int64_t Hkv = p.k.n[1], Lk = p.k.n[2];
    if (p.k.n[0] != d) return "query and key head sizes differ";
    if (p.v.n[1] != Hkv || p.v.n[2] != Lk) return "keys and values differ in heads or positions";
    if ((p.k.n[3] != R && p.k.n[3] != 1) || p.v.n[3] != p.k.n[3])
        return "query, key and value row counts differ";
    if (Hkv < 1 || H % Hkv != 0) return "query heads are not a multiple of key/value heads";
    for (const View4* v : {&p.q, &p.k, &p.v})
        for (int i = 0; i < 4; ++i)
            if (v->n[i] < 0) return "negative size";
    if (mask == AttnMask::bias && p.bias) {
        const int64_t Lq = p.q.n[2];
        if (p.bias_len < bias_offset(Lq) + Lk) return "bias shorter than the keys and queries need";
    }
    return nullptr;
}

namespace {

// The key/value row that query row `row` reads.
int64_t kv_row(const AttnProblem& p, int64_t row) { return p.k.n[3] == 1 ? 0 : row; }

// Packs keys key0..key1-1 (transposed, in panels of kBk) and the values of
// one (problem, row, key/value head) into kt and vp (both for all lk_pad
// keys); a null vp leaves the values alone.
void pack_kv(const AttnProblem& p, int64_t row, int64_t g, int64_t key0, int64_t key1, float* kt,
             float* vp) {
    const int64_t d = p.q.n[0], dv = p.v.n[0], lk = p.k.n[2];
    thread_local std::vector<float> tmp;
    if (tmp.size() < size_t(d)) tmp.resize(size_t(d));
    for (int64_t key = key0; key < key1; ++key) {
        float* panel = kt + (key / kBk) * kBk * d;
        const int64_t j = key % kBk;
        float* vrow = vp ? vp + key * dv : nullptr;
        if (key >= lk) {
            for (int64_t c = 0; c < d; ++c) panel[c * kBk + j] = 0.0f;
            if (vrow) std::memset(vrow, 0, size_t(dv) * 4);
            continue;
        }
        const int64_t kr = kv_row(p, row);
        load_row(p.k.elem, elem_ptr(p.k, 0, g, key, kr), p.k.s[0], tmp.data(), d);
        for (int64_t c = 0; c < d; ++c) panel[c * kBk + j] = tmp[size_t(c)];
        if (vrow) load_row(p.v.elem, elem_ptr(p.v, 0, g, key, kr), p.v.s[0], vrow, dv);
    }
}

// f32 value rows with contiguous elements are read where they lie (the
// product takes their row stride), so only the keys need packing.
bool values_in_place(const AttnProblem& p) { return p.v.elem == Elem::f32 && p.v.s[0] == 1; }

// One block of up to kBq queries of head h against the packed keys and the
// value rows at vp, ldv floats apart.
void attend_block(const AttnProblem& p, int64_t row, int64_t h, int64_t l0, const float* kt,
                  const float* vp, int64_t ldv, float scale, AttnMask mask) {
    const int64_t d = p.q.n[0], dv = p.v.n[0], Lk = p.k.n[2], Lq = p.q.n[2];
    const int64_t bq = std::min(kBq, Lq - l0);

    thread_local std::vector<float> scratch;
    const size_t need = size_t(bq * d + bq * kBk + bq * dv + 2 * bq);
    if (scratch.size() < need) scratch.resize(need);
    float* Q = scratch.data();
    float* S = Q + bq * d;
    float* O = S + bq * kBk;
    float* M = O + bq * dv;
    float* Lsum = M + bq;

    for (int64_t i = 0; i < bq; ++i) {
        load_row(p.q.elem, elem_ptr(p.q, 0, h, l0 + i, row), p.q.s[0], Q + i * d, d);
        scale_row(Q + i * d, d, scale);
        M[i] = -INFINITY;
        Lsum[i] = 0.0f;
    }
    std::memset(O, 0, size_t(bq * dv) * 4);

    // Keys this block can see: query l sees keys 0..Lk-Lq+l in causal mode.
    const bool causal = mask == AttnMask::causal;
    const bool with_bias = mask == AttnMask::bias && p.bias != nullptr;
    int64_t kend = Lk;
    if (causal) kend = std::clamp<int64_t>(Lk - Lq + l0 + bq, 0, Lk);
    const int64_t bias_shift = bias_offset(Lq);
    const char* bias_head =
        with_bias ? static_cast<const char*>(p.bias) +
                        h * p.bias_head_stride * int64_t(elem_size(p.bias_elem))
                  : nullptr;

    for (int64_t j0 = 0; j0 < kend; j0 += kBk) {
        const int64_t bk = std::min(kBk, kend - j0);
        gemm_f32(bq, bk, d, Q, d, kt + j0 * d, kBk, S, kBk, false);
        if (with_bias) {
            for (int64_t i = 0; i < bq; ++i) {
                const int64_t e0 = bias_shift + j0 - (l0 + i);
                float* s = S + i * kBk;
                if (p.bias_elem == Elem::f32) {
                    const float* bp = reinterpret_cast<const float*>(bias_head) + e0;
                    for (int64_t j = 0; j < bk; ++j) s[j] += bp[j];
                } else {
                    for (int64_t j = 0; j < bk; ++j) s[j] += load_elem(p.bias_elem, bias_head, e0 + j);
                }
            }
        }
        if (causal && j0 + bk - 1 > Lk - Lq + l0) {
            for (int64_t i = 0; i < bq; ++i) {
                const int64_t last = Lk - Lq + l0 + i;  // last visible key
                float* s = S + i * kBk;
                for (int64_t j = std::max<int64_t>(last + 1 - j0, 0); j < bk; ++j) s[j] = -INFINITY;
            }
        }
        for (int64_t i = 0; i < bq; ++i) {
            float* s = S + i * kBk;
            const float mnew = std::max(M[i], row_max(s, bk));
            if (mnew == -INFINITY) {  // nothing visible yet: keep zeros
                std::memset(s, 0, size_t(bk) * 4);
                continue;
            }
            const float alpha = M[i] == -INFINITY ? 0.0f : std::exp(M[i] - mnew);
            const float sum = exp_shift_sum(s, bk, mnew);
            Lsum[i] = Lsum[i] * alpha + sum;
            M[i] = mnew;
            if (alpha != 1.0f) scale_row(O + i * dv, dv, alpha);
        }
        gemm_f32(bq, dv, bk, S, kBk, vp + j0 * ldv, ldv, O, dv, true);
    }

    for (int64_t i = 0; i < bq; ++i) {
        float* o = O + i * dv;
        const float inv = Lsum[i] > 0.0f ? 1.0f / Lsum[i] : 0.0f;
        scale_row(o, dv, inv);
        char* dst = static_cast<char*>(p.out) +
                    (h * p.os[1] + (l0 + i) * p.os[2] + row * p.os[3]) * int64_t(elem_size(p.out_elem));
        store_row(p.out_elem, dst, p.os[0], o, dv);
    }
}

// A few queries (token-by-token generation): the key and value rows are read
// where they lie, without packing. All query heads of a key/value head (and
// all their queries) go together, so each row is read and converted once,
// and the keys are cut into chunks of kChunk: a task takes one chunk of one
// group and leaves, for every query, the chunk's score maximum, its sum of
// weights and its weighted sum of values; the chunks of a group are merged
// in their order afterwards. The cut depends only on the number of keys, so
// results are the same for any number of threads. Over shared keys the
// queries of all rows go together as well; every score and output element
// is the same chain of operations as for a row alone (gemm_f32 does not
// depend on the number of columns), so sharing changes no result.
constexpr int64_t kChunk = 64;
constexpr int64_t kAhead = 6;  // rows prefetched ahead of the conversion
std::atomic<bool> g_generic_decode{false};

int64_t chunks_of(const AttnProblem& p) { return std::max<int64_t>(1, (p.k.n[2] + kChunk - 1) / kChunk); }

// Queries of group g over rows row0..row0+nr-1 side by side: column
// (rr * hpg + hh) * Lq + l holds query l of head g * hpg + hh of row row0 + rr.
int64_t group_queries(const AttnProblem& p, int64_t nr) { return nr * (p.q.n[1] / p.k.n[1]) * p.q.n[2]; }

// Floats of one chunk's result: maxima and sums (nq each), then nq rows of dv.
int64_t chunk_floats(const AttnProblem& p, int64_t nr) { return group_queries(p, nr) * (p.v.n[0] + 2); }

// The rows of keys j0..j1-1 of group g as f32 rows ld floats apart: in place
// when they are contiguous f32, else converted into buf.
const float* rows_f32(const View4& v, int64_t row, int64_t g, int64_t j0, int64_t j1, float* buf,
                      int64_t* ld) {
    const int64_t n = v.n[0];
    if (v.elem == Elem::f32 && v.s[0] == 1) {
        *ld = v.s[2];
        return reinterpret_cast<const float*>(elem_ptr(v, 0, g, j0, row));
    }
    // Rows lie a position's heads apart, a stride the hardware prefetcher
    // follows late: ask for a few rows ahead.
    const int64_t row_bytes = (n - 1) * v.s[0] * int64_t(elem_size(v.elem));
    for (int64_t j = j0; j < j1; ++j) {
        if (j + kAhead < j1) {
            const char* ahead = elem_ptr(v, 0, g, j + kAhead, row);
            for (int64_t b = 0; b <= row_bytes; b += 64) __builtin_prefetch(ahead + b);
        }
        load_row(v.elem, elem_ptr(v, 0, g, j, row), v.s[0], buf + (j - j0) * n, n);
    }
    *ld = n;
    return buf;
}

void store_output(const AttnProblem& p, int64_t row, int64_t h, int64_t l, const float* o) {
    char* dst = static_cast<char*>(p.out) +
                (h * p.os[1] + l * p.os[2] + row * p.os[3]) * int64_t(elem_size(p.out_elem));
    store_row(p.out_elem, dst, p.os[0], o, p.v.n[0]);
}

// Query l of head h over the keys j0 .. j0+cn-1: its scores s take the
// bias or the causal mask, then give their maximum *m and their exponential
// sum shifted by it *sum (the scores become the weights); a query that sees
// none of these keys gets zero weights and sum. False for such a query.
bool finish_scores(const AttnProblem& p, AttnMask mask, int64_t h, int64_t l, int64_t j0, float* s,
                   int64_t cn, float* m, float* sum) {
    const int64_t Lk = p.k.n[2], Lq = p.q.n[2];
    if (mask == AttnMask::bias && p.bias != nullptr) {
        const char* bias_head =
            static_cast<const char*>(p.bias) + h * p.bias_head_stride * int64_t(elem_size(p.bias_elem));
        const int64_t e0 = bias_offset(Lq) + j0 - l;
        for (int64_t j = 0; j < cn; ++j) s[j] += load_elem(p.bias_elem, bias_head, e0 + j);
    }
    if (mask == AttnMask::causal)  // the last key query l sees is Lk - Lq + l
        for (int64_t j = std::max<int64_t>(Lk - Lq + l + 1 - j0, 0); j < cn; ++j) s[j] = -INFINITY;
    *m = row_max(s, cn);
    if (*m == -INFINITY) {
        std::memset(s, 0, size_t(cn) * 4);
        *sum = 0.0f;
        return false;
    }
    *sum = exp_shift_sum(s, cn, *m);
    return true;
}

// The outputs of a group's only chunk: each query's weighted values O
// divided by its sum L, stored.
void store_chunk_outputs(const AttnProblem& p, int64_t row0, int64_t g, int64_t nq, float* O,
                         const float* L) {
    const int64_t dv = p.v.n[0], Lq = p.q.n[2], hpg = p.q.n[1] / p.k.n[1], per_row = hpg * Lq;
    for (int64_t qi = 0; qi < nq; ++qi) {
        float* o = O + qi * dv;
        scale_row(o, dv, L[qi] > 0.0f ? 1.0f / L[qi] : 0.0f);
        store_output(p, row0 + qi / per_row, g * hpg + qi % per_row / Lq, qi % Lq, o);
    }
}

// Keys c * kChunk .. of group g for all the queries of rows row0..row0+nr-1
// (several rows only over shared keys). With part null (the group's only
// chunk) the output is written; else the chunk's result goes to part
// (chunk_floats of it).
void direct_chunk(const AttnProblem& p, int64_t row0, int64_t nr, int64_t g, int64_t c, float scale,
                  AttnMask mask, float* part) {
    const int64_t d = p.q.n[0], dv = p.v.n[0], Lk = p.k.n[2], Lq = p.q.n[2];
    const int64_t hpg = p.q.n[1] / p.k.n[1], nq = group_queries(p, nr), per_row = hpg * Lq;
    const int64_t kr = kv_row(p, row0);
    const int64_t j0 = std::min(c * kChunk, Lk), cn = std::min(kChunk, Lk - j0);

    thread_local std::vector<float> scratch;
    const size_t need = size_t(d * nq + 2 * cn * nq + cn * (d + dv) + nq * (dv + 2) + d);
    if (scratch.size() < need) scratch.resize(need);
    float* QT = scratch.data();  // (d, nq): row e holds element e of every query
    float* ST = QT + d * nq;     // (cn, nq) scores as the product gives them
    float* S = ST + cn * nq;     // (nq, cn) scores, then weights
    float* KV = S + cn * nq;     // converted keys (cn, d), then values (cn, dv)
    float* res = KV + cn * std::max(d, dv);  // maxima, sums, outputs as in part
    float* qrow = res + nq * (dv + 2);
    if (part) res = part;
    float* M = res;
    float* L = M + nq;
    float* O = L + nq;

    for (int64_t rr = 0; rr < nr; ++rr)
        for (int64_t hh = 0; hh < hpg; ++hh)
            for (int64_t l = 0; l < Lq; ++l) {
                load_row(p.q.elem, elem_ptr(p.q, 0, g * hpg + hh, l, row0 + rr), p.q.s[0], qrow, d);
                scale_row(qrow, d, scale);
                for (int64_t e = 0; e < d; ++e) QT[e * nq + rr * per_row + hh * Lq + l] = qrow[e];
            }
    int64_t ldk = 0;
    if (cn > 0) {
        const float* K = rows_f32(p.k, kr, g, j0, j0 + cn, KV, &ldk);
        gemm_f32(cn, nq, d, K, ldk, QT, nq, ST, nq, false);
    }

    bool any = false;
    for (int64_t rh = 0; rh < nr * hpg; ++rh)
        for (int64_t l = 0; l < Lq; ++l) {
            const int64_t qi = rh * Lq + l;
            float* s = S + qi * cn;
            for (int64_t j = 0; j < cn; ++j) s[j] = ST[j * nq + qi];
            any |= finish_scores(p, mask, g * hpg + rh % hpg, l, j0, s, cn, &M[qi], &L[qi]);
        }
    if (any) {
        int64_t ldv = 0;
        const float* V = rows_f32(p.v, kr, g, j0, j0 + cn, KV, &ldv);
        gemm_f32(nq, dv, cn, S, cn, V, ldv, O, dv, false);
    } else {
        std::memset(O, 0, size_t(nq * dv) * 4);
    }
    if (!part) store_chunk_outputs(p, row0, g, nq, O, L);
}

// Merges the n chunk results at parts (chunk_floats apart), first to last,
// into the output of queries q0..q1-1 of group g of rows row0..row0+nr-1.
void direct_merge(const AttnProblem& p, int64_t row0, int64_t nr, int64_t g, int64_t n, const float* parts,
                  int64_t q0, int64_t q1) {
    const int64_t dv = p.v.n[0], Lq = p.q.n[2], hpg = p.q.n[1] / p.k.n[1];
    const int64_t nq = group_queries(p, nr), per_row = hpg * Lq;
    const int64_t stride = chunk_floats(p, nr);
    thread_local std::vector<float> acc;
    if (acc.size() < size_t(dv)) acc.resize(size_t(dv));
    float* o = acc.data();
    for (int64_t qi = q0; qi < q1; ++qi) {
        float m = -INFINITY;
        for (int64_t c = 0; c < n; ++c) m = std::max(m, parts[c * stride + qi]);
        std::memset(o, 0, size_t(dv) * 4);
        float sum = 0.0f;
        if (m != -INFINITY) {
            for (int64_t c = 0; c < n; ++c) {
                const float* part = parts + c * stride;
                if (part[qi] == -INFINITY) continue;
                const float a = std::exp(part[qi] - m);
                sum += a * part[nq + qi];
                axpy_f32(o, a, part + 2 * nq + qi * dv, dv);
            }
            scale_row(o, dv, 1.0f / sum);
        }
        store_output(p, row0 + qi / per_row, g * hpg + qi % per_row / Lq, qi % Lq, o);
    }
}

// Asks for the key and value rows of chunk c of the heads g0..g1 of row kr,
// in the order of their addresses: a head's part of a row lies a position's
// heads from the next, a stride the hardware prefetcher follows late, while
// the rows of all the heads one after the other form one or two streams.
void prefetch_chunk(const AttnProblem& p, int64_t kr, int64_t g0, int64_t g1, int64_t c) {
    const int64_t Lk = p.k.n[2], j0 = c * kChunk;
    if (j0 >= Lk) return;
    const int64_t j1 = std::min(Lk, j0 + kChunk);
    const View4* views[2] = {&p.k, &p.v};
    uintptr_t first[2], span[2], step[2];
    for (int i = 0; i < 2; ++i) {
        first[i] = reinterpret_cast<uintptr_t>(elem_ptr(*views[i], 0, g0, j0, kr));
        span[i] = reinterpret_cast<uintptr_t>(elem_ptr(*views[i], views[i]->n[0] - 1, g1, j0, kr)) - first[i];
        step[i] = uintptr_t(views[i]->s[2]) * elem_size(views[i]->elem);
    }
    for (int64_t j = j0; j < j1; ++j)
        for (int i = 0; i < 2; ++i) {
            const uintptr_t a = first[i] + uintptr_t(j - j0) * step[i];
            for (uintptr_t b = a & ~uintptr_t(63); b <= a + span[i]; b += 64)
                _mm_prefetch(reinterpret_cast<const char*>(b), _MM_HINT_T0);
        }
}

// The queries of group g over rows row0..row0+nr-1, scaled, as nq rows of
// d in direct_chunk's order.
void load_group_queries(const AttnProblem& p, int64_t row0, int64_t nr, int64_t g, float scale, float* q) {
    const int64_t d = p.q.n[0], Lq = p.q.n[2], hpg = p.q.n[1] / p.k.n[1];
    for (int64_t rr = 0; rr < nr; ++rr)
        for (int64_t hh = 0; hh < hpg; ++hh)
            for (int64_t l = 0; l < Lq; ++l) {
                float* row = q + ((rr * hpg + hh) * Lq + l) * d;
                load_row(p.q.elem, elem_ptr(p.q, 0, g * hpg + hh, l, row0 + rr), p.q.s[0], row, d);
                scale_row(row, d, scale);
            }
}

// The work area of a vectorised direct_chunk for nq queries: transposed
// keys, scores and a chunk's result, with room to align the keys to a
// vector of either width.
int64_t direct_work_floats(const AttnProblem& p, int64_t nq) {
    const int64_t d = p.q.n[0], dv = p.v.n[0];
    return round_up(d, 16) * kChunk + nq * kChunk + nq * (dv + 2) + 16;
}

// ---------------------------------------------------------------------------
// direct_chunk with the keys across the vector lanes: one source
// (attention_direct.inc) for both vector widths, w256 on AVX2 and w512 on
// AVX-512.

// GCC 12 takes the undefined upper halves inside some AVX-512 intrinsics
// for uninitialised values once they are inlined here.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace w256 {
#define WZA_BITS 256
#define WZA_TARGET __attribute__((target("avx2,fma,f16c")))
#include "attention_direct.inc"
#undef WZA_TARGET
#undef WZA_BITS
}  // namespace w256

namespace w512 {
#define WZA_BITS 512
#define WZA_TARGET __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512dq,avx512vl")))
#include "attention_direct.inc"
#undef WZA_TARGET
#undef WZA_BITS
}  // namespace w512

#pragma GCC diagnostic pop

}  // namespace

void force_generic_decode(bool on) { g_generic_decode.store(on); }

void attention(const AttnProblem* problems, int64_t n, float scale, AttnMask mask,
               const ParallelFor& pf) {
    // A task is a run of query blocks of one (problem, row, key/value head)
    // group: the query heads of the group times the blocks of kBq queries.
    // A group's keys and values are packed once: by the run itself into its
    // thread's scratch when the group is one run, else beforehand into a
    // buffer the runs share. Runs are long enough to repay the
    // packing and short enough to give some kTargetTasks tasks in all; the
    // split depends only on the shapes, and no result depends on it.
    struct Group {
        int64_t problem, row, g, nblocks;
    };
    std::vector<Group> groups;
    int64_t total_blocks = 0;
    // A problem of a few queries is computed in chunks of keys of each of
    // its groups instead (direct_chunk); a group of several chunks keeps
    // their results at `part` in `parts`, merged once all are done.
    struct DirectGroup {
        int64_t problem, row0, rows, g, chunks;
        size_t part;
        size_t q_at;  // its scaled queries in direct_q (the AVX-512 path)
    };
    std::vector<DirectGroup> direct;
    size_t q_size = 0;
    struct DirectTask {
        size_t group0;      // groups group0 .. group0 + n_groups - 1
        int64_t n_groups;   // of one problem and rows
        int64_t c0, c1;     // chunks
    };
    std::vector<DirectTask> direct_tasks;
    size_t parts_size = 0;
    for (int64_t i = 0; i < n; ++i) {
        const AttnProblem& p = problems[i];
        if (p.q.n[2] <= kDirectMaxQueries) {
            // Shared keys: one group of all rows per key/value head.
            const int64_t chunks = chunks_of(p);
            const int64_t nr = p.k.n[3] == 1 ? p.q.n[3] : 1;
            for (int64_t r = 0; r < p.q.n[3]; r += nr)
                for (int64_t g = 0; g < p.k.n[1]; ++g) {
                    direct.push_back({i, r, nr, g, chunks, parts_size, q_size});
                    q_size += size_t(group_queries(p, nr) * p.q.n[0]);
                    if (chunks > 1) parts_size += size_t(chunks * chunk_floats(p, nr));
                }
            continue;
        }
        const int64_t per_head = (p.q.n[2] + kBq - 1) / kBq;
        const int64_t hpg = p.k.n[1] > 0 ? p.q.n[1] / p.k.n[1] : 0;
        for (int64_t r = 0; r < p.q.n[3]; ++r)
            for (int64_t g = 0; g < p.k.n[1]; ++g) {
                groups.push_back({i, r, g, hpg * per_head});
                total_blocks += hpg * per_head;
            }
    }
    // A direct task takes a run of chunks of all the key/value heads of a
    // problem's rows, so that it reads whole key and value rows, one after
    // the other: runs long enough to repay a task's start, some kDirectTasks
    // of them in all. The cut changes no result (each chunk is computed
    // alone and the chunks are merged in order).
    {
        constexpr int64_t kDirectTasks = 32;
        int64_t units = 0;
        for (const DirectGroup& dg : direct) units += dg.chunks;
        for (size_t g0 = 0; g0 < direct.size();) {
            size_t g1 = g0 + 1;
            while (g1 < direct.size() && direct[g1].problem == direct[g0].problem && direct[g1].row0 == direct[g0].row0)
                ++g1;
            const int64_t ng = int64_t(g1 - g0), chunks = direct[g0].chunks;
            const int64_t span = std::max<int64_t>(1, (units + kDirectTasks * ng - 1) / (kDirectTasks * ng));
            const int64_t pieces = (chunks + span - 1) / span, size = (chunks + pieces - 1) / pieces;
            // Few chunks (short caches): the heads are shared out as well.
            const int64_t share = std::clamp<int64_t>(kDirectTasks * ng * chunks / std::max<int64_t>(units, 1) / pieces, 1, ng);
            const int64_t per = (ng + share - 1) / share;
            for (int64_t c = 0; c < chunks; c += size)
                for (int64_t h = 0; h < ng; h += per)
                    direct_tasks.push_back({g0 + size_t(h), std::min(per, ng - h), c, std::min(chunks, c + size)});
            g0 = g1;
        }
    }
    constexpr int64_t kTargetTasks = 96;
    const int64_t run = std::max<int64_t>(1, (total_blocks + kTargetTasks - 1) / kTargetTasks);
    struct Run {
        size_t group;
        int64_t b0, b1;
    };
    std::vector<Run> runs;
    for (size_t gi = 0; gi < groups.size(); ++gi) {
        // Equal runs within a group: 8 blocks with run 6 become 4 + 4.
        const int64_t nb = groups[gi].nblocks;
        const int64_t pieces = (nb + run - 1) / run;
        const int64_t size = pieces > 0 ? (nb + pieces - 1) / pieces : 0;
        for (int64_t b = 0; b < nb; b += size) runs.push_back({gi, b, std::min(nb, b + size)});
    }

    // A group split into several runs is packed once, by tasks of its own
    // before the runs start; a group of one run packs in its run.
    std::vector<size_t> shared_at(groups.size(), SIZE_MAX);
    size_t shared_size = 0;
    struct PackTask {
        size_t group;
        int64_t key0, key1;
    };
    std::vector<PackTask> pack_tasks;
    constexpr int64_t kPackKeys = 4 * kBk;
    for (size_t i = 0; i + 1 < runs.size(); ++i) {
        const size_t gi = runs[i].group;
        if (runs[i + 1].group != gi || shared_at[gi] != SIZE_MAX) continue;
        const AttnProblem& p = problems[groups[gi].problem];
        const int64_t lk_pad = round_up(p.k.n[2], kBk);
        shared_at[gi] = shared_size;
        shared_size += size_t(lk_pad * (p.q.n[0] + (values_in_place(p) ? 0 : p.v.n[0])));
        for (int64_t k0 = 0; k0 < lk_pad; k0 += kPackKeys)
            pack_tasks.push_back({gi, k0, std::min(lk_pad, k0 + kPackKeys)});
    }
    // Kept by the calling thread between calls: a fresh block would be paid
    // again in page faults every time.
    thread_local std::vector<float> shared_buf;
    if (shared_buf.size() < shared_size) shared_buf.resize(shared_size);
    float* const shared = shared_buf.data();
    pf(int64_t(pack_tasks.size()), [&](int64_t t) {
        const PackTask& pt = pack_tasks[size_t(t)];
        const Group& gr = groups[pt.group];
        const AttnProblem& p = problems[gr.problem];
        float* kt = shared + shared_at[pt.group];
        float* vp = values_in_place(p) ? nullptr : kt + round_up(p.k.n[2], kBk) * p.q.n[0];
        pack_kv(p, gr.row, gr.g, pt.key0, pt.key1, kt, vp);
    });

    thread_local std::vector<float> parts_buf;
    if (parts_buf.size() < parts_size) parts_buf.resize(parts_size);
    float* const parts = parts_buf.data();

    // The vectorised direct paths (AVX-512 and AVX2) take each group's
    // queries loaded and scaled once, here, rather than by every task of the
    // group's chunks. The instruction set is read once for the whole call.
    const Isa isa = current_isa();
    const bool generic_decode = g_generic_decode.load(std::memory_order_relaxed);
    auto fast_direct = [&](const AttnProblem& p) {
        return (isa == Isa::avx512 || isa == Isa::avx2) && p.k.s[0] == 1 && p.v.s[0] == 1 && !generic_decode;
    };
    thread_local std::vector<float> direct_q_buf;
    if (direct_q_buf.size() < q_size) direct_q_buf.resize(q_size);
    float* const direct_q = direct_q_buf.data();
    for (const DirectGroup& dg : direct)
        if (fast_direct(problems[dg.problem]))
            load_group_queries(problems[dg.problem], dg.row0, dg.rows, dg.g, scale, direct_q + dg.q_at);

    const int64_t n_runs = int64_t(runs.size());
    pf(n_runs + int64_t(direct_tasks.size()), [&](int64_t t) {
        if (t >= n_runs) {
            const DirectTask& dt = direct_tasks[size_t(t - n_runs)];
            const DirectGroup& d0 = direct[dt.group0];
            const AttnProblem& p = problems[d0.problem];
            const int64_t cf = chunk_floats(p, d0.rows);
            auto part_of = [&](const DirectGroup& dg, int64_t c) {
                return dg.chunks == 1 ? nullptr : parts + dg.part + c * cf;
            };
            if (fast_direct(p)) {
                const int64_t nq = group_queries(p, d0.rows);
                thread_local std::vector<float> buf;
                const size_t need = size_t(direct_work_floats(p, nq));
                if (buf.size() < need) buf.resize(need);
                float* work = buf.data();
                const int64_t kr = kv_row(p, d0.row0);
                const int64_t g_last = direct[dt.group0 + size_t(dt.n_groups - 1)].g;
                for (int64_t c = dt.c0; c < dt.c1; ++c) {
                    prefetch_chunk(p, kr, d0.g, g_last, c);
                    for (int64_t i = 0; i < dt.n_groups; ++i) {
                        const DirectGroup& dg = direct[dt.group0 + size_t(i)];
                        if (isa == Isa::avx512)
                            w512::direct_chunk(p, dg.row0, dg.rows, dg.g, c, direct_q + dg.q_at, mask, part_of(dg, c), work);
                        else
                            w256::direct_chunk(p, dg.row0, dg.rows, dg.g, c, direct_q + dg.q_at, mask, part_of(dg, c), work);
                    }
                }
            } else {
                for (int64_t c = dt.c0; c < dt.c1; ++c)
                    for (int64_t i = 0; i < dt.n_groups; ++i) {
                        const DirectGroup& dg = direct[dt.group0 + size_t(i)];
                        direct_chunk(p, dg.row0, dg.rows, dg.g, c, scale, mask, part_of(dg, c));
                    }
            }
            return;
        }
        const Run& rn = runs[size_t(t)];
        const Group& gr = groups[rn.group];
        const AttnProblem& p = problems[gr.problem];
        const int64_t d = p.q.n[0], dv = p.v.n[0];
        const int64_t per_head = (p.q.n[2] + kBq - 1) / kBq;
        const int64_t hpg = p.q.n[1] / p.k.n[1];
        const int64_t lk_pad = round_up(p.k.n[2], kBk);
        float* kt;
        if (shared_at[rn.group] != SIZE_MAX) {
            kt = shared + shared_at[rn.group];
        } else {
            thread_local std::vector<float> packed;
            const size_t need = size_t(lk_pad * (d + dv));
            if (packed.size() < need) packed.resize(need);
            kt = packed.data();
            pack_kv(p, gr.row, gr.g, 0, lk_pad, kt, values_in_place(p) ? nullptr : kt + lk_pad * d);
        }
        const float* vp = kt + lk_pad * d;
        int64_t ldv = dv;
        if (values_in_place(p)) {
            vp = reinterpret_cast<const float*>(elem_ptr(p.v, 0, gr.g, 0, kv_row(p, gr.row)));
            ldv = p.v.s[2];
        }
        for (int64_t b = rn.b0; b < rn.b1; ++b) {
            const int64_t h = gr.g * hpg + b / per_head;
            attend_block(p, gr.row, h, (b % per_head) * kBq, kt, vp, ldv, scale, mask);
        }
    });

    // The groups of several chunks merge their chunks' results in order, a
    // task per query, once every chunk is done.
    struct MergeTask {
        size_t group;
        int64_t query;
    };
    std::vector<MergeTask> merges;
    for (size_t gi = 0; gi < direct.size(); ++gi)
        if (direct[gi].chunks > 1)
            for (int64_t qi = 0; qi < group_queries(problems[direct[gi].problem], direct[gi].rows); ++qi)
                merges.push_back({gi, qi});
    pf(int64_t(merges.size()), [&](int64_t t) {
        const MergeTask& mt = merges[size_t(t)];
        const DirectGroup& dg = direct[mt.group];
        direct_merge(problems[dg.problem], dg.row0, dg.rows, dg.g, dg.chunks, parts + dg.part, mt.query, mt.query + 1);
    });
}

}  // namespace wz::nn
