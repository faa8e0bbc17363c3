// The forward pass of a layer stack over a batch of streams: embeddings,
// positions (learned, rotary, ALiBi, T5 bias, sliding window), attention
// layers with the three residual styles and cross-attention, RWKV layers.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "toolbox.h"
#include "transformer_eval.h"

namespace {

// Turns token ids or ready-made embeddings into the hidden states after the final norm.
// trf_eval_layer_stack gathers the row offsets, attention mode and position tensors of the
// evaluation into one batch, forms the first hidden state, and threads it through the layers, each
// of which takes over the handle x and returns its successor. Arithmetic calls give away the
// handles passed to them, so tensors the model keeps go in through wz_dup_tensor, while
// wz_slice_alias leaves its source for the caller to free. The streams' caches and RWKV states are
// written in place, but position is only read, so the caller has to advance it between
// evaluations.
constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// The first three values are exclusive modes, not bits: 3 equals 1 | 2, so a mode has to be
// compared as a whole. The last two are real flags, or-ed onto a mode.
enum {
    ATT_BIAS = 1,
    ATT_NO_MASK = 2,
    ATT_CAUSAL = 3,
    ATT_HEADS_SECOND = 0x10,
    ATT_ONE_QUERY = 0x20,
};

// Consumes x; the gain and bias belong to the model and are therefore passed as new handles.
wz_tensor* norm(const trf_state* s, wz_tensor* x, wz_tensor* g, wz_tensor* b) {
    return wz_fused_layer_norm(x, wz_dup_tensor(g), wz_dup_tensor(b), s->ln_eps,
                               s->rms_norm ? 0 : 1);
}

// What one evaluation prepares once for all its layers.
struct batch {
    int n_streams;
    stream_cache* const* streams;
    int w;                          // new positions per row
    int B;                          // rows of the batch
    // Running sum of the streams' row counts: streams with 2, 3 and 1 rows start at rows 0, 2 and
    // 5, and B is 6.
    std::vector<int> first_row;     // batch row of each stream's row 0
    int mode;                       // attention mode
    std::vector<wz_tensor*> bias;   // per stream, mode ATT_BIAS
    wz_tensor* rot = nullptr;       // (table height, n_head, w, B)
    // Stays null when n_head_kv equals n_head; self_attention then uses rot for the keys too.
    wz_tensor* rot_k = nullptr;     // the first n_head_kv heads of rot

    // Frees the position tensors on return from the evaluation; the streams are only borrowed. The
    // rotary handles are still null here for other position kinds.
    ~batch() {
        for (wz_tensor* t : bias) wz_free_tensor(t);
        wz_free_tensor(rot);
        wz_free_tensor(rot_k);
    }
};

// Consumes x and borrows coef, because the same coefficients serve every layer of the evaluation.
wz_tensor* rotate(const trf_state* s, wz_tensor* x, wz_tensor* coef) {
    if (s->rotary_neox) return trf_rotary_partial(x, coef);
    return wz_cmul(x, wz_dup_tensor(coef), 0, 0);
}

// The self-attention of one layer; a is the normed input (consumed).
wz_tensor* self_attention(trf_state* s, int layer_index,
                          const trf_layer* layer, const batch& bt, wz_tensor* a) {
    const int H = s->n_head, K = s->n_head_kv, D = s->d_key, w = bt.w, B = bt.B;
    wz_tensor* qkv = trf_matmul_lora(s, &layer->c_attn, a, wz_dup_tensor(layer->c_attn_b),
                                     bt.streams, bt.n_streams);
    // One product yields all three parts, side by side along the head dimension. With H = 8 and K
    // = 2, heads 0 to 7 are queries, 8 and 9 keys, 10 and 11 values.
    qkv = wz_reshape_4d(qkv, D, H + 2 * K, w, B);
    wz_tensor* q = wz_slice_alias(qkv, 1, 0, H);
    wz_tensor* k = wz_slice_alias(qkv, 1, H, H + K);
    wz_tensor* v = wz_slice_alias(qkv, 1, H + K, H + 2 * K);
    wz_free_tensor(qkv);
    // Rotation comes before the cache write, so cached keys already carry the rotation of their
    // own position and later evaluations reuse them as they are. Values are not rotated.
    if (bt.rot) {
        q = rotate(s, q, bt.rot);
        k = rotate(s, k, bt.rot_k ? bt.rot_k : bt.rot);
    }

    // New keys and values into the caches.
    std::vector<wz_tensor*> dsts, srcs;
    for (int i = 0; i < bt.n_streams; i++) {
        stream_cache* st = bt.streams[i];
        // A stream without a cache attends only to the keys and values of this call, which the
        // item loop below takes directly from k and v.
        if (!st->k) continue;
        const int p = st->position, g0 = bt.first_row[i], rows = st->rows;
        ZQ_ASSERT(p + w <= wz_tensor_get_dim(st->k[layer_index], 2));
        for (int kv = 0; kv < 2; kv++) {
            wz_tensor* cache = kv == 0 ? st->k[layer_index] : st->v[layer_index];
            dsts.push_back(wz_slice_alias(cache, 2, p, p + w));
            srcs.push_back(wz_slice_alias(kv == 0 ? k : v, 3, g0, g0 + rows));
        }
    }
    // This copy has to precede the attention: the items below read positions 0 to p + w - 1 from
    // the cache, and the last w of them are written here.
    if (!dsts.empty()) wz_tensor_copy_vec(dsts.data(), srcs.data(), (int)dsts.size());
    for (wz_tensor* t : dsts) wz_free_tensor(t);
    for (wz_tensor* t : srcs) wz_free_tensor(t);

    // One attention item per stream.
    wz_tensor** items = (wz_tensor**)wz_malloc(sizeof(wz_tensor*) * 4 * bt.n_streams);
    for (int i = 0; i < bt.n_streams; i++) {
        stream_cache* st = bt.streams[i];
        const int g0 = bt.first_row[i], rows = st->rows;
        // An item is four handles: queries, keys, values, and a bias or null. wz_fused_attention
        // takes them over, which is why only the array is freed afterwards.
        items[4 * i] = wz_slice_alias(q, 3, g0, g0 + rows);
        if (st->k) {
            // Old and new keys together: at position 10 with w = 3, the 3 queries of a row see 13
            // keys.
            const int n_keys = st->position + w;
            items[4 * i + 1] = wz_slice_alias(st->k[layer_index], 2, 0, n_keys);
            items[4 * i + 2] = wz_slice_alias(st->v[layer_index], 2, 0, n_keys);
        } else {
            items[4 * i + 1] = wz_slice_alias(k, 3, g0, g0 + rows);
            items[4 * i + 2] = wz_slice_alias(v, 3, g0, g0 + rows);
        }
        items[4 * i + 3] = bt.mode == ATT_BIAS ? wz_dup_tensor(bt.bias[i]) : nullptr;
    }
    wz_free_tensor(q);
    wz_free_tensor(k);
    wz_free_tensor(v);
    // Keeps the dot products from growing with the key size: D = 64 gives a factor of 0.125.
    const float scale = s->scale_attention ? 1.0f / sqrtf((float)D) : 1.0f;
    const int flags = bt.mode | ATT_HEADS_SECOND | (w == 1 ? ATT_ONE_QUERY : 0);
    wz_tensor* out = wz_fused_attention(items, bt.n_streams, scale, flags);
    wz_free(items);
    // Closes the section that attention_layer opens with wz_tensor_enable_eval_graph on the input
    // of the norm; the output projection below lies outside it.
    out = wz_tensor_stop_eval_graph(out);
    out = wz_reshape_2d(out, (int64_t)H * s->d_value, (int64_t)w * B);
    return trf_matmul_lora(s, &layer->c_proj, out, wz_dup_tensor(layer->c_proj_b), bt.streams,
                           bt.n_streams);
}

// Cross-attention of one layer: x + cross_proj(attention of the normed x to
// the encoder keys and values of each row's stream). Consumes x. The rows
// of a stream (the beams of a search) attend to the same keys and values:
// they go as one item, so that the keys and values are read once for all of
// them, with the results each row gets alone (per row when a gradient is
// recorded, which needs its own keys per row).
wz_tensor* cross_attention(trf_state* s, const layer_stack* ls, int layer_index,
                           const trf_layer* layer, const batch& bt, wz_tensor* x) {
    ZQ_ASSERT(!ls->rot_pos_embed);
    const int H = s->n_head, D = s->d_key, w = bt.w, B = bt.B;
    wz_tensor* c = norm(s, wz_dup_tensor(x), layer->ln_0_g, layer->ln_0_b);
    wz_tensor* q = trf_matmul(&layer->cross_q, c, wz_dup_tensor(layer->cross_q_b));
    q = wz_reshape_4d(q, D, H, w, B);
    const bool per_row = wz_tensor_has_graph(q) != 0;
    // Sized for the largest case, one item per row; n_items counts the entries really filled.
    wz_tensor** items = (wz_tensor**)wz_malloc(sizeof(wz_tensor*) * 4 * B);
    int n_items = 0, n_rows = 0;
    for (int i = 0; i < bt.n_streams; i++) {
        stream_cache* st = bt.streams[i];
        ZQ_ASSERT(st->cross_k && st->cross_v);
        // A stream of 5 rows gives one item covering all 5, or 5 items of one row each when q
        // carries a graph.
        const int step = per_row ? 1 : st->rows;
        for (int r = 0; r < st->rows; r += step) {
            const int g = bt.first_row[i] + r;
            items[4 * n_items] = wz_slice_alias(q, 3, g, g + step);
            items[4 * n_items + 1] = wz_dup_tensor(st->cross_k[layer_index]);
            items[4 * n_items + 2] = wz_dup_tensor(st->cross_v[layer_index]);
            items[4 * n_items + 3] = nullptr;
            n_items++;
            n_rows += step;
        }
    }
    ZQ_ASSERT(n_rows == B);
    wz_free_tensor(q);
    const float scale = s->scale_attention ? 1.0f / sqrtf((float)D) : 1.0f;
    wz_tensor* o = wz_fused_attention(items, n_items, scale, ATT_NO_MASK | ATT_HEADS_SECOND);
    wz_free(items);
    o = wz_reshape_2d(o, (int64_t)H * s->d_value, (int64_t)w * B);
    return wz_add(x, trf_matmul(&layer->cross_proj, o, wz_dup_tensor(layer->cross_proj_b)));
}

// The residual styles differ in what the MLP reads. Sequentially, it reads the second norm of x
// after attention was added. With parallel_gptj it shares the first norm with the attention, and
// ln_2 is not used. With parallel_neox it reads the second norm of an x that does not yet contain
// the self-attention. Both parallel styles add the attention output only at the end.
wz_tensor* attention_layer(trf_state* s, const layer_stack* ls, int li, const batch& bt,
                           wz_tensor* x) {
    const trf_layer* layer = &ls->layers[li];
    wz_tensor* h = wz_dup_tensor(x);
    if (s->eval_graph) h = wz_tensor_enable_eval_graph(h);
    wz_tensor* a = norm(s, h, layer->ln_1_g, layer->ln_1_b);
    // A second handle is needed because self_attention consumes a.
    wz_tensor* mlp_in = s->parallel_gptj ? wz_dup_tensor(a) : nullptr;
    wz_tensor* attn = self_attention(s, li, layer, bt, a);
    const bool parallel = s->parallel_gptj || s->parallel_neox;
    if (!parallel) {
        x = wz_add(x, attn);
        // The sum has taken over the handle.
        attn = nullptr;
    }
    if (ls->cross_attention) x = cross_attention(s, ls, li, layer, bt, x);
    if (!s->parallel_gptj) {
        wz_tensor* m = wz_dup_tensor(x);
        if (s->eval_graph) m = wz_tensor_enable_eval_graph(m);
        mlp_in = norm(s, m, layer->ln_2_g, layer->ln_2_b);
    }
    wz_tensor* y = s->n_mlp_experts <= 1
                       ? trf_mlp(s->d_inner, s->activation, &layer->experts[0], mlp_in)
                       : trf_moe_mlp(s, layer, mlp_in);
    y = wz_tensor_stop_eval_graph(y);
    if (parallel) y = wz_add(y, attn);
    return wz_add(x, y);
}

// Lerp(u, v, t) with new handles of u and v and of the vector t.
wz_tensor* lerp(wz_tensor* u, wz_tensor* v, wz_tensor* t) {
    return wz_lerp(wz_dup_tensor(u), wz_dup_tensor(v), wz_dup_tensor(t));
}

// Borrows the five state tensors and updates them in place. st[0] to st[2] go to wz_rwkv_att;
// st[3] and st[4] hold the last normed column of each row from the previous call, for time mixing
// and channel mixing respectively.
wz_tensor* rwkv_layer_eval(trf_state* s, const rwkv_layer* l, wz_tensor* const* st, int w,
                           int B, wz_tensor* x) {
    const int64_t d = s->d_model, n = (int64_t)w * B;
    wz_tensor* s3 = wz_reshape_3d(wz_dup_tensor(st[3]), d, 1, B);
    wz_tensor* s4 = wz_reshape_3d(wz_dup_tensor(st[4]), d, 1, B);

    // Time mixing.
    wz_tensor* a = wz_reshape_3d(norm(s, wz_dup_tensor(x), l->ln1_w, l->ln1_b), d, w, B);
    wz_tensor* sh = trf_time_shift(wz_dup_tensor(a), wz_dup_tensor(s3));
    // sh holds the column before each one in a, so every channel blends the previous and the
    // current input by its own learned weight.
    wz_tensor* xk = wz_reshape_2d(lerp(sh, a, l->att_time_mix_k), d, n);
    wz_tensor* xv = wz_reshape_2d(lerp(sh, a, l->att_time_mix_v), d, n);
    wz_tensor* xr = wz_reshape_2d(lerp(sh, a, l->att_time_mix_r), d, n);
    wz_free_tensor(sh);
    {
        // Saves the last column as the predecessor for the next call. This must stay after the
        // three lerps: with w = 1, trf_time_shift returns the state itself, so sh shares storage
        // with s3 and an earlier copy would replace the previous input with the current one.
        wz_tensor* last = wz_slice_alias(a, 1, w - 1, w);
        wz_tensor_copy(s3, last);
        wz_free_tensor(last);
    }
    wz_free_tensor(a);
    wz_tensor* r = wz_sigmoid(trf_matmul(&l->att_receptance, xr, nullptr));
    // Keys and values get the (d, w, B) shape back, since the recurrence runs along the w
    // positions of each row; the gate r can stay flat.
    wz_tensor* k = wz_reshape_3d(trf_matmul(&l->att_key, xk, nullptr), d, w, B);
    wz_tensor* v = wz_reshape_3d(trf_matmul(&l->att_value, xv, nullptr), d, w, B);
    wz_tensor* wkv = wz_rwkv_att(st[0], st[1], st[2], k, v, wz_dup_tensor(l->att_time_first),
                                 wz_dup_tensor(l->att_time_decay));
    wz_tensor* rw = wz_mul(r, wz_reshape_2d(wkv, d, n));
    // x goes in as the addend of the product, so this single call also makes the residual sum.
    x = trf_matmul(&l->att_output, rw, x);

    // Channel mixing.
    wz_tensor* a2 = wz_reshape_3d(norm(s, wz_dup_tensor(x), l->ln2_w, l->ln2_b), d, w, B);
    wz_tensor* sh2 = trf_time_shift(wz_dup_tensor(a2), wz_dup_tensor(s4));
    wz_tensor* xk2 = wz_reshape_2d(lerp(sh2, a2, l->ffn_time_mix_k), d, n);
    wz_tensor* xr2 = wz_reshape_2d(lerp(sh2, a2, l->ffn_time_mix_r), d, n);
    wz_free_tensor(sh2);
    {
        // The same order as in time mixing: sh2 may be the storage of s4, so the lerps come first.
        wz_tensor* last = wz_slice_alias(a2, 1, w - 1, w);
        wz_tensor_copy(s4, last);
        wz_free_tensor(last);
    }
    wz_free_tensor(a2);
    wz_free_tensor(s3);
    wz_free_tensor(s4);
    wz_tensor* rr = wz_sigmoid(trf_matmul(&l->ffn_receptance, xr2, nullptr));
    wz_tensor* kk = wz_sqr_relu(trf_matmul(&l->ffn_key, xk2, nullptr));
    wz_tensor* vv = trf_matmul(&l->ffn_value, kk, nullptr);
    return wz_add(x, wz_mul(rr, vv));
}

// The RWKV layers, with the streams' states gathered into batch tensors when
// there are several streams.
wz_tensor* rwkv_layers(trf_state* s, const layer_stack* ls, const batch& bt, wz_tensor* x) {
    const int B = bt.B, bs = B;
    for (int li = 0; li < ls->n_layer; li++) {
        wz_tensor* st[5];
        // A lone stream's states already have the batch's shape, so the layer updates them
        // directly without copies.
        if (bt.n_streams == 1) {
            for (int j = 0; j < 5; j++) st[j] = bt.streams[0]->rwkv_states[5 * li + j];
            x = rwkv_layer_eval(s, &ls->rwkv_layers[li], st, bt.w, B, x);
            continue;
        }
        std::vector<wz_tensor*> dsts, srcs;
        for (int j = 0; j < 5; j++) {
            // The gathered tensors take their element type from the first stream. States are
            // stored layer by layer, five each: state 3 of layer 2 is at index 13.
            wz_tensor* s0 = bt.streams[0]->rwkv_states[5 * li + j];
            st[j] = wz_new_tensor_2d(s->device, wz_tensor_get_item_type(s0), s->d_model, B);
        }
        int k = 0;
        for (int i = 0; i < bt.n_streams; i++) {
            const int g0 = bt.first_row[i], rows = bt.streams[i]->rows;
            for (int j = 0; j < 5; j++) {
                // An alias of this stream's columns, so copying into it fills the batch tensor,
                // and after the layer it gives the updated columns for the way back.
                dsts.push_back(wz_slice_alias(st[j], 1, g0, g0 + rows));
                srcs.push_back(wz_dup_tensor(bt.streams[i]->rwkv_states[5 * li + j]));
            }
            k += rows;
        }
        ZQ_ASSERT(k == bs);
        wz_tensor_copy_vec(dsts.data(), srcs.data(), (int)dsts.size());
        x = rwkv_layer_eval(s, &ls->rwkv_layers[li], st, bt.w, B, x);
        // Back to the streams: the same pairs the other way round.
        wz_tensor_copy_vec(srcs.data(), dsts.data(), (int)dsts.size());
        // The pairs are needed for both copies and can go only now. The srcs are extra handles, so
        // the streams keep their states.
        for (wz_tensor* t : dsts) wz_free_tensor(t);
        for (wz_tensor* t : srcs) wz_free_tensor(t);
        for (int j = 0; j < 5; j++) wz_free_tensor(st[j]);
    }
    return x;
}

[[noreturn]] void bad_token(int64_t id, int vocab_size) {
    // Pushes out text already generated before the message appears on stderr.
    fflush(stdout);
    fprintf(stderr, "token id %lld is outside the vocabulary (0 to %d)\n", (long long)id,
            vocab_size - 1);
    exit(1);
}

}  // namespace

wz_tensor* trf_time_shift(wz_tensor* x, wz_tensor* state) {
    const int64_t w = wz_tensor_get_dim(x, 1);
    // With a single column the shifted result is just the state, returned without a copy; the
    // caller then holds the state's own storage. For w = 3, columns a b c behind state s become s
    // a b.
    if (w == 1) {
        wz_free_tensor(x);
        return state;
    }
    wz_tensor* r = wz_new_tensor_from_tensor_nz(x);
    wz_tensor_copy_slice(r, x, 1, 1, w - 1, 0);
    wz_tensor_copy_slice(r, state, 1, 0, 1, 0);
    wz_free_tensor(x);
    wz_free_tensor(state);
    return r;
}

wz_tensor* trf_rotary_partial(wz_tensor* x, wz_tensor* table) {
    // H is the height of one head here, not a number of heads. With H = 64 and R = 16, rows 0 to
    // 15 are rotated and rows 16 to 63 are appended unchanged.
    const int64_t H = wz_tensor_get_dim(x, 0), R = wz_tensor_get_dim(table, 0);
    if (H > R) {
        wz_tensor* items[2] = {wz_cmul(wz_slice_alias(x, 0, 0, R), wz_dup_tensor(table), 0, 1),
                               wz_slice_alias(x, 0, R, H)};
        wz_free_tensor(x);
        return wz_concat(items, 2, 0);
    }
    return wz_cmul(x, wz_dup_tensor(table), 0, 1);
}

// Near distances get a bucket each, farther ones share buckets that widen logarithmically. With 32
// buckets, maximum distance 128 and no causality, each direction has 16 buckets, 8 of them exact:
// j = -3 gives 3, j = 5 gives 16 + 5 = 21, and j = 20 gives 16 + 8 + 2 = 26.
int trf_t5_bucket(int j, bool causal, int n_buckets, int max_distance) {
    int nb = n_buckets, offset = 0, n;
    if (causal) {
        n = -j;
        // A causal stack has no buckets for later keys; they share bucket 0 with the query's own
        // position.
        if (n <= 0) return 0;
    } else {
        nb = n_buckets / 2;
        if (j > 0) {
            offset = nb;
            n = j;
        } else {
            n = -j;
        }
    }
    const int m = nb / 2;
    int bucket;
    if (n < m) {
        bucket = n;
    } else if (n >= max_distance) {
        // Taken before the logarithm, so the formula below only runs for m <= n < max_distance,
        // where its divisor is positive.
        bucket = nb - 1;
    } else {
        // The published formula, in single precision.
        const float f = std::log((float)n / (float)m) / std::log((float)max_distance / (float)m) *
                        (float)(nb - m);
        bucket = m + (int)f;
        // Keeps a result rounded up to nb from spilling into the other direction's buckets or past
        // the end.
        if (bucket > nb - 1) bucket = nb - 1;
    }
    return bucket + offset;
}

void trf_init_rel_bias(trf_state* s, layer_stack* ls) {
    // The table depends only on the model, so the first evaluation builds it and later ones return
    // here.
    if (ls->pos_bias) return;
    const int C = trf_pos_bias_center(ls->n_ctx), L = trf_pos_bias_width(ls->n_ctx);
    const int H = s->n_head, nb = s->n_rel_buckets;
    // The loop below reads plain floats through a host pointer, whatever type and device the
    // parameter has.
    wz_tensor* rb = wz_tensor_to_cpu_device(wz_make_contiguous(
        wz_convert(wz_dup_tensor(ls->rel_bias), WZ_TYPE_F32)));
    const float* rel = (const float*)wz_tensor_get_ptr(rb);
    wz_tensor* table = wz_new_tensor_3d(s->cpu_device, WZ_TYPE_F32, L, 1, H);
    float* t = (float*)wz_tensor_get_ptr(table);
    for (int i = 0; i < L; i++) {
        // Column C stands for relative position 0, and column C - 3 for a key three places before
        // the query.
        const int j = i - C;
        if (ls->causal && j > 0) {
            // Minus infinity removes later keys in the softmax, so the bias itself carries the
            // causal mask and ATT_BIAS needs no separate one.
            for (int h = 0; h < H; h++) t[(size_t)h * L + i] = NEG_INF;
            continue;
        }
        const int bucket = trf_t5_bucket(j, ls->causal, nb, s->max_distance);
        // The parameter stores the heads of a bucket together, the table stores the positions of a
        // head together, so this also transposes.
        for (int h = 0; h < H; h++) t[(size_t)h * L + i] = rel[(size_t)bucket * H + h];
    }
    wz_free_tensor(rb);
    ls->pos_bias_center = C;
    ls->pos_bias = wz_convert(wz_tensor_to_device(table, s->device), s->param_type);
}

wz_tensor* trf_eval_layer_stack(trf_state* s, layer_stack* ls, int n_streams,
                                stream_cache* const* streams, wz_tensor* input) {
    ZQ_ASSERT(n_streams >= 1);
    batch bt;
    bt.n_streams = n_streams;
    bt.streams = streams;
    if (ls->has_token_embed) {
        bt.w = (int)wz_tensor_get_dim(input, 0);
        bt.B = (int)wz_tensor_get_dim(input, 1);
    } else {
        bt.w = (int)wz_tensor_get_dim(input, 1);
        bt.B = (int)wz_tensor_get_dim(input, 2);
    }
    const int w = bt.w, B = bt.B, dm = s->d_model;
    int rows = 0;
    for (int i = 0; i < n_streams; i++) {
        bt.first_row.push_back(rows);
        rows += streams[i]->rows;
    }
    ZQ_ASSERT(rows == B);

    // Positions.
    const bool rotary = ls->pos_type == POS_TYPE_ROTARY;
    switch (ls->pos_type) {
    case POS_TYPE_NONE: bt.mode = ATT_NO_MASK; break;
    case POS_TYPE_LEARNED: bt.mode = ls->causal ? ATT_CAUSAL : ATT_NO_MASK; break;
    case POS_TYPE_ROTARY:
        // A sliding window is applied through the pos_bias table and takes precedence over the
        // plain causal mask.
        bt.mode = s->sliding_window > 0 ? ATT_BIAS : (ls->causal ? ATT_CAUSAL : ATT_NO_MASK);
        break;
    case POS_TYPE_ALIBI: bt.mode = ATT_BIAS; break;
    case POS_TYPE_T5:
        // Must run before the slicing below, which reads pos_bias and its center.
        trf_init_rel_bias(s, ls);
        bt.mode = ATT_BIAS;
        break;
    default: ZQ_ASSERT(!"unknown position kind");
    }
    if (bt.mode == ATT_BIAS && s->model != MODEL_RWKV) {
        const int64_t width = wz_tensor_get_dim(ls->pos_bias, 0);
        for (int i = 0; i < n_streams; i++) {
            const int64_t p = streams[i]->position;
            // Cuts out the relative positions this stream can need, in multiples of 8. Key k for
            // query l lies at column w1 - l + k of the slice. For w = 5 and p = 10, w1 is 128 and
            // w2 is 16: the slice runs from center - 138 up to, but excluding, center + 6, and
            // covers the needed range of -14 to 4.
            const int64_t w1 = (w + 128) & ~7, w2 = (p + w + 7) & ~7;
            const int64_t start = ls->pos_bias_center - w1 - p, end = ls->pos_bias_center - p + w2;
            ZQ_ASSERT(start >= 0 && end <= width);
            bt.bias.push_back(wz_slice(wz_dup_tensor(ls->pos_bias), 0, start, end));
        }
    }
    if (rotary) {
        const int H = s->n_head;
        // One index per head, position and row, with the same value repeated for all heads, so the
        // gathered columns reshape directly to (height, H, w, B).
        wz_tensor* idx = wz_new_tensor_1d(s->cpu_device, WZ_TYPE_I32, (int64_t)H * w * B);
        int32_t* p = (int32_t*)wz_tensor_get_ptr(idx);
        const int64_t n_pos = wz_tensor_get_dim(ls->rot_pos_embed, 1);
        for (int i = 0; i < n_streams; i++) {
            // pos_offset moves the rotation only; the cache slot in self_attention still follows
            // position alone.
            const int64_t pos = (int64_t)streams[i]->position + streams[i]->pos_offset;
            ZQ_ASSERT(pos >= 0 && pos + w <= n_pos);
            for (int r = bt.first_row[i]; r < bt.first_row[i] + streams[i]->rows; r++)
                for (int l = 0; l < w; l++)
                    for (int h = 0; h < H; h++) p[((int64_t)r * w + l) * H + h] = (int32_t)(pos + l);
        }
        idx = wz_tensor_to_device(idx, s->device);
        const int64_t height = wz_tensor_get_dim(ls->rot_pos_embed, 0);
        bt.rot = wz_reshape_4d(wz_get_col(wz_dup_tensor(ls->rot_pos_embed), idx), height, H, w, B);
        if (s->n_head_kv != H) bt.rot_k = wz_slice_alias(bt.rot, 1, 0, s->n_head_kv);
    }

    // Embedding.
    wz_tensor* x;
    if (ls->has_token_embed) {
        // A stack without its own table shares the decoder's.
        wz_tensor* wte = ls->wte ? ls->wte : s->decoder.wte;
        const int64_t n_vocab = wz_tensor_get_dim(wte, 1);
        wz_tensor* ids = wz_make_contiguous(wz_reshape_1d(input, (int64_t)w * B));
        ZQ_ASSERT(wz_tensor_get_item_type(ids) == WZ_TYPE_I32);
        const int32_t* id = (const int32_t*)wz_tensor_get_ptr(ids);
        // Checked before the lookup, because an id outside the table would address a column that
        // does not exist. The limit is the table's own width.
        for (int64_t i = 0; i < (int64_t)w * B; i++)
            if (id[i] < 0 || id[i] >= n_vocab) bad_token(id[i], (int)n_vocab);
        x = wz_get_col(wz_dup_tensor(wte), ids);
        x = wz_convert(wz_tensor_to_device(x, s->device), s->param_type);
        // Scaling wins over the embedding norm when both are set. For d_model = 1024 the factor is
        // 32.
        if (s->scale_embed) {
            wz_tensor* f = wz_new_f32_from_tensor(x, sqrtf((float)dm));
            x = wz_mul(x, f);
        } else if (s->has_ln_emb) {
            x = norm(s, x, ls->ln_emb_g, ls->ln_emb_b);
        }
    } else {
        x = wz_reshape_2d(input, dm, (int64_t)w * B);
    }
    // Learned positions are added after any scaling or norm of the embedding, and ready-made
    // embeddings receive them too. pos_offset plays no part here.
    if (ls->pos_type == POS_TYPE_LEARNED) {
        wz_tensor* wpe = ls->wpe ? ls->wpe : s->decoder.wpe;
        const int64_t n_pos = wz_tensor_get_dim(wpe, 1);
        wz_tensor* idx = wz_new_tensor_1d(s->cpu_device, WZ_TYPE_I32, (int64_t)w * B);
        int32_t* p = (int32_t*)wz_tensor_get_ptr(idx);
        for (int i = 0; i < n_streams; i++) {
            const int64_t pos = streams[i]->position;
            ZQ_ASSERT(pos >= 0 && pos + w <= n_pos);
            for (int r = bt.first_row[i]; r < bt.first_row[i] + streams[i]->rows; r++)
                for (int l = 0; l < w; l++) p[(int64_t)r * w + l] = (int32_t)(pos + l);
        }
        idx = wz_tensor_to_device(idx, s->device);
        x = wz_add(x, wz_get_col(wz_dup_tensor(wpe), idx));
    }

    // Layers.
    if (s->model == MODEL_RWKV)
        x = rwkv_layers(s, ls, bt, x);
    else
        for (int li = 0; li < ls->n_layer; li++) x = attention_layer(s, ls, li, bt, x);
    return norm(s, x, ls->ln_f_g, ls->ln_f_b);
}

wz_tensor* trf_eval_layer_stack_single(trf_state* s, layer_stack* ls, stream_cache* stream,
                                       wz_tensor* input) {
    stream_cache* streams[1] = {stream};
    return trf_eval_layer_stack(s, ls, 1, streams, input);
}
