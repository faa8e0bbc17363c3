// Block-wise attention with an online softmax.
//
// Phase 1 packs, per problem, row and key/value head, the keys transposed in
// panels of kBk keys ([block][d][kBk]) and the values as rows of dv floats,
// all f32 and zero-padded to whole blocks. Phase 2 runs one task per
// (problem, row, query head, block of kBq queries): scores of a key block
// come from one small product, the running maximum, sum and output of every
// query are rescaled as blocks arrive, and the output is divided by the sum
// at the end. Memory is linear in the number of keys.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "nn_kernels.h"

namespace wz::nn {

namespace {

constexpr int64_t kBq = 64;   // queries per task
constexpr int64_t kBk = 128;  // keys per block

int64_t round_up(int64_t x, int64_t m) { return (x + m - 1) / m * m; }

const char* elem_ptr(const View4& v, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<const char*>(v.data) +
           (i0 * v.s[0] + i1 * v.s[1] + i2 * v.s[2] + i3 * v.s[3]) * int64_t(elem_size(v.elem));
}

struct Packed {
    int64_t d = 0, dv = 0, lk = 0, lk_pad = 0, hkv = 0;
    size_t offset = 0;  // into the shared buffer, per (row, kv head) blocks follow
    size_t per_head() const { return size_t(lk_pad * (d + dv)); }
};

}  // namespace

const char* attention_check(const AttnProblem& p, AttnMask mask) {
    const int64_t d = p.q.n[0], H = p.q.n[1], R = p.q.n[3];
    const int64_t Hkv = p.k.n[1], Lk = p.k.n[2];
    if (p.k.n[0] != d) return "query and key head sizes differ";
    if (p.v.n[1] != Hkv || p.v.n[2] != Lk) return "keys and values differ in heads or positions";
    if (p.k.n[3] != R || p.v.n[3] != R) return "query, key and value row counts differ";
    if (Hkv < 1 || H % Hkv != 0) return "query heads are not a multiple of key/value heads";
    for (const View4* v : {&p.q, &p.k, &p.v})
        for (int i = 0; i < 4; ++i)
            if (v->n[i] < 0) return "negative size";
    if (mask == AttnMask::bias && p.bias) {
        const int64_t Lq = p.q.n[2];
        if (p.bias_len < round_up(Lk, 8) + std::max<int64_t>(Lq, 1) - 1)
            return "bias shorter than the keys and queries need";
    }
    return nullptr;
}

void attention(const AttnProblem* problems, int64_t n, float scale, AttnMask mask,
               const ParallelFor& pf) {
    // Phase 1: pack keys and values.
    std::vector<Packed> packed(size_t(std::max<int64_t>(n, 0)));
    size_t total = 0;
    struct PackTask {
        int64_t problem, row, head, block0, block1;
    };
    std::vector<PackTask> pack_tasks;
    constexpr int64_t kBlocksPerPackTask = 4;
    for (int64_t i = 0; i < n; ++i) {
        const AttnProblem& p = problems[i];
        Packed& pk = packed[size_t(i)];
        pk.d = p.q.n[0];
        pk.dv = p.v.n[0];
        pk.lk = p.k.n[2];
        pk.lk_pad = round_up(pk.lk, kBk);
        pk.hkv = p.k.n[1];
        pk.offset = total;
        total += pk.per_head() * size_t(pk.hkv * p.q.n[3]);
        const int64_t nblocks = pk.lk_pad / kBk;
        for (int64_t r = 0; r < p.q.n[3]; ++r)
            for (int64_t g = 0; g < pk.hkv; ++g)
                for (int64_t b = 0; b < nblocks; b += kBlocksPerPackTask)
                    pack_tasks.push_back({i, r, g, b, std::min(nblocks, b + kBlocksPerPackTask)});
    }
    std::vector<float> buf(total);

    pf(int64_t(pack_tasks.size()), [&](int64_t t) {
        const PackTask& pt = pack_tasks[size_t(t)];
        const AttnProblem& p = problems[pt.problem];
        const Packed& pk = packed[size_t(pt.problem)];
        float* base = buf.data() + pk.offset + pk.per_head() * size_t(pt.row * pk.hkv + pt.head);
        float* kt = base;                     // [block][d][kBk]
        float* vp = base + pk.lk_pad * pk.d;  // [lk_pad][dv]
        std::vector<float> tmp(size_t(pk.d));
        for (int64_t b = pt.block0; b < pt.block1; ++b) {
            float* panel = kt + b * kBk * pk.d;
            for (int64_t j = 0; j < kBk; ++j) {
                const int64_t key = b * kBk + j;
                float* vrow = vp + key * pk.dv;
                if (key >= pk.lk) {
                    for (int64_t c = 0; c < pk.d; ++c) panel[c * kBk + j] = 0.0f;
                    std::memset(vrow, 0, size_t(pk.dv) * 4);
                    continue;
                }
                load_row(p.k.elem, elem_ptr(p.k, 0, pt.head, key, pt.row), p.k.s[0], tmp.data(),
                         pk.d);
                for (int64_t c = 0; c < pk.d; ++c) panel[c * kBk + j] = tmp[size_t(c)];
                load_row(p.v.elem, elem_ptr(p.v, 0, pt.head, key, pt.row), p.v.s[0], vrow, pk.dv);
            }
        }
    });

    // Phase 2: one task per (problem, row, head, query block).
    struct Task2 {
        int64_t problem, row, head, l0;
    };
    std::vector<Task2> tasks;
    for (int64_t i = 0; i < n; ++i) {
        const AttnProblem& p = problems[i];
        for (int64_t r = 0; r < p.q.n[3]; ++r)
            for (int64_t h = 0; h < p.q.n[1]; ++h)
                for (int64_t l = 0; l < p.q.n[2]; l += kBq) tasks.push_back({i, r, h, l});
    }

    pf(int64_t(tasks.size()), [&](int64_t t) {
        const Task2& tk = tasks[size_t(t)];
        const AttnProblem& p = problems[tk.problem];
        const Packed& pk = packed[size_t(tk.problem)];
        const int64_t d = pk.d, dv = pk.dv, Lk = pk.lk, Lq = p.q.n[2], H = p.q.n[1];
        const int64_t g = tk.head / (H / pk.hkv);
        const int64_t bq = std::min(kBq, Lq - tk.l0);
        const float* base = buf.data() + pk.offset + pk.per_head() * size_t(tk.row * pk.hkv + g);
        const float* kt = base;
        const float* vp = base + pk.lk_pad * d;

        thread_local std::vector<float> scratch;
        const size_t need = size_t(bq * d + bq * kBk + bq * dv + 2 * bq);
        if (scratch.size() < need) scratch.resize(need);
        float* Q = scratch.data();
        float* S = Q + bq * d;
        float* O = S + bq * kBk;
        float* M = O + bq * dv;
        float* Lsum = M + bq;

        for (int64_t i = 0; i < bq; ++i) {
            load_row(p.q.elem, elem_ptr(p.q, 0, tk.head, tk.l0 + i, tk.row), p.q.s[0], Q + i * d, d);
            scale_row(Q + i * d, d, scale);
            M[i] = -INFINITY;
            Lsum[i] = 0.0f;
        }
        std::memset(O, 0, size_t(bq * dv) * 4);

        // Keys this block can see: query l sees keys 0..Lk-Lq+l in causal mode.
        const bool causal = mask == AttnMask::causal;
        const bool with_bias = mask == AttnMask::bias && p.bias != nullptr;
        int64_t kend = Lk;
        if (causal) kend = std::clamp<int64_t>(Lk - Lq + tk.l0 + bq, 0, Lk);
        const int64_t bias_shift = p.bias_len - round_up(Lk, 8);
        const char* bias_head =
            with_bias ? static_cast<const char*>(p.bias) +
                            tk.head * p.bias_head_stride * int64_t(elem_size(p.bias_elem))
                      : nullptr;

        for (int64_t j0 = 0; j0 < kend; j0 += kBk) {
            const int64_t bk = std::min(kBk, kend - j0);
            gemm_f32(bq, bk, d, Q, d, kt + j0 * d, kBk, S, kBk, false);
            if (with_bias) {
                for (int64_t i = 0; i < bq; ++i) {
                    const int64_t e0 = bias_shift + j0 - (tk.l0 + i);
                    float* s = S + i * kBk;
                    if (p.bias_elem == Elem::f32) {
                        const float* bp = reinterpret_cast<const float*>(bias_head) + e0;
                        for (int64_t j = 0; j < bk; ++j) s[j] += bp[j];
                    } else {
                        for (int64_t j = 0; j < bk; ++j)
                            s[j] += load_elem(p.bias_elem, bias_head, e0 + j);
                    }
                }
            }
            if (causal && j0 + bk - 1 > Lk - Lq + tk.l0) {
                for (int64_t i = 0; i < bq; ++i) {
                    const int64_t last = Lk - Lq + tk.l0 + i;  // last visible key
                    float* s = S + i * kBk;
                    for (int64_t j = std::max<int64_t>(last + 1 - j0, 0); j < bk; ++j)
                        s[j] = -INFINITY;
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
            gemm_f32(bq, dv, bk, S, kBk, vp + j0 * dv, dv, O, dv, true);
        }

        for (int64_t i = 0; i < bq; ++i) {
            float* o = O + i * dv;
            const float inv = Lsum[i] > 0.0f ? 1.0f / Lsum[i] : 0.0f;
            scale_row(o, dv, inv);
            char* dst = static_cast<char*>(p.out) +
                        (tk.head * p.os[1] + (tk.l0 + i) * p.os[2] + tk.row * p.os[3]) *
                            int64_t(elem_size(p.out_elem));
            store_row(p.out_elem, dst, p.os[0], o, dv);
        }
    });
}

}  // namespace wz::nn
