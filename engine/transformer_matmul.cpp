// Matrix products of the evaluation: plain, with per-stream LoRA
// corrections, the MLP of one expert and the mixture of experts.
#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "lora.h"
#include "toolbox.h"
#include "transformer_eval.h"

wz_tensor* trf_matmul(const matrix_param* m, wz_tensor* x, wz_tensor* b) {
    wz_tensor* w = wz_dup_tensor(m->tensor);
    if (m->strided) return wz_matmul_add_stride(w, x, b);
    const int type = wz_tensor_get_item_type(m->tensor);
    const int t = (type == WZ_TYPE_BF8L_GPU || type == WZ_TYPE_BF8L_CPU) ? 1 : 0;
    return wz_matmul_add2(w, x, b, t, 0, 1.0f, t);
}

wz_tensor* trf_batched_matmul(wz_device* device, int type, wz_tensor** mats, int count,
                              wz_tensor* x, wz_tensor* c) {
    if (count == 1) return wz_matmul_add(mats[0], x, c, 0, 0, 1.0f);
    const int tab_a_len = count;
    wz_tensor* b = x;
    const int64_t bs = wz_tensor_get_dim(b, 1);
    const int64_t m = wz_tensor_get_dim(mats[0], 0), k = wz_tensor_get_dim(mats[0], 1);
    ZQ_ASSERT(bs % tab_a_len == 0);
    ZQ_ASSERT(k == wz_tensor_get_dim(b, 0));
    if (c) {
        ZQ_ASSERT(m == wz_tensor_get_dim(c, 0));
        ZQ_ASSERT(bs == wz_tensor_get_dim(c, 1));
    }
    wz_tensor* stack = wz_new_tensor_3d_nz(device, type, m, k, count);
    std::vector<wz_tensor*> dsts(count), srcs(count);
    for (int i = 0; i < count; i++) {
        ZQ_ASSERT(wz_tensor_get_dim(mats[i], 0) == m && wz_tensor_get_dim(mats[i], 1) == k);
        dsts[i] = wz_slice_alias(stack, 2, i, i + 1);
        srcs[i] = wz_reshape_3d(mats[i], m, k, 1);
    }
    wz_tensor_copy_vec(dsts.data(), srcs.data(), count);
    for (int i = 0; i < count; i++) {
        wz_free_tensor(dsts[i]);
        wz_free_tensor(srcs[i]);
    }
    x = wz_reshape_3d(x, k, bs / count, count);
    if (c) c = wz_reshape_3d(c, m, bs / count, count);
    return wz_reshape_2d(wz_matmul_add(stack, x, c, 0, 0, 1.0f), m, bs);
}

namespace {

const lora_matrix* stream_lora(const stream_cache* st, int index) {
    const lora_adapter* a = st->adapter;
    if (!a || index >= a->n_matrices || !a->matrices[index].present) return nullptr;
    return &a->matrices[index];
}

}  // namespace

wz_tensor* trf_matmul_lora(const trf_state* s, const matrix_param* m, wz_tensor* x, wz_tensor* b,
                           stream_cache* const* streams, int n_streams) {
    const int index = m->lora_index;
    int first = -1;
    if (index >= 0)
        for (int i = 0; i < n_streams && first < 0; i++)
            if (streams[i]->adapter) first = i;
    if (first < 0) return trf_matmul(m, x, b);

    const int lora_r = streams[first]->adapter->lora_r;
    wz_tensor* base = trf_matmul(m, wz_dup_tensor(x), b);

    // The batched form splits the columns evenly between the streams and
    // stacks matrices of one rank: it serves batches whose streams have the
    // same row count and whose corrections all have the adapter's rank.
    bool uniform = n_streams > 1;
    for (int i = 0; i < n_streams && uniform; i++) {
        if (streams[i]->rows != streams[0]->rows) uniform = false;
        if (streams[i]->adapter && streams[i]->adapter->lora_r != lora_r) uniform = false;
    }
    if (uniform) {
        const int n_out = m->n_out, n_in = m->n_in;
        wz_tensor *zero_a = nullptr, *zero_b = nullptr;
        std::vector<wz_tensor*> as(n_streams), bs(n_streams);
        for (int i = 0; i < n_streams; i++) {
            if (const lora_matrix* lm = stream_lora(streams[i], index)) {
                as[i] = wz_dup_tensor(lm->lora_a);
                bs[i] = wz_dup_tensor(lm->lora_b);
            } else {
                if (!zero_a) {
                    zero_a = wz_new_tensor_2d(s->device, s->param_type, lora_r, n_in);
                    zero_b = wz_new_tensor_2d(s->device, s->param_type, n_out, lora_r);
                }
                as[i] = wz_dup_tensor(zero_a);
                bs[i] = wz_dup_tensor(zero_b);
            }
        }
        wz_free_tensor(zero_a);
        wz_free_tensor(zero_b);
        wz_tensor* ax =
            trf_batched_matmul(s->device, s->param_type, as.data(), n_streams, x, nullptr);
        return trf_batched_matmul(s->device, s->param_type, bs.data(), n_streams, ax, base);
    }

    // Each stream's correction on its own columns.
    int64_t total_rows = 0;
    for (int i = 0; i < n_streams; i++) total_rows += streams[i]->rows;
    const int64_t n_cols = wz_tensor_get_dim(x, 1);
    ZQ_ASSERT(total_rows > 0 && n_cols % total_rows == 0);
    const int64_t w = n_cols / total_rows;
    int64_t col = 0;
    for (int i = 0; i < n_streams; i++) {
        const int64_t c0 = col, c1 = col + w * streams[i]->rows;
        col = c1;
        const lora_matrix* lm = stream_lora(streams[i], index);
        if (!lm) continue;
        if (c0 == 0 && c1 == n_cols) {
            // One stream with every column: the correction adds to the base
            // product directly (no write into a view, which a recorded
            // training graph could not follow).
            wz_tensor* ax = wz_matmul_add(wz_dup_tensor(lm->lora_a), x, nullptr, 0, 0, 1.0f);
            return wz_matmul_add(wz_dup_tensor(lm->lora_b), ax, base, 0, 0, 1.0f);
        }
        wz_tensor* xs = wz_slice_alias(x, 1, c0, c1);
        wz_tensor* out = wz_slice_alias(base, 1, c0, c1);
        wz_tensor* ax = wz_matmul_add(wz_dup_tensor(lm->lora_a), xs, nullptr, 0, 0, 1.0f);
        wz_tensor* r = wz_matmul_add(wz_dup_tensor(lm->lora_b), ax, wz_dup_tensor(out), 0, 0, 1.0f);
        wz_tensor_copy(out, r);
        wz_free_tensor(r);
        wz_free_tensor(out);
    }
    wz_free_tensor(x);
    return base;
}

wz_tensor* trf_mlp(int d_inner, int activation, const mlp_expert* e, wz_tensor* x) {
    wz_tensor* h = trf_matmul(&e->c_fc, x, wz_dup_tensor(e->c_fc_b));
    switch (activation) {
    case ACTIVATION_GELU: h = wz_gelu(h); break;
    case ACTIVATION_RELU: h = wz_relu(h); break;
    case ACTIVATION_GEGLU:
    case ACTIVATION_SWIGLU: {
        wz_tensor *gate = nullptr, *value = nullptr;
        wz_split_2(h, d_inner, d_inner, 0, &gate, &value);
        h = activation == ACTIVATION_GEGLU ? wz_geglu(value, gate)
                                           : wz_gated_swish(value, gate, 1.0f);
        break;
    }
    default: break;
    }
    return trf_matmul(&e->c_proj, h, wz_dup_tensor(e->c_proj_b));
}

namespace {

// A host vector as a (1, n) tensor on the compute device.
wz_tensor* row_on_device(const trf_state* s, int type, const void* v, int64_t n) {
    wz_tensor* t = wz_new_tensor_2d(s->cpu_device, type, 1, n);
    std::memcpy(wz_tensor_get_ptr(t), v, (size_t)n * 4);
    return wz_tensor_to_device(t, s->device);
}

// Training: the routing weights of the columns of each expert as functions
// of the gate probabilities P (E, T), so that the gradient reaches the gate
// and its input through them as well; the choice of experts stays as the
// forward pass made it.  A weight p / S (S the sum of the column's chosen
// probabilities) is formed as p * inv + (S - S') * c with inv = 1/S',
// c = -p / S'^2 and S' the host's sum: its value is exactly the host's
// weight (the second term is 0) and its derivative that of p / S.
struct routing_graph {
    wz_tensor* flat = nullptr;   // P viewed as (1, E*T)
    wz_tensor* s_diff = nullptr; // S - S', (1, T), zero-valued

    routing_graph(const trf_state* s, wz_tensor* probs, const std::vector<int>& chosen,
                  const std::vector<float>& sums, int K) {
        const int E = s->n_mlp_experts;
        const int64_t T = (int64_t)sums.size();
        flat = wz_reshape_2d(wz_tensor_to_device(probs, s->device), 1, E * T);
        wz_tensor* sum = nullptr;
        std::vector<int32_t> at(T);
        for (int j = 0; j < K; j++) {  // in rank order, as the host added them
            for (int64_t t = 0; t < T; t++) at[t] = (int32_t)(t * E + chosen[t * K + j]);
            wz_tensor* p = wz_get_col(wz_dup_tensor(flat), row_on_device(s, WZ_TYPE_I32, at.data(), T));
            sum = sum ? wz_add(sum, p) : p;
        }
        s_diff = wz_sub(sum, row_on_device(s, WZ_TYPE_F32, sums.data(), T));
    }
    ~routing_graph() {
        wz_free_tensor(flat);
        wz_free_tensor(s_diff);
    }
    // The (1, c) weights of expert e for its columns cols with the host's
    // weights w.
    wz_tensor* weights(const trf_state* s, int e, const int32_t* cols, const float* w,
                       const std::vector<float>& sums, int64_t c) const {
        const int E = s->n_mlp_experts;
        std::vector<int32_t> at(c);
        std::vector<float> inv(c), coef(c);
        for (int64_t j = 0; j < c; j++) {
            at[j] = cols[j] * E + e;
            inv[j] = 1.0f / sums[cols[j]];
            coef[j] = -w[j] * inv[j];
        }
        wz_tensor* p = wz_get_col(wz_dup_tensor(flat), row_on_device(s, WZ_TYPE_I32, at.data(), c));
        wz_tensor* d = wz_get_col(wz_dup_tensor(s_diff), row_on_device(s, WZ_TYPE_I32, cols, c));
        return wz_add(wz_mul(p, row_on_device(s, WZ_TYPE_F32, inv.data(), c)),
                      wz_mul(d, row_on_device(s, WZ_TYPE_F32, coef.data(), c)));
    }
};

}  // namespace

wz_tensor* trf_moe_mlp(const trf_state* s, const trf_layer* layer, wz_tensor* x) {
    const int E = s->n_mlp_experts, K = s->n_mlp_experts_per_tok;
    const int64_t D = wz_tensor_get_dim(x, 0), T = wz_tensor_get_dim(x, 1);
    ZQ_ASSERT(K >= 1 && K <= E);

    wz_tensor* probs = wz_soft_max(trf_matmul(&layer->moe_gate, wz_dup_tensor(x), nullptr));
    probs = wz_tensor_to_cpu_device(wz_make_contiguous(wz_convert(probs, WZ_TYPE_F32)));
    const float* p = (const float*)wz_tensor_get_ptr(probs);

    // Ranking per column: highest probability first, ties by expert number.
    std::vector<int> order(E), chosen((size_t)T * K), counts(E, 0);
    std::vector<float> weight((size_t)T * K), sums((size_t)T);
    for (int64_t t = 0; t < T; t++) {
        const float* pt = p + t * E;
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [pt](int a, int b) { return pt[a] > pt[b]; });
        float sum = 0.0f;
        for (int j = 0; j < K; j++) sum += pt[order[j]];
        const float inv = 1.0f / sum;
        sums[t] = sum;
        for (int j = 0; j < K; j++) {
            chosen[t * K + j] = order[j];
            weight[t * K + j] = pt[order[j]] * inv;
            counts[order[j]]++;
        }
    }
    std::unique_ptr<routing_graph> graph;
    if (wz_tensor_has_graph(probs)) graph = std::make_unique<routing_graph>(s, probs, chosen, sums, K);
    else wz_free_tensor(probs);

    std::vector<int64_t> start(E + 1, 0);
    for (int e = 0; e < E; e++) start[e + 1] = start[e] + counts[e];
    const int64_t n = start[E];
    wz_tensor* idx_cpu = wz_new_tensor_1d(s->cpu_device, WZ_TYPE_I32, n);
    wz_tensor* w_cpu = wz_new_tensor_1d(s->cpu_device, WZ_TYPE_F32, n);
    int32_t* idx = (int32_t*)wz_tensor_get_ptr(idx_cpu);
    float* wts = (float*)wz_tensor_get_ptr(w_cpu);
    std::vector<int64_t> next(start.begin(), start.end() - 1);
    for (int64_t t = 0; t < T; t++)
        for (int j = 0; j < K; j++) {
            const int e = chosen[t * K + j];
            idx[next[e]] = (int32_t)t;
            wts[next[e]] = weight[t * K + j];
            next[e]++;
        }

    wz_tensor* idx_dev = wz_tensor_to_device(wz_dup_tensor(idx_cpu), s->device);
    wz_tensor* w_dev = graph ? nullptr : wz_convert(wz_tensor_to_device(w_cpu, s->device), s->param_type);
    wz_tensor* acc = wz_new_tensor_2d(s->device, s->param_type, D, T);
    for (int e = 0; e < E; e++) {
        const int64_t c = counts[e];
        if (c == 0) continue;
        wz_tensor* cols = wz_get_col(wz_dup_tensor(x), wz_slice_alias(idx_dev, 0, start[e], start[e] + c));
        wz_tensor* y = trf_mlp(s->d_inner, s->activation, &layer->experts[e], cols);
        wz_tensor* we =
            graph ? wz_convert(graph->weights(s, e, idx + start[e], wts + start[e], sums, c), s->param_type)
                  : wz_reshape_2d(wz_slice_alias(w_dev, 0, start[e], start[e] + c), 1, c);
        we = wz_make_contiguous(wz_resize_alias_1(we, 0, D));
        y = wz_mul(y, we);
        acc = wz_add_col(y, wz_slice_alias(idx_cpu, 0, start[e], start[e] + c), acc);
    }
    if (graph) wz_free_tensor(w_cpu);
    wz_free_tensor(idx_dev);
    wz_free_tensor(idx_cpu);
    wz_free_tensor(w_dev);
    wz_free_tensor(x);
    return acc;
}
