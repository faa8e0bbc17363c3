// model_reference: double-precision host evaluation of decoder-only models.
#include "model_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace {

using vec = std::vector<double>;

// The elements of a float tensor (none: empty).
vec values(wz_tensor* t) {
    // Optional tensors such as biases can thus be passed on unchecked; users of the result test
    // for empty.
    if (!t) return {};
    // The conversion works on a duplicate, so the model keeps its own tensor and only c is freed
    // here.
    wz_tensor* c = wz_convert(wz_make_contiguous(wz_dup_tensor(t)), WZ_TYPE_F32);
    const float* p = (const float*)wz_tensor_get_ptr(c);
    vec v(p, p + wz_tensor_get_n_elements(c));
    wz_free_tensor(c);
    return v;
}

// A dense matrix in double precision with an optional bias, applied to one vector at a time.
struct matrix {
    int n_out = 0, n_in = 0;
    vec w;  // element (o, i) at o + n_out * i
    vec b;  // n_out or empty

    matrix() = default;
    matrix(const matrix_param& m, wz_tensor* bias) : n_out(m.n_out), n_in(m.n_in) {
        // The indexing below assumes that columns follow one another without gaps.
        if (m.strided) throw std::invalid_argument("strided matrix");
        const int type = wz_tensor_get_item_type(m.tensor);
        // Only plain float types are accepted, so the reference does not inherit the error of a
        // block format.
        if (type != WZ_TYPE_F32 && type != WZ_TYPE_BF16 && type != WZ_TYPE_F16)
            throw std::invalid_argument("quantized matrix");
        w = values(m.tensor);
        b = values(bias);
    }
    vec operator()(const vec& x) const {
        // A bias may be longer than n_out, in which case its tail is ignored; a shorter one would
        // be read past its end.
        vec out = b.empty() ? vec(n_out, 0.0) : vec(b.begin(), b.begin() + n_out);
        // Works column by column, as the weights are stored. With n_out = 2, w = {1, 2, 3, 4} and
        // x = {10, 1}, the result is {13, 24}. x needs at least n_in values.
        for (int i = 0; i < n_in; i++) {
            const double xi = x[i];
            const double* col = w.data() + (size_t)n_out * i;
            for (int o = 0; o < n_out; o++) out[o] += col[o] * xi;
        }
        return out;
    }
};

// Layer norm or RMS norm, chosen by the model, with gain g and optional bias b.
struct norm {
    vec g, b;
    bool rms = false;
    double eps = 1e-5;

    norm() = default;
    norm(const trf_state* s, wz_tensor* gain, wz_tensor* bias)
        : g(values(gain)), b(values(bias)), rms(s->rms_norm), eps(s->ln_eps) {}
    vec operator()(const vec& x) const {
        const double n = (double)x.size();
        double mean = 0;
        // For RMS norms the mean stays 0, so the sum below is that of the plain squares and
        // nothing is subtracted from x.
        if (!rms) mean = std::accumulate(x.begin(), x.end(), 0.0) / n;
        double var = 0;
        for (double v : x) var += (v - mean) * (v - mean);
        // eps is added inside the root, which keeps the factor finite for a constant or zero
        // input. With rms, {3, 4} has a mean square of 12.5 and is scaled by about 0.283.
        const double r = 1.0 / std::sqrt(var / n + eps);
        vec out(x.size());
        for (size_t i = 0; i < x.size(); i++)
            out[i] = (x[i] - mean) * r * g[i] + (b.empty() ? 0.0 : b[i]);
        return out;
    }
};

// The tanh approximation of gelu, not the exact form with the error function.
double gelu(double x) {
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// One feed-forward block. For the gated activations fc must yield 2 * d_inner values, for the
// others d_inner.
struct mlp {
    matrix fc, proj;
    vec operator()(const trf_state* s, const vec& x) const {
        vec h = fc(x);
        const int F = s->d_inner;
        vec a(F);
        for (int i = 0; i < F; i++) {
            switch (s->activation) {
            case ACTIVATION_GELU: a[i] = gelu(h[i]); break;
            case ACTIVATION_RELU: a[i] = std::max(h[i], 0.0); break;
            case ACTIVATION_GEGLU: a[i] = h[F + i] * gelu(h[i]); break;  // gate first
            // The first half goes through x * sigmoid(x) and multiplies the second half, the same
            // split that gguf_write_model relies on when it separates gate and up rows.
            case ACTIVATION_SWIGLU: a[i] = h[F + i] * h[i] * sigmoid(h[i]); break;
            }
        }
        return proj(a);
    }
};

// The weights of one layer in double precision. gate is filled only for more than one expert; a
// plain MLP is stored as experts[0], so n_mlp_experts must be at least 1.
struct attention_layer {
    norm ln_1, ln_2;
    matrix c_attn, c_proj, gate;
    std::vector<mlp> experts;
};

// Rotates the pairs of one head at absolute position p.
void rotate(const trf_state* s, double* head, int p) {
    // Elements of the head from d_rotary on are left unrotated.
    const int half = s->d_rotary / 2;
    for (int k = 0; k < half; k++) {
        // The angle per position falls with k: for base 10000, d_rotary 4 and scale 1 the two
        // pairs turn by 1 and 0.01 per position. A larger rotary_scale slows all pairs alike.
        const double f = 1.0 / (std::pow((double)s->rotary_base, (double)k / half) *
                                (double)s->rotary_scale);
        const double a = p * f, c = std::cos(a), sn = std::sin(a);
        // With d_rotary = 4 the neox layout pairs elements (0, 2) and (1, 3), the other one (0, 1)
        // and (2, 3).
        double& x0 = s->rotary_neox ? head[k] : head[2 * k];
        double& x1 = s->rotary_neox ? head[half + k] : head[2 * k + 1];
        // Both results are computed before either is stored, since x0 and x1 refer to the head
        // itself.
        const double r0 = x0 * c - x1 * sn, r1 = x0 * sn + x1 * c;
        x0 = r0;
        x1 = r1;
    }
}

// ALiBi slopes: the geometric sequence of the largest power of two of
// heads, then every other step of the sequence for twice that many.
vec alibi_slopes(int n_head) {
    // For 6 heads p becomes 4: the slopes are 2^-2, 2^-4, 2^-6 and 2^-8, then 2^-1 and 2^-3 for
    // the last two heads.
    int p = 1;
    while (p * 2 <= n_head) p *= 2;
    vec out(n_head);
    for (int h = 0; h < n_head; h++)
        out[h] = h < p ? std::pow(2.0, -8.0 * (h + 1) / p)
                       : std::pow(2.0, -8.0 * (2 * (h - p) + 1) / (2 * p));
    return out;
}

// The T5 bucket of distance j (key minus query), as published: exact for
// small distances, logarithmic up to max_distance, in single precision.
int t5_bucket(int j, bool causal, int n_buckets, int max_distance) {
    int offset = 0, n;
    if (!causal) {
        // Without causality half of the buckets serve later keys, and both directions share the
        // same spacing.
        n_buckets /= 2;
        if (j > 0) offset = n_buckets;
        n = std::abs(j);
    } else {
        // Later keys count as distance 0 in a causal stack.
        n = -std::min(j, 0);
    }
    const int max_exact = n_buckets / 2;
    if (n < max_exact) return offset + n;
    // The cast to int truncates, so rounding decides the bucket near an edge; the precision of
    // each step matters. With 32 buckets, max_distance 128 and no causality, j = -20 gives 8 + 2 =
    // 10 and j = 20 gives 26.
    const float v = std::log((float)n / (float)max_exact) /
                    (float)std::log((double)max_distance / max_exact) *
                    (float)(n_buckets - max_exact);
    // The minimum puts distances from max_distance on into the last bucket.
    return offset + std::min(max_exact + (int)v, n_buckets - 1);
}

// Token embeddings of a stack (the decoder's when it has none of its own)
// with scaling or norm and learned positions.
std::vector<vec> embed(const trf_state* s, const layer_stack& st, const std::vector<int>& tokens) {
    const int dm = s->d_model;
    const vec wte = values(st.wte ? st.wte : s->decoder.wte);
    const vec wpe = values(st.wpe ? st.wpe : s->decoder.wpe);
    // Built even when the model has no such norm; its gain is then empty, and it must not be
    // applied.
    const norm ln_emb(s, st.ln_emb_g, st.ln_emb_b);
    std::vector<vec> x(tokens.size(), vec(dm));
    for (size_t p = 0; p < tokens.size(); p++) {
        // A token selects a column of dm values, so ids must lie within the table.
        for (int i = 0; i < dm; i++) x[p][i] = wte[i + (size_t)dm * tokens[p]];
        if (s->scale_embed) {
            // The factor is rounded to single precision, the same one that gguf_write_model
            // multiplies into its table.
            const float scale = sqrtf((float)dm);
            for (double& v : x[p]) v *= scale;
        } else if (s->has_ln_emb) {
            x[p] = ln_emb(x[p]);
        }
        // Positions count from 0, so a sequence must not be longer than the table of positions.
        if (st.pos_type == POS_TYPE_LEARNED)
            for (int i = 0; i < dm; i++) x[p][i] += wpe[i + (size_t)dm * p];
    }
    return x;
}

// Attention of query q (H heads) over keys and values of `kv` (rows of
// 2 or more head blocks), with the per-key additive bias of `bias`.
template <typename Visible, typename Bias>
vec attend(const trf_state* s, const double* q, const std::vector<vec>& keys, int key_block,
           int value_block, int n_kv_heads, Visible visible, Bias bias) {
    const int H = s->n_head, D = s->d_key;
    const double scale = s->scale_attention ? 1.0 / std::sqrt((double)D) : 1.0;
    const int n = (int)keys.size();
    vec out(H * D, 0.0);
    for (int h = 0; h < H; h++) {
        // Groups of query heads share a key head: with H = 8 and 2 key heads, queries 0 to 3 use
        // head 0 and 4 to 7 use head 1. H must be a multiple of n_kv_heads.
        const int kh = h / (H / n_kv_heads);
        // Hidden keys keep minus infinity, which the exponential turns into a weight of exactly 0.
        vec w(n, -std::numeric_limits<double>::infinity());
        for (int t = 0; t < n; t++) {
            if (!visible(t)) continue;
            double d = 0;
            for (int e = 0; e < D; e++) d += q[h * D + e] * keys[t][(key_block + kh) * D + e];
            w[t] = d * scale + bias(h, t);
        }
        // Subtracting the maximum keeps the exponentials at 1 or below without changing the
        // quotients. At least one key must be visible, or the difference would not be a number.
        const double mx = *std::max_element(w.begin(), w.end());
        double sum = 0;
        // Replaces each score by its exponential while summing; the division by sum happens where
        // the values are added up.
        for (double& e : w) sum += (e = std::exp(e - mx));
        for (int t = 0; t < n; t++)
            if (w[t] > 0)
                for (int e = 0; e < D; e++)
                    out[h * D + e] += w[t] / sum * keys[t][(value_block + kh) * D + e];
    }
    return out;
}

// One attention stack over the embedded positions x; `encoder` holds the
// encoder output for cross-attention. Returns the normed hidden states.
std::vector<vec> run_stack(const trf_state* s, const layer_stack& st, std::vector<vec> x,
                           const std::vector<vec>* encoder) {
    const int dm = s->d_model, H = s->n_head, K = s->n_head_kv, D = s->d_key;
    const int n = (int)x.size();
    const vec slopes = alibi_slopes(H);
    const vec rel = values(st.rel_bias);
    // Weights are converted anew for each layer, so only one layer is held in double precision at
    // a time.
    for (int l = 0; l < st.n_layer; l++) {
        const trf_layer& L = st.layers[l];
        attention_layer a;
        a.ln_1 = norm(s, L.ln_1_g, L.ln_1_b);
        a.ln_2 = norm(s, L.ln_2_g, L.ln_2_b);
        a.c_attn = matrix(L.c_attn, L.c_attn_b);
        a.c_proj = matrix(L.c_proj, L.c_proj_b);
        if (s->n_mlp_experts > 1) a.gate = matrix(L.moe_gate, nullptr);
        for (int e = 0; e < s->n_mlp_experts; e++)
            a.experts.push_back({matrix(L.experts[e].c_fc, L.experts[e].c_fc_b),
                                 matrix(L.experts[e].c_proj, L.experts[e].c_proj_b)});
        norm ln_0;
        matrix cross_q, cross_kv, cross_proj;
        std::vector<vec> cross;  // encoder keys and values: 2 H heads per position
        if (st.cross_attention) {
            ln_0 = norm(s, L.ln_0_g, L.ln_0_b);
            cross_q = matrix(L.cross_q, L.cross_q_b);
            cross_kv = matrix(L.cross_kv, L.cross_kv_b);
            cross_proj = matrix(L.cross_proj, L.cross_proj_b);
            // Computed once per layer and shared by every decoder position. encoder must not be
            // null for a stack with cross-attention.
            for (const vec& h : *encoder) cross.push_back(cross_kv(h));
        }

        std::vector<vec> qkv(n);
        for (int p = 0; p < n; p++) {
            // All positions are projected before any attends, since attention reads the rows of
            // other positions. A row holds H query, K key and K value heads of D values each.
            qkv[p] = a.c_attn(a.ln_1(x[p]));
            // The loop covers queries and keys only; the values at the end of the row carry no
            // position.
            if (st.pos_type == POS_TYPE_ROTARY)
                for (int h = 0; h < H + K; h++) rotate(s, qkv[p].data() + h * D, p);
        }
        std::vector<vec> next(n);
        for (int p = 0; p < n; p++) {
            // A sliding window of 4 lets position 10 see keys 7 to 10. A position can see itself
            // in every case, which attend needs for its maximum.
            auto visible = [&](int t) {
                if (st.causal && t > p) return false;
                return !(s->sliding_window > 0 && st.pos_type == POS_TYPE_ROTARY &&
                         p - t >= s->sliding_window);
            };
            auto bias = [&](int h, int t) {
                // The bias is 0 at the position itself and falls linearly with the distance to
                // earlier keys.
                if (st.pos_type == POS_TYPE_ALIBI) return slopes[h] * (t - p);
                // The table runs over the heads fastest, so one bucket is a column of H values.
                if (st.pos_type == POS_TYPE_T5)
                    return rel[h + (size_t)H * t5_bucket(t - p, st.causal, s->n_rel_buckets,
                                                        s->max_distance)];
                return 0.0;
            };
            const vec A = a.c_proj(attend(s, qkv[p].data(), qkv, H, H + K, K, visible, bias));
            // Residual styles: sequential, gptj-parallel, neox-parallel.
            vec x1 = x[p];
            // In the parallel styles x1 stays at the layer input here; A is added only after the
            // MLP has taken its input.
            if (!s->parallel_gptj && !s->parallel_neox)
                for (int i = 0; i < dm; i++) x1[i] += A[i];
            if (st.cross_attention) {
                // The query already includes the self-attention result of the sequential style.
                // Rows of cross hold H key heads and then H value heads, hence the blocks 0 and H.
                const vec q = cross_q(ln_0(x1));
                const vec o = cross_proj(attend(
                    s, q.data(), cross, 0, H, H, [](int) { return true; },
                    [](int, int) { return 0.0; }));
                for (int i = 0; i < dm; i++) x1[i] += o[i];
            }
            // gptj feeds the MLP with the same normed input as the attention, the other styles use
            // the second norm.
            const vec in = s->parallel_gptj ? a.ln_1(x[p]) : a.ln_2(x1);
            vec M(dm, 0.0);
            if (s->n_mlp_experts <= 1) {
                M = a.experts[0](s, in);
            } else {
                vec g = a.gate(in);
                // A softmax over all experts, again shifted by the maximum against overflow.
                const double mx = *std::max_element(g.begin(), g.end());
                double sum = 0;
                for (double& v : g) sum += (v = std::exp(v - mx));
                for (double& v : g) v /= sum;
                std::vector<int> order(g.size());
                std::iota(order.begin(), order.end(), 0);
                // The stable sort makes equal probabilities favour the lower expert index, so the
                // choice is well defined.
                std::stable_sort(order.begin(), order.end(),
                                 [&](int i, int j) { return g[i] > g[j]; });
                // The kept probabilities are rescaled to sum to 1: of 0.5, 0.3 and 0.2 with two
                // experts kept, the weights are 0.625 and 0.375. n_mlp_experts_per_tok must not
                // exceed the number of experts.
                double kept = 0;
                for (int k = 0; k < s->n_mlp_experts_per_tok; k++) kept += g[order[k]];
                for (int k = 0; k < s->n_mlp_experts_per_tok; k++) {
                    const vec y = a.experts[order[k]](s, in);
                    for (int i = 0; i < dm; i++) M[i] += g[order[k]] / kept * y[i];
                }
            }
            if (s->parallel_gptj || s->parallel_neox)
                for (int i = 0; i < dm; i++) M[i] += A[i];
            for (int i = 0; i < dm; i++) x1[i] += M[i];
            next[p] = x1;
        }
        x = next;
    }
    // Applied once after the last layer, to encoder and decoder stacks alike.
    const norm ln_f(s, st.ln_f_g, st.ln_f_b);
    for (vec& h : x) h = ln_f(h);
    return x;
}

std::vector<vec> project(const trf_state* s, const std::vector<vec>& h) {
    const matrix proj(s->proj_f, s->proj_f_b);
    std::vector<vec> logits;
    for (const vec& v : h) {
        logits.push_back(proj(v));
        // The projection may have more rows than the vocabulary; the surplus logits are cut off.
        logits.back().resize(s->vocab_size);
    }
    return logits;
}

// Processes tokens one by one and carries the state of each layer from token to token, so their
// order matters and no attention over earlier positions is needed.
std::vector<vec> rwkv_hidden(const trf_state* s, const std::vector<int>& tokens) {
    const layer_stack& st = s->decoder;
    const int dm = s->d_model;
    const vec wte = values(st.wte);
    const norm ln_emb(s, st.ln_emb_g, st.ln_emb_b), ln_f(s, st.ln_f_g, st.ln_f_b);
    struct layer {
        norm ln1, ln2;
        vec mix_k, mix_v, mix_r, first, decay, fmix_k, fmix_r;
        matrix key, value, receptance, output, fkey, fvalue, freceptance;
        // aa is the decayed weighted sum of values and bb the sum of the weights, both scaled by
        // exp(-pp), where pp is the largest exponent so far. last_att and last_ffn hold the
        // previous token's normed inputs.
        vec aa, bb, pp, last_att, last_ffn;  // the recurrent state
    };
    std::vector<layer> layers(st.n_layer);
    for (int l = 0; l < st.n_layer; l++) {
        const rwkv_layer& R = st.rwkv_layers[l];
        layer& L = layers[l];
        L.ln1 = norm(s, R.ln1_w, R.ln1_b);
        L.ln2 = norm(s, R.ln2_w, R.ln2_b);
        L.mix_k = values(R.att_time_mix_k);
        L.mix_v = values(R.att_time_mix_v);
        L.mix_r = values(R.att_time_mix_r);
        L.first = values(R.att_time_first);
        L.decay = values(R.att_time_decay);  // -exp of the stored values
        L.fmix_k = values(R.ffn_time_mix_k);
        L.fmix_r = values(R.ffn_time_mix_r);
        L.key = matrix(R.att_key, nullptr);
        L.value = matrix(R.att_value, nullptr);
        L.receptance = matrix(R.att_receptance, nullptr);
        L.output = matrix(R.att_output, nullptr);
        L.fkey = matrix(R.ffn_key, nullptr);
        L.fvalue = matrix(R.ffn_value, nullptr);
        L.freceptance = matrix(R.ffn_receptance, nullptr);
        L.aa = L.bb = L.last_att = L.last_ffn = vec(dm, 0.0);
        // Stands for an empty history: exp(pp - p) is then 0, and the first token yields its own
        // v.
        L.pp = vec(dm, -1e38);
    }
    // A weight t of 1 takes the current input v, 0 that of the previous token u.
    auto lerp = [&](const vec& u, const vec& v, const vec& t) {
        vec out(dm);
        for (int i = 0; i < dm; i++) out[i] = u[i] + (v[i] - u[i]) * t[i];
        return out;
    };
    std::vector<vec> logits;
    for (int token : tokens) {
        vec x(dm);
        for (int i = 0; i < dm; i++) x[i] = wte[i + (size_t)dm * token];
        x = ln_emb(x);
        for (layer& L : layers) {
            const vec a = L.ln1(x);
            const vec xk = lerp(L.last_att, a, L.mix_k), xv = lerp(L.last_att, a, L.mix_v),
                      xr = lerp(L.last_att, a, L.mix_r);
            // Stored only after all three mixes have read the previous token's value.
            L.last_att = a;
            const vec r = L.receptance(xr), k = L.key(xk), v = L.value(xv);
            vec rwkv(dm);
            for (int i = 0; i < dm; i++) {
                // The bonus first applies to the current token in the output only; the state
                // update below uses the bare k.
                double ww = L.first[i] + k[i];
                // Both exponents are taken relative to the larger, so neither exponential exceeds
                // 1 and the quotient is unchanged.
                double p = std::max(L.pp[i], ww);
                double e1 = std::exp(L.pp[i] - p), e2 = std::exp(ww - p);
                const double wkv = (e1 * L.aa[i] + e2 * v[i]) / (e1 * L.bb[i] + e2);
                // The history decays by one step before the current token joins. From aa = 5, bb =
                // 1, pp = 2 with decay -1, k = 1 and v = 3, both exponents are 1, giving aa = 8,
                // bb = 2, pp = 1.
                ww = L.pp[i] + L.decay[i];
                p = std::max(ww, k[i]);
                e1 = std::exp(ww - p);
                e2 = std::exp(k[i] - p);
                L.aa[i] = e1 * L.aa[i] + e2 * v[i];
                L.bb[i] = e1 * L.bb[i] + e2;
                L.pp[i] = p;
                rwkv[i] = sigmoid(r[i]) * wkv;
            }
            const vec o = L.output(rwkv);
            for (int i = 0; i < dm; i++) x[i] += o[i];
            const vec a2 = L.ln2(x);
            const vec xk2 = lerp(L.last_ffn, a2, L.fmix_k), xr2 = lerp(L.last_ffn, a2, L.fmix_r);
            L.last_ffn = a2;
            vec kk = L.fkey(xk2);
            // A squared relu.
            for (double& e : kk) e = e > 0 ? e * e : 0.0;
            const vec vv = L.fvalue(kk), rr = L.freceptance(xr2);
            for (int i = 0; i < dm; i++) x[i] += sigmoid(rr[i]) * vv[i];
        }
        // Despite the name of the vector these are normed hidden states; project turns them into
        // logits.
        logits.push_back(ln_f(x));
    }
    return logits;
}

}  // namespace

// Goes through reference_hidden, so recurrent and attention models share the final projection.
std::vector<std::vector<double>> reference_logits(const trf_state* s,
                                                  const std::vector<int>& tokens) {
    if (s->has_encoder || s->model == MODEL_SOUNDPRESS)
        throw std::invalid_argument("a decoder-only model is needed");
    return project(s, reference_hidden(s, tokens));
}

// Returns one normed state per token. The null encoder passed for attention models is read only by
// stacks with cross-attention.
std::vector<std::vector<double>> reference_hidden(const trf_state* s,
                                                  const std::vector<int>& tokens) {
    if (s->has_encoder || s->model == MODEL_SOUNDPRESS)
        throw std::invalid_argument("a decoder-only model is needed");
    if (s->model == MODEL_RWKV) return rwkv_hidden(s, tokens);
    return run_stack(s, s->decoder, embed(s, s->decoder, tokens), nullptr);
}

std::vector<std::vector<double>> reference_seq2seq_logits(const trf_state* s,
                                                          const std::vector<int>& encoder_tokens,
                                                          const std::vector<int>& tokens) {
    // Whisper takes mel frames in place of encoder tokens and has its own function below.
    if (!s->has_encoder || s->model == MODEL_WHISPER)
        throw std::invalid_argument("an encoder-decoder model with token input is needed");
    // The encoder runs once over its whole input; its final normed states are what each decoder
    // layer turns into keys and values.
    const std::vector<vec> enc =
        run_stack(s, s->encoder, embed(s, s->encoder, encoder_tokens), nullptr);
    return project(s, run_stack(s, s->decoder, embed(s, s->decoder, tokens), &enc));
}

std::vector<std::vector<double>> reference_whisper_logits(const trf_state* s,
                                                          const std::vector<float>& mel,
                                                          int n_frames,
                                                          const std::vector<int>& tokens) {
    if (s->model != MODEL_WHISPER) throw std::invalid_argument("a whisper model is needed");
    const int dm = s->d_model, n_mels = s->n_mels;
    // Two convolutions of width 3 with one zero of padding on each side, the
    // second with stride 2, each followed by gelu. Weights (C_in, 3, C_out).
    auto conv = [&](const std::vector<vec>& x, int c_in, wz_tensor* w_t, wz_tensor* b_t,
                    int stride) {
        const vec w = values(w_t), b = values(b_t);
        // With one zero on each side, 3000 frames stay 3000 at stride 1 and become 1500 at stride
        // 2.
        const int n_in = (int)x.size(), n_out = (n_in - 1) / stride + 1;
        std::vector<vec> y(n_out, vec(dm));
        for (int t = 0; t < n_out; t++)
            for (int co = 0; co < dm; co++) {
                double acc = b[co];
                for (int k = 0; k < 3; k++) {
                    // The kernel is centred on t * stride. Skipping positions outside the input
                    // has the effect of zero padding.
                    const int at = t * stride + k - 1;
                    if (at < 0 || at >= n_in) continue;
                    for (int ci = 0; ci < c_in; ci++)
                        acc += w[ci + (size_t)c_in * (k + 3 * (size_t)co)] * x[at][ci];
                }
                y[t][co] = gelu(acc);
            }
        return y;
    };
    // mel holds the n_mels values of a frame next to each other and must cover n_frames frames.
    std::vector<vec> frames(n_frames, vec(n_mels));
    for (int t = 0; t < n_frames; t++)
        for (int c = 0; c < n_mels; c++) frames[t][c] = mel[c + (size_t)n_mels * t];
    std::vector<vec> x = conv(conv(frames, n_mels, s->conv1_w, s->conv1_b, 1), dm, s->conv2_w,
                              s->conv2_b, 2);
    // Positions are added here because embed, which does this for other stacks, starts from token
    // ids. The table needs a column for each frame left after the second convolution.
    const vec wpe = values(s->encoder.wpe);
    for (size_t p = 0; p < x.size(); p++)
        for (int i = 0; i < dm; i++) x[p][i] += wpe[i + (size_t)dm * p];
    const std::vector<vec> enc = run_stack(s, s->encoder, x, nullptr);
    return project(s, run_stack(s, s->decoder, embed(s, s->decoder, tokens), &enc));
}

// Evaluates the whole sequence again for each new token, with no cache, so the result does not
// depend on any state kept between steps. The prompt must not be empty, as the last row of logits
// is read.
std::vector<int> reference_greedy(const trf_state* s, std::vector<int> prompt, int n) {
    std::vector<int> out;
    for (int i = 0; i < n; i++) {
        const auto logits = reference_logits(s, prompt);
        const auto& last = logits.back();
        // max_element returns the first maximum, so ties go to the lowest token id.
        const int next = (int)(std::max_element(last.begin(), last.end()) - last.begin());
        out.push_back(next);
        prompt.push_back(next);
    }
    return out;
}
