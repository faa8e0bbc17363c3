/*
 * Computes a model's outputs in plain double-precision loops, straight from the weights in a
 * parameter file and without any key/value cache. The constructor reads the tensors into a map by
 * name, and get, linear, norm and mlp build the layer arithmetic on top of it. A whole sequence
 * passes through one layer before the next begins, in stack for transformers and in a loop of its
 * own inside logits for RWKV. For a model with an encoder, the result of encode is what logits
 * expects as enc. The settings come from the trf_state, so it must describe the same model as the
 * file.
 */
#include "eval_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>

namespace {

// The tanh approximation of GELU, not the exact form with the error function; the two differ
// slightly.
double gelu(double x) {
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace

// The published T5 bucket of relative position rp (key minus query).
int ref_t5_bucket(int rp, bool bidirectional, int num_buckets, int max_distance) {
    // With 32 buckets, max_distance 128 and bidirectional set, each direction has 16 buckets, 8 of
    // them exact. Then rp = 3 gives 16 + 3 = 19, and rp = -20 gives 8 + (int)2.64 = 10.
    int ret = 0, n;
    if (bidirectional) {
        num_buckets /= 2;
        if (rp > 0) ret += num_buckets;
        n = std::abs(rp);
    } else {
        // One-directional: a key after the query counts as distance 0 and shares bucket 0.
        n = -std::min(rp, 0);
    }
    const int max_exact = num_buckets / 2;
    if (n < max_exact) return ret + n;
    // Larger distances are spaced logarithmically. At n = max_distance the term reaches
    // num_buckets - max_exact, one bucket too far, so the minimum below holds it and anything
    // beyond in the last bucket.
    const float v = std::log((float)n / (float)max_exact) /
                    std::log((float)max_distance / (float)max_exact) *
                    (float)(num_buckets - max_exact);
    return ret + std::min(max_exact + (int)v, num_buckets - 1);
}

namespace {

// ALiBi slopes as published: geometric from 2^(-8/n) for a power of two n,
// else the closest lower power P and every other slope of 2P.
std::vector<double> alibi_slopes(int n) {
    // The exponent simplifies to -8/k: for k = 8 start is 1/2 and the slopes run 1/2, 1/4, down to
    // 1/256.
    auto pow2 = [](int k) {
        std::vector<double> v;
        const double start = std::pow(2.0, -std::pow(2.0, -(std::log2((double)k) - 3)));
        for (int i = 0; i < k; i++) v.push_back(std::pow(start, i + 1));
        return v;
    };
    int p = 1;
    while (p * 2 <= n) p *= 2;
    std::vector<double> s = pow2(p);
    // For n = 12, p is 8 and the four missing slopes are entries 0, 2, 4 and 6 of the list for 16:
    // 2^-0.5, 2^-1.5, 2^-2.5 and 2^-3.5.
    if (p < n) {
        std::vector<double> extra = pow2(2 * p);
        for (int i = 0; (int)s.size() < n; i++) s.push_back(extra[2 * i]);
    }
    return s;
}

}  // namespace

ref_model::ref_model(const trf_state* st, const char* path) : s(st) {
    FILE* f = fopen(path, "rb");
    if (!f) throw std::runtime_error(std::string("cannot open ") + path);
    wz_context* ctx = wz_context_init(1);
    // The header's contents are not used, but reading it moves the file on to the first tensor.
    wz_free(wz_load_param_header(f));
    char name[1024];
    while (wz_tensor* t = wz_load_param(ctx, f, name, sizeof name)) {
        if (std::string(name) == "tokenizer") {
            wz_free_tensor(t);
            continue;
        }
        // The copy below reads a flat run of floats, so the tensor must be F32 and contiguous
        // first, whatever type the file stores.
        t = wz_make_contiguous(wz_convert(t, WZ_TYPE_F32));
        const float* p = (const float*)wz_tensor_get_ptr(t);
        w[name].assign(p, p + wz_tensor_get_n_elements(t));
        wz_free_tensor(t);
    }
    fclose(f);
    wz_context_end(ctx);
}

// A name the file lacks yields n zeros, so that an absent bias adds nothing. For a name that is
// present n is ignored and the stored length stands. The zeros live in the map and are refilled on
// each such call, so the reference stays valid but its length follows the latest n.
const std::vector<double>& ref_model::get(const std::string& name, size_t n) {
    auto it = w.find(name);
    if (it != w.end()) return it->second;
    std::vector<double>& z = zeros[name];
    z.assign(n, 0.0);
    return z;
}

// Weights are stored with the output index running fastest: with 2 inputs and 3 outputs, W[4]
// leads from input 1 to output 1. The sum starts from the bias, and a weight of the wrong size
// throws instead of being read out of range.
ref_model::vec ref_model::linear(const std::string& wname, const std::string& bname,
                                 const vec& x, int n_out) {
    const vec& W = get(wname);
    const vec& b = get(bname, n_out);
    const size_t n_in = x.size();
    if (W.size() != n_in * (size_t)n_out) throw std::runtime_error("shape of " + wname);
    vec y(b.begin(), b.end());
    for (size_t i = 0; i < n_in; i++)
        for (int o = 0; o < n_out; o++) y[o] += W[o + (size_t)n_out * i] * x[i];
    return y;
}

// With rms_norm the mean stays 0, so var becomes the mean square. Ignoring ln_eps, gain and bias,
// the input (3, 4) gives (-1, 1) by layer norm and about (0.85, 1.13) by RMS norm.
ref_model::vec ref_model::norm(const std::string& g, const std::string& b, const vec& x) {
    const size_t n = x.size();
    const vec& G = get(g, n);
    const vec& Bv = get(b, n);
    double mean = 0, var = 0;
    if (!s->rms_norm) mean = std::accumulate(x.begin(), x.end(), 0.0) / n;
    for (double v : x) var += (v - mean) * (v - mean);
    var /= n;
    vec y(n);
    for (size_t i = 0; i < n; i++) y[i] = (x[i] - mean) / std::sqrt(var + s->ln_eps) * G[i] + Bv[i];
    return y;
}

// A gated activation doubles the width of c_fc: the first F outputs go through the activation and
// the last F multiply the result. The default case reads that second half, so an activation may
// reach it only if gated includes it.
ref_model::vec ref_model::mlp(const std::string& p, const vec& x) {
    const int F = s->d_inner;
    const bool gated = s->activation == ACTIVATION_GEGLU || s->activation == ACTIVATION_SWIGLU;
    vec h = linear(p + "/c_fc/w", p + "/c_fc/b", x, gated ? 2 * F : F);
    vec a(F);
    for (int i = 0; i < F; i++) {
        switch (s->activation) {
        case ACTIVATION_GELU: a[i] = gelu(h[i]); break;
        case ACTIVATION_RELU: a[i] = std::max(h[i], 0.0); break;
        case ACTIVATION_GEGLU: a[i] = h[F + i] * gelu(h[i]); break;
        default: a[i] = h[F + i] * h[i] * sigmoid(h[i]); break;
        }
    }
    return linear(p + "/c_proj/w", p + "/c_proj/b", a, s->d_model);
}

ref_model::seq ref_model::stack(const std::string& pre, seq x, bool causal, int pos_type,
                                const seq* enc) {
    const int H = s->n_head, K = s->n_head_kv, D = s->d_key, dm = s->d_model;
    const int T = (int)x.size();
    // An empty prefix means the decoder and "enc/" the encoder; any other prefix takes the
    // codebook decoder's layer count.
    const int n_layer = pre.empty()          ? s->decoder.n_layer
                        : pre == "enc/"      ? s->encoder.n_layer
                                             : s->codebook_decoder.n_layer;
    const double scale = s->scale_attention ? 1.0 / std::sqrt((double)D) : 1.0;
    const std::vector<double> slopes = alibi_slopes(H);
    for (int L = 0; L < n_layer; L++) {
        const std::string ln = pre + "h" + std::to_string(L);
        seq out(T);
        // Self-attention.
        std::vector<vec> q(T), k(T), v(T), a(T);
        for (int t = 0; t < T; t++) {
            // Kept for the whole layer because parallel_gptj feeds the same normalised input to
            // the MLP.
            a[t] = norm(ln + "/ln_1/g", ln + "/ln_1/b", x[t]);
            // One projection holds queries, keys and values in that order, with values taken to be
            // d_key wide too. For H = 8, K = 2 and D = 64 its 768 outputs split into 512, 128 and
            // 128.
            vec qkv = linear(ln + "/attn/c_attn/w", ln + "/attn/c_attn/b", a[t], (H + 2 * K) * D);
            q[t].assign(qkv.begin(), qkv.begin() + H * D);
            k[t].assign(qkv.begin() + H * D, qkv.begin() + (H + K) * D);
            v[t].assign(qkv.begin() + (H + K) * D, qkv.end());
            if (pos_type == POS_TYPE_ROTARY) {
                const int R = s->d_rotary;
                auto rot = [&](vec& z, int heads) {
                    for (int h = 0; h < heads; h++)
                        for (int i = 0; i < R / 2; i++) {
                            const double th = t / (std::pow((double)s->rotary_base, 2.0 * i / R) *
                                                    s->rotary_scale);
                            // For R = 4 the NeoX layout rotates the pairs (0, 2) and (1, 3), the
                            // other one (0, 1) and (2, 3). Dimensions from R up are not rotated.
                            const int i0 = s->rotary_neox ? i : 2 * i;
                            const int i1 = s->rotary_neox ? i + R / 2 : 2 * i + 1;
                            double& x0 = z[h * D + i0];
                            double& x1 = z[h * D + i1];
                            const double c = std::cos(th), sn = std::sin(th);
                            // Both results are computed before either is stored, since x0 and x1
                            // refer into z.
                            const double y0 = x0 * c - x1 * sn, y1 = x0 * sn + x1 * c;
                            x0 = y0;
                            x1 = y1;
                        }
                };
                rot(q[t], H);
                rot(k[t], K);
            }
        }
        for (int t = 0; t < T; t++) {
            vec o(H * D, 0.0);
            for (int h = 0; h < H; h++) {
                // Grouped heads share keys and values: with H = 8 and K = 2, heads 0 to 3 use
                // group 0 and heads 4 to 7 use group 1. K must divide H.
                const int kh = h / (H / K);
                // Skipped positions stay at minus infinity and get weight exactly 0. Position t
                // itself is never skipped, so the maximum below is finite.
                std::vector<double> sc(T, -INFINITY);
                for (int j = 0; j < T; j++) {
                    if (causal && j > t) continue;
                    // The window counts the current token: with a window of 4, t = 10 sees
                    // positions 7 to 10.
                    if (pos_type == POS_TYPE_ROTARY && s->sliding_window > 0 &&
                        t - j >= s->sliding_window)
                        continue;
                    double d = 0;
                    for (int i = 0; i < D; i++) d += q[t][h * D + i] * k[j][kh * D + i];
                    d *= scale;
                    if (pos_type == POS_TYPE_ALIBI) d += slopes[h] * (j - t);
                    if (pos_type == POS_TYPE_T5) {
                        // The bias table has one entry per head for each bucket and is shared by
                        // all layers of the stack.
                        const int b = ref_t5_bucket(j - t, !causal, s->n_rel_buckets, s->max_distance);
                        d += get(pre + "rel_bias")[h + (size_t)H * b];
                    }
                    sc[j] = d;
                }
                const double mx = *std::max_element(sc.begin(), sc.end());
                double sum = 0;
                // Subtracting the maximum keeps exp from overflowing and cancels out in the
                // division. The loop also replaces each score by its exponential, which the next
                // loop uses.
                for (double& e : sc) sum += (e = std::exp(e - mx));
                for (int j = 0; j < T; j++)
                    for (int i = 0; i < D; i++) o[h * D + i] += sc[j] / sum * v[j][kh * D + i];
            }
            vec attn = linear(ln + "/attn/c_proj/w", ln + "/attn/c_proj/b", o, dm);
            // In a parallel block the MLP does not see the attention output, which is added only
            // after the MLP has run. In a serial block it is added first.
            const bool parallel = s->parallel_gptj || s->parallel_neox;
            vec x1 = x[t];
            if (!parallel)
                for (int i = 0; i < dm; i++) x1[i] += attn[i];
            // Cross-attention has no mask and no position term, and uses all H heads for keys and
            // values, not K. The enc sequence must not be empty, as the maximum of no scores does
            // not exist.
            if (enc) {
                vec c = norm(ln + "/ln_0/g", ln + "/ln_0/b", x1);
                vec cq = linear(ln + "/cross_attn/q_attn/w", ln + "/cross_attn/q_attn/b", c, H * D);
                const int Te = (int)enc->size();
                std::vector<vec> kv(Te);
                for (int j = 0; j < Te; j++)
                    kv[j] = linear(ln + "/cross_attn/kv_attn/w", ln + "/cross_attn/kv_attn/b",
                                   (*enc)[j], 2 * H * D);
                vec co(H * D, 0.0);
                for (int h = 0; h < H; h++) {
                    std::vector<double> sc(Te);
                    for (int j = 0; j < Te; j++) {
                        double d = 0;
                        for (int i = 0; i < D; i++) d += cq[h * D + i] * kv[j][h * D + i];
                        sc[j] = d * scale;
                    }
                    const double mx = *std::max_element(sc.begin(), sc.end());
                    double sum = 0;
                    for (double& e : sc) sum += (e = std::exp(e - mx));
                    for (int j = 0; j < Te; j++)
                        for (int i = 0; i < D; i++)
                            co[h * D + i] += sc[j] / sum * kv[j][H * D + h * D + i];
                }
                vec cp = linear(ln + "/cross_attn/c_proj/w", ln + "/cross_attn/c_proj/b", co, dm);
                for (int i = 0; i < dm; i++) x1[i] += cp[i];
            }
            const vec m_in = s->parallel_gptj ? a[t] : norm(ln + "/ln_2/g", ln + "/ln_2/b", x1);
            vec y(dm, 0.0);
            if (s->n_mlp_experts <= 1) {
                y = mlp(ln + "/mlp", m_in);
            } else {
                // The gate's softmax covers all experts, but only the best Kx run, with their
                // weights rescaled to sum to 1. Gates of 0.5, 0.3 and 0.2 with Kx = 2 give 0.5 /
                // 0.8 = 0.625 and 0.375. Kx must not exceed E.
                const int E = s->n_mlp_experts, Kx = s->n_mlp_experts_per_tok;
                vec g = linear(ln + "/mlp_moe_gate/w", "", m_in, E);
                const double mx = *std::max_element(g.begin(), g.end());
                double sum = 0;
                for (double& e : g) sum += (e = std::exp(e - mx));
                for (double& e : g) e /= sum;
                std::vector<int> order(E);
                std::iota(order.begin(), order.end(), 0);
                // The stable sort settles ties in favour of the lower expert number.
                std::stable_sort(order.begin(), order.end(), [&](int p1, int p2) { return g[p1] > g[p2]; });
                double top = 0;
                for (int j = 0; j < Kx; j++) top += g[order[j]];
                for (int j = 0; j < Kx; j++) {
                    vec ye = mlp(ln + "/mlp" + std::to_string(order[j]), m_in);
                    for (int i = 0; i < dm; i++) y[i] += g[order[j]] / top * ye[i];
                }
            }
            if (parallel)
                for (int i = 0; i < dm; i++) y[i] += attn[i];
            for (int i = 0; i < dm; i++) x1[i] += y[i];
            out[t] = x1;
        }
        x = out;
    }
    for (auto& e : x) e = norm(pre + "ln_f/g", pre + "ln_f/b", e);
    return x;
}

std::vector<std::vector<double>> ref_model::encode(const std::vector<int>& tokens,
                                                   const std::vector<std::vector<double>>& embeds) {
    const int dm = s->d_model;
    seq x;
    if (tokens.empty()) {
        // Ready-made embeddings are used only when there are no tokens, and they skip the
        // scale_embed factor but not the learned positions.
        x = embeds;
    } else {
        const std::string wte = s->shared_embed ? "wte" : "enc/wte";
        for (int t : tokens) {
            vec e(get(wte).begin() + (size_t)t * dm, get(wte).begin() + (size_t)(t + 1) * dm);
            if (s->scale_embed)
                for (double& z : e) z *= std::sqrt((double)dm);
            x.push_back(e);
        }
    }
    if (s->encoder.pos_type == POS_TYPE_LEARNED) {
        const std::string wpe = s->shared_embed ? "wpe" : "enc/wpe";
        for (size_t t = 0; t < x.size(); t++)
            for (int i = 0; i < dm; i++) x[t][i] += get(wpe)[t * dm + i];
    }
    return stack("enc/", x, false, s->encoder.pos_type, nullptr);
}

std::vector<std::vector<double>> ref_model::hidden(const std::string& prefix,
                                                   const std::vector<std::vector<double>>& embeds,
                                                   const layer_stack& ls) {
    // The layer count follows from prefix inside stack, while ls supplies only the position type,
    // so the two must name the same stack. The result is the normalised hidden states, without an
    // output projection.
    seq x = embeds;
    if (ls.pos_type == POS_TYPE_LEARNED)
        for (size_t t = 0; t < x.size(); t++)
            for (int i = 0; i < s->d_model; i++) x[t][i] += get(prefix + "wpe")[t * s->d_model + i];
    return stack(prefix, x, true, ls.pos_type, nullptr);
}

std::vector<std::vector<double>> ref_model::logits(const std::vector<int>& tokens,
                                                   const std::vector<std::vector<double>>& enc) {
    const int dm = s->d_model;
    seq x;
    for (int t : tokens) {
        vec e(get("wte").begin() + (size_t)t * dm, get("wte").begin() + (size_t)(t + 1) * dm);
        // Scaling takes precedence: ln_emb is applied only when scale_embed is off. Learned
        // positions are added after either.
        if (s->scale_embed)
            for (double& z : e) z *= std::sqrt((double)dm);
        else if (s->has_ln_emb)
            e = norm("ln_emb/g", "ln_emb/b", e);
        x.push_back(e);
    }
    if (s->decoder.pos_type == POS_TYPE_LEARNED)
        for (size_t t = 0; t < x.size(); t++)
            for (int i = 0; i < dm; i++) x[t][i] += get("wpe")[t * dm + i];

    if (s->model == MODEL_RWKV) {
        const int T = (int)x.size(), F = s->d_inner;
        for (int L = 0; L < s->decoder.n_layer; L++) {
            const std::string b = "blocks." + std::to_string(L);
            // The state starts afresh in each layer. The running sums aa and bb are kept divided
            // by exp(pp), so large exponents do not overflow, and pp = -1e38 makes the empty past
            // weigh nothing.
            vec prev(dm, 0.0), prev2(dm, 0.0), aa(dm, 0.0), bb(dm, 0.0), pp(dm, -1e38);
            const vec& mk = get(b + ".att.time_mix_k");
            const vec& mv = get(b + ".att.time_mix_v");
            const vec& mr = get(b + ".att.time_mix_r");
            const vec& u = get(b + ".att.time_first");
            const vec& decay = get(b + ".att.time_decay");
            const vec& fk = get(b + ".ffn.time_mix_k");
            const vec& fr = get(b + ".ffn.time_mix_r");
            for (int t = 0; t < T; t++) {
                vec xa = norm(b + ".ln1.weight", b + ".ln1.bias", x[t]);
                vec xk(dm), xv(dm), xr(dm);
                for (int i = 0; i < dm; i++) {
                    xk[i] = xa[i] * mk[i] + prev[i] * (1 - mk[i]);
                    xv[i] = xa[i] * mv[i] + prev[i] * (1 - mv[i]);
                    xr[i] = xa[i] * mr[i] + prev[i] * (1 - mr[i]);
                }
                // Replaced only after the mixing above, which needs the previous token's
                // normalised input.
                prev = xa;
                vec r = linear(b + ".att.receptance.weight", "", xr, dm);
                vec k = linear(b + ".att.key.weight", "", xk, dm);
                vec v = linear(b + ".att.value.weight", "", xv, dm);
                vec rw(dm);
                for (int i = 0; i < dm; i++) {
                    const double w = -std::exp(decay[i]);
                    double ww = u[i] + k[i], p = std::max(pp[i], ww);
                    double e1 = std::exp(pp[i] - p), e2 = std::exp(ww - p);
                    // A weighted average of past values and the current one; on the first token
                    // e1, aa and bb are 0 and the result is v[i]. Taking the larger exponent as p
                    // keeps both e1 and e2 at most 1.
                    const double wkv = (e1 * aa[i] + e2 * v[i]) / (e1 * bb[i] + e2);
                    // The stored state decays by w and takes in the token with weight k alone,
                    // without u. If aa = 2, bb = 1, pp = 0, w = -1, k = 0 and v = 4, then aa
                    // becomes about 4.74 and bb 1.37.
                    ww = pp[i] + w;
                    p = std::max(ww, k[i]);
                    e1 = std::exp(ww - p);
                    e2 = std::exp(k[i] - p);
                    aa[i] = e1 * aa[i] + e2 * v[i];
                    bb[i] = e1 * bb[i] + e2;
                    pp[i] = p;
                    rw[i] = sigmoid(r[i]) * wkv;
                }
                vec o = linear(b + ".att.output.weight", "", rw, dm);
                for (int i = 0; i < dm; i++) x[t][i] += o[i];
                // The second half reads x[t] with the first half's output already added, and mixes
                // with its own previous input, prev2.
                vec xa2 = norm(b + ".ln2.weight", b + ".ln2.bias", x[t]);
                vec xk2(dm), xr2(dm);
                for (int i = 0; i < dm; i++) {
                    xk2[i] = xa2[i] * fk[i] + prev2[i] * (1 - fk[i]);
                    xr2[i] = xa2[i] * fr[i] + prev2[i] * (1 - fr[i]);
                }
                prev2 = xa2;
                vec rr = linear(b + ".ffn.receptance.weight", "", xr2, dm);
                vec kk = linear(b + ".ffn.key.weight", "", xk2, F);
                for (double& z : kk) z = z > 0 ? z * z : 0.0;
                vec vv = linear(b + ".ffn.value.weight", "", kk, dm);
                for (int i = 0; i < dm; i++) x[t][i] += sigmoid(rr[i]) * vv[i];
            }
        }
        for (auto& e : x) e = norm("ln_f/g", "ln_f/b", e);
    } else {
        x = stack("", x, true, s->decoder.pos_type, s->has_encoder ? &enc : nullptr);
    }

    seq out;
    // Without an output matrix in the file, the token embeddings serve as one.
    const bool tied = w.find("proj_f/w") == w.end();
    const int n_out = tied ? s->vocab_size : (int)(get("proj_f/w").size() / dm);
    for (const vec& h : x) {
        if (tied) {
            vec y(n_out, 0.0);
            const vec& E = get("wte");
            // Each row of wte is one token's embedding, so the input index runs fastest here, the
            // reverse of the layout linear expects.
            for (int o = 0; o < n_out; o++)
                for (int i = 0; i < dm; i++) y[o] += E[(size_t)o * dm + i] * h[i];
            out.push_back(y);
        } else {
            out.push_back(linear("proj_f/w", "proj_f/b", h, n_out));
        }
    }
    return out;
}
