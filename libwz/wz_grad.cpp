// The recorded evaluation graph and the backward pass (see wz_grad.h).
//
// Each node keeps its operands' nodes (parents), what its rule needs (saved
// detached handles of operands or of the result, sizes, flags) and, during
// wz_backward, the gradient of its result as f32 values in logical order.
// Gradients reach only the parameters of lists marked for the graph; a
// frozen or quantized matrix passes the gradient to its product's input.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "wz_grad.h"

namespace {

enum {
    OP_LEAF = 100, OP_IDENTITY, OP_SLICE, OP_CONCAT, OP_MATMUL, OP_LNORM, OP_CMUL, OP_SOFTMAX,
    OP_SUM, OP_ILOG, OP_ATTN, OP_BCAST, OP_GETCOL, OP_ADDCOL, OP_LOGSM,
};

using shape = std::array<int64_t, WZ_MAX_DIMS>;

int64_t count_of(const shape &s) { return s[0] * s[1] * s[2] * s[3]; }

shape shape_of(const wz_tensor *t) { return {t->ne[0], t->ne[1], t->ne[2], t->ne[3]}; }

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
    std::vector<float> grad;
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

std::vector<float> values(wz_tensor *t) {
    wz_tensor *c = wz_to_f32_contiguous(t);
    const float *p = reinterpret_cast<const float *>(wz_data(c));
    std::vector<float> v(p, p + wz_nelements(c));
    wz_free_tensor(c);
    return v;
}

// The I32 entries of t in logical order. [keeps t]
std::vector<int32_t> indices(wz_tensor *t) {
    wz_tensor *c = wz_make_contiguous(wz_dup_tensor(t));
    const auto *p = reinterpret_cast<const int32_t *>(wz_data(c));
    std::vector<int32_t> v(p, p + wz_nelements(c));
    wz_free_tensor(c);
    return v;
}

wz_tensor *tensor_of(wz_device *dev, int n_dims, const shape &ne, const float *v) {
    wz_tensor *t = wz_tensor_alloc(dev, WZ_TYPE_F32, n_dims, ne.data(), false, "graph");
    std::memcpy(wz_data(t), v, sizeof(float) * size_t(count_of(ne)));
    return t;
}

std::vector<float> &grad_of(wz_gnode *p) {
    if (p->grad.empty()) p->grad.assign(size_t(count_of(p->ne)), 0.0f);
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

void backward_node(wz_gnode *n, wz_device *dev) {
    const std::vector<float> &g = n->grad;
    const int64_t N = int64_t(g.size());
    auto parent = [&](size_t i) { return i < n->parents.size() ? n->parents[i] : nullptr; };
    switch (n->op) {
    case OP_IDENTITY: {
        auto &pg = grad_of(parent(0));
        for (int64_t i = 0; i < N; i++) pg[size_t(i)] += g[size_t(i)];
        break;
    }
    case OP_SLICE: { // iv: axis, start
        const shape &in = n->in_ne[0];
        const int axis = int(n->iv[0]);
        auto &pg = grad_of(parent(0));
        for (int64_t o = 0; o < N; o++) {
            int64_t rem = o, idx = 0, mul = 1;
            for (int d = 0; d < WZ_MAX_DIMS; d++) {
                int64_t id = rem % n->ne[size_t(d)];
                rem /= n->ne[size_t(d)];
                if (d == axis) id += n->iv[1];
                idx += id * mul;
                mul *= in[size_t(d)];
            }
            pg[size_t(idx)] += g[size_t(o)];
        }
        break;
    }
    case OP_CONCAT: { // iv[0] axis
        const int axis = int(n->iv[0]);
        int64_t start = 0;
        for (size_t k = 0; k < n->parents.size(); k++) {
            const shape &in = n->in_ne[k];
            if (wz_gnode *p = parent(k)) {
                auto &pg = grad_of(p);
                const int64_t cnt = count_of(in);
                for (int64_t i = 0; i < cnt; i++) {
                    int64_t rem = i, o = 0, mul = 1;
                    for (int d = 0; d < WZ_MAX_DIMS; d++) {
                        int64_t id = rem % in[size_t(d)];
                        rem /= in[size_t(d)];
                        if (d == axis) id += start;
                        o += id * mul;
                        mul *= n->ne[size_t(d)];
                    }
                    pg[size_t(i)] += g[size_t(o)];
                }
            }
            start += in[size_t(axis)];
        }
        break;
    }
    case WZ_GOP_ADD:
    case WZ_GOP_SUB:
    case WZ_GOP_MUL: {
        std::vector<float> va, vb;
        if (n->op == WZ_GOP_MUL) {
            va = values(n->saved[0]);
            vb = values(n->saved[1]);
        }
        for (size_t k = 0; k < 2; k++) {
            wz_gnode *p = parent(k);
            if (!p) continue;
            auto &pg = grad_of(p);
            bcast m(n->ne, n->in_ne[k]), mo(n->ne, n->in_ne[1 - k]);
            const float sign = (n->op == WZ_GOP_SUB && k == 1) ? -1.0f : 1.0f;
            for (int64_t o = 0; o < N; o++) {
                float v = g[size_t(o)] * sign;
                if (n->op == WZ_GOP_MUL) v *= (k == 0 ? vb : va)[size_t(mo(o))];
                pg[size_t(m(o))] += v;
            }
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
        std::vector<float> x = values(n->saved[0]);
        auto &pg = grad_of(parent(0));
        bcast m(n->ne, n->in_ne[0]);
        const float beta = n->f[0];
        for (int64_t o = 0; o < N; o++) {
            const float v = x[size_t(m(o))];
            float d = 0.0f;
            switch (n->op) {
            case WZ_GOP_GELU: d = gelu_d(v); break;
            case WZ_GOP_RELU: d = v > 0.0f ? 1.0f : 0.0f; break;
            case WZ_GOP_SIGMOID: d = sigm(v) * (1.0f - sigm(v)); break;
            case WZ_GOP_SWISH: {
                const float s = sigm(beta * v);
                d = s + v * beta * s * (1.0f - s);
                break;
            }
            case WZ_GOP_EXP: d = std::exp(v); break;
            case WZ_GOP_LOG: d = 1.0f / v; break;
            default: d = -1.0f; break;
            }
            pg[size_t(m(o))] += g[size_t(o)] * d;
        }
        break;
    }
    case WZ_GOP_GEGLU:
    case WZ_GOP_GATED_SWISH: { // operands value, gate
        std::vector<float> val = values(n->saved[0]), gate = values(n->saved[1]);
        bcast mv(n->ne, n->in_ne[0]), mg(n->ne, n->in_ne[1]);
        const float beta = n->f[0];
        wz_gnode *pv = parent(0), *pgt = parent(1);
        for (int64_t o = 0; o < N; o++) {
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
            if (pv) grad_of(pv)[size_t(mv(o))] += g[size_t(o)] * act;
            if (pgt) grad_of(pgt)[size_t(mg(o))] += g[size_t(o)] * v * dact;
        }
        break;
    }
    case OP_MATMUL: { // saved a, x; operands a, x, b; iv: ta, tb; f[0] alpha
        const int ta = int(n->iv[0]), tb = int(n->iv[1]);
        const float alpha = n->f[0];
        wz_tensor *gt = tensor_of(dev, n->n_dims, n->ne, g.data());
        if (wz_gnode *px = parent(1)) {
            wz_tensor *a = n->saved[0];
            // Float matrices take part as they are (a bf16 or f16 product
            // rounds the gradient as the forward product rounds its input);
            // quantized ones are expanded to f32.
            wz_tensor *s = (wz_traits(a->type).is_float && !a->strided_block) ? wz_dup_tensor(a)
                                                                             : wz_to_f32_contiguous(a);
            wz_tensor *dx = wz_matmul_add(s, wz_dup_tensor(gt), nullptr, ta ? 0 : 1, 0, alpha);
            if (tb) dx = wz_transpose(dx);
            std::vector<float> v = values(dx);
            wz_free_tensor(dx);
            auto &pg = grad_of(px);
            WZ_ASSERT(pg.size() == v.size(), "graph: product input gradient of %zu for %zu", v.size(),
                      pg.size());
            for (size_t i = 0; i < v.size(); i++) pg[i] += v[i];
        }
        if (wz_gnode *pa = parent(0)) {
            WZ_ASSERT(n->ne[2] == 1 && n->ne[3] == 1, "graph: gradient of a batched product's matrix");
            // d op(A) = alpha g op(x)^T.
            wz_tensor *da = wz_matmul_add(wz_dup_tensor(gt), wz_dup_tensor(n->saved[1]), nullptr, 0,
                                          tb ? 0 : 1, alpha);
            if (ta) da = wz_transpose(da);
            std::vector<float> v = values(da);
            wz_free_tensor(da);
            auto &pg = grad_of(pa);
            WZ_ASSERT(pg.size() == v.size(), "graph: matrix gradient size");
            for (size_t i = 0; i < v.size(); i++) pg[i] += v[i];
        }
        if (wz_gnode *pb = parent(2)) {
            auto &pg = grad_of(pb);
            const int64_t nb = int64_t(pg.size());
            for (int64_t o = 0; o < N; o++) pg[size_t(o % nb)] += g[size_t(o)];
        }
        wz_free_tensor(gt);
        break;
    }
    case OP_LNORM: { // operands x, g, b; f: eps; iv[0] center
        const int64_t n0 = n->ne[0], rows = N / n0;
        const bool center = n->iv[0] != 0;
        const float eps = n->f[0];
        std::vector<float> x = values(n->saved[0]);
        std::vector<float> gain = n->saved[1] ? values(n->saved[1]) : std::vector<float>();
        wz_gnode *px = parent(0), *pgn = parent(1), *pb = parent(2);
        std::vector<double> dxh(size_t(n0 > 0 ? n0 : 1)), xh(size_t(n0 > 0 ? n0 : 1));
        for (int64_t r = 0; r < rows; r++) {
            const float *xr = x.data() + r * n0;
            const float *gr = g.data() + r * n0;
            double mean = 0.0, var = 0.0;
            if (center) {
                for (int64_t i = 0; i < n0; i++) mean += xr[i];
                mean /= double(n0);
            }
            for (int64_t i = 0; i < n0; i++) var += (xr[i] - mean) * (xr[i] - mean);
            var /= double(n0);
            const double rstd = 1.0 / std::sqrt(var + eps);
            double s1 = 0.0, s2 = 0.0;
            for (int64_t i = 0; i < n0; i++) {
                xh[size_t(i)] = (xr[i] - mean) * rstd;
                dxh[size_t(i)] = gr[i] * (gain.empty() ? 1.0 : gain[size_t(i % int64_t(gain.size()))]);
                s1 += dxh[size_t(i)];
                s2 += dxh[size_t(i)] * xh[size_t(i)];
            }
            s1 /= double(n0);
            s2 /= double(n0);
            if (px) {
                auto &pg = grad_of(px);
                for (int64_t i = 0; i < n0; i++)
                    pg[size_t(r * n0 + i)] +=
                        float(rstd * (dxh[size_t(i)] - (center ? s1 : 0.0) - xh[size_t(i)] * s2));
            }
            if (pgn) {
                auto &pg = grad_of(pgn);
                for (int64_t i = 0; i < n0; i++) pg[size_t(i)] += float(gr[i] * xh[size_t(i)]);
            }
            if (pb) {
                auto &pg = grad_of(pb);
                for (int64_t i = 0; i < n0; i++) pg[size_t(i)] += gr[i];
            }
        }
        break;
    }
    case OP_CMUL: { // operands x, coef; iv: conj, layout
        wz_gnode *px = parent(0);
        if (!px) break;
        std::vector<float> c = values(n->saved[1]);
        bcast mc(n->ne, n->in_ne[1]);
        const int64_t n0 = n->ne[0], half = n0 / 2, rows = N / n0;
        const bool conj = n->iv[0] != 0, layout1 = n->iv[1] != 0;
        auto &pg = grad_of(px);
        for (int64_t r = 0; r < rows; r++)
            for (int64_t i = 0; i < half; i++) {
                const int64_t ia = r * n0 + (layout1 ? i : 2 * i), ib = r * n0 + (layout1 ? i + half : 2 * i + 1);
                const float co = c[size_t(mc(ia))], si = conj ? -c[size_t(mc(ib))] : c[size_t(mc(ib))];
                const float ga = g[size_t(ia)], gb = g[size_t(ib)];
                pg[size_t(ia)] += ga * co + gb * si;
                pg[size_t(ib)] += -ga * si + gb * co;
            }
        break;
    }
    case OP_SOFTMAX: {
        std::vector<float> p = values(n->out);
        auto &pg = grad_of(parent(0));
        const int64_t n0 = n->ne[0], rows = N / n0;
        for (int64_t r = 0; r < rows; r++) {
            double dot = 0.0;
            for (int64_t i = 0; i < n0; i++) dot += double(p[size_t(r * n0 + i)]) * g[size_t(r * n0 + i)];
            for (int64_t i = 0; i < n0; i++)
                pg[size_t(r * n0 + i)] += float(p[size_t(r * n0 + i)] * (g[size_t(r * n0 + i)] - dot));
        }
        break;
    }
    case OP_SUM: {
        auto &pg = grad_of(parent(0));
        for (float &v : pg) v += g[0];
        break;
    }
    case OP_ILOG: { // operands probs, targets
        std::vector<float> p = values(n->saved[0]);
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
        std::vector<float> x = values(n->saved[0]);
        const int64_t V = n->in_ne[0][0];
        auto &pg = grad_of(parent(0));
        for (int64_t j = 0; j < N; j++) {
            const float w = n->weights.empty() ? 1.0f : n->weights[size_t(j)];
            const double gw = double(g[size_t(j)]) * w;
            if (gw == 0.0) continue; // a position without weight adds exactly 0
            const float *xc = x.data() + j * V;
            float *pc = pg.data() + j * V;
            float mx = -INFINITY;
            for (int64_t i = 0; i < V; i++) mx = std::max(mx, xc[i]);
            double tot = 0.0;
            for (int64_t i = 0; i < V; i++) tot += std::exp(double(xc[i]) - mx);
            const double inv = 1.0 / tot;
            // d (x_t - logsumexp x) / dx = one-hot - softmax.
            for (int64_t i = 0; i < V; i++) pc[i] -= float(gw * std::exp(double(xc[i]) - mx) * inv);
            pc[n->index[size_t(j)]] += float(gw);
        }
        break;
    }
    case OP_BCAST: {
        auto &pg = grad_of(parent(0));
        bcast m(n->ne, n->in_ne[0]);
        for (int64_t o = 0; o < N; o++) pg[size_t(m(o))] += g[size_t(o)];
        break;
    }
    case OP_GETCOL: { // operand table (D, columns); index: the gathered columns
        auto &pg = grad_of(parent(0));
        const int64_t D = n->ne[0];
        for (size_t j = 0; j < n->index.size(); j++) {
            const float *gc = g.data() + int64_t(j) * D;
            float *pc = pg.data() + int64_t(n->index[j]) * D;
            for (int64_t i = 0; i < D; i++) pc[i] += gc[i];
        }
        break;
    }
    case OP_ADDCOL: { // operands y, acc; index: acc's column of each column of y
        if (wz_gnode *pa = parent(1)) {
            auto &pg = grad_of(pa);
            for (int64_t o = 0; o < N; o++) pg[size_t(o)] += g[size_t(o)];
        }
        if (wz_gnode *py = parent(0)) {
            auto &pg = grad_of(py);
            const int64_t D = n->ne[0];
            for (size_t j = 0; j < n->index.size(); j++) {
                const float *gc = g.data() + int64_t(n->index[j]) * D;
                float *pc = pg.data() + int64_t(j) * D;
                for (int64_t i = 0; i < D; i++) pc[i] += gc[i];
            }
        }
        break;
    }
    case OP_ATTN: { // operands q, k, v, bias per item; iv: n_items, mask mode, heads_second; f: scale
        const int n_items = int(n->iv[0]), mode = int(n->iv[1]);
        const bool hs = n->iv[2] != 0;
        const float scale = n->f[0];
        int64_t row0 = 0;
        for (int it = 0; it < n_items; it++) {
            const size_t b = size_t(4 * it);
            const shape &qn = n->in_ne[b], &kn = n->in_ne[b + 1], &vn = n->in_ne[b + 2];
            const int64_t D = qn[0], H = hs ? qn[1] : qn[2], Lq = hs ? qn[2] : qn[1], R = qn[3];
            const int64_t Hkv = hs ? kn[1] : kn[2], Lk = hs ? kn[2] : kn[1], Dv = vn[0];
            std::vector<float> q = values(n->saved[b]), k = values(n->saved[b + 1]), v = values(n->saved[b + 2]);
            std::vector<float> dq(q.size()), dk(k.size()), dv(v.size());
            const shape on{Dv, n->ne[1], n->ne[2], n->ne[3]};
            std::vector<double> s(static_cast<size_t>(Lk)), dp(static_cast<size_t>(Lk));
            const int64_t group = H / Hkv;
            for (int64_t r = 0; r < R; r++)
                for (int64_t h = 0; h < H; h++)
                    for (int64_t l = 0; l < Lq; l++) {
                        const int64_t hk = h / group;
                        const int64_t last = mode == 3 ? std::min(Lk - 1, Lk - Lq + l) : Lk - 1;
                        double mx = -INFINITY;
                        for (int64_t j = 0; j <= last; j++) {
                            double acc = 0.0;
                            for (int64_t d = 0; d < D; d++)
                                acc += double(q[size_t(att_index(qn, hs, d, h, l, r))]) *
                                       k[size_t(att_index(kn, hs, d, hk, j, r))];
                            s[size_t(j)] = acc * scale;
                            mx = std::max(mx, s[size_t(j)]);
                        }
                        double tot = 0.0;
                        for (int64_t j = 0; j <= last; j++) tot += (s[size_t(j)] = std::exp(s[size_t(j)] - mx));
                        for (int64_t j = 0; j <= last; j++) s[size_t(j)] /= tot;
                        double pdp = 0.0;
                        for (int64_t j = 0; j <= last; j++) {
                            double acc = 0.0;
                            for (int64_t d = 0; d < Dv; d++) {
                                const float go = g[size_t(att_index(on, hs, d, h, l, row0 + r))];
                                acc += double(go) * v[size_t(att_index(vn, hs, d, hk, j, r))];
                                dv[size_t(att_index(vn, hs, d, hk, j, r))] += float(s[size_t(j)] * go);
                            }
                            dp[size_t(j)] = acc;
                            pdp += s[size_t(j)] * acc;
                        }
                        for (int64_t j = 0; j <= last; j++) {
                            const double ds = s[size_t(j)] * (dp[size_t(j)] - pdp) * scale;
                            for (int64_t d = 0; d < D; d++) {
                                const size_t iq = size_t(att_index(qn, hs, d, h, l, r));
                                const size_t ik = size_t(att_index(kn, hs, d, hk, j, r));
                                dq[iq] += float(ds * k[ik]);
                                dk[ik] += float(ds * q[iq]);
                            }
                        }
                    }
            const std::vector<float> *src[3] = {&dq, &dk, &dv};
            for (size_t c = 0; c < 3; c++)
                if (wz_gnode *p = parent(b + c)) {
                    auto &pg = grad_of(p);
                    for (size_t i = 0; i < pg.size(); i++) pg[i] += (*src[c])[i];
                }
            row0 += R;
        }
        break;
    }
    default: WZ_ASSERT(false, "graph: no backward rule for operation %d", n->op);
    }
}

bool all_finite(const std::vector<float> &v) {
    for (float x : v)
        if (!std::isfinite(x)) return false;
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
    if (weights) r.n->weights = values(weights);
    return r.out(wz_indexed_log_soft_max(d, targets, weights), false);
}

wz_tensor *wz_grad_attention(wz_tensor **items, int n_items, float scale, int flags) {
    recorder r(OP_ATTN);
    r.n->iv[0] = n_items;
    r.n->iv[1] = flags & 0xf;
    r.n->iv[2] = (flags & 0x10) != 0;
    r.n->f[0] = scale;
    WZ_ASSERT((flags & 0xf) != 1, "wz_fused_attention: no backward pass for attention with an additive bias");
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
    for (wz_gnode *p : order) p->grad.clear();
    root->grad.assign(1, scale);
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
        node->grad.shrink_to_fit();
    }
    int rc = 0;
    for (wz_gnode *leaf : leaves) {
        wz_param *p = leaf->param;
        if (!all_finite(leaf->grad)) {
            std::fprintf(stderr, "libwz: non-finite gradient of %s: not applied\n", p->name);
            wz_set_last_error("non-finite gradient of %s: not applied", p->name);
            rc = -1;
        } else if (update) {
            wz_tensor *gt = tensor_of(dev, leaf->n_dims, leaf->ne, leaf->grad.data());
            update(opaque, p, gt);
            wz_free_tensor(gt);
        }
        leaf->grad.clear();
        leaf->grad.shrink_to_fit();
    }
    return rc;
}
