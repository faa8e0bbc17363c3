// The recorded evaluation graph and the backward pass (see wz_grad.h).
//
// Each node keeps its operands' nodes (parents), what its rule needs (saved
// detached handles of operands or of the result, sizes, flags) and, during
// wz_backward, the gradient of its result as f32 values in logical order
// (a contiguous tensor).  Gradients reach only the parameters of lists
// marked for the graph; a frozen or quantized matrix passes the gradient to
// its product's input.  The rules run on the context's threads; sums over
// repeated operands (biases, gains, broadcasts) go in a fixed order, so the
// gradients do not depend on the thread count.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nn_kernels.h"
#include "wz_grad.h"

namespace {

enum {
    OP_LEAF = 100, OP_IDENTITY, OP_SLICE, OP_CONCAT, OP_MATMUL, OP_LNORM, OP_CMUL, OP_SOFTMAX,
    OP_SUM, OP_ILOG, OP_ATTN, OP_BCAST, OP_GETCOL, OP_ADDCOL, OP_LOGSM,
};

using shape = std::array<int64_t, WZ_MAX_DIMS>;

int64_t count_of(const shape &s) { return s[0] * s[1] * s[2] * s[3]; }

shape shape_of(const wz_tensor *t) { return {t->ne[0], t->ne[1], t->ne[2], t->ne[3]}; }

// The device of the running backward pass: gradients live there.
thread_local wz_device *g_grad_dev = nullptr;
// Scratch of the attention rule, kept from layer to layer of one backward
// pass (fresh memory for each would cost a page fault per page).
thread_local std::vector<float> g_attn_scratch;
// Gradient tensors given back during the backward pass, by element count,
// for the next gradient of that size (the layers repeat their sizes); the
// pass frees them at its end.
thread_local std::unordered_multimap<int64_t, wz_tensor *> g_grad_pool;

void release_pool() {
    for (auto &[n, t] : g_grad_pool) wz_free_tensor(t);
    g_grad_pool.clear();
}

// A node's gradient during the backward pass: f32 values in logical order,
// held as a contiguous tensor, so that products take it without a copy and
// hand back their result as the next one.
class grad_buf {
    wz_tensor *t_ = nullptr;
    float *p_ = nullptr;
    size_t n_ = 0;

public:
    grad_buf() = default;
    grad_buf(const grad_buf &) = delete;
    grad_buf &operator=(grad_buf &&o) noexcept {
        std::swap(t_, o.t_);
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        o.clear();
        return *this;
    }
    ~grad_buf() { clear(); }
    void clear() {
        if (t_ && g_grad_dev && t_->storage->refs.load() == 1 && t_->offset == 0)
            g_grad_pool.emplace(int64_t(n_), t_);
        else wz_free_tensor(t_);
        t_ = nullptr;
        p_ = nullptr;
        n_ = 0;
    }
    // n zeros: a pooled tensor cleared, or zero-filled storage from the
    // allocator.
    void zeros(int64_t n) {
        clear();
        auto it = g_grad_pool.find(n);
        if (it == g_grad_pool.end()) {
            adopt(wz_tensor_alloc(g_grad_dev, WZ_TYPE_F32, 1, &n, true, "gradient"));
            return;
        }
        adopt(it->second);
        g_grad_pool.erase(it);
        float *p = p_;
        wz_parallel_for(g_grad_dev->ctx, n, 1 << 16, [p](int64_t b, int64_t e, int) {
            std::memset(p + b, 0, size_t(e - b) * sizeof(float));
        });
    }
    // Takes t (f32, contiguous) as the values.
    void adopt(wz_tensor *t) {
        clear();
        t_ = t;
        p_ = reinterpret_cast<float *>(wz_data(t));
        n_ = size_t(wz_nelements(t));
    }
    // A new handle of the values with the given shape.
    wz_tensor *tensor(int n_dims, const shape &ne) const {
        return wz_reshape(wz_dup_tensor(t_), n_dims, ne.data());
    }
    bool empty() const { return n_ == 0; }
    size_t size() const { return n_; }
    float *data() { return p_; }
    const float *data() const { return p_; }
    float &operator[](size_t i) { return p_[i]; }
    float operator[](size_t i) const { return p_[i]; }
};

} // namespace

struct wz_gnode {
    int refs = 1;
    int op = 0;
    wz_param *param = nullptr;         // leaves
    std::vector<wz_gnode *> parents;   // per operand (null: no gradient wanted)
    std::vector<wz_tensor *> saved;    // per operand, detached (null: not kept)
    std::vector<shape> in_ne;          // per operand
    wz_tensor *out = nullptr;          // detached result, when the rule needs it
    int n_dims = 1;
    shape ne{1, 1, 1, 1};
    float f[2]{};
    int64_t iv[4]{};
    std::vector<int32_t> index;        // column gathers and sums, picked entries
    std::vector<float> weights;        // weighted picked log-probabilities
    grad_buf grad;
};

void wz_gnode_ref(wz_gnode *n) { n->refs++; }

void wz_gnode_unref(wz_gnode *n) {
    std::vector<wz_gnode *> dead;
    if (--n->refs == 0) dead.push_back(n);
    while (!dead.empty()) {
        wz_gnode *d = dead.back();
        dead.pop_back();
        for (wz_tensor *t : d->saved) wz_free_tensor(t);
        wz_free_tensor(d->out);
        for (wz_gnode *p : d->parents)
            if (p && --p->refs == 0) dead.push_back(p);
        delete d;
    }
}

void wz_graph_attach_param(wz_param *p) {
    wz_tensor *t = p->slot ? *p->slot : nullptr;
    if (!t || t->gnode) return;
    auto *n = new wz_gnode;
    n->op = OP_LEAF;
    n->param = p;
    n->n_dims = t->n_dims;
    n->ne = shape_of(t);
    t->gnode = n;
}

void wz_graph_detach_param(wz_param *p) {
    wz_tensor *t = p->slot ? *p->slot : nullptr;
    if (!t || !t->gnode) return;
    wz_gnode_unref(t->gnode);
    t->gnode = nullptr;
}

void wz_refuse_graph(const wz_tensor *t, const char *what) {
    WZ_ASSERT(!wz_graph_on(t),
              "%s: an operand carries a training graph, and this operation has no backward pass", what);
}

void wz_refuse_recorded(const wz_tensor *t, const char *what) {
    WZ_ASSERT(!wz_graph_on(t) || t->gnode->op == OP_LEAF,
              "%s: the destination is a recorded training result, which must not change", what);
}

namespace {

wz_tensor *detach(const wz_tensor *t) {
    return wz_tensor_view(t, t->n_dims, t->ne, t->nb, t->offset, "graph");
}

// Records one operation.
struct recorder {
    wz_gnode *n;
    explicit recorder(int op) : n(new wz_gnode) { n->op = op; }
    // Operand t (consumed): its node becomes a parent; a detached copy is
    // kept when the rule needs its value.  Returns a detached handle for the
    // forward computation.
    wz_tensor *in(wz_tensor *t, bool save) {
        if (!t) {
            n->parents.push_back(nullptr);
            n->saved.push_back(nullptr);
            n->in_ne.push_back({0, 0, 0, 0});
            return nullptr;
        }
        wz_check_tensor(t, "graph");
        if (t->gnode) wz_gnode_ref(t->gnode);
        n->parents.push_back(t->gnode);
        n->in_ne.push_back(shape_of(t));
        n->saved.push_back(save ? detach(t) : nullptr);
        wz_tensor *d = detach(t);
        wz_free_tensor(t);
        return d;
    }
    wz_tensor *out(wz_tensor *r, bool save) {
        n->n_dims = r->n_dims;
        n->ne = shape_of(r);
        if (save) n->out = detach(r);
        WZ_ASSERT(r->gnode == nullptr, "graph: result already recorded");
        r->gnode = n;
        return r;
    }
};

// The elements of a kept tensor as f32 in logical order: the tensor itself
// when it is f32 and contiguous, else a converted copy.
struct f32_values {
    wz_tensor *t = nullptr;
    const float *p = nullptr;
    size_t n = 0;
    f32_values() = default;
    explicit f32_values(wz_tensor *src) {
        if (!src) return;
        t = src->type == WZ_TYPE_F32 && wz_is_contiguous(src) ? wz_dup_tensor(src) : wz_to_f32_contiguous(src);
        p = reinterpret_cast<const float *>(wz_data(t));
        n = size_t(wz_nelements(t));
    }
    f32_values(f32_values &&o) noexcept : t(o.t), p(o.p), n(o.n) { o.t = nullptr; }
    f32_values(const f32_values &) = delete;
    f32_values &operator=(f32_values &&o) noexcept {
        std::swap(t, o.t);
        std::swap(p, o.p);
        std::swap(n, o.n);
        return *this;
    }
    ~f32_values() { wz_free_tensor(t); }
    float operator[](size_t i) const { return p[i]; }
    const float *data() const { return p; }
    size_t size() const { return n; }
    bool empty() const { return n == 0; }
};

f32_values values(wz_tensor *t) { return f32_values(t); }

// The I32 entries of t in logical order. [keeps t]
std::vector<int32_t> indices(wz_tensor *t) {
    wz_tensor *c = wz_make_contiguous(wz_dup_tensor(t));
    const auto *p = reinterpret_cast<const int32_t *>(wz_data(c));
    std::vector<int32_t> v(p, p + wz_nelements(c));
    wz_free_tensor(c);
    return v;
}

grad_buf &grad_of(wz_gnode *p) {
    if (p->grad.empty()) p->grad.zeros(count_of(p->ne));
    return p->grad;
}

// Flat index of the operand element that output element o (of out) reads:
// equal counts go element by element, else sizes of 1 broadcast.
struct bcast {
    shape out, in;
    bool flat;
    bcast(const shape &o, const shape &i) : out(o), in(i), flat(count_of(o) == count_of(i)) {}
    int64_t operator()(int64_t o) const {
        if (flat) return o;
        int64_t r = 0, mul = 1;
        for (int d = 0; d < WZ_MAX_DIMS; d++) {
            const int64_t id = o % out[size_t(d)];
            o /= out[size_t(d)];
            if (in[size_t(d)] != 1) r += id * mul;
            mul *= in[size_t(d)];
        }
        return r;
    }
};

float sigm(float x) { return 1.0f / (1.0f + std::exp(-x)); }
float gelu_f(float x) {
    constexpr float k = 0.7978845608028654f;
    return 0.5f * x * (1.0f + std::tanh(k * (x + 0.044715f * x * x * x)));
}
float gelu_d(float x) {
    constexpr float k = 0.7978845608028654f;
    const float u = k * (x + 0.044715f * x * x * x);
    const float th = std::tanh(u);
    return 0.5f * (1.0f + th) + 0.5f * x * (1.0f - th * th) * k * (1.0f + 3.0f * 0.044715f * x * x);
}

// Element index in an attention operand at (dim 0 d, head h, position l, row r).
int64_t att_index(const shape &ne, bool heads_second, int64_t d, int64_t h, int64_t l, int64_t r) {
    return heads_second ? d + ne[0] * (h + ne[1] * (l + ne[2] * r))
                        : d + ne[0] * (l + ne[1] * (h + ne[2] * r));
}

const char *rule_name(int op) {
    switch (op) {
    case OP_IDENTITY: return "backward identity";
    case OP_SLICE: return "backward slice";
    case OP_CONCAT: return "backward concat";
    case OP_MATMUL: return "backward matmul";
    case OP_LNORM: return "backward norm";
    case OP_CMUL: return "backward rotation";
    case OP_SOFTMAX: return "backward softmax";
    case OP_SUM: return "backward sum";
    case OP_ILOG: return "backward indexed log";
    case OP_LOGSM: return "backward log softmax";
    case OP_ATTN: return "backward attention";
    case OP_BCAST: return "backward broadcast";
    case OP_GETCOL: return "backward column gather";
    case OP_ADDCOL: return "backward column sum";
    case WZ_GOP_ADD: case WZ_GOP_SUB: case WZ_GOP_MUL: return "backward add/sub/mul";
    default: return "backward activation";
    }
}

// Runs fn(begin, end) over [0, n) on the context's threads.
template <class F>
void par(wz_context *ctx, int64_t n, int64_t grain, F &&fn) {
    wz_parallel_for(ctx, n, std::max<int64_t>(grain, 1), [&](int64_t b, int64_t e, int) { fn(b, e); });
}

constexpr int64_t kGrain = 16384; // elements per task of the element-wise rules

// pg += src element by element (n elements).
void add_to(wz_context *ctx, grad_buf &pg, const float *src, int64_t n) {
    float *d = pg.data();
    par(ctx, n, kGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; i++) d[i] += src[i];
    });
}

// The parent's gradient receives g whole: taken over when it has none yet.
void pass_whole(wz_context *ctx, wz_gnode *p, grad_buf &g) {
    if (p->grad.empty() && int64_t(g.size()) == count_of(p->ne)) p->grad = std::move(g);
    else add_to(ctx, grad_of(p), g.data(), int64_t(g.size()));
}

// The same for a product's result r (consumed).
void pass_tensor(wz_context *ctx, wz_gnode *p, wz_tensor *r, const char *what) {
    wz_tensor *c = wz_make_contiguous(wz_convert(r, WZ_TYPE_F32));
    WZ_ASSERT(wz_nelements(c) == count_of(p->ne), "graph: %s gradient of %lld for %lld", what,
              (long long)wz_nelements(c), (long long)count_of(p->ne));
    if (p->grad.empty() && c->storage->refs.load() == 1) {
        p->grad.adopt(c);
        return;
    }
    add_to(ctx, grad_of(p), reinterpret_cast<const float *>(wz_data(c)), wz_nelements(c));
    wz_free_tensor(c);
}

// Flat index of the first element of row r (dims 1..3) of a tensor of shape
// ne, with offset `shift` added along `axis`.
int64_t row_start(const shape &out, const shape &in, int64_t r, int axis, int64_t shift) {
    int64_t i[4] = {0, r % out[1], (r / out[1]) % out[2], r / (out[1] * out[2])};
    i[axis] += shift;
    return i[0] + in[0] * (i[1] + in[1] * (i[2] + in[2] * i[3]));
}

// Gradient of a view along one axis: element o of the small tensor (shape
// sm) is element o shifted by `shift` along axis of the large one (shape
// lg).  to_large adds the small gradient into the large one, else the
// reverse.
void shifted_rows(wz_context *ctx, const shape &sm, const shape &lg, int axis, int64_t shift,
                  const float *src, float *dst, bool to_large) {
    const int64_t n0 = sm[0], rows = sm[1] * sm[2] * sm[3];
    par(ctx, rows, std::max<int64_t>(1, kGrain / std::max<int64_t>(n0, 1)), [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; r++) {
            const int64_t at = row_start(sm, lg, r, axis, shift);
            if (to_large)
                for (int64_t i = 0; i < n0; i++) dst[at + i] += src[r * n0 + i];
            else
                for (int64_t i = 0; i < n0; i++) dst[r * n0 + i] += src[at + i];
        }
    });
}

float act_d(int op, float v, float beta) {
    switch (op) {
    case WZ_GOP_GELU: return gelu_d(v);
    case WZ_GOP_RELU: return v > 0.0f ? 1.0f : 0.0f;
    case WZ_GOP_SIGMOID: return sigm(v) * (1.0f - sigm(v));
    case WZ_GOP_SWISH: {
        const float s = sigm(beta * v);
        return s + v * beta * s * (1.0f - s);
    }
    case WZ_GOP_EXP: return std::exp(v);
    case WZ_GOP_LOG: return 1.0f / v;
    default: return -1.0f;
    }
}

// One attention item's operands and gradients, all in logical order.
struct attn_item {
    shape qn, kn, vn, on;
    bool hs;
    int64_t row0; // first row of the item in the output
    const float *q, *k, *v, *g;
    float *dq, *dk, *dv;
};

// The gradients of one item.  The query heads that share a key/value head
// (a group; one per key/value head and row) form the M rows of one set of
// products: P = softmax(scale Q K^T) (masked), dS = P (G V^T - rowsum(P G
// V^T)) scale, dQ = dS K, and with the transposed operands dK^T = Q^T dS,
// dV^T = G^T P.  Groups go in chunks whose P and dS fit a bounded buffer;
// within a chunk three parallel passes (gather, rows, keys) do the work.
void attn_backward_item(wz_context *ctx, const attn_item &a, int mode, float scale) {
    namespace nn = wz::nn;
    const bool hs = a.hs;
    const int64_t D = a.qn[0], H = hs ? a.qn[1] : a.qn[2], Lq = hs ? a.qn[2] : a.qn[1], R = a.qn[3];
    const int64_t Hkv = hs ? a.kn[1] : a.kn[2], Lk = hs ? a.kn[2] : a.kn[1], Dv = a.vn[0];
    const int64_t G = H / Hkv, M = G * Lq, n_groups = R * Hkv;
    const int64_t chunk = std::clamp<int64_t>((int64_t(1) << 22) / std::max<int64_t>(M * Lk, 1), 1, n_groups);
    // Every element used is written first: the scratch needs no clearing.
    const int64_t per_group = 2 * Lk * D + Lk * Dv + 2 * M * D + 2 * M * Dv + 2 * M * Lk;
    if (g_attn_scratch.size() < size_t(chunk * per_group)) g_attn_scratch.resize(size_t(chunk * per_group));
    float *next = g_attn_scratch.data();
    auto buf = [&](int64_t n) {
        float *p = next;
        next += chunk * n;
        return p;
    };
    float *K = buf(Lk * D), *KT = buf(D * Lk), *VT = buf(Dv * Lk), *Q = buf(M * D), *QT = buf(D * M),
          *GO = buf(M * Dv), *GT = buf(Dv * M), *P = buf(M * Lk), *dS = buf(M * Lk);
    constexpr int64_t MB = 32; // rows or keys per task
    auto visible = [&](int64_t l) { return mode == 3 ? std::clamp<int64_t>(Lk - Lq + l + 1, 0, Lk) : Lk; };
    const int64_t row_blocks = (M + MB - 1) / MB, key_blocks = (Lk + MB - 1) / MB;
    for (int64_t c0 = 0; c0 < n_groups; c0 += chunk) {
        const int64_t nc = std::min(chunk, n_groups - c0);
        // Group c0 + c: row r = (c0 + c) / Hkv, key/value head hk = (c0 + c) % Hkv.
        par(ctx, nc * (Lk + M), 64, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; i++) {
                const int64_t c = i / (Lk + M), at = i % (Lk + M), r = (c0 + c) / Hkv, hk = (c0 + c) % Hkv;
                if (at < Lk) {
                    const int64_t j = at;
                    for (int64_t d = 0; d < D; d++)
                        KT[size_t(c * D * Lk + d * Lk + j)] = K[size_t(c * Lk * D + j * D + d)] =
                            a.k[att_index(a.kn, hs, d, hk, j, r)];
                    for (int64_t d = 0; d < Dv; d++)
                        VT[size_t(c * Dv * Lk + d * Lk + j)] = a.v[att_index(a.vn, hs, d, hk, j, r)];
                } else {
                    const int64_t t = at - Lk, h = hk * G + t / Lq, l = t % Lq;
                    for (int64_t d = 0; d < D; d++)
                        QT[size_t(c * D * M + d * M + t)] = Q[size_t(c * M * D + t * D + d)] =
                            a.q[att_index(a.qn, hs, d, h, l, r)];
                    for (int64_t d = 0; d < Dv; d++)
                        GT[size_t(c * Dv * M + d * M + t)] = GO[size_t(c * M * Dv + t * Dv + d)] =
                            a.g[att_index(a.on, hs, d, h, l, a.row0 + r)];
                }
            }
        });
        par(ctx, nc * row_blocks, 1, [&](int64_t b, int64_t e) {
            std::vector<float> dq(static_cast<size_t>(MB * D));
            for (int64_t task = b; task < e; task++) {
                const int64_t c = task / row_blocks, m0 = (task % row_blocks) * MB, m = std::min(M, m0 + MB) - m0;
                const int64_t r = (c0 + c) / Hkv, hk = (c0 + c) % Hkv;
                float *pb = P + c * M * Lk + m0 * Lk, *sb = dS + c * M * Lk + m0 * Lk;
                int64_t nmax = 0; // keys that some row of the block sees
                for (int64_t t = m0; t < m0 + m; t++) nmax = std::max(nmax, visible(t % Lq));
                nn::gemm_f32(m, nmax, D, Q + c * M * D + m0 * D, D, KT + c * D * Lk, Lk, pb, Lk, false);
                nn::gemm_f32(m, nmax, Dv, GO + c * M * Dv + m0 * Dv, Dv, VT + c * Dv * Lk, Lk, sb, Lk,
                             false);
                for (int64_t t = 0; t < m; t++) {
                    const int64_t n = visible((m0 + t) % Lq);
                    float *p = pb + t * Lk, *s = sb + t * Lk;
                    if (n > 0) {
                        nn::scale_row(p, n, scale);
                        const float sum = nn::exp_shift_sum(p, n, nn::row_max(p, n));
                        nn::scale_row(p, n, 1.0f / sum);
                        const float pdp = nn::dot_f32(p, s, n);
                        for (int64_t j = 0; j < n; j++) s[j] = p[j] * (s[j] - pdp) * scale;
                    }
                    for (int64_t j = std::max<int64_t>(n, 0); j < Lk; j++) p[j] = s[j] = 0.0f;
                }
                nn::gemm_f32(m, D, nmax, sb, Lk, K + c * Lk * D, D, dq.data(), D, false);
                for (int64_t t = 0; t < m; t++)
                    for (int64_t d = 0; d < D; d++)
                        a.dq[att_index(a.qn, hs, d, hk * G + (m0 + t) / Lq, (m0 + t) % Lq, r)] += dq[size_t(t * D + d)];
            }
        });
        par(ctx, nc * key_blocks * 2, 1, [&](int64_t b, int64_t e) {
            std::vector<float> out(static_cast<size_t>(std::max(D, Dv) * MB));
            for (int64_t task = b; task < e; task++) {
                const bool values_pass = task % 2 != 0;
                const int64_t c = task / 2 / key_blocks, j0 = (task / 2 % key_blocks) * MB, n = std::min(Lk, j0 + MB) - j0;
                const int64_t r = (c0 + c) / Hkv, hk = (c0 + c) % Hkv, w = values_pass ? Dv : D;
                const float *lhs = values_pass ? GT + c * Dv * M : QT + c * D * M;
                const float *rhs = (values_pass ? P : dS) + c * M * Lk + j0;
                // Per head, only the query positions that see key j0 or later.
                const int64_t lmin = mode == 3 ? std::clamp<int64_t>(j0 - (Lk - Lq), 0, Lq) : 0;
                std::fill(out.begin(), out.end(), 0.0f);
                if (lmin < Lq)
                    for (int64_t h = 0; h < G; h++) {
                        const int64_t t0 = h * Lq + lmin;
                        nn::gemm_f32(w, n, Lq - lmin, lhs + t0, M, rhs + t0 * Lk, Lk, out.data(), n, true);
                    }
                for (int64_t d = 0; d < w; d++)
                    for (int64_t j = 0; j < n; j++) {
                        const float v = out[size_t(d * n + j)];
                        if (values_pass) a.dv[att_index(a.vn, hs, d, hk, j0 + j, r)] += v;
                        else a.dk[att_index(a.kn, hs, d, hk, j0 + j, r)] += v;
                    }
            }
        });
    }
}

void backward_node(wz_gnode *n, wz_device *dev) {
    WZ_PROF(rule_name(n->op));
    wz_context *ctx = dev->ctx;
    grad_buf &g = n->grad;
    const int64_t N = int64_t(g.size());
    auto parent = [&](size_t i) { return i < n->parents.size() ? n->parents[i] : nullptr; };
    switch (n->op) {
    case OP_IDENTITY: pass_whole(ctx, parent(0), g); break;
    case OP_SLICE: { // iv: axis, start
        auto &pg = grad_of(parent(0));
        shifted_rows(ctx, n->ne, n->in_ne[0], int(n->iv[0]), n->iv[1], g.data(), pg.data(), true);
        break;
    }
    case OP_CONCAT: { // iv[0] axis
        const int axis = int(n->iv[0]);
        int64_t start = 0;
        for (size_t k = 0; k < n->parents.size(); k++) {
            const shape &in = n->in_ne[k];
            if (wz_gnode *p = parent(k))
                shifted_rows(ctx, in, n->ne, axis, start, g.data(), grad_of(p).data(), false);
            start += in[size_t(axis)];
        }
        break;
    }
    case WZ_GOP_ADD:
    case WZ_GOP_SUB:
    case WZ_GOP_MUL: {
        f32_values va, vb;
        if (n->op == WZ_GOP_MUL) {
            va = values(n->saved[0]);
            vb = values(n->saved[1]);
        }
        for (size_t k = 0; k < 2; k++) {
            wz_gnode *p = parent(k);
            if (!p) continue;
            bcast m(n->ne, n->in_ne[k]), mo(n->ne, n->in_ne[1 - k]);
            const float sign = (n->op == WZ_GOP_SUB && k == 1) ? -1.0f : 1.0f;
            const f32_values *other = n->op == WZ_GOP_MUL ? (k == 0 ? &vb : &va) : nullptr;
            if (!other && sign > 0 && m.flat) {
                if (k == 1 || !parent(1)) pass_whole(ctx, p, g);
                else add_to(ctx, grad_of(p), g.data(), N);
                continue;
            }
            auto &pg = grad_of(p);
            auto term = [&](int64_t o) {
                float v = g[size_t(o)] * sign;
                if (other) v *= (*other)[size_t(mo(o))];
                return v;
            };
            if (m.flat)
                par(ctx, N, kGrain, [&](int64_t b, int64_t e) {
                    for (int64_t o = b; o < e; o++) pg[size_t(o)] += term(o);
                });
            else // a broadcast operand sums over its repeats: in order
                for (int64_t o = 0; o < N; o++) pg[size_t(m(o))] += term(o);
        }
        break;
    }
    case WZ_GOP_GELU:
    case WZ_GOP_RELU:
    case WZ_GOP_SIGMOID:
    case WZ_GOP_SWISH:
    case WZ_GOP_EXP:
    case WZ_GOP_LOG:
    case WZ_GOP_NEG: {
        f32_values x = values(n->saved[0]);
        auto &pg = grad_of(parent(0));
        bcast m(n->ne, n->in_ne[0]);
        const float beta = n->f[0];
        const int op = n->op;
        if (m.flat)
            par(ctx, N, kGrain, [&](int64_t b, int64_t e) {
                for (int64_t o = b; o < e; o++) pg[size_t(o)] += g[size_t(o)] * act_d(op, x[size_t(o)], beta);
            });
        else
            for (int64_t o = 0; o < N; o++) pg[size_t(m(o))] += g[size_t(o)] * act_d(op, x[size_t(m(o))], beta);
        break;
    }
    case WZ_GOP_GEGLU:
    case WZ_GOP_GATED_SWISH: { // operands value, gate
        f32_values val = values(n->saved[0]), gate = values(n->saved[1]);
        bcast mv(n->ne, n->in_ne[0]), mg(n->ne, n->in_ne[1]);
        const float beta = n->f[0];
        wz_gnode *pv = parent(0), *pgt = parent(1);
        float *gv = pv ? grad_of(pv).data() : nullptr, *gg = pgt ? grad_of(pgt).data() : nullptr;
        auto one = [&](int64_t o) {
            const float v = val[size_t(mv(o))], x = gate[size_t(mg(o))];
            float act, dact;
            if (n->op == WZ_GOP_GEGLU) {
                act = gelu_f(x);
                dact = gelu_d(x);
            } else {
                const float s = sigm(beta * x);
                act = x * s;
                dact = s + x * beta * s * (1.0f - s);
            }
            if (gv) gv[mv(o)] += g[size_t(o)] * act;
            if (gg) gg[mg(o)] += g[size_t(o)] * v * dact;
        };
        if (mv.flat && mg.flat)
            par(ctx, N, kGrain, [&](int64_t b, int64_t e) {
                for (int64_t o = b; o < e; o++) one(o);
            });
        else
            for (int64_t o = 0; o < N; o++) one(o);
        break;
    }
    case OP_MATMUL: { // saved a, x; operands a, x, b; iv: ta, tb; f[0] alpha
        const int ta = int(n->iv[0]), tb = int(n->iv[1]);
        const float alpha = n->f[0];
        wz_tensor *gt = g.tensor(n->n_dims, n->ne);
        if (wz_gnode *px = parent(1)) {
            wz_tensor *a = n->saved[0];
            // Float matrices take part as they are (a bf16 or f16 product
            // rounds the gradient as the forward product rounds its input);
            // quantized ones are expanded to f32.
            wz_tensor *s = (wz_traits(a->type).is_float && !a->strided_block) ? wz_dup_tensor(a)
                                                                             : wz_to_f32_contiguous(a);
            wz_tensor *dx = wz_matmul_add(s, wz_dup_tensor(gt), nullptr, ta ? 0 : 1, 0, alpha);
            if (tb) dx = wz_transpose(dx);
            pass_tensor(ctx, px, dx, "product input");
        }
        if (wz_gnode *pa = parent(0)) {
            // d op(A) = alpha g op(x)^T.
            wz_tensor *da = wz_matmul_add(wz_dup_tensor(gt), wz_dup_tensor(n->saved[1]), nullptr, 0,
                                          tb ? 0 : 1, alpha);
            if (ta) da = wz_transpose(da);
            pass_tensor(ctx, pa, da, "matrix");
        }
        if (wz_gnode *pb = parent(2)) {
            auto &pg = grad_of(pb);
            const int64_t nb = int64_t(pg.size()), cols = N / std::max<int64_t>(nb, 1);
            par(ctx, nb, 256, [&](int64_t b, int64_t e) {
                for (int64_t i = b; i < e; i++) {
                    float acc = 0.0f;
                    for (int64_t c = 0; c < cols; c++) acc += g[size_t(c * nb + i)];
                    pg[size_t(i)] += acc;
                }
            });
        }
        wz_free_tensor(gt);
        break;
    }
    case OP_LNORM: { // operands x, g, b; f: eps; iv[0] center
        const int64_t n0 = n->ne[0], rows = N / n0;
        const bool center = n->iv[0] != 0;
        const double eps = n->f[0];
        f32_values x = values(n->saved[0]);
        f32_values gain = values(n->saved[1]);
        wz_gnode *px = parent(0), *pgn = parent(1), *pb = parent(2);
        std::vector<double> mean(static_cast<size_t>(rows)), rstd(static_cast<size_t>(rows));
        float *gx = px ? grad_of(px).data() : nullptr;
        par(ctx, rows, std::max<int64_t>(1, kGrain / n0), [&](int64_t b, int64_t e) {
            std::vector<double> dxh(static_cast<size_t>(n0)), xh(static_cast<size_t>(n0));
            for (int64_t r = b; r < e; r++) {
                const float *xr = x.data() + r * n0, *gr = g.data() + r * n0;
                double mu = 0.0, var = 0.0;
                if (center) {
                    for (int64_t i = 0; i < n0; i++) mu += xr[i];
                    mu /= double(n0);
                }
                for (int64_t i = 0; i < n0; i++) var += (xr[i] - mu) * (xr[i] - mu);
                var /= double(n0);
                const double rs = 1.0 / std::sqrt(var + eps);
                mean[size_t(r)] = mu;
                rstd[size_t(r)] = rs;
                if (!gx) continue;
                double s1 = 0.0, s2 = 0.0;
                for (int64_t i = 0; i < n0; i++) {
                    xh[size_t(i)] = (xr[i] - mu) * rs;
                    dxh[size_t(i)] = gr[i] * (gain.empty() ? 1.0 : gain[size_t(i % int64_t(gain.size()))]);
                    s1 += dxh[size_t(i)];
                    s2 += dxh[size_t(i)] * xh[size_t(i)];
                }
                s1 /= double(n0);
                s2 /= double(n0);
                for (int64_t i = 0; i < n0; i++)
                    gx[r * n0 + i] += float(rs * (dxh[size_t(i)] - (center ? s1 : 0.0) - xh[size_t(i)] * s2));
            }
        });
        float *gg = pgn ? grad_of(pgn).data() : nullptr, *gb = pb ? grad_of(pb).data() : nullptr;
        if (gg || gb) // gain and bias: sums over the rows, each channel on its own
            par(ctx, n0, 64, [&](int64_t b, int64_t e) {
                for (int64_t i = b; i < e; i++) {
                    double sg = 0.0, sb = 0.0;
                    for (int64_t r = 0; r < rows; r++) {
                        const double gr = g[size_t(r * n0 + i)];
                        sg += gr * (x[size_t(r * n0 + i)] - mean[size_t(r)]) * rstd[size_t(r)];
                        sb += gr;
                    }
                    if (gg) gg[i] += float(sg);
                    if (gb) gb[i] += float(sb);
                }
            });
        break;
    }
    case OP_CMUL: { // operands x, coef; iv: conj, layout
        wz_gnode *px = parent(0);
        if (!px) break;
        f32_values c = values(n->saved[1]);
        bcast mc(n->ne, n->in_ne[1]);
        const int64_t n0 = n->ne[0], half = n0 / 2, rows = N / n0;
        const bool conj = n->iv[0] != 0, layout1 = n->iv[1] != 0;
        auto &pg = grad_of(px);
        par(ctx, rows, std::max<int64_t>(1, kGrain / n0), [&](int64_t b, int64_t e) {
            for (int64_t r = b; r < e; r++)
                for (int64_t i = 0; i < half; i++) {
                    const int64_t ia = r * n0 + (layout1 ? i : 2 * i), ib = r * n0 + (layout1 ? i + half : 2 * i + 1);
                    const float co = c[size_t(mc(ia))], si = conj ? -c[size_t(mc(ib))] : c[size_t(mc(ib))];
                    const float ga = g[size_t(ia)], gb = g[size_t(ib)];
                    pg[size_t(ia)] += ga * co + gb * si;
                    pg[size_t(ib)] += -ga * si + gb * co;
                }
        });
        break;
    }
    case OP_SOFTMAX: {
        f32_values p = values(n->out);
        auto &pg = grad_of(parent(0));
        const int64_t n0 = n->ne[0], rows = N / n0;
        par(ctx, rows, std::max<int64_t>(1, kGrain / n0), [&](int64_t b, int64_t e) {
            for (int64_t r = b; r < e; r++) {
                double dot = 0.0;
                for (int64_t i = 0; i < n0; i++) dot += double(p[size_t(r * n0 + i)]) * g[size_t(r * n0 + i)];
                for (int64_t i = 0; i < n0; i++)
                    pg[size_t(r * n0 + i)] += float(p[size_t(r * n0 + i)] * (g[size_t(r * n0 + i)] - dot));
            }
        });
        break;
    }
    case OP_SUM: {
        auto &pg = grad_of(parent(0));
        const float v = g[0];
        par(ctx, int64_t(pg.size()), kGrain, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; i++) pg[size_t(i)] += v;
        });
        break;
    }
    case OP_ILOG: { // operands probs, targets
        f32_values p = values(n->saved[0]);
        wz_tensor *tc = wz_make_contiguous(wz_dup_tensor(n->saved[1]));
        const int32_t *idx = reinterpret_cast<const int32_t *>(wz_data(tc));
        const int64_t V = n->in_ne[0][0];
        auto &pg = grad_of(parent(0));
        for (int64_t j = 0; j < N; j++) {
            // An entry that does not reach the loss passes nothing on, also
            // where its probability is 0.
            if (g[size_t(j)] == 0.0f) continue;
            const int64_t at = j * V + idx[j];
            pg[size_t(at)] += g[size_t(j)] / p[size_t(at)];
        }
        wz_free_tensor(tc);
        break;
    }
    case OP_LOGSM: { // operand logits; index: targets; weights (empty: all 1)
        f32_values x = values(n->saved[0]);
        const int64_t V = n->in_ne[0][0];
        auto &pg = grad_of(parent(0));
        par(ctx, N, 1, [&](int64_t b, int64_t e) {
            std::vector<float> ex(static_cast<size_t>(V));
            for (int64_t j = b; j < e; j++) {
                const float w = n->weights.empty() ? 1.0f : n->weights[size_t(j)];
                const double gw = double(g[size_t(j)]) * w;
                if (gw == 0.0) continue; // a position without weight adds exactly 0
                const float *xc = x.data() + j * V;
                float *pc = pg.data() + j * V;
                std::copy(xc, xc + V, ex.begin());
                const float tot = wz::nn::exp_shift_sum(ex.data(), V, wz::nn::row_max(xc, V));
                // d (x_t - logsumexp x) / dx = one-hot - softmax.
                wz::nn::axpy_f32(pc, float(-gw / tot), ex.data(), V);
                pc[n->index[size_t(j)]] += float(gw);
            }
        });
        break;
    }
    case OP_BCAST: {
        bcast m(n->ne, n->in_ne[0]);
        if (m.flat) {
            pass_whole(ctx, parent(0), g);
            break;
        }
        auto &pg = grad_of(parent(0));
        for (int64_t o = 0; o < N; o++) pg[size_t(m(o))] += g[size_t(o)];
        break;
    }
    case OP_GETCOL: { // operand table (D, columns); index: the gathered columns
        auto &pg = grad_of(parent(0));
        const int64_t D = n->ne[0];
        par(ctx, D, 64, [&](int64_t b, int64_t e) { // each task its own rows of every column
            for (size_t j = 0; j < n->index.size(); j++) {
                const float *gc = g.data() + int64_t(j) * D;
                float *pc = pg.data() + int64_t(n->index[j]) * D;
                for (int64_t i = b; i < e; i++) pc[i] += gc[i];
            }
        });
        break;
    }
    case OP_ADDCOL: { // operands y, acc; index: acc's column of each column of y
        if (wz_gnode *py = parent(0)) {
            auto &pg = grad_of(py);
            const int64_t D = n->ne[0];
            par(ctx, int64_t(n->index.size()), std::max<int64_t>(1, kGrain / D), [&](int64_t b, int64_t e) {
                for (int64_t j = b; j < e; j++) {
                    const float *gc = g.data() + int64_t(n->index[size_t(j)]) * D;
                    float *pc = pg.data() + j * D;
                    for (int64_t i = 0; i < D; i++) pc[i] += gc[i];
                }
            });
        }
        if (wz_gnode *pa = parent(1)) pass_whole(ctx, pa, g);
        break;
    }
    case OP_ATTN: { // operands q, k, v, bias per item; iv: n_items, mask mode, heads_second; f: scale
        const int n_items = int(n->iv[0]), mode = int(n->iv[1]);
        const bool hs = n->iv[2] != 0;
        int64_t row0 = 0;
        for (int it = 0; it < n_items; it++) {
            const size_t b = size_t(4 * it);
            const shape &qn = n->in_ne[b], &kn = n->in_ne[b + 1], &vn = n->in_ne[b + 2];
            const int64_t R = qn[3];
            f32_values q = values(n->saved[b]), k = values(n->saved[b + 1]), v = values(n->saved[b + 2]);
            grad_buf dq, dk, dv;
            dq.zeros(int64_t(q.size()));
            dk.zeros(int64_t(k.size()));
            dv.zeros(int64_t(v.size()));
            const attn_item a{qn, kn, vn, {vn[0], n->ne[1], n->ne[2], n->ne[3]}, hs, row0, q.data(), k.data(),
                              v.data(), g.data(), dq.data(), dk.data(), dv.data()};
            attn_backward_item(ctx, a, mode, n->f[0]);
            grad_buf *src[3] = {&dq, &dk, &dv};
            for (size_t c = 0; c < 3; c++)
                if (wz_gnode *p = parent(b + c)) pass_whole(ctx, p, *src[c]);
            row0 += R;
        }
        break;
    }
    default: WZ_ASSERT(false, "graph: no backward rule for operation %d", n->op);
    }
}

bool all_finite(const grad_buf &v) {
    for (size_t i = 0; i < v.size(); i++)
        if (!std::isfinite(v[i])) return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Recording forms.

wz_tensor *wz_grad_reshape(wz_tensor *t, int n_dims, const int64_t *dims) {
    recorder r(OP_IDENTITY);
    wz_tensor *d = r.in(t, false);
    return r.out(wz_reshape(d, n_dims, dims), false);
}

wz_tensor *wz_grad_slice_alias(wz_tensor *t, int axis, int64_t start, int64_t end) {
    // The source stays with the caller: record from a second handle.
    recorder r(OP_SLICE);
    r.n->iv[0] = axis;
    r.n->iv[1] = start;
    wz_tensor *d = r.in(wz_dup_tensor(t), false);
    wz_tensor *v = wz_slice_alias(d, axis, start, end);
    wz_free_tensor(d);
    return r.out(v, false);
}

wz_tensor *wz_grad_broadcast(wz_tensor *t, const int64_t *sizes) {
    recorder r(OP_BCAST);
    wz_tensor *d = r.in(t, false);
    return r.out(wz_resize_alias(d, sizes[0], sizes[1], sizes[2], sizes[3]), false);
}

wz_tensor *wz_grad_get_col(wz_tensor *table, wz_tensor *idx) {
    wz_refuse_graph(idx, "wz_get_col (indices)");
    recorder r(OP_GETCOL);
    wz_tensor *d = r.in(table, false);
    r.n->index = indices(idx);
    return r.out(wz_get_col(d, idx), false);
}

wz_tensor *wz_grad_add_col(wz_tensor *y, wz_tensor *idx, wz_tensor *acc) {
    wz_refuse_graph(idx, "wz_add_col (indices)");
    // The sum goes into acc's storage only when no other handle (nor a
    // value kept for a backward rule) shares it.
    const bool own = acc->storage->refs.load() == 1;
    recorder r(OP_ADDCOL);
    wz_tensor *dy = r.in(y, false), *da = r.in(acc, false);
    if (!own) {
        wz_tensor *c = wz_tensor_alloc(da->storage->dev, da->type, da->n_dims, da->ne, false, "wz_add_col");
        wz_tensor_copy(c, da);
        wz_free_tensor(da);
        da = c;
    }
    r.n->index = indices(idx);
    return r.out(wz_add_col(dy, idx, da), false);
}

wz_tensor *wz_grad_make_contiguous(wz_tensor *t) {
    recorder r(OP_IDENTITY);
    wz_tensor *d = r.in(t, false);
    return r.out(wz_make_contiguous(d), false);
}

wz_tensor *wz_grad_convert(wz_tensor *t, int type) {
    recorder r(OP_IDENTITY);
    wz_tensor *d = r.in(t, false);
    wz_tensor *c = wz_convert(d, type);
    if (c == d) c = wz_make_contiguous(c); // a handle of its own for the node
    return r.out(c, false);
}

wz_tensor *wz_grad_concat(wz_tensor **items, int n_items, int axis) {
    recorder r(OP_CONCAT);
    r.n->iv[0] = axis;
    std::vector<wz_tensor *> d(size_t(std::max(n_items, 0)));
    for (int i = 0; i < n_items; i++) d[size_t(i)] = r.in(items[i], false);
    return r.out(wz_concat(d.data(), n_items, axis), false);
}

wz_tensor *wz_grad_binary(int op, wz_tensor *a, wz_tensor *b) {
    recorder r(op);
    const bool save = op == WZ_GOP_MUL;
    wz_tensor *da = r.in(a, save), *db = r.in(b, save);
    wz_tensor *y = op == WZ_GOP_ADD ? wz_add(da, db) : op == WZ_GOP_SUB ? wz_sub(da, db) : wz_mul(da, db);
    return r.out(y, false);
}

wz_tensor *wz_grad_unary(int op, wz_tensor *t, float beta) {
    recorder r(op);
    r.n->f[0] = beta;
    wz_tensor *d = r.in(t, true), *y = nullptr;
    switch (op) {
    case WZ_GOP_GELU: y = wz_gelu(d); break;
    case WZ_GOP_RELU: y = wz_relu(d); break;
    case WZ_GOP_SIGMOID: y = wz_sigmoid(d); break;
    case WZ_GOP_SWISH: y = wz_swish(d, beta); break;
    case WZ_GOP_EXP: y = wz_exp(d); break;
    case WZ_GOP_LOG: y = wz_log(d); break;
    default: y = wz_neg(d); break;
    }
    return r.out(y, false);
}

wz_tensor *wz_grad_gated(int op, wz_tensor *value, wz_tensor *gate, float beta) {
    recorder r(op);
    r.n->f[0] = beta;
    wz_tensor *v = r.in(value, true), *g = r.in(gate, true);
    return r.out(op == WZ_GOP_GEGLU ? wz_geglu(v, g) : wz_gated_swish(v, g, beta), false);
}

wz_tensor *wz_grad_matmul(wz_tensor *a, wz_tensor *x, wz_tensor *b, int ta, int tb, float alpha,
                          int flags) {
    recorder r(OP_MATMUL);
    r.n->iv[0] = ta;
    r.n->iv[1] = tb;
    r.n->f[0] = alpha;
    const bool a_grad = wz_graph_on(a), x_grad = wz_graph_on(x);
    WZ_ASSERT(!a_grad || (a->ne[2] == 1 && a->ne[3] == 1),
              "wz_matmul_add: no backward pass for the matrices of a batched product");
    wz_tensor *da = r.in(a, x_grad), *dx = r.in(x, a_grad), *db = r.in(b, false);
    return r.out(wz_matmul_add2(da, dx, db, ta, tb, alpha, flags), false);
}

wz_tensor *wz_grad_layer_norm(wz_tensor *x, wz_tensor *g, wz_tensor *b, float eps, int center) {
    recorder r(OP_LNORM);
    r.n->f[0] = eps;
    r.n->iv[0] = center;
    wz_tensor *dx = r.in(x, true), *dg = r.in(g, true), *db = r.in(b, false);
    return r.out(wz_fused_layer_norm(dx, dg, db, eps, center), false);
}

wz_tensor *wz_grad_cmul(wz_tensor *x, wz_tensor *coef, int conj, int layout) {
    recorder r(OP_CMUL);
    r.n->iv[0] = conj;
    r.n->iv[1] = layout;
    WZ_ASSERT(!wz_graph_on(coef), "graph: no gradient for rotation coefficients");
    wz_tensor *dx = r.in(x, false), *dc = r.in(coef, true);
    return r.out(wz_cmul(dx, dc, conj, layout), false);
}

wz_tensor *wz_grad_soft_max(wz_tensor *t) {
    recorder r(OP_SOFTMAX);
    wz_tensor *d = r.in(t, false);
    return r.out(wz_soft_max(d), true);
}

wz_tensor *wz_grad_sum(wz_tensor *t) {
    recorder r(OP_SUM);
    wz_tensor *d = r.in(t, false);
    return r.out(wz_sum(d), false);
}

wz_tensor *wz_grad_indexed_log(wz_tensor *probs, wz_tensor *targets) {
    recorder r(OP_ILOG);
    wz_tensor *p = r.in(probs, true), *t = r.in(targets, true);
    return r.out(wz_indexed_log(p, t), false);
}

wz_tensor *wz_grad_indexed_log_soft_max(wz_tensor *logits, wz_tensor *targets, wz_tensor *weights) {
    wz_refuse_graph(targets, "wz_indexed_log_soft_max (targets)");
    wz_refuse_graph(weights, "wz_indexed_log_soft_max (weights)");
    recorder r(OP_LOGSM);
    wz_tensor *d = r.in(logits, true);
    if (targets) r.n->index = indices(targets);
    if (weights) {
        f32_values w = values(weights);
        r.n->weights.assign(w.data(), w.data() + w.size());
    }
    return r.out(wz_indexed_log_soft_max(d, targets, weights), false);
}

wz_tensor *wz_grad_attention(wz_tensor **items, int n_items, float scale, int flags) {
    recorder r(OP_ATTN);
    r.n->iv[0] = n_items;
    r.n->iv[1] = flags & 0xf;
    r.n->iv[2] = (flags & 0x10) != 0;
    r.n->f[0] = scale;
    WZ_ASSERT((flags & 0xf) != 1, "wz_fused_attention: no backward pass for attention with an additive bias");
    for (int i = 0; i < n_items; i++)
        WZ_ASSERT(items[4 * i + 1]->ne[3] == items[4 * i]->ne[3],
                  "wz_fused_attention: no backward pass for keys and values shared by several rows");
    std::vector<wz_tensor *> d(size_t(4 * n_items));
    for (int i = 0; i < 4 * n_items; i++) d[size_t(i)] = r.in(items[i], (i & 3) != 3);
    return r.out(wz_fused_attention(d.data(), n_items, scale, flags), false);
}

// ---------------------------------------------------------------------------
// Public entry points.

int wz_tensor_has_graph(const wz_tensor *t) { return wz_graph_on(t) ? 1 : 0; }

wz_tensor *wz_tensor_enable_eval_graph(wz_tensor *t) { return t; }

// The recorded graph goes on through the result: the evaluation marks the
// end of a layer's attention and MLP with it, and training needs the
// gradient across those ends.
wz_tensor *wz_tensor_stop_eval_graph(wz_tensor *t) { return t; }

int wz_backward(wz_tensor *loss, wz_tensor *grad_scale, wz_update_var_func *update, void *opaque) {
    WZ_ASSERT(loss != nullptr, "wz_backward: null loss");
    wz_check_tensor(loss, "wz_backward");
    const float scale = grad_scale ? wz_get_scalar_f32(grad_scale) : 1.0f;
    wz_free_tensor(grad_scale);
    wz_gnode *root = loss->gnode;
    if (!root) return 0; // nothing trainable contributed
    WZ_ASSERT(count_of(root->ne) == 1, "wz_backward: loss of %lld elements", (long long)count_of(root->ne));
    wz_device *dev = wz_ctx(loss)->cpu;

    // Depth-first post-order: every node after its parents.
    std::vector<wz_gnode *> order;
    std::unordered_set<wz_gnode *> seen{root};
    std::vector<std::pair<wz_gnode *, size_t>> stack{{root, 0}};
    while (!stack.empty()) {
        auto &[node, next] = stack.back();
        if (next < node->parents.size()) {
            wz_gnode *p = node->parents[next++];
            if (p && seen.insert(p).second) stack.push_back({p, 0});
            continue;
        }
        order.push_back(node);
        stack.pop_back();
    }
    g_grad_dev = dev;
    for (wz_gnode *p : order) p->grad.clear();
    root->grad.zeros(1);
    root->grad[0] = scale;
    std::vector<wz_gnode *> leaves;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        wz_gnode *node = *it;
        if (node->grad.empty()) continue;
        if (node->op == OP_LEAF) {
            leaves.push_back(node);
            continue;
        }
        backward_node(node, dev);
        node->grad.clear();
    }
    g_attn_scratch = std::vector<float>();
    int rc = 0;
    for (wz_gnode *leaf : leaves) {
        wz_param *p = leaf->param;
        if (!all_finite(leaf->grad)) {
            std::fprintf(stderr, "libwz: non-finite gradient of %s: not applied\n", p->name);
            wz_set_last_error("non-finite gradient of %s: not applied", p->name);
            rc = -1;
        } else if (update) {
            wz_tensor *gt = leaf->grad.tensor(leaf->n_dims, leaf->ne);
            update(opaque, p, gt);
            wz_free_tensor(gt);
        }
        leaf->grad.clear();
    }
    release_pool();
    g_grad_dev = nullptr;
    return rc;
}
